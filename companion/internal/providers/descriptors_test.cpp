/*
 * Checks how a provider's health is derived when its setting, stored readings, readiness record,
 * browser sign-in and service restart disagree. The DescriptorTest cases go through a Providers
 * object: HealthFor builds one, feeds it the inputs of a case and returns the health of the one
 * descriptor it lists. The remaining tests call the pure functions directly with a fixed time,
 * which lets them pin exact boundaries and look at intermediate results that the finished
 * descriptor no longer shows. Ages are counted back from a single "now" in each test, so equal
 * ages mean equal times.
 */
#include "providers/descriptors.hpp"

#include <gtest/gtest.h>

#include "providers/service_test_support.hpp"

namespace glowdeck::providers {
namespace {

using std::chrono::seconds;

// A stored reading of provider with session 40, collected age ago.
daemon::ProviderUsageSnapshot Reading(std::string provider, bool stale, bool retained) {
  // The collection time stays unset here. HealthFor fills it in from the age in the case, because
  // only there the reference time is known.
  daemon::ProviderUsageSnapshot s;
  s.Provider = std::move(provider);
  s.Frame.V = 2;
  // A session value is enough to make the reading usable; a frame that shows nothing does not
  // count as a success, as the UsageFacts test pins.
  s.Frame.Session = 40;
  s.Stale = stale;
  s.Retained = retained;
  return s;
}

// Inputs come first, expected results after them. The rows of the table are filled by position, so
// a field inserted in the middle shifts each row, while the two flags at the end may be left out
// and are then false.
struct DescriptorCase {
  std::string name;
  // Its ID also names the readings and the record, so all the inputs of a case belong to the same
  // provider.
  ProviderSetting setting;
  // Stored readings of the provider: (age, stale, retained).
  std::vector<std::tuple<Duration, bool, bool>> readings;
  // The last exact check: (status, age).
  std::optional<std::pair<std::string, Duration>> record;
  // The usage service was (re)started this long ago.
  std::optional<Duration> serviceStarted;
  // signInState is the sign-in problem kept beside a "stale" state; it stays empty when the state
  // itself already names the problem.
  std::string state, message, nextAction, signInState;
  // Expected presence of a check time. It is true in the rows where the record supplies the shown
  // state, and false where a stale reading covers that record.
  bool checkedAt = false;
  // True in each row that has a reading, even when the provider is off or the state comes from
  // elsewhere.
  bool lastSuccessAt = false;
};

// An enabled setting that always carries a reported text and a sign-in link. States that must hide
// one of them are thereby tested against a value that could leak through.
ProviderSetting On(std::string health, std::string service = "operational") {
  ProviderSetting s = Setting("claude", true, std::move(health));
  s.Label = "Claude";
  s.Service = std::move(service);
  s.Reported = "quota exceeded";
  s.SignInURL = "https://claude.example/login";
  return s;
}

class DescriptorTest : public ProvidersFixture {
 protected:
  // The health of the case's setting, from a Providers object of its own
  // (readiness records and sign-in reads start empty) that before may
  // prepare.
  PreferenceHealth HealthFor(const DescriptorCase& c, const std::function<void(Providers&)>& before = {}) {
    // The loaders replaced below are set on p alone, so one case does not feed its readings or
    // restart time into the next.
    Providers p("");
    p.deps = providers_.deps;
    if (before) before(p);
    // Taken once for readings, restart and record. The case with a record and a reading both 60 s
    // old needs the two times to be equal; only then does it test that a tie goes to the record.
    const Time now = clock_.Now();
    daemon::PersistedUsage usage;
    for (const auto& [age, stale, retained] : c.readings) {
      daemon::ProviderUsageSnapshot s = Reading(c.setting.ID, stale, retained);
      s.CollectedAt = now - age;
      usage.Providers.push_back(s);
    }
    // The loader holds its own copy of the readings and ignores the time it is asked for, so
    // repeated loads during one listing see the same data.
    p.deps.loadUsage = [usage](Time) { return std::optional(usage); };
    if (c.serviceStarted) {
      // Replaced only when the case names a restart; otherwise p keeps the service information it
      // took over from the fixture.
      p.deps.usageServiceInfo = [at = now - *c.serviceStarted] {
        return tallymeter::DashboardServeInfo{.Running = true, .StartedAt = at};
      };
    }
    if (c.record) {
      // The record is stored through a check of the cached, enabled setting.
      SetInventory({Setting(c.setting.ID, true)});
      // Must come after the inventory is set and before the check is recorded, because the record
      // goes in by way of the cached setting.
      EXPECT_TRUE(p.CachedProviderSettings(Context::Background()));
      tallymeter::ProviderReadiness row = ReadinessRow(c.setting.ID, c.record->first);
      // With a blank detail, the expected messages are the fixed texts for each status and not
      // words from the row.
      row.Detail = " ";
      // The status of the whole setup is "setup_required" in every case, even for a "ready" row.
      // Differences between cases therefore come from the status of the row.
      p.RecordExactProviderSetup(c.setting.ID, 0,
                                          SetupOf("setup_required", {row}, FormatRFC3339(now - c.record->second)));
    }
    // The setting of the case is listed here, not the enabled one put into the inventory above.
    // That is how the "off" case can have a record although its setting is disabled.
    std::vector<PreferenceDescriptor> items = p.ProviderDescriptors({c.setting});
    // Lets background work finish while p and the values it uses still exist.
    p.WaitForBackgroundTasks();
    EXPECT_EQ(1u, items.size());
    // A missing descriptor or health becomes an empty PreferenceHealth, so the comparisons of the
    // caller fail normally instead of reading an empty optional.
    return items.empty() || !items[0].Health ? PreferenceHealth{} : *items[0].Health;
  }
};

// The rows fix which source wins. Off hides everything else, and an outage outranks a fresh
// reading. A last success turns "unavailable" or "rate_limited" into "stale", but the rate limit
// keeps its own message and next action. A retained reading also covers a timeout or sign-in
// record, whereas an "unsupported" record stays visible above it.
TEST_F(DescriptorTest, HealthFromSettingRecordAndReadings) {
  // Well inside the 300 s for which a record decides, so rows using it test what the record says
  // and not its age.
  const auto two_min = seconds(120);
  // This message contains the label given by On, unlike the other texts, which speak of "this
  // provider".
  const std::string sign_in_text = "Sign in to Claude in your browser, then close the browser.";
  // The last rows bound the grace after a restart. With "unavailable" and a reading from 600 s
  // ago, a start 30 s ago gives "checking", while one exactly 180 s ago already gives "stale". At
  // 30 s the grace is also lost when the service is "degraded" or when a timeout record still
  // applies, since then there is a better explanation than the restart.
  const std::vector<DescriptorCase> cases = {
      {"off whatever else holds", Setting("claude", false, "healthy"), {{seconds(10), false, false}},
       std::pair{"auth_required", two_min}, {}, "disabled", "Provider is off.", "", "", false, true},
      {"checking without reading", On("checking"), {}, {}, {}, "checking", "Checking provider status.", "", ""},
      {"checking with fresh reading", On("checking"), {{seconds(10), false, false}}, {}, {}, "healthy",
       "Provider is working.", "", "", false, true},
      {"unavailable with an older usable reading", On("unavailable"), {{seconds(600), true, false}}, {}, {},
       "stale", std::string(kStaleUsageMessage), "", "", false, true},
      {"rate limited with a last success", On("rate_limited"), {{seconds(600), true, false}}, {}, {}, "stale",
       std::string(kRateLimitMessage), std::string(kRateLimitNextAction), "", false, true},
      {"rate limited without a last success", On("rate_limited"), {}, {}, {}, "rate_limited",
       std::string(kRateLimitMessage), std::string(kRateLimitNextAction), ""},
      {"ready record under the tool's sign-in problem", On("auth_required"), {}, std::pair{"ready", two_min}, {},
       "auth_required", "Sign in again for this provider.", "", ""},
      {"ready record while checking", On("checking"), {}, std::pair{"ready", two_min}, {}, "healthy",
       "Usage data is available.", "", "", true},
      {"sign-in record behind a retained reading", On("unavailable"), {{seconds(600), false, true}},
       std::pair{"auth_required", two_min}, {}, "stale", std::string(kStaleUsageMessage),
       "Open provider setup, sign in again.", "auth_required", false, true},
      {"record 301 s old", On("checking"), {}, std::pair{"timeout", seconds(301)}, {}, "checking",
       "Checking provider status.", "", ""},
      {"record 300 s old still decides", On("checking"), {}, std::pair{"timeout", seconds(300)}, {}, "timeout",
       "The provider check timed out.", "Wait a moment.", "", true},
      {"record older than the fresh reading", On("checking"), {{seconds(10), false, false}},
       std::pair{"timeout", seconds(60)}, {}, "healthy", "Provider is working.", "", "", false, true},
      {"browser sign-in from the tool", On("browser_sign_in_required"), {}, {}, {}, "browser_sign_in_required",
       sign_in_text, std::string(kBrowserSignInNextAction), ""},
      {"outage without reading", On("healthy", "outage"), {}, {}, {}, "service_outage",
       "This provider is reporting a service outage.", "", ""},
      {"stale after a recent service restart", On("unavailable"), {{seconds(600), true, false}}, {}, seconds(30),
       "checking", "Checking provider status.", "", "", false, true},
      {"stale long after the restart", On("unavailable"), {{seconds(600), true, false}}, {}, seconds(200), "stale",
       std::string(kStaleUsageMessage), "", "", false, true},
      {"permission record", On("checking"), {}, std::pair{"permission_required", two_min}, {},
       "permission_required", "Windows blocked access required by this provider.", "Allow the required access.", "",
       true},
      {"unknown status record", On("checking"), {}, std::pair{"weird", two_min}, {}, "unavailable",
       "Finish setup for this provider.", "Finish setup for this provider.", "", true},
      {"record from the future", On("checking"), {}, std::pair{"timeout", seconds(-10)}, {}, "checking",
       "Checking provider status.", "", ""},
      {"record as old as the fresh reading", On("checking"), {{seconds(60), false, false}},
       std::pair{"timeout", seconds(60)}, {}, "timeout", "The provider check timed out.", "Wait a moment.", "", true,
       true},
      {"retained reading under an unsupported record", On("unavailable"), {{seconds(600), false, true}},
       std::pair{"unsupported", two_min}, {}, "unsupported", "This provider no longer supports this account.",
       "Read the provider message, then switch this provider off and use another one.", "", true, true},
      {"outage with a fresh reading", On("healthy", "outage"), {{seconds(10), false, false}}, {}, {},
       "service_outage", "This provider is reporting a service outage.", "", "", false, true},
      {"unavailable without a last success", On("unavailable"), {}, {}, {}, "unavailable",
       "Provider is not responding right now.", "", ""},
      {"stale after a restart of a degraded service", On("unavailable", "degraded"), {{seconds(600), true, false}}, {},
       seconds(30), "stale", std::string(kStaleUsageMessage), "", "", false, true},
      {"retained under a timeout record, service restarted", On("unavailable"), {{seconds(600), false, true}},
       std::pair{"timeout", two_min}, seconds(30), "stale", std::string(kStaleUsageMessage), "", "", false, true},
      {"stale, restart exactly 180 s ago", On("unavailable"), {{seconds(600), true, false}}, {}, seconds(180),
       "stale", std::string(kStaleUsageMessage), "", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreferenceHealth h = HealthFor(c);
    EXPECT_EQ(c.state, h.State);
    EXPECT_EQ(c.message, h.Message);
    EXPECT_EQ(c.nextAction, h.NextAction);
    EXPECT_EQ(c.signInState, h.SignInState);
    // Only the presence of the two times is compared; a failure prints the text that was found.
    EXPECT_EQ(c.checkedAt, !h.CheckedAt.empty()) << h.CheckedAt;
    EXPECT_EQ(c.lastSuccessAt, !h.LastSuccessAt.empty()) << h.LastSuccessAt;
    EXPECT_EQ(c.setting.Service, h.Service);
    // The link belongs to the browser sign-in state alone. A "stale" provider with a sign-in
    // problem behind it is expected to leave this field empty too.
    EXPECT_EQ(c.state == "browser_sign_in_required" ? c.setting.SignInURL : "", h.SignInURL);
    // While a provider is being checked or is off, an old message from it would contradict the
    // state, so none may be shown.
    if (c.state == "checking" || c.state == "disabled") {
      EXPECT_EQ("", h.Reported);
    }
  }
}

// The address must be gone in both halves. The retained reading makes the first health "stale",
// which puts the stale message and a space before the cleaned text; without readings and with a
// healthy setting, the cleaned text stands alone.
TEST_F(DescriptorTest, ReportedTextIsCleanedAndPrefixedWhenStale) {
  ProviderSetting s = On("unavailable");
  s.Reported = "failed for user@example.com";
  // The expected fields are left empty because HealthFor reads only the inputs of a case.
  DescriptorCase c{"", s, {{seconds(600), false, true}}};
  EXPECT_EQ(std::string(kStaleUsageMessage) + " failed for [redacted]", HealthFor(c).Reported);
  c.setting.Health = "healthy";
  c.readings.clear();
  EXPECT_EQ("failed for [redacted]", HealthFor(c).Reported);
}

TEST_F(DescriptorTest, BrowserSignInBeingVerifiedShowsChecking) {
  // Without a sign-in in progress, "auth_required" would be shown as such. A browser sign-in read
  // 20 s earlier must replace it with "checking" and also drop the request to sign in, which the
  // user has just followed.
  DescriptorCase c{"", On("auth_required")};
  PreferenceHealth h =
      HealthFor(c, [&](Providers& p) { p.NoteBrowserSignInRead("claude", clock_.Now() - seconds(20)); });
  EXPECT_EQ("checking", h.State);
  EXPECT_EQ("", h.Reported);
  EXPECT_EQ("", h.NextAction);
}

TEST_F(DescriptorTest, DescriptorFields) {
  ProviderSetting s = Setting("codex", true, "healthy");
  // The spaces show two different rules: the label is passed on untouched, while the description
  // uses the trimmed name. A label of spaces alone falls back to "this provider" in the
  // description.
  s.Label = "  Codex ";
  ProviderSetting blank = Setting("x", false);
  blank.Label = " ";
  std::vector<PreferenceDescriptor> items = providers_.ProviderDescriptors({s, blank});
  ASSERT_EQ(2u, items.size());
  // Comparing the whole JSON text also pins the order of the fields and the omission of empty
  // ones, such as the next action and the check time.
  EXPECT_EQ(
      R"({"id":"tallymeter.providers.codex.enabled","section":"providers","owner":"tallymeter","type":"boolean",)"
      R"("label":"  Codex ","description":"Usage from Codex.","providerId":"codex","value":true,)"
      R"("effectiveValue":true,"allowsDefault":false,"availability":{"state":"available"},)"
      R"("writeStrategy":"tallymeter_command","writable":true,"health":{"state":"healthy","service":"unknown",)"
      R"("message":"Provider is working."}})",
      record::Marshal(items[0]));
  EXPECT_EQ("Usage from this provider.", items[1].Description);
  // The value is kept as JSON text, hence the comparison with a string and not with a bool.
  EXPECT_EQ("false", items[1].Value.text);
}

// The record's window of 300 s, its check against a newer reading, and a
// "ready" record yielding to each problem the usage tool found after it.
TEST(ReadinessRecordApplies, Edges) {
  // This instant is midnight UTC, so a check 60 s earlier happened at 23:59:00. The reading at
  // 23:59:00.5 is then half a second newer and must win, which fails if fractions of a second are
  // cut off before comparing.
  const Time now = FromUnix(1767225600);
  const ProviderSetting checking = Setting("claude", true, "checking");
  struct Case {
    const char* name;
    Time checked;
    // Text, as a readiness row stores it. An unreadable time such as "soon" cannot prove the
    // reading newer, so the record goes on deciding.
    std::optional<std::string> fresh_collected;
    bool applies;
  } cases[] = {
      {"never checked", Time{}, std::nullopt, false},
      {"checked 1 s ahead", now + seconds(1), std::nullopt, false},
      {"checked now", now, std::nullopt, true},
      {"checked 300 s ago", now - seconds(300), std::nullopt, true},
      {"checked 301 s ago", now - seconds(301), std::nullopt, false},
      {"reading as old as the check", now - seconds(60), FormatRFC3339(now - seconds(60)), true},
      {"reading 1 s newer", now - seconds(60), FormatRFC3339(now - seconds(59)), false},
      {"reading 0.5 s newer", now - seconds(60), "2025-12-31T23:59:00.5Z", false},
      {"reading time unreadable", now - seconds(60), "soon", true},
  };
  for (const auto& c : cases) {
    // A "timeout" record with a "checking" setting keeps the special rule for "ready" out of this
    // table; only the times decide.
    const ProviderReadinessRecord record{.Status = "timeout", .CheckedAt = c.checked};
    tallymeter::ProviderReadiness row = ReadinessRow("claude", "ready");
    if (c.fresh_collected) row.CollectedAt = *c.fresh_collected;
    // Without a collection time the function gets a null row, which stands for a provider that has
    // no fresh reading.
    EXPECT_EQ(c.applies, ProviderReadinessAppliesToSetting(now, record, checking, c.fresh_collected ? &row : nullptr))
        << c.name;
  }

  // Both records are 10 s old and no fresh row is passed, so the time rules hold for both and only
  // the status makes a difference.
  const ProviderReadinessRecord ready{.Status = "ready", .CheckedAt = now - seconds(10)};
  const ProviderReadinessRecord timeout{.Status = "timeout", .CheckedAt = now - seconds(10)};
  // The same problem is tried with both records: "ready" has to give way to it, while "timeout"
  // still decides, since it does not claim that the provider works.
  for (const char* problem : {"unavailable", "unsupported", "rate_limited", "auth_required", "setup_required",
                              "no_usage_available", "browser_sign_in_required"}) {
    const ProviderSetting s = Setting("claude", true, problem);
    EXPECT_FALSE(ProviderReadinessAppliesToSetting(now, ready, s, nullptr)) << problem;
    EXPECT_TRUE(ProviderReadinessAppliesToSetting(now, timeout, s, nullptr)) << problem;
  }
  // "degraded" belongs here and not among the problems: it does not contradict a successful check.
  for (const char* fine : {"", "healthy", "checking", "degraded"}) {
    EXPECT_TRUE(ProviderReadinessAppliesToSetting(now, ready, Setting("claude", true, fine), nullptr)) << fine;
  }
}

TEST(StaleSignIn, FromTheRecordWhileItAppliesElseFromTheSetting) {
  // Setting and record carry different links, so the link in a result reveals which of the two it
  // was taken from.
  auto setting = [](std::string health) {
    ProviderSetting s = Setting("claude", true, std::move(health));
    s.SignInURL = "https://setting.example/login";
    return s;
  };
  auto record = [](std::string status) {
    return ProviderReadinessRecord{.Status = std::move(status), .SignInURL = "https://record.example/login"};
  };
  // The "timeout" record serves two rows. While it applies it yields an empty result, although the
  // setting says "auth_required": an applying record is the only source, even if it knows of no
  // sign-in problem. Once it no longer applies, the setting decides.
  const ProviderReadinessRecord auth = record("auth_required"), unconfigured = record("not_configured"),
                                browser = record("browser_sign_in_required"), timeout = record("timeout");
  struct Case {
    const char* name;
    bool applies;
    ProviderSetting setting;
    // May be null only in rows where applies is false.
    const ProviderReadinessRecord* record;
    // "not_configured" is reported as "setup_required". The next action is filled in only when the
    // answer comes from a record; from a setting it stays empty.
    StaleSignIn want;
  } cases[] = {
      {"record: sign in", true, setting("healthy"), &auth,
       {"auth_required", "https://record.example/login", "Open provider setup, sign in again."}},
      {"record: not configured", true, setting("healthy"), &unconfigured,
       {"setup_required", "https://record.example/login", "Finish setup for this provider."}},
      {"record: browser", true, setting("healthy"), &browser,
       {"browser_sign_in_required", "https://record.example/login", std::string(kBrowserSignInNextAction)}},
      {"record without a sign-in problem", true, setting("auth_required"), &timeout, {}},
      {"record that does not apply", false, setting("auth_required"), &timeout,
       {"auth_required", "https://setting.example/login", ""}},
      {"setting: setup", false, setting("setup_required"), nullptr,
       {"setup_required", "https://setting.example/login", ""}},
      {"setting: browser", false, setting("browser_sign_in_required"), nullptr,
       {"browser_sign_in_required", "https://setting.example/login", ""}},
      {"setting without a sign-in problem", false, setting("unavailable"), nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, StaleProviderSignIn(c.applies, c.setting, c.record)) << c.name;
}

// A reading counts as a success when it shows anything at all, and is keyed
// by its frame's provider when the snapshot names none.
TEST(UsageFacts, WhatCountsAsAUsableReading) {
  const Time now = FromUnix(1767225600);
  struct Case {
    const char* name;
    // Changes a snapshot that has a name and a time but no usage, so each row shows the effect of
    // what it adds.
    std::function<void(daemon::ProviderUsageSnapshot&)> change;
    std::string key;  // of the last success; "" for none
  } cases[] = {
      {"nothing shown", [](auto&) {}, ""},
      {"session", [](auto& s) { s.Frame.Session = 40; }, "claude"},
      {"weekly", [](auto& s) { s.Frame.Weekly = 20; }, "claude"},
      {"session tokens", [](auto& s) { s.Frame.SessionTokens = 5; }, "claude"},
      {"week tokens", [](auto& s) { s.Frame.WeekTokens = 5; }, "claude"},
      {"total tokens", [](auto& s) { s.Frame.TotalTokens = 5; }, "claude"},
      // A protocol 1 frame keeps its slots; one at 0 % still shows something.
      {"usage slots",
       [](auto& s) {
         s.Frame.V = 1;
         s.Frame.UsageSlots = {{"session", "Session", 0, 0}};
       },
       "claude"},
      {"windows in the details", [](auto& s) { s.Meta.Windows = {{"session", "Session", 40, 60, 300}}; }, "claude"},
      {"cost in the details", [](auto& s) { s.Meta.Cost = std::make_shared<tallymeter::ProviderCostUsage>(); },
       "claude"},
      {"unavailable",
       [](auto& s) {
         s.Frame.Session = 40;
         s.Frame.UsageUnavailable = true;
       },
       ""},
      {"never collected",
       [](auto& s) {
         s.Frame.Session = 40;
         s.CollectedAt = Time{};
       },
       ""},
      {"named by its frame",
       [](auto& s) {
         s.Frame.Session = 40;
         s.Provider = " ";
         s.Frame.Provider = " Codex ";
       },
       "codex"},
  };
  // An empty cost object and a slot at 0 % count as something shown, so presence matters and not
  // size. An unavailable frame or a missing collection time rules a reading out even with session
  // 40.
  for (const auto& c : cases) {
    daemon::ProviderUsageSnapshot s;
    // The spaces and the capital check that keys are trimmed and lower-cased: " Claude " must
    // appear as "claude".
    s.Provider = " Claude ";
    s.Frame.V = 2;
    s.CollectedAt = now - seconds(60);
    c.change(s);
    const ProviderUsageFacts facts = GatherProviderUsageFacts(now, daemon::PersistedUsage{{}, "", {s}});
    // All keys are collected, so a reading filed under an additional or wrong name fails as well.
    std::vector<std::string> keys;
    for (const auto& [key, at] : facts.lastSuccess) keys.push_back(key);
    EXPECT_EQ(c.key.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.key}, keys) << c.name;
    EXPECT_TRUE(facts.retained.empty()) << c.name;
  }
  // The same kind of usable reading, now marked as retained, must appear in the retained set,
  // which stayed empty for the rows above.
  daemon::ProviderUsageSnapshot kept;
  kept.Provider = "claude";
  kept.Frame.V = 2;
  kept.Frame.Session = 40;
  kept.CollectedAt = now - seconds(60);
  kept.Retained = true;
  EXPECT_EQ(std::set<std::string>{"claude"}, GatherProviderUsageFacts(now, daemon::PersistedUsage{{}, "", {kept}}).retained);
}

TEST(NoReadingSince, KeysAndFilter) {
  const Time t = FromUnix(1767225600);
  // Each snapshot gets the frame provider "frame". That name must not turn up in a result, which
  // shows that, unlike the usage facts, this function does not fall back to the frame. A negative
  // age means never collected.
  auto snap = [&](std::string provider, int age, bool stale, bool unavailable, bool no_reading) {
    daemon::ProviderUsageSnapshot s;
    s.Provider = std::move(provider);
    s.Frame.Provider = "frame";
    s.CollectedAt = age < 0 ? Time{} : t - seconds(age);
    s.Stale = stale;
    s.Frame.UsageUnavailable = unavailable;
    s.NoReading = no_reading;
    return s;
  };
  daemon::PersistedUsage usage;
  // " Codex " and "codex" share a key and the newer time wins: 50 s before midnight is 23:59:10.
  // Left out are "gemini", marked as having no reading, the snapshot without a name, and
  // "copilot", which has no collection time.
  usage.Providers = {snap(" Codex ", 100, false, false, false), snap("codex", 50, false, false, false),
                     snap("claude", 30, true, false, false),   snap("cursor", 20, false, true, false),
                     snap("gemini", 10, true, false, true),    snap("", 5, true, false, false),
                     snap("copilot", -1, true, false, false)};
  using M = std::map<std::string, std::string>;
  EXPECT_EQ((M{{"codex", "2025-12-31T23:59:10Z"},
               {"claude", "2025-12-31T23:59:30Z"},
               {"cursor", "2025-12-31T23:59:40Z"}}),
            NoReadingSinceByProvider(usage, false));
  // The filter drops "codex", whose readings are neither stale nor unavailable. "claude" stays for
  // being stale and "cursor" for being unavailable, so either mark is enough.
  EXPECT_EQ((M{{"claude", "2025-12-31T23:59:30Z"}, {"cursor", "2025-12-31T23:59:40Z"}}),
            NoReadingSinceByProvider(usage, true));
}

}  // namespace
}  // namespace glowdeck::providers
