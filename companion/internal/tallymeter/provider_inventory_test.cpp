/*
 * Checks parsing, parallel probing, health classification and error kinds with literal texts and
 * in-process probes, so no client binary is needed. Parse results are flattened into one short
 * string, which lets a table hold each expected list on a line. GatedProbe holds probes inside
 * their run until it is opened, so that the limit, the start order and cancellation can be
 * observed at a known moment.
 */
#include "tallymeter/provider_inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tallymeter/provider_status.hpp"

namespace glowdeck::tallymeter {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Writes "id(label)", then "+" or "-" for the switch and "d" for on by default, separated by
// blanks: "codex(Codex CLI)+d gemini(Gemini)-".
std::string Describe(const std::vector<ProviderSetting>& settings) {
  std::string out;
  for (const auto& s : settings) {
    out += fmt::format("{}{}({}){}{}", out.empty() ? "" : " ", s.ID, s.Label, s.Enabled ? "+" : "-",
                       s.DefaultEnabled ? "d" : "");
  }
  return out;
}

std::string ParseOr(std::string_view output) {
  auto r = ParseProviderSettings(output);
  return r ? Describe(*r) : "error: " + r.error().Message();
}

TEST(ValidProviderID, AcceptsOnlyShortLowerCaseIds) {
  using Ids = std::initializer_list<std::string_view>;
  // Named strings because the lists below hold views into them. They sit on either side of the
  // 80-byte limit.
  const std::string longest(80, 'a'), too_long(81, 'a');
  for (std::string_view ok : Ids{"claude", "gpt-5.1_mini", "0", longest}) {
    EXPECT_TRUE(ValidProviderID(ok)) << ok;
  }
  for (std::string_view bad : Ids{"", "Claude", "a b", "a/b", "a;b", "\xc3\xa4", too_long}) {
    EXPECT_FALSE(ValidProviderID(bad)) << bad;
  }
}

TEST(ParseProviderSettings, JsonAndTextForms) {
  struct Case {
    const char* name;
    const char* output;
    const char* want;
  };
  // The first case covers several rules at once: " Codex " and "codex" are one id, member names
  // match in any case, an unknown member is ignored and an empty name falls back to the id. The
  // literals around a bad byte are split in two because a hex escape takes all the hex digits that
  // follow, and the "de" of "dex" would be read as part of it.
  const Case cases[] = {
      {"json, first of a repeated id wins",
       R"(  [{"provider":" Codex ","displayName":" Codex CLI ","enabled":true,"defaultEnabled":true},
            {"provider":"codex","displayName":"Second","enabled":false},
            {"PROVIDER":"gemini","DisplayName":"","Enabled":false,"extra":[1]}]  )",
       "codex(Codex CLI)+d gemini(Gemini)-"},
      {"json, invalid ids skipped",
       R"([{"provider":"open router"},{"provider":"x123456789x123456789x123456789x123456789x123456789x123456789x123456789x1234567890"},{"provider":"z.ai_v-2"},null])",
       "z.ai_v-2(Z.ai_v-2)-"},
      {"json, every id skipped", R"([{"provider":"a b"},{"provider":""}])", "error: provider inventory is empty"},
      {"json, empty array", "[]", "error: provider inventory is empty"},
      {"json null", "null", "error: provider inventory is empty"},
      {"json with a wrong type falls back to text", R"([{"provider":"codex","enabled":"yes"}])",
       "error: parse provider inventory: neither JSON nor text inventory"},
      {"text", "codex: enabled default (Codex)\r\n  gemini: disabled ()\nnoise line\ncodex: disabled (Again)\n",
       "codex(Codex)+d gemini(Gemini)-"},
      {"text, label up to the last parenthesis", "cursor:\tenabled (Cursor (beta))  ", "cursor(Cursor (beta))+"},
      {"text with log noise first", "warning: slow disk\nclaude: enabled (Claude)", "claude(Claude)+"},
      {"json, a bad byte costs one character",
       "[{\"provider\":\"codex\",\"displayName\":\"Co\xFF" "dex\",\"enabled\":true},{\"provider\":\"gemini\"}]",
       "codex(Co\uFFFDdex)+ gemini(Gemini)-"},
      {"text, a bad byte costs one character", "codex: enabled (Co\xC3" "dex)\ngemini: disabled (Gemini)",
       "codex(Co\uFFFDdex)+ gemini(Gemini)-"},
      {"nothing usable", "", "error: parse provider inventory: neither JSON nor text inventory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, ParseOr(c.output)) << c.name;
}

TEST(ParseProviderSettings, RemembersDisplayNames) {
  // Remembered names outlast the parse, so this id is one that no other case here uses.
  ASSERT_TRUE(ParseProviderSettings(R"([{"provider":"inventory-probe","displayName":"Inventory Probe"}])"));
  EXPECT_EQ("Inventory Probe", ProviderDisplayName("inventory-probe"));
}

ProviderSetting Setting(std::string id, bool enabled = true) {
  ProviderSetting s;
  s.ID = id;
  s.Label = HumanLabel(id);
  s.Enabled = enabled;
  return s;
}

std::vector<ProviderSetting> Settings(int n) {
  std::vector<ProviderSetting> out;
  for (int i = 0; i < n; ++i) out.push_back(Setting(fmt::format("p{}", i)));
  return out;
}

// Counts the commands running at once; each waits until released.
class GatedProbe {
 public:
  // Recorded under the lock before waiting, so a probe counts as running as soon as it can be seen
  // in started. Once the gate is open it stays open, and later probes pass straight through.
  CommandOutcome Run(const ProviderSetting& s) {
    {
      std::unique_lock lock(mu_);
      started_.push_back(s.ID);
      ++running_;
      peak_ = std::max(peak_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --running_;
    }
    return {fmt::format(R"([{{"provider":"{}"}}])", s.ID), std::nullopt};
  }
  // The wait is bounded, so a queue that admits too few probes gives false after five seconds
  // instead of hanging.
  bool WaitForRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(5), [&] { return running_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
  bool open_ = false;
  std::vector<std::string> started_;
};

TEST(ProbeEnabledProviders, AtMostEightAtOnceStartedAndAnsweredInInventoryOrder) {
  auto settings = Settings(10);
  // The disabled entry sits in the middle on purpose: p3 moves to index 4 but must still get
  // ticket 3. If the disabled setting used up a ticket, p3 and all after it would wait for a turn
  // that never comes.
  settings.insert(settings.begin() + 3, Setting("off", false));
  GatedProbe gate;
  // Starts out as an error, so a call that never assigns its result cannot pass the check for
  // success.
  CommandOutcome result{"", NewError("not run")};
  std::thread caller([&] {
    result = ProbeEnabledProviders(Context::Background(), seconds(30), settings,
                                   [&](const ProviderSetting& s, Duration) { return gate.Run(s); });
  });
  ASSERT_TRUE(gate.WaitForRunning(8));
  std::this_thread::sleep_for(milliseconds(50));  // room for a ninth to start wrongly
  EXPECT_EQ(8, gate.running());
  auto first = gate.started();
  // Slots are granted in order, but the threads may reach the probe in another order once they
  // hold them. Only the set of the first eight is fixed, not its sequence.
  std::sort(first.begin(), first.end());
  EXPECT_EQ((std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}), first)
      << "the first eight in inventory order hold the slots";
  gate.Open();
  caller.join();
  // Read again after the last two probes have run, so it also covers the handover of freed slots.
  EXPECT_EQ(8, gate.peak());
  ASSERT_FALSE(result.err) << MessageOf(result.err);
  EXPECT_EQ(R"([{"provider":"p0"},{"provider":"p1"},{"provider":"p2"},{"provider":"p3"},{"provider":"p4"},)"
            R"({"provider":"p5"},{"provider":"p6"},{"provider":"p7"},{"provider":"p8"},{"provider":"p9"}])",
            result.out);
}

TEST(ProbeEnabledProviders, OutputShapesAndSilentPayloads) {
  std::vector<ProviderSetting> settings = {Setting("noise"), Setting("empty"),  Setting("failed"),
                                           Setting("data"),  Setting("object"), Setting("kept")};
  // Finishing out of order must not reorder the answer.
  std::atomic<int> delay_ms{60};
  auto probe = [&](const ProviderSetting& s, Duration) -> CommandOutcome {
    // fetch_sub returns the old value, so the first probe to arrive sleeps 60 ms and the sixth 10
    // ms. Six probes fit under the limit of eight and overlap, which makes later arrivals tend to
    // finish first.
    std::this_thread::sleep_for(milliseconds(delay_ms.fetch_sub(10)));
    // The list itself is fine, but the text in front of it means the output is not one JSON value,
    // so an error entry replaces it.
    if (s.ID == "noise") return {"loading...\n[{\"provider\":\"noise\"}]", std::nullopt};
    if (s.ID == "empty") return {"", std::nullopt};
    if (s.ID == "failed") return {"partial", NewError("exit status 1")};
    // Shows that entries are taken out of a wrapping object and that compaction escapes the three
    // markup characters.
    if (s.ID == "data") return {R"({"data":[{"provider":"d1"},{"provider":"d2","x":"<&>"}]})", std::nullopt};
    if (s.ID == "object") return {R"({"provider":"object"})", std::nullopt};
    // The run failed, yet its readable list is kept as it is and the exit status appears nowhere
    // in the answer.
    return {R"(  [{"z":1,"provider":"kept"}] )", NewError("exit status 3")};
  };
  auto r = ProbeEnabledProviders(Context::Background(), seconds(30), settings, probe);
  ASSERT_FALSE(r.err) << MessageOf(r.err);
  EXPECT_EQ(
      R"([{"provider":"noise","label":"Noise","error":{"kind":"probe","message":"provider probe returned no result"}},)"
      R"({"provider":"empty","label":"Empty","error":{"kind":"probe","message":"provider probe returned no result"}},)"
      R"({"provider":"failed","label":"Failed","error":{"kind":"probe","message":"provider probe failed: exit status 1"}},)"
      R"({"provider":"d1"},{"provider":"d2","x":"\u003c\u0026\u003e"},)"
      R"({"z":1,"provider":"kept"}])",
      r.out)
      << "an object without a list contributes nothing; member order is kept";
}

TEST(ProbeEnabledProviders, EmptyAnswers) {
  // Fails the case if it is called, which proves that the situations below are settled before a
  // command would start.
  auto never = [](const ProviderSetting&, Duration) -> CommandOutcome {
    ADD_FAILURE() << "no probe should run";
    return {};
  };
  // Nothing enabled: an empty array, no error.
  auto none = ProbeEnabledProviders(Context::Background(), seconds(5), {Setting("a", false)}, never);
  EXPECT_FALSE(none.err);
  EXPECT_EQ("[]", none.out);

  // A spent budget reports through each provider's error entry.
  auto spent = ProbeEnabledProviders(Context::Background(), Duration::zero(), {Setting("a")}, never);
  EXPECT_FALSE(spent.err);
  EXPECT_EQ(
      R"([{"provider":"a","label":"A","error":{"kind":"probe","message":"provider probe failed: context deadline exceeded"}}])",
      spent.out);

  // An ended context: its reason beside the empty list.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The end of ctx produces no entries, unlike a spent budget, so here the reason comes back as
  // the call's error.
  auto canceled = ProbeEnabledProviders(ctx, seconds(5), {Setting("a"), Setting("b")}, never);
  EXPECT_EQ("context canceled", MessageOf(canceled.err));
  EXPECT_EQ("[]", canceled.out);

  // Readable but empty outputs: the last run error.
  auto quiet = ProbeEnabledProviders(Context::Background(), seconds(5), {Setting("a"), Setting("b"), Setting("c")},
                                     [](const ProviderSetting& s, Duration) -> CommandOutcome {
                                       if (s.ID == "c") return {"[]", std::nullopt};
                                       return {"{}", NewError("exit status " + s.ID)};
                                     });
  EXPECT_EQ("exit status b", MessageOf(quiet.err));
  EXPECT_EQ("[]", quiet.out) << "the empty list comes with the error";
}

TEST(ProbeEnabledProviders, WaitingTasksGiveUpWhenTheContextEnds) {
  // One more than the limit, so p8 is the only task left waiting for a slot.
  auto settings = Settings(9);
  GatedProbe gate;
  auto [ctx, cancel] = WithCancel(Context::Background());
  CommandOutcome result{"", NewError("not run")};
  std::thread caller([&] {
    result = ProbeEnabledProviders(ctx, seconds(30), settings,
                                   [&](const ProviderSetting& s, Duration) { return gate.Run(s); });
  });
  ASSERT_TRUE(gate.WaitForRunning(8));
  // Must come before the gate opens. In the other order a finished probe could free its slot and
  // p8 could start before ctx ends.
  cancel();
  gate.Open();
  caller.join();
  EXPECT_EQ(8u, gate.started().size()) << "the ninth never ran";
  // The eight probes that had started still deliver their entries, and with entries present the
  // ended context is not reported.
  ASSERT_FALSE(result.err);
  EXPECT_EQ(std::string::npos, result.out.find("p8"));
}

TEST(ProviderHealth, Classification) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The second and fifth texts each match two rules: the 429 gives way to the missing login, and
  // the dropped support wins over the word "OAuth".
  const Case cases[] = {
      {"Too many requests, retry later", "rate_limited"},
      {"HTTP 429: not logged in", "auth_required"},
      {"Login expired", "auth_required"},
      {"No available fetch strategy for this provider", "setup_required"},
      {"Gemini no longer supports Gemini CLI OAuth", "unsupported"},
      {"", "unavailable"},
      {"connection reset", "unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, ClassifyProviderHealth(c.text)) << c.text;

  // The same struct serves for indicators. Blanks and case are ignored, but the word must match as
  // a whole, so anything unlisted is unknown.
  const Case services[] = {{" Major ", "outage"}, {"critical", "outage"},      {"none", "operational"},
                           {"OK", "operational"}, {"maintenance", "degraded"}, {"investigating", "unknown"},
                           {"", "unknown"}};
  for (const auto& c : services) EXPECT_EQ(c.want, ClassifyProviderService(c.text)) << c.text;
}

TEST(ProviderHealth, ParsesEntriesById) {
  // Text ahead of the array is tolerated here, unlike in a probe's output. The entries cover an
  // upper-case id, an id under the other key, an error as object and as string, and a repeated
  // provider whose second entry replaces the first. The last two have no id or are not objects,
  // and leave no trace.
  auto health = ParseProviderHealth(R"(warming up
    [{"provider":"Codex","usage":{"primary":{"usedPercent":3}},"status":{"indicator":"minor"}},
     {"id":"claude","status":{"indicator":"none"}},
     {"provider":"cursor","error":{"message":"[cursor:browser-sign-in-required https://cursor.example/login] sign in"}},
     {"provider":"gemini","error":"Login expired"},
     {"provider":"gemini","error":{"kind":"rate limited"}},
     {"label":"nobody"}, 5])");
  std::map<std::string, ProviderHealth> want = {
      {"codex", {"healthy", "degraded", "", ""}},
      {"claude", {"no_usage_available", "operational", "", ""}},
      {"cursor",
       {"browser_sign_in_required", "unknown", "[cursor:browser-sign-in-required https://cursor.example/login] sign in",
        "https://cursor.example/login"}},
      {"gemini", {"rate_limited", "unknown", "rate limited", ""}},
  };
  // Compares all four fields of each entry, so a sign-in address set for the wrong provider would
  // fail as well.
  EXPECT_EQ(want, health);
  EXPECT_TRUE(ParseProviderHealth("not json").empty());
}

TEST(ProviderSettingsErrors, KindAndText) {
  Error version = NewProviderSettingsError(kSettingsVersion, NewError("Tallymeter 0.26 is too old; need >= 0.27.0"));
  Error wrapped = Wrap("load provider settings", version);
  EXPECT_EQ("load provider settings: Tallymeter 0.26 is too old; need >= 0.27.0", wrapped.Message());
  // The kind is found through the wrapping error, so callers may add context without losing it. A
  // chain without such an error falls back to unavailable.
  EXPECT_EQ("version", ProviderSettingsErrorKindOf(wrapped));
  EXPECT_EQ("unavailable", ProviderSettingsErrorKindOf(NewError("plain")));
  EXPECT_EQ("provider settings error", NewProviderSettingsError(kSettingsUnavailable, std::nullopt).Message());
  Error cause = NewError("unknown provider");
  // Holds only because Causes exposes the cause to the search.
  EXPECT_TRUE(Is(NewProviderSettingsError(kSettingsUnavailable, cause), cause));
}

}  // namespace
}  // namespace glowdeck::tallymeter
