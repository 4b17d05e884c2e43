// Provider display selection: the rules on their own, then the routes.
#include "companionapi/providers/provider_display.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "companionapi/providers/provider_routes.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/setup_log.hpp"

namespace glowdeck::companionapi {
namespace {

using tallymeter::ProviderSetting;
using Ids = std::vector<std::string>;

// Sets only the id, the label and the on/off flag. The rules tested below need nothing more; the
// route tests, which also need a health, go through Healthy.
ProviderSetting P(std::string id, bool on, std::string label = "") {
  return ProviderSetting{.ID = std::move(id), .Label = std::move(label), .Enabled = on};
}

// codex on, claude off, cursor on.
const std::vector<ProviderSetting> kThree = {P("codex", true, "Codex"), P("claude", false, "Claude"),
                                             P("cursor", true, "Cursor")};

// Puts the mode and ids into the config exactly as given, without normalising or checking them, so
// a case can hold a selection that a save would refuse, such as the mode "rotate". No device id
// and no setup flag is set: where a case expects configured to be true, the stored selection alone
// brings that about.
runtimeconfig::Config Stored(std::string mode, Ids ids) {
  runtimeconfig::Config c;
  c.ProviderDisplay = runtimeconfig::ProviderDisplayConfig{std::move(mode), std::move(ids)};
  return c;
}

// The fresh and paired configs hold no stored selection, so their cases show what is made up in
// its place; the Stored cases show what is kept of a stored one.
TEST(ProviderDisplayRulesTest, EffectiveSelection) {
  runtimeconfig::Config fresh;
  fresh.SetProviderSelectionSetupComplete(false);
  runtimeconfig::Config old_paired;
  old_paired.DeviceID = "GD-1";
  // Differs from old_paired only in the setup flag, which is written as false here and was never
  // written there. Configured must come out false here and true there, so a flag that is absent
  // and a flag that is false must stay distinguishable.
  runtimeconfig::Config new_paired = old_paired;
  new_paired.SetProviderSelectionSetupComplete(false);
  struct Case {
    const char* name;
    std::vector<ProviderSetting> settings;
    runtimeconfig::Config config;
    ProviderDisplaySelection want;
  };
  // Each wanted selection is written as mode, ids, configured, valid. With kThree the automatic
  // list is codex and cursor because claude is off. In the last case the only provider is off, so
  // the list is empty and the selection is not valid.
  const std::vector<Case> cases = {
      {"FreshInstall", kThree, fresh, {"automatic", {"codex", "cursor"}, false, true}},
      {"PairedBeforeTheSetupFlag", kThree, old_paired, {"automatic", {"codex", "cursor"}, true, true}},
      {"PairedWithTheFlagStillFalse", kThree, new_paired, {"automatic", {"codex", "cursor"}, false, true}},
      {"StoredAutomaticListIsNeverShown", kThree, Stored("automatic", {"gemini"}),
       {"automatic", {"codex", "cursor"}, true, true}},
      {"FixedOnAProviderTurnedOff", kThree, Stored("fixed", {"claude"}), {"fixed", {"claude"}, true, false}},
      {"UnknownModeIsKeptAndInvalid", kThree, Stored("rotate", {"codex"}), {"rotate", {"codex"}, true, false}},
      {"NothingOn", {P("codex", false)}, fresh, {"automatic", {}, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveProviderDisplay(c.settings, c.config), c.want) << c.name;
  }
  // Five inputs leave two ids: " Codex" trims and lowers to codex, the second codex is a repeat,
  // "" and " " are empty once trimmed, and "CLAUDE " becomes claude.
  EXPECT_EQ(NormalizeProviderIDs({" Codex", "codex", "", "CLAUDE ", " "}), (Ids{"codex", "claude"}));
  EXPECT_EQ(NormalizeProviderIDs({}), Ids{});
}

// Checks the refusal codes directly. The mode is judged first, then the number of ids, then each
// id against the settings, so a selection that breaks several rules still has one definite answer.
TEST(ProviderDisplayRulesTest, ValidationFirstFailingRuleWins) {
  struct Case {
    std::string mode;
    Ids ids;
    std::string code;  // "" = valid
  };
  // Against kThree, gemini is unknown and claude is known but off. "Fixed" and "Codex" are refused
  // because the comparison is exact: callers have to normalise before they validate.
  const std::vector<Case> cases = {
      {"fixed", {"codex"}, ""},
      {"automatic", {"codex", "cursor"}, ""},
      {"Fixed", {"codex"}, "provider_display_mode_invalid"},
      {"", {"codex"}, "provider_display_mode_invalid"},
      {"fixed", {"codex", "cursor"}, "provider_display_fixed_invalid"},
      {"fixed", {}, "provider_display_fixed_invalid"},
      {"automatic", {}, "provider_display_empty"},
      {"fixed", {"gemini"}, "provider_display_unknown"},
      {"fixed", {"Codex"}, "provider_display_unknown"},
      {"fixed", {"claude"}, "provider_display_disabled"},
      // The first offending id decides between the two.
      {"automatic", {"codex", "claude", "gemini"}, "provider_display_disabled"},
      {"automatic", {"codex", "gemini", "claude"}, "provider_display_unknown"},
  };
  for (const Case& c : cases) {
    // Valid is passed as false throughout, yet the first two cases must pass: the check works from
    // the mode and the ids and does not rely on the flag it is handed.
    auto refusal = ValidateProviderDisplay(ProviderDisplaySelection{c.mode, c.ids, true, false}, kThree);
    EXPECT_EQ(refusal ? std::string(refusal->code) : "", c.code) << c.mode << " " << c.ids.size();
  }
  auto r = ValidateProviderDisplay(ProviderDisplaySelection{"fixed", {"claude"}, true, false}, kThree);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "A displayed provider is turned off.");
  EXPECT_EQ(r->nextAction, "Turn it on or choose another displayed provider.");

  // The first list lacks cursor, which is on. The second has both enabled providers in another
  // order, which is no omission. A fixed selection names one provider on purpose, so leaving out
  // cursor does not count there.
  EXPECT_TRUE(AutomaticMissesEnabledProvider({"automatic", {"codex"}, true, false}, kThree));
  EXPECT_FALSE(AutomaticMissesEnabledProvider({"automatic", {"cursor", "codex"}, true, false}, kThree));
  EXPECT_FALSE(AutomaticMissesEnabledProvider({"fixed", {"codex"}, true, false}, kThree));
}

// Staleness is marked on the snapshot but unavailability on its frame, so a reading can be ruled
// out in two separate places. The collection time equals the start time of the route tests' clock,
// which makes the reading brand new there unless a test overwrites it.
daemon::ProviderUsageSnapshot Snapshot(std::string provider, bool stale = false, bool unavailable = false) {
  daemon::ProviderUsageSnapshot s;
  s.Provider = provider;
  s.Frame.V = 1;
  s.Frame.Provider = provider;
  s.Frame.Session = 40;
  s.Frame.Weekly = 50;
  s.Frame.UsageUnavailable = unavailable;
  s.CollectedAt = FromUnix(1767225600);
  s.Stale = stale;
  return s;
}

// Tests the two halves of a move together: which stored readings can be shown, and then which
// provider follows the current one.
TEST(ProviderDisplayRulesTest, NextSkipsUnusableProvidersAndWraps) {
  daemon::PersistedUsage usage;
  usage.Providers = {Snapshot("codex"),        Snapshot("cursor"),         Snapshot("gemini"),
                     Snapshot("stale", true),  Snapshot("gone", false, true), Snapshot("later", false, true),
                     Snapshot("checking"),     Snapshot("off"),            Snapshot("later")};
  // Nine snapshots give six ids. "stale" and "gone" drop out, while "later" comes first as
  // unavailable and then as usable, and the last one counts. "off" stays in because this step
  // looks at readings and knows nothing of the settings.
  const std::set<std::string> usable = UsableDisplayProviders(usage);
  EXPECT_EQ(usable, (std::set<std::string>{"checking", "codex", "cursor", "gemini", "later", "off"}));
  EXPECT_TRUE(UsableDisplayProviders(std::nullopt).empty());

  // Only codex, cursor and gemini are candidates. "checking" fails on its state, "stale" and
  // "gone" have no usable reading, "off" is off, and claude fails on both state and reading.
  // Cursor shows that a stale state is accepted as long as the stored reading itself is usable.
  const std::vector<ProviderDisplayState> states = {
      {"codex", true, "healthy"},  {"checking", true, "checking"}, {"stale", true, "stale"},
      {"off", false, "healthy"},   {"cursor", true, "stale"},      {"gone", true, "healthy"},
      {"gemini", true, "healthy"}, {"claude", true, "auth_required"}};
  struct Case {
    std::string current;
    std::optional<std::string> want;
  };
  // Among codex, cursor, gemini the move from gemini wraps to codex. From "checking" the answer is
  // codex and not cursor, although cursor comes later in the list: a current provider that is no
  // candidate has no position to count from.
  for (const Case& c : std::vector<Case>{{"cursor", "gemini"},
                                         {"gemini", "codex"},
                                         {"codex", "cursor"},
                                         {"claude", "codex"},
                                         {"", "codex"},
                                         {"checking", "codex"}}) {
    EXPECT_EQ(NextDisplayProvider(states, usable, c.current), c.want) << c.current;
  }
  EXPECT_EQ(NextDisplayProvider({{"codex", true, "healthy"}, {"cursor", true, "checking"}}, usable, "codex"),
            std::nullopt)
      << "one candidate";
}


// ---- Routes ---------------------------------------------------------------------

using Ordered = nlohmann::ordered_json;

// Runs the real routes through a server harness, with the provider settings and the stored usage
// replaced by members that a test changes between requests. The config is a real one in the
// harness's home, so a saved selection carries over from one call to the next within a test.
class ProviderDisplayRoutesTest : public ::testing::Test {
 protected:
  // RenderCounting runs while h_ is being built and captures this, which works because renders_ is
  // declared earlier and already exists by then.
  ProviderDisplayRoutesTest() : h_(true, RenderCounting()) {
    h_.clock().Set(FromUnix(1767225600));
    providers::ProvidersDeps& p = h_.server().providers().deps;
    p.loadInventory = nullptr;
    // Called from the server's side, so it takes mu_ and returns a copy. A test can then replace
    // the settings while a request is being handled.
    p.load = [this](const Context&) -> Result<providers::SettingsList> {
      std::lock_guard lock(mu_);
      if (settingsFail_) return Fail(NewError("tallymeter-cli: exit status 1"));
      return settings_;
    };
    // The time is ignored: the snapshots come back as the test set them, with their stale marks
    // unchanged.
    p.loadUsage = [this](Time) {
      std::lock_guard lock(mu_);
      return usage_;
    };
    // The setup flag is saved as false, so the first GET reports configured as false until a
    // selection has been stored.
    runtimeconfig::Config fresh;
    fresh.SetProviderSelectionSetupComplete(false);
    EXPECT_TRUE(runtimeconfig::Save(h_.home(), fresh));
  }

