/*
 * Drives the setup cache, the shared exact checks and the readiness records of Providers with a
 * hand-moved clock and faked probes. Gates hold a probe open until the test releases it, so
 * overlapping calls are arranged step by step and not by sleeping. Tests first set what the probes
 * answer, then call, and wait for background tasks before reading the counters. Those that record
 * a result successfully fill the settings cache first, since results are written into that list.
 */
#include <future>

#include "providers/service_test_support.hpp"

namespace glowdeck::providers {
namespace {

using std::chrono::seconds;

// Each test starts with a full probe that reports codex as ready, and an inventory in which codex
// and claude are on and cursor is off.
class ReadinessTest : public ProvidersFixture {
 protected:
  ReadinessTest() {
    SetFullSetup(SetupOf("ready", {ReadinessRow("codex", "ready")}));
    SetInventory({Setting("codex", true), Setting("claude", true), Setting("cursor", false)});
  }
  // Fills the settings cache (its refresh finished).
  void ListSettings() {
    // Recording changes only entries already in the cached list, so without this step an exact
    // result would be dropped.
    ASSERT_TRUE(providers_.CachedProviderSettings(Context::Background()));
    providers_.WaitForBackgroundTasks();
  }
  std::string Status() { return providers_.ProviderSetupForStatus().Status; }
};

TEST_F(ReadinessTest, TheFirstStatusAnswersCheckingAndStartsOneRefresh) {
  fullProbeGate_.Close();
  EXPECT_EQ("checking", Status());
  // Once the probe has entered, it holds the setup mutex, so the next two status calls fail their
  // try-lock and answer "checking" without starting another refresh.
  ASSERT_TRUE(fullProbeGate_.AwaitEntered(1));
  EXPECT_EQ("checking", Status());
  EXPECT_EQ("checking", Status());
  EXPECT_EQ(1, fullProbes_.load());
  fullProbeGate_.Open();
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ("ready", Status());
  EXPECT_EQ(1, fullProbes_.load());
}

TEST_F(ReadinessTest, CacheAgeDecidesWhatTheStatusServes) {
  (void)providers_.CurrentProviderSetup(Context::Background(), false);  // cached at t0
  // Changed after the first probe, so a later "ready" can only come from the cache.
  SetFullSetup(SetupOf("setup_required", {ReadinessRow("codex", "timeout")}));

  clock_.Advance(seconds(29));
  EXPECT_EQ("ready", Status());
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(1, fullProbes_.load()) << "29 s: served";

  clock_.Advance(seconds(1));
  // At exactly 30 s the cache has expired: the old answer is returned and a refresh starts, whose
  // result the next call sees.
  EXPECT_EQ("ready", Status()) << "30 s: served once more, stale";
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(2, fullProbes_.load()) << "while a refresh runs";
  EXPECT_EQ("setup_required", Status());

  // The refresh was stamped at t0 + 30 s and the clock now reads t0 - 30 s, so the age is -60 s
  // and a third probe runs.
  clock_.Advance(-seconds(60));  // the clock moved back
  EXPECT_EQ("setup_required", Status());
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(3, fullProbes_.load()) << "a cache time in the future has expired";
}

TEST_F(ReadinessTest, ForcedFullSetupReusesOnlyAProbeOfTheLastSecond) {
  (void)providers_.CurrentProviderSetup(Context::Background(), true);
  clock_.Advance(std::chrono::milliseconds(999));
  (void)providers_.CurrentProviderSetup(Context::Background(), true);
  EXPECT_EQ(1, fullProbes_.load());
  // The age is now exactly 1000 ms, which reaches the limit for forced calls, so the probe runs
  // again.
  clock_.Advance(std::chrono::milliseconds(1));
  (void)providers_.CurrentProviderSetup(Context::Background(), true);
  EXPECT_EQ(2, fullProbes_.load());
  (void)providers_.CurrentProviderSetup(Context::Background(), false);
  // The unforced call comes at the same instant as the second probe and reuses its result.
  EXPECT_EQ(2, fullProbes_.load());
}

TEST_F(ReadinessTest, TheStatusAnswerIsReconciledWithFreshUsage) {
  // The probe alone would give "setup_required"; the fresh codex usage set below lifts both the
  // row and the overall status.
  SetFullSetup(SetupOf("setup_required", {ReadinessRow("codex", "rate_limited")}));
  daemon::ProviderUsageSnapshot snapshot;
  snapshot.Provider = "codex";
  snapshot.Frame.Session = 40;
  snapshot.CollectedAt = clock_.Now();
  providers_.deps.loadUsage = [&](Time) { return std::optional(daemon::PersistedUsage{{}, "", {snapshot}}); };
  EXPECT_EQ("checking", Status()) << "checking passes unchanged";
  providers_.WaitForBackgroundTasks();
  // Read from the cache the refresh filled; usage is applied again on this call, because the
  // cached copy still holds the rate-limited row.
  ProviderSetup s = providers_.ProviderSetupForStatus();
  EXPECT_EQ("ready", s.Status);
  EXPECT_EQ("Usage data is available.", s.Providers.at(0).Detail);
}

TEST_F(ReadinessTest, ConcurrentExactChecksShareOneProbe) {
  SetExactSetup(SetupOf("ready", {ReadinessRow("claude", "ready")}));
  exactGate_.Close();
  auto check = [&] {
    return std::async(std::launch::async, [&] {
      // The zero time sets no lower bound on when a probe began, so the second call may join the
      // first one's.
      return providers_.ExactProviderSetupStartedAfter(Context::Background(), "claude", Time{});
    });
  };
  auto first = check();
  ASSERT_TRUE(exactGate_.AwaitEntered(1));
  auto second = check();
  // The gate opens only after the second call is waiting. Opened earlier, the first probe could
  // finish before that call arrived, and it would start a probe of its own.
  ASSERT_TRUE(providers_.exactProbes().WaitForWaiters(1));
  exactGate_.Open();
  EXPECT_EQ("ready", first.get().Status);
  EXPECT_EQ("ready", second.get().Status);
  EXPECT_EQ(std::vector<std::string>{"claude"}, ExactProbed());
}

TEST_F(ReadinessTest, AWaiterTimesOutWhileTheOwnerGoesOnAndRecords) {
  ListSettings();
  SetExactSetup(SetupOf("ready", {ReadinessRow("claude", "ready")}));
  exactGate_.Close();
  auto owner = std::async(std::launch::async, [&] {
    ProviderSetup s = providers_.ExactProviderSetupStartedAfter(Context::Background(), "claude", Time{});
    // Revision 0 matches because claude has never been switched in this test, so the result is
    // accepted.
    providers_.RecordExactProviderSetup("claude", 0, s);
    return s;
  });
  ASSERT_TRUE(exactGate_.AwaitEntered(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return providers_.ExactProviderSetupStartedAfter(ctx, "claude", Time{});
  });
  ASSERT_TRUE(providers_.exactProbes().WaitForWaiters(1));
  cancel();  // its 100 s are up
  // The cancelled waiter gets the timed-out result, one row with the id as its label, while the
  // owner's probe is still held by the gate.
  EXPECT_EQ(R"({"status":"setup_required","checkedAt":"2026-01-01T00:00:00Z","engine":{"status":"","configWritable":false},)"
            R"("providers":[{"id":"claude","label":"claude","status":"timeout"}]})",
            tallymeter::ProviderSetupJSON(waiter.get()));
  exactGate_.Open();
  EXPECT_EQ("ready", owner.get().Status);
  EXPECT_EQ("healthy/unknown", HealthOf("claude"));
  // The lookup trims and lowers the name, so the padded, capitalised form finds the record stored
  // under "claude".
  ASSERT_TRUE(providers_.ProviderReadinessFor(" Claude "));
}

TEST_F(ReadinessTest, AProbeThatThrowsAnswersTimedOutAndLeavesNoFlight) {
  providers_.deps.probeExactProvider = [](const Context&, std::string_view, std::string_view) -> ProviderSetup {
    throw std::runtime_error("broken");
  };
  EXPECT_EQ("timeout", providers_.ExactProviderSetupStartedAfter(Context::Background(), "codex", Time{})
                           .Providers.at(0)
                           .Status);
  // A flight left behind by the exception would make later checks of codex join a probe that can
  // no longer finish.
  EXPECT_EQ(0u, providers_.exactProbes().InFlight());
}

TEST_F(ReadinessTest, ACheckAfterASignInReadJoinsNoOlderProbe) {
  SetExactSetup(SetupOf("ready", {ReadinessRow("claude", "ready")}));
  exactGate_.Close();
  auto older = std::async(std::launch::async, [&] {
    return providers_.ExactProviderSetupStartedAfter(Context::Background(), "claude", Time{});
  });
  ASSERT_TRUE(exactGate_.AwaitEntered(1));
  clock_.Advance(seconds(5));
  // The read is 5 s later than the start of the older probe, so its result might not reflect the
  // sign-in. The new call waits for that probe to end and then runs its own, which makes two.
  auto after_read = std::async(std::launch::async, [&, read = clock_.Now()] {
    return providers_.ExactProviderSetupStartedAfter(Context::Background(), "claude", read);
  });
  ASSERT_TRUE(providers_.exactProbes().WaitForWaiters(1));
  exactGate_.Open();
  (void)older.get();
  (void)after_read.get();
  EXPECT_EQ(2u, ExactProbed().size());
}

// Each row uses a provider of its own, so a record stored by one case cannot satisfy the next.
TEST_F(ReadinessTest, RecordingAnExactResult) {
  struct Case {
    const char* name;
    std::string status;
    std::string checked_at;
    bool bump_revision;
    std::string provider;
    std::string health;  // expected cached "health/service" of the provider
    bool recorded;
    int wakes;
  } cases[] = {
      {"ready", "ready", "2026-01-01T00:00:00.25Z", false, "claude", "healthy/unknown", true, 1},
      {"rate limited", "rate_limited", "2026-01-01T00:00:00Z", false, "codex", "unavailable/unknown", true, 0},
      {"config error", "config_error", "", false, "gemini", "setup_required/unknown", true, 0},
      {"toggled since the check began", "ready", "", true, "copilot", "checking/unknown", false, 0},
      {"cached as off", "ready", "", false, "cursor", "checking/unknown", false, 0},
  };
  SetInventory({Setting("codex", true), Setting("claude", true), Setting("gemini", true), Setting("copilot", true),
                Setting("cursor", false)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Providers& p = providers_;
    ListSettings();
    wakes_ = 0;
    if (c.bump_revision) p.BumpProviderRevision(c.provider);
    // Taken after the optional bump, so only a change made by the recording itself is measured.
    const uint64_t before = p.SettingsRevision();
    // The check always claims revision 0, so the bumped case arrives with an outdated number and
    // is dropped whole.
    p.RecordExactProviderSetup(c.provider, 0, SetupOf("ready", {ReadinessRow(c.provider, c.status)}, c.checked_at));
    EXPECT_EQ(c.health, HealthOf(c.provider));
    EXPECT_EQ(c.wakes, wakes_.load());
    // The case cached as off also expects one more: the counter moves before the enabled flag is
    // looked at, though no record is kept.
    EXPECT_EQ(c.bump_revision ? before : before + 1, p.SettingsRevision());
    std::optional<ProviderReadinessRecord> record = p.ProviderReadinessFor(c.provider);
    ASSERT_EQ(c.recorded, record.has_value());
    if (record) {
      EXPECT_EQ(c.status, record->Status);
      // The row without a check time must get the clock's time; the first row keeps its quarter
      // second.
      const Time want = c.checked_at.empty() ? clock_.Now() : *ParseRFC3339(c.checked_at);
      EXPECT_EQ(want, record->CheckedAt);
    }
  }
}

TEST_F(ReadinessTest, AResultWithoutTheProvidersRowRecordsNothing) {
  ListSettings();
  const uint64_t before = providers_.SettingsRevision();
  // The result names only codex, so the method returns before it touches the revision or the
  // records.
  providers_.RecordExactProviderSetup("claude", 0, SetupOf("ready", {ReadinessRow("codex", "ready")}));
  EXPECT_EQ(before, providers_.SettingsRevision());
  EXPECT_FALSE(providers_.ProviderReadinessFor("claude"));
}

TEST_F(ReadinessTest, BrowserSignInReadIsBeingCheckedForThreeMinutes) {
  const Time read = clock_.Now();
  providers_.NoteBrowserSignInRead("claude", read);
  const ProviderSetting claude = Setting("claude", true, "healthy");
  // The records lie one second either side of the read. The older one cannot answer for the new
  // sign-in and leaves the check open; the newer ones let their status decide.
  const ProviderReadinessRecord ready_after{"ready", "", "", "", read + seconds(1)};
  const ProviderReadinessRecord ready_before{"ready", "", "", "", read - seconds(1)};
  const ProviderReadinessRecord failing_after{"auth_required", "", "", "", read + seconds(1)};
  struct Case {
    const char* name;
    Duration since_read;
    std::optional<ProviderReadinessRecord> record;
    ProviderSetting setting;
    bool want;
  } cases[] = {
      {"179 s, no record", seconds(179), std::nullopt, claude, true},
      {"180 s, no record", seconds(180), std::nullopt, claude, false},
      {"before the read", -seconds(1), std::nullopt, claude, false},
      {"record older than the read", seconds(10), ready_before, claude, true},
      {"ready record after the read", seconds(10), ready_after, claude, true},
      {"failing record after the read", seconds(10), failing_after, claude, false},
      {"service outage", seconds(10), ready_after,
       [] {
         // Record, health and age are those of the passing "ready record after the read" row, so
         // the service state alone turns the answer to false.
         ProviderSetting s = Setting("claude", true, "healthy");
         s.Service = tallymeter::kServiceOutage;
         return s;
       }(),
       false},
      {"other health", seconds(10), ready_after, Setting("claude", true, "auth_required"), false},
      {"no read of that provider", seconds(10), std::nullopt, Setting("codex", true), false},
  };
  for (const Case& c : cases) {
    // Time is passed in as an argument, so the rows cover both sides of the window without moving
    // the fixture's clock.
    EXPECT_EQ(c.want, providers_.BrowserSignInReadBeingChecked(read + c.since_read, c.record, c.setting)) << c.name;
  }
}

TEST_F(ReadinessTest, UsageServiceDeliveredSince) {
  const Time since = clock_.Now() - seconds(60);
  daemon::ProviderUsageSnapshot s;
  s.Provider = "Claude";
  s.Frame.Session = 12;
  // Collected 10 s after the start of the window: it counts from since, but not from since + 11 s.
  s.CollectedAt = since + seconds(10);
  daemon::PersistedUsage usage{{}, "", {s}};
  // The fake reads usage by reference, so marking the snapshot as retained further down takes
  // effect on the next call.
  providers_.deps.loadUsage = [&](Time) { return std::optional(usage); };
  EXPECT_TRUE(providers_.UsageServiceDeliveredSince(" claude ", since));
  EXPECT_FALSE(providers_.UsageServiceDeliveredSince("claude", since + seconds(11))) << "collected before";
  usage.Providers[0].Retained = true;
  EXPECT_FALSE(providers_.UsageServiceDeliveredSince("claude", since)) << "an earlier reading kept";
  providers_.deps.loadUsage = nullptr;
  EXPECT_FALSE(providers_.UsageServiceDeliveredSince("claude", since));
}

TEST_F(ReadinessTest, CheckCausesAreLoggedCleaned) {
  std::vector<std::string> lines;
  providers_.deps.logf = [&](std::string_view line) { lines.emplace_back(line); };
  tallymeter::ProviderReadiness row = ReadinessRow("codex", "auth_required");
  row.Cause = "token=abc123 rejected";
  // The claude row has no cause and is skipped, so one line is expected, with the token's value
  // replaced.
  providers_.LogProviderCheckCauses(SetupOf("setup_required", {row, ReadinessRow("claude", "ready")}));
  EXPECT_EQ(std::vector<std::string>{"Glowdeck provider check: codex is auth_required (token=[redacted] rejected)"},
            lines);
}

// With no rows the list is written as null, not as an empty array, and the half second appears as
// ".5" without trailing zeros.
TEST(CheckingProviderSetup, WritesNoRows) {
  EXPECT_EQ(R"({"status":"checking","checkedAt":"2026-01-01T00:00:00.5Z","engine":{"status":"","configWritable":false},"providers":null})",
            tallymeter::ProviderSetupJSON(CheckingProviderSetup(FromUnix(1767225600, 500'000'000))));
}

}  // namespace
}  // namespace glowdeck::providers
