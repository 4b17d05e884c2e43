// The preference routes in memory, with the usage tool faked at the
// providers object's seams.
#include <gtest/gtest.h>

#include "companionapi/server_test_support.hpp"
#include "companionapi/setup_log.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "testing/fakes/gate.hpp"

namespace glowdeck::companionapi {
namespace {

using Ordered = nlohmann::ordered_json;
using providers::SettingsList;
using std::chrono::seconds;

// Drives the preference listing and PATCH routes through an in-process server and checks the
// replies, the writes sent to the tool, the setup events, the timeline and the display callbacks.
// The fixture replaces tool calls of the providers object with lambdas over one in-memory
// inventory, so a change made by a PATCH is what later reads return. Some requests start
// background work, which a test either waits for or holds at a gate to fix the order of events. A
// closed gate has to be opened before waiting for that work, or the wait cannot end.
tallymeter::ProviderSetting Provider(std::string id, std::string label, bool enabled) {
  return tallymeter::ProviderSetting{.ID = std::move(id), .Label = std::move(label), .Enabled = enabled};
}

class PreferenceRoutesTest : public ::testing::Test {
 protected:
  PreferenceRoutesTest() {
    // Both callbacks are set before the harness is built from these options; they only count, so a
    // test can tell a wake from a render.
    options_.WakeDisplayStream = [this] { ++wakes_; };
    options_.RenderDisplayStream = [this] { ++renders_; };
    // The display writer: its setup log and timeline are written.
    harness_.emplace(true, options_);
    providers::ProvidersDeps& p = harness_->server().providers().deps;
    // This read is the counted one: tests compare inventoryRuns_ before and after a request to see
    // whether the answer came from the cache.
    p.loadInventory = [this](const Context&) -> Result<SettingsList> {
      ++inventoryRuns_;
      std::lock_guard lock(mu_);
      return inventory_;
    };
    // The gate comes before the lock, so a held health read does not block requests that need mu_.
    p.load = [this](const Context&) -> Result<SettingsList> {
      healthGate_.Pass();
      std::lock_guard lock(mu_);
      return inventory_;
    };
    p.set = [this](const Context&, const std::string& id, bool enabled) -> Status {
      std::lock_guard lock(mu_);
      // The attempt is recorded before a refusal is decided, so Sets() lists refused writes too.
      // Tests that expect Sets() to be empty therefore prove that the request never got as far as
      // the tool.
      sets_.push_back(id + (enabled ? "=on" : "=off"));
      if (refuseSet_) return Fail(NewError("config enable: exit status 1"));
      // Dereferencing needs inventory_ to hold a list, not an error. An id without a match changes
      // nothing and still succeeds.
      for (auto& s : *inventory_) {
        if (s.ID == id) s.Enabled = enabled;
      }
      return Ok();
    };
    p.probeExactProvider = [this](const Context&, std::string_view, std::string_view provider) {
      exactGate_.Pass();
      // The verdict is "ready" for whichever provider is asked about, and the label stays
      // "Claude"; only the ID follows the argument.
      tallymeter::ProviderReadiness row{.ID = std::string(provider), .Label = "Claude", .Status = "ready"};
      return tallymeter::ProviderSetup{.Status = "ready", .Providers = {row}};
    };
  }
  // Opens both gates first, because a task still held at one would keep the wait from ending. The
  // wait itself is needed because the lambdas use the gates, the mutex and the inventory, which
  // are declared after harness_ and so are destroyed before it.
  ~PreferenceRoutesTest() override {
    exactGate_.Open();
    healthGate_.Open();
    harness_->server().providers().WaitForBackgroundTasks();
  }

  Response Call(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    return harness_->Call(method, path, std::move(body));
  }
  // The ordered JSON type keeps the keys as the server sent them, which the exact text comparison
  // of a dumped body relies on.
  static Ordered Body(const Response& res) { return Ordered::parse(res.body); }
  // The ids of a listing, joined by spaces; the error code when it failed.
  std::string Listing(const std::string& query) {
    // The query is appended as it stands, so callers pass the question mark and any escapes. A
    // failure reads like "503 preferences_unavailable", which lets one string comparison cover
    // both status and code.
    Response res = Call("GET", "/v1/preferences" + query);
    Ordered body = Body(res);
    if (res.status != 200) return std::to_string(res.status) + " " + body["error"]["code"].get<std::string>();
    std::string ids;
    for (const auto& item : body["items"]) ids += (ids.empty() ? "" : " ") + item["id"].get<std::string>();
    return ids;
  }
  std::vector<SetupEvent> SetupEvents() {
    return harness_->server().setupEvents().Snapshot(harness_->clock().Now()).Events;
  }
  std::optional<timeline::Event> LatestTimeline(std::string_view component) {
    return harness_->server().timelineStore().Latest(component);
  }
  void SetInventory(Result<SettingsList> list) {
    std::lock_guard lock(mu_);
    inventory_ = std::move(list);
  }
  // Returns a copy made under the lock, so the caller can compare it while background tasks go on.
  std::vector<std::string> Sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }

  Options options_;
  std::optional<testsupport::ServerHarness> harness_;
  std::atomic<int> inventoryRuns_{0}, wakes_{0}, renders_{0};
  glowdeck::testing::Gate exactGate_, healthGate_;
  // Guards inventory_ and sets_, which the lambdas may touch from request and background threads.
  std::mutex mu_;
  // The order matters: tests address codex as items[0] and claude as items[1], and rely on codex
  // starting on and claude off.
  Result<SettingsList> inventory_ = SettingsList{Provider("codex", "Codex", true), Provider("claude", "Claude", false)};
  std::vector<std::string> sets_;
  bool refuseSet_ = false;
};

constexpr std::string_view kRotate = "glowdeck.display.rotateSeconds";

TEST_F(PreferenceRoutesTest, ListingBySection) {
  const std::string all = "tallymeter.providers.codex.enabled tallymeter.providers.claude.enabled " + std::string(kRotate);
  struct Case {
    std::string query, want;
  };
  // The two valid display queries come first on purpose: the run counter is never reset, so it can
  // only be 0 before a row that lists providers. The padded name shows that spaces around a
  // section are trimmed, while "Display" shows that case counts.
  for (const Case& c : std::vector<Case>{
           {"?section=display", std::string(kRotate)},
           {"?section=%20display%20", std::string(kRotate)},
           {"?section=Display", "400 invalid_preference_section"},
           {"?section=nosuch", "400 invalid_preference_section"},
           {"", all},
           {"?section=", all},
           {"?section=providers", "tallymeter.providers.codex.enabled tallymeter.providers.claude.enabled"},
       }) {
    EXPECT_EQ(c.want, Listing(c.query)) << c.query;
    // The display section alone never runs the usage tool.
    if (c.query.find("display") != std::string::npos) {
      EXPECT_EQ(0, inventoryRuns_) << c.query;
    }
  }
  Ordered rotate = Body(Call("GET", "/v1/preferences?section=display"));
  EXPECT_EQ(
      R"({"ok":true,"schemaVersion":1,"items":[{"id":"glowdeck.display.rotateSeconds","section":"display",)"
      R"("owner":"glowdeck","type":"enum","label":"Switch providers","value":"0","effectiveValue":"0",)"
      R"("allowsDefault":false,"options":[{"value":"0","label":"When activity changes"},)"
      R"({"value":"30","label":"Every 30 seconds"},{"value":"60","label":"Every minute"},)"
      R"({"value":"300","label":"Every 5 minutes"}],"availability":{"state":"available"},)"
      R"("writeStrategy":"glowdeck_override","writable":true}]})",
      rotate.dump());
  EXPECT_EQ(405, Call("POST", "/v1/preferences").status);
}

// A read error of the version kind gets its own code; another error gets the general one. The
// display section does not need the tool and keeps working. The clock does not move between the
// steps, so the second error showing up means the first was not kept as the answer.
TEST_F(PreferenceRoutesTest, AnUnreadableToolFailsTheWholeListing) {
  SetInventory(Fail(tallymeter::NewProviderSettingsError(tallymeter::kSettingsVersion, NewError("too old"))));
  EXPECT_EQ("503 provider_preferences_update_required", Listing(""));
  SetInventory(Fail(NewError("tallymeter-cli not found")));
  EXPECT_EQ("503 preferences_unavailable", Listing(""));
  EXPECT_EQ("503 preferences_unavailable", Listing("?section=providers"));
  EXPECT_EQ(std::string(kRotate), Listing("?section=display"));
  // The PATCH fails at reading the settings, before a write is tried.
  Response patch = Call("PATCH", "/v1/preferences/tallymeter.providers.codex.enabled", R"({"value":false})");
  EXPECT_EQ(503, patch.status);
  EXPECT_TRUE(Sets().empty());
}

TEST_F(PreferenceRoutesTest, OnlyFreshOneForgetsTheCache) {
  // The health refresh that the first listing starts is still running when
  // the cache is forgotten; its end must not make the copy fresh again.
  healthGate_.Close();
  EXPECT_NE("", Listing("?section=providers"));
  EXPECT_EQ(1, inventoryRuns_);
  // Makes sure the health refresh has started before the cache is forgotten; otherwise it might
  // begin afterwards and the test would prove nothing about a late finish.
  ASSERT_TRUE(healthGate_.AwaitEntered(1));
  harness_->clock().Advance(seconds(1));
  // The value "true" does not count as a request for fresh data: the providers listing that
  // follows is still served from the cache and the counter stays at 1.
  EXPECT_NE("", Listing("?section=display&fresh=true"));
  EXPECT_NE("", Listing("?section=providers"));
  EXPECT_EQ(1, inventoryRuns_);
  // With "1" the cache is forgotten even though only the display section is listed, but nothing is
  // read yet. The run follows with the next providers listing, which takes the counter from 1 to
  // 2.
  EXPECT_NE("", Listing("?section=display&fresh=1"));
  EXPECT_EQ(1, inventoryRuns_);
  healthGate_.Open();
  harness_->server().providers().WaitForBackgroundTasks();
  EXPECT_NE("", Listing("?section=providers"));
  EXPECT_EQ(2, inventoryRuns_);
}

// The rows also pin the order of checks. A path with an extra slash is a 404 even with a broken
// body, so the path's form comes first; a broken body for unknown.id is a 400, so the body is
// parsed before the id is looked up.
TEST_F(PreferenceRoutesTest, PatchAnswers) {
  const std::string rotate = "/v1/preferences/" + std::string(kRotate);
  const std::string codex = "/v1/preferences/tallymeter.providers.codex.enabled";
  const std::string invalid = "This setting has an invalid value.";
  struct Case {
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string code, message;
  };
  // Rotation values are option texts: the number 60 is refused for its type and "45" because it is
  // not one of 0, 30, 60 and 300. An empty message means that the text is not compared.
  for (const Case& c : std::vector<Case>{
           {rotate, R"({"value":60})", 400, "invalid_preference_value", invalid},
           {rotate, R"({"value":"45"})", 400, "invalid_preference_value", invalid},
           {rotate, R"({"value":null})", 400, "invalid_preference_value", invalid},
           {rotate, R"({})", 400, "invalid_preference_value", invalid},
           {codex, R"({"value":"true"})", 400, "invalid_preference_value", "This setting needs an on or off value."},
           {"/v1/preferences/tallymeter.providers.nosuch.enabled", R"({"value":true})", 404, "preference_not_found",
            "This setting was not found."},
           {"/v1/preferences/a/b", "{not json", 404, "preference_not_found", "This setting was not found."},
           {"/v1/preferences/", R"({"value":true})", 404, "preference_not_found", "This setting was not found."},
           {"/v1/preferences/unknown.id", "{not json", 400, "invalid_json", ""},
           {"/v1/preferences/unknown.id", R"({"value":true})", 404, "preference_not_found",
            "This setting was not found."},
           {codex, "[true]", 400, "invalid_json", ""},
       }) {
    SCOPED_TRACE(c.path + " " + c.body.value_or(""));
    Response res = Call("PATCH", c.path, c.body);
    EXPECT_EQ(c.status, res.status);
    Ordered body = Body(res);
    EXPECT_EQ(c.code, body["error"]["code"]);
    if (!c.message.empty()) {
      EXPECT_EQ(c.message, body["error"]["message"]);
    }
  }
  // None of the refused requests above may have reached the tool or caused a render.
  EXPECT_TRUE(Sets().empty());
  EXPECT_EQ(0, renders_);
  EXPECT_EQ(405, Call("GET", rotate).status);

  Response ok = Call("PATCH", rotate, R"({"value":"60"})");
  ASSERT_EQ(200, ok.status) << ok.body;
  EXPECT_EQ("60", Body(ok)["item"]["value"]);
  // The API carries the text "60" while the config stores the number 60.
  EXPECT_EQ(60, harness_->server().configStore().Read()->DisplayRotateSeconds);
  EXPECT_EQ(1, renders_);
  EXPECT_EQ(std::string(kRotate), Listing("?section=display"));
  EXPECT_EQ("60", Body(Call("GET", "/v1/preferences?section=display"))["items"][0]["effectiveValue"]);
  // A rotation change records no provider events.
  EXPECT_TRUE(SetupEvents().empty());
}

TEST_F(PreferenceRoutesTest, TurningAProviderOff) {
  Response res = Call("PATCH", "/v1/preferences/tallymeter.providers.codex.enabled", R"({"value":false})");
  ASSERT_EQ(200, res.status) << res.body;
  Ordered item = Body(res)["item"];
  EXPECT_EQ(false, item["value"]);
  EXPECT_EQ("disabled", item["health"]["state"]);
  EXPECT_EQ("Provider is off.", item["health"]["message"]);
  EXPECT_EQ(std::vector<std::string>{"codex=off"}, Sets());
  auto off = LatestTimeline("provider_check/codex");
  ASSERT_TRUE(off);
  EXPECT_EQ("off", off->State);
  std::vector<SetupEvent> events = SetupEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("provider_choice", events[0].Stage);
  EXPECT_EQ("succeeded", events[0].Status);
  EXPECT_EQ("Codex turned off.", events[0].Message);
  EXPECT_EQ(1, wakes_);
  // The listing shows the change at once, without asking the tool again.
  const int runs = inventoryRuns_;
  Ordered listed = Body(Call("GET", "/v1/preferences?section=providers"));
  EXPECT_EQ(false, listed["items"][0]["value"]);
  EXPECT_EQ(runs, inventoryRuns_);
}

// A refused write leaves one failed setup event and nothing else: the provider still lists as on,
// no timeline entry appears, the display is not woken and the settings revision stays at 0.
TEST_F(PreferenceRoutesTest, TheToolRefusingAChange) {
  refuseSet_ = true;
  Response res = Call("PATCH", "/v1/preferences/tallymeter.providers.codex.enabled", R"({"value":false})");
  EXPECT_EQ(502, res.status);
  EXPECT_EQ("preference_write_failed", Body(res)["error"]["code"]);
  std::vector<SetupEvent> events = SetupEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("failed", events[0].Status);
  EXPECT_EQ("Codex could not be changed.", events[0].Message);
  EXPECT_EQ("preference_write_failed", events[0].Code);
  EXPECT_EQ("Try again in a moment.", events[0].NextAction);
  EXPECT_EQ(true, Body(Call("GET", "/v1/preferences?section=providers"))["items"][0]["value"]);
  EXPECT_FALSE(LatestTimeline("provider_check/codex"));
  EXPECT_EQ(0, wakes_);
  EXPECT_EQ(0u, harness_->server().providers().SettingsRevision());
}

// Setup events of the provider check stage.
size_t CheckEvents(const std::vector<SetupEvent>& events) {
  return std::ranges::count_if(events, [](const SetupEvent& e) { return e.Stage == "provider_check"; });
}

TEST_F(PreferenceRoutesTest, TurningOnStartsACheckThatAToggleSilences) {
  const std::string claude = "/v1/preferences/tallymeter.providers.claude.enabled";
  providers::Providers& p = harness_->server().providers();

  // Undisturbed, the check records its verdict and its events.
  Response on = Call("PATCH", claude, R"({"value":true})");
  ASSERT_EQ(200, on.status) << on.body;
  // The reply does not wait for the check, so it says "checking"; the verdict is visible only once
  // the background task has ended.
  EXPECT_EQ("checking", Body(on)["item"]["health"]["state"]);
  p.WaitForBackgroundTasks();
  EXPECT_EQ(1u, CheckEvents(SetupEvents()));
  EXPECT_EQ(0, p.ExactChecking("claude"));
  EXPECT_EQ("healthy", Body(Call("GET", "/v1/preferences?section=providers"))["items"][1]["health"]["state"]);

  // Off and on again while the first of two checks still runs: only the
  // second one speaks.
  ASSERT_EQ(200, Call("PATCH", claude, R"({"value":false})").status);
  // Closed before the provider is turned on, so the new check is caught inside the probe.
  exactGate_.Close();
  ASSERT_EQ(200, Call("PATCH", claude, R"({"value":true})").status);
  // The count runs over the whole test: the undisturbed check was entry 1, so this one is entry 2.
  ASSERT_TRUE(exactGate_.AwaitEntered(2));
  EXPECT_EQ(1, p.ExactChecking("claude"));
  Response off = Call("PATCH", claude, R"({"value":false})");
  ASSERT_EQ(200, off.status);
  EXPECT_EQ("disabled", Body(off)["item"]["health"]["state"]);
  exactGate_.Open();
  p.WaitForBackgroundTasks();
  // The held check finishes after the provider was turned off and adds no event, so the count is
  // still the 1 from the undisturbed check. The timeline also keeps "off" and no readiness is
  // stored.
  EXPECT_EQ(1u, CheckEvents(SetupEvents()));
  EXPECT_EQ(0, p.ExactChecking("claude"));
  EXPECT_EQ("off", LatestTimeline("provider_check/claude")->State);
  EXPECT_FALSE(p.ProviderReadinessFor("claude"));
  std::vector<std::string> want = {"claude=on", "claude=off", "claude=on", "claude=off"};
  EXPECT_EQ(want, Sets());
}

}  // namespace
}  // namespace glowdeck::companionapi