  // Counts display renders. The counter is atomic because the server may call this from a thread
  // other than the test's.
  Options RenderCounting() {
    Options o;
    o.RenderDisplayStream = [this] { ++renders_; };
    return o;
  }

  // The lock ends before the preferences are forgotten, since a load takes the same non-recursive
  // mutex and would block if it were still held. Without the forgetting, a request could still be
  // answered from the settings loaded earlier.
  void SetSettings(std::vector<ProviderSetting> settings) {
    {
      std::lock_guard lock(mu_);
      settings_ = std::move(settings);
    }
    h_.server().providers().ForgetProviderPreferences();
  }
  // The current provider is what the device is taken to show. A move starts from it while the
  // selection is automatic; once a fixed one is stored, the stored provider is the starting point
  // instead.
  void SetUsage(std::vector<daemon::ProviderUsageSnapshot> snapshots, std::string current) {
    std::lock_guard lock(mu_);
    usage_ = daemon::PersistedUsage{.SavedAt = h_.clock().Now(), .CurrentProvider = std::move(current),
                                    .Providers = std::move(snapshots)};
  }

  Response Patch(const std::string& body) { return h_.Call("PATCH", "/v1/provider-display", body); }
  Ordered Selection(const Response& res) { return Ordered::parse(res.body)["selection"]; }
  // Reads the config back from disk, so a test compares what was really saved and not merely what
  // the server answered. Empty means that no selection is stored.
  std::optional<runtimeconfig::ProviderDisplayConfig> Stored() {
    auto c = runtimeconfig::Load(h_.home());
    EXPECT_TRUE(c);
    return c ? c->ProviderDisplay : std::nullopt;
  }
  // The display_mode setup events as "status: message (code)".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const SetupEvent& e : h_.server().setupEvents().Snapshot(h_.clock().Now()).Events) {
      if (e.Stage != "display_mode") continue;
      // Equal events can be folded into one entry with a count. They are spread out again here, so
      // a count of 2 gives two lines and the tests can count saves; a count of 0 still gives one.
      for (int64_t i = 0; i < std::max<int64_t>(1, e.Count); ++i) {
        out.push_back(e.Status + ": " + e.Message + (e.Code.empty() ? "" : " (" + e.Code + ")"));
      }
    }
    return out;
  }

  // Declared before the harness: the server's background tasks read them
  // until the harness has stopped.
  std::atomic<int> renders_{0};
  // Guards settings_, usage_ and settingsFail_, which the load hooks read during requests.
  std::mutex mu_;
  std::vector<ProviderSetting> settings_;
  std::optional<daemon::PersistedUsage> usage_;
  // Makes the settings load fail. A test that sets it must also forget the preferences, or an
  // earlier load may still answer.
  bool settingsFail_ = false;
  testsupport::ServerHarness h_;
};

// Healthy is only the default: the last argument sets any other health, such as "checking" or
// "auth_required".
ProviderSetting Healthy(std::string id, bool on, std::string label, std::string health = "healthy") {
  ProviderSetting s = P(std::move(id), on, std::move(label));
  s.Health = std::move(health);
  return s;
}

// One long sequence in which each step builds on the selection and the events left by the one
// before, so a step cannot be moved or dropped without recounting the events and renders.
TEST_F(ProviderDisplayRoutesTest, GetAndPatch) {
  // Cursor is on but still being checked, and the automatic list below contains it all the same:
  // for the selection only on/off counts, not health.
  SetSettings({Healthy("codex", true, "Codex"), Healthy("claude", false, "Claude"),
               Healthy("cursor", true, "Cursor", "checking")});
  Response res = h_.Call("GET", "/v1/provider-display");
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ(res.body,
            "{\"ok\":true,\"selection\":{\"mode\":\"automatic\",\"providerIds\":[\"codex\",\"cursor\"],"
            "\"configured\":false,\"valid\":true}}\n");

  // Normalised before it is checked and stored.
  res = Patch(R"({"mode":"  Fixed ","providerIds":["Codex","codex",""]})");
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ(Selection(res), Ordered::parse(R"({"mode":"fixed","providerIds":["codex"],"configured":true,"valid":true})"));
  EXPECT_EQ(Stored(), (runtimeconfig::ProviderDisplayConfig{"fixed", {"codex"}}));
  EXPECT_EQ(renders_, 1);
  EXPECT_EQ(Events(), std::vector<std::string>{"succeeded: Always show Codex."});

  // The same again changes nothing and records nothing.
  ASSERT_EQ(200, Patch(R"({"mode":"fixed","providerIds":["codex"]})").status);
  EXPECT_EQ(Events().size(), 1u);

  struct Refused {
    std::string body;
    int status;
    std::string code;
  };
  // The first six bodies parse but describe a selection that is refused, hence 409. A missing mode
  // reads as an empty one and gets the same code as an unknown mode. The last two are not JSON and
  // get 400.
  for (const Refused& r : std::vector<Refused>{
           {R"({"mode":"fixed","providerIds":["codex","cursor"]})", 409, "provider_display_fixed_invalid"},
           {R"({"mode":"fixed","providerIds":["gemini"]})", 409, "provider_display_unknown"},
           {R"({"mode":"fixed","providerIds":["claude"]})", 409, "provider_display_disabled"},
           {R"({"mode":"automatic","providerIds":["codex"]})", 409, "provider_display_incomplete"},
           {R"({"mode":"rotate","providerIds":["codex"]})", 409, "provider_display_mode_invalid"},
           {R"({"providerIds":["codex"]})", 409, "provider_display_mode_invalid"},
           {"", 400, "invalid_json"},
           {"{", 400, "invalid_json"}}) {
    res = Patch(r.body);
    EXPECT_EQ(r.status, res.status) << r.body;
    EXPECT_EQ(r.code, Ordered::parse(res.body)["error"]["code"]) << r.body;
  }
  EXPECT_EQ(Stored(), (runtimeconfig::ProviderDisplayConfig{"fixed", {"codex"}})) << "refusals store nothing";
  // The first save and its identical repeat each rendered once, so a repeat still refreshes the
  // display although it records no event. The refusals rendered nothing.
  EXPECT_EQ(renders_, 2);
  std::vector<std::string> events = Events();
  // One success and six refusals make seven. Index 4 is the fourth refusal, the automatic list
  // without cursor.
  ASSERT_EQ(events.size(), 7u) << "one failed event per refused save, none for a bad body";
  EXPECT_EQ(events[4], "failed: Every enabled provider must be included for display. (provider_display_incomplete)");

  // After a refusal the same save reports success again.
  ASSERT_EQ(200, Patch(R"({"mode":"fixed","providerIds":["codex"]})").status);
  EXPECT_EQ(Events().back(), "succeeded: Always show Codex.");

  // Automatic answers the list as sent; GET lists the enabled providers.
  res = Patch(R"({"mode":"automatic","providerIds":["cursor","codex","claude-x"]})");
  EXPECT_EQ(409, res.status) << "an unknown id is refused even in automatic mode";
  res = Patch(R"({"mode":"automatic","providerIds":["cursor","codex"]})");
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ(Selection(res)["providerIds"], Ordered::parse(R"(["cursor","codex"])"));
  EXPECT_EQ(Events().back(), "succeeded: Automatic: Glowdeck switches between your providers.");
  EXPECT_EQ(Selection(h_.Call("GET", "/v1/provider-display"))["providerIds"], Ordered::parse(R"(["codex","cursor"])"));

  // A fixed provider turned off afterwards stays stored and reads invalid.
  ASSERT_EQ(200, Patch(R"({"mode":"fixed","providerIds":["cursor"]})").status);
  SetSettings({Healthy("codex", true, "Codex"), Healthy("cursor", false, "Cursor")});
  EXPECT_EQ(Selection(h_.Call("GET", "/v1/provider-display")),
            Ordered::parse(R"({"mode":"fixed","providerIds":["cursor"],"configured":true,"valid":false})"));

  EXPECT_EQ(405, h_.Call("PUT", "/v1/provider-display").status);
  EXPECT_EQ(405, h_.Call("GET", "/v1/provider-display/next").status);
  EXPECT_EQ(405, h_.Call("GET", "/v1/setup/providers/complete").status);
  {
    // The flag is set under the lock, but the preferences are forgotten after its release, for the
    // same reason as in SetSettings.
    std::lock_guard lock(mu_);
    settingsFail_ = true;
  }
  h_.server().providers().ForgetProviderPreferences();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/provider-display"}, {"POST", "/v1/provider-display/next"},
           {"POST", "/v1/setup/providers/complete"}}) {
    res = h_.Call(method, path);
    EXPECT_EQ(503, res.status) << path;
    EXPECT_EQ("preferences_unavailable", Ordered::parse(res.body)["error"]["code"]) << path;
  }
}

// Dates the reading to the given time, so that against the test's clock it has no age.
daemon::ProviderUsageSnapshot Fresh(std::string provider, Time at) {
  daemon::ProviderUsageSnapshot s = Snapshot(std::move(provider));
  s.CollectedAt = at;
  return s;
}

// Follows a series of presses. The candidates are codex, cursor and gemini in settings order, and
// the device starts on cursor.
TEST_F(ProviderDisplayRoutesTest, NextMovesToTheFollowingUsableProvider) {
  const Time now = h_.clock().Now();
  SetSettings({Healthy("codex", true, "Codex"), Healthy("claude", true, "Claude", "auth_required"),
               Healthy("cursor", true, "Cursor"), Healthy("gemini", true, "Gemini"),
               Healthy("copilot", false, "Copilot")});
  // claude has a usable reading but needs signing in; copilot is off.
  SetUsage({Fresh("codex", now), Fresh("claude", now), Fresh("cursor", now),
            Fresh("gemini", now), Fresh("copilot", now)},
           "cursor");
  auto next = [&] {
    Response res = h_.Call("POST", "/v1/provider-display/next");
    EXPECT_EQ(200, res.status) << res.body;
    return Selection(res);
  };
  // Automatic: from what the device shows to the next, and fixed from then on.
  EXPECT_EQ(next(), Ordered::parse(R"({"mode":"fixed","providerIds":["gemini"],"configured":true,"valid":true})"));
  EXPECT_EQ(next()["providerIds"], Ordered::parse(R"(["codex"])")) << "wraps; the stored provider is current";
  EXPECT_EQ(next()["providerIds"], Ordered::parse(R"(["cursor"])")) << "claude is not ready";
  EXPECT_EQ(renders_, 3);
  EXPECT_EQ(Events().size(), 3u);

  // Presses at once advance one provider each: three of them come round.
  std::vector<std::thread> presses;
  // From cursor, three single steps go to gemini, codex and back to cursor, whichever thread comes
  // first. If two presses read the same starting provider, one step would be lost and the stored
  // provider would be codex, so reading and storing must happen as one unit.
  for (int i = 0; i < 3; ++i) presses.emplace_back([&] { next(); });
  for (auto& t : presses) t.join();
  EXPECT_EQ(Stored(), (runtimeconfig::ProviderDisplayConfig{"fixed", {"cursor"}}));

  // Fewer than two candidates: the selection is answered as it is.
  SetUsage({Fresh("codex", now), daemon::ProviderUsageSnapshot{.Provider = "cursor", .Stale = true}}, "codex");
  EXPECT_EQ(next(), Ordered::parse(R"({"mode":"fixed","providerIds":["cursor"],"configured":true,"valid":true})"));
  // Three single presses and three simultaneous ones make six; the press that moved nothing adds
  // no render.
  EXPECT_EQ(renders_, 6);
  {
    std::lock_guard lock(mu_);
    usage_.reset();
  }
  EXPECT_EQ(next()["providerIds"], Ordered::parse(R"(["cursor"])")) << "no usage: nothing to move to";
}

// Walks through the refusals in the order they are checked, changing the settings just enough each
// time to get past the previous one, and ends with a completed setup.
TEST_F(ProviderDisplayRoutesTest, SetupComplete) {
  auto complete = [&] { return h_.Call("POST", "/v1/setup/providers/complete"); };
  // An answer without an error code makes the conversion to string throw, so an unexpected success
  // fails the test.
  auto code = [](const Response& res) { return Ordered::parse(res.body)["error"]["code"].get<std::string>(); };
  const Time now = h_.clock().Now();

  SetSettings({Healthy("codex", false, "Codex"), Healthy("cursor", false, "Cursor")});
  EXPECT_EQ("provider_required", code(complete()));

  // Both providers are on but neither is ready: one needs signing in and the other is still being
  // checked.
  SetSettings({Healthy("codex", true, "Codex", "auth_required"), Healthy("cursor", true, "Cursor", "checking")});
  EXPECT_EQ("provider_check_required", code(complete()));

  SetSettings({Healthy("codex", true, "Codex"), Healthy("cursor", true, "Cursor", "checking")});
  // The save is accepted although cursor is still being checked, because saving asks only whether
  // the provider is on. Completing setup also asks whether the displayed one is ready, and a
  // healthy codex does not make up for it.
  ASSERT_EQ(200, Patch(R"({"mode":"fixed","providerIds":["cursor"]})").status);
  EXPECT_EQ("provider_display_not_ready", code(complete()));

  SetSettings({Healthy("codex", true, "Codex"), Healthy("cursor", false, "Cursor")});
  EXPECT_EQ("provider_display_invalid", code(complete())) << "fixed on a provider turned off";

  // A stale provider counts as ready; afterwards setup reads complete even
  // without a paired device.
  const std::vector<ProviderSetting> settings = {Healthy("codex", true, "Codex", "unavailable"),
                                                 Healthy("cursor", true, "Cursor", "checking")};
  SetSettings(settings);
  daemon::ProviderUsageSnapshot old = Snapshot("codex", /*stale=*/true);
  // Two hours old and marked stale, so the reading cannot pass for a fresh one, yet it is enough
  // to turn codex's "unavailable" health into the state "stale" below.
  old.CollectedAt = now - std::chrono::hours(2);
  SetUsage({old}, "codex");
  // Only stale: no fresh reading makes it healthy, and nothing else is ready.
  const std::vector<ProviderDisplayState> states = h_.server().providerRoutes().ProviderDisplayStates(settings);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state, "stale");
  EXPECT_EQ(states[1].state, "checking");
  // Needed before completing: the selection fixed on cursor is still stored, and cursor, on again
  // but being checked, would be refused as not ready.
  ASSERT_EQ(200, Patch(R"({"mode":"automatic","providerIds":["codex","cursor"]})").status);
  Response res = complete();
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ(Ordered::parse(res.body),
            Ordered::parse(R"({"ok":true,"setup":{"providerSelectionRequired":false,"providerSelectionComplete":true}})"));
  EXPECT_EQ(Ordered::parse(h_.Call("GET", "/v1/status").body)["setup"]["providerSelectionComplete"], true);
}

}  // namespace
}  // namespace glowdeck::companionapi
