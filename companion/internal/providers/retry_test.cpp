/*
 * Drives the provider retry and the usage service restart behind it, with probe results, gates,
 * counters and a clock that the tests set by hand. A quick check is answered by the retry call
 * itself; a slow one runs on a second thread while the test holds the probe at a gate and moves
 * the clock past the wait. Restart and replacement passes run on tasks of their own, so the
 * counters are read only after the background tasks have ended.
 */
#include <future>

#include "providers/service_test_support.hpp"

namespace glowdeck::providers {
namespace {

using std::chrono::seconds;

class RetryTest : public ProvidersFixture {
 protected:
  // codex and claude are listed as on; gemini is absent, which the test of a provider outside the
  // cache relies on.
  RetryTest() {
    SetInventory({Setting("codex", true), Setting("claude", true)});
    SetExactSetup(SetupOf("ready", {ReadinessRow("codex", "ready")}));
    SetFullSetup(SetupOf("ready", {ReadinessRow("codex", "ready")}));
  }
  void ListSettings() {
    ASSERT_TRUE(providers_.CachedProviderSettings(Context::Background()));
    // The settings read may start a health refresh; letting it end here keeps it from changing
    // health or revisions while a test compares them.
    providers_.WaitForBackgroundTasks();
  }
  // A retry of codex whose probe is held at the gate until the test opens
  // it; returns once the retry waits on the clock.
  std::future<ProviderSetup> StartSlowRetry() {
    // The gate has to be closed before the retry starts, or the probe could pass through and
    // answer in place.
    exactGate_.Close();
    auto answer = std::async(std::launch::async, [&] { return providers_.Retry("codex", ""); });
    EXPECT_TRUE(exactGate_.AwaitEntered(1));
    // The clock may move only once the retry is asleep: a sleep begun after the advance would
    // count its 50 s from the later time and not end.
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    return answer;
  }
};

TEST_F(RetryTest, AShortCheckIsAnsweredInPlace) {
  ListSettings();
  // The trailing space and the capital go: "Codex " is probed and recorded as "codex", while the
  // event's label comes from the result's row.
  ProviderSetup answer = providers_.Retry("Codex ", "");
  EXPECT_EQ("ready", answer.Status);
  EXPECT_EQ("2026-01-01T00:00:00Z", answer.CheckedAt) << "the probe's own setup";
  EXPECT_EQ(std::vector<std::string>{"codex"}, ExactProbed());
  EXPECT_EQ(std::vector<std::string>{"codex/Codex/ready"}, Events());
  EXPECT_EQ("healthy/unknown", HealthOf("codex"));
  ASSERT_TRUE(ExactDeadline());
  EXPECT_LE(*ExactDeadline(), kExactCheckLimit);
  // The probe's limit must exceed the 50 s wait, so that a slow check can still finish after the
  // retry has answered "checking".
  EXPECT_GT(*ExactDeadline(), kRetryWait);
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(1, restarts_.load());
  EXPECT_EQ(0, replacements_.load());
}

// The marker is compared byte for byte. Other capitals make an ordinary retry with the 100 s limit
// and a restart; the exact text gives the 200 s limit and, without newer usage, a replacement.
TEST_F(RetryTest, OnlyTheExactAfterMarkerMeansASignInRead) {
  ListSettings();
  (void)providers_.Retry("codex", "Browser-Sign-In-Read");
  EXPECT_LE(*ExactDeadline(), kExactCheckLimit);
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(1, restarts_.load());
  EXPECT_EQ(0, replacements_.load());

  (void)providers_.Retry("codex", "browser-sign-in-read");
  EXPECT_GT(*ExactDeadline(), kExactCheckLimit);
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(1, replacements_.load()) << "no fresh usage since the read: a fresh instance";
}

TEST_F(RetryTest, FreshUsageAfterTheSignInReadOnlyWakesTheDisplay) {
  ListSettings();
  daemon::ProviderUsageSnapshot s;
  s.Provider = "codex";
  s.Frame.Session = 12;
  // The clock stands still, so this equals the time the retry takes as its start; usage collected
  // at that very instant counts as delivered since.
  s.CollectedAt = clock_.Now();
  providers_.deps.loadUsage = [&](Time) { return std::optional(daemon::PersistedUsage{{}, "", {s}}); };
  wakes_ = 0;
  (void)providers_.Retry("codex", "browser-sign-in-read");
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(0, restarts_.load() + replacements_.load());
  EXPECT_EQ(2, wakes_.load()) << "one for the ready record, one for the follow-up";
}

TEST_F(RetryTest, ALongCheckAnswersCheckingAndFinishesInTheBackground) {
  ListSettings();
  // Leaves an older failed record behind, so the test can see it removed. Revision 0 is current
  // because codex has not been toggled yet.
  providers_.RecordExactProviderSetup("codex", 0, SetupOf("setup_required", {ReadinessRow("codex", "timeout")}));
  const uint64_t before = providers_.SettingsRevision();
  auto answer = StartSlowRetry();
  // Ends the 50 s wait while the probe, limited to 100 s, is still held at the gate.
  clock_.Advance(kRetryWait);
  ProviderSetup checking = answer.get();
  EXPECT_EQ("checking", checking.Status);
  EXPECT_TRUE(checking.Providers.empty());
  EXPECT_EQ("checking/unknown", HealthOf("codex"));
  EXPECT_FALSE(providers_.ProviderReadinessFor("codex")) << "the old record is gone";
  // The mark holds one count until the follow-up releases it.
  EXPECT_EQ(1, providers_.ExactChecking("codex"));
  const uint64_t marked = providers_.SettingsRevision();
  EXPECT_GT(marked, before);
  EXPECT_TRUE(Events().empty());

  // The result now finds a follow-up in the slot and runs it on the probe task, so waiting for the
  // tasks also covers the restart it asks for.
  exactGate_.Open();
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ("healthy/unknown", HealthOf("codex"));
  EXPECT_TRUE(providers_.ProviderReadinessFor("codex"));
  EXPECT_EQ(0, providers_.ExactChecking("codex"));
  EXPECT_GT(providers_.SettingsRevision(), marked);
  EXPECT_EQ(std::vector<std::string>{"codex/Codex/ready"}, Events());
  EXPECT_EQ(1, restarts_.load());
}

TEST_F(RetryTest, AToggleDuringTheCheckMarksAndRecordsNothing) {
  ListSettings();
  providers_.RecordExactProviderSetup("codex", 0, SetupOf("setup_required", {ReadinessRow("codex", "timeout")}));
  const ProviderReadinessRecord old = *providers_.ProviderReadinessFor("codex");
  auto answer = StartSlowRetry();
  clock_.Advance(seconds(30));
  providers_.BumpProviderRevision("codex");  // turned off (and on) at 30 s
  clock_.Advance(seconds(20));
  // At 30 + 20 = 50 s the wait ends. The retry read revision 0 but the provider is now at 1, so
  // the mark is refused and no count is taken.
  EXPECT_EQ("checking", answer.get().Status);
  EXPECT_EQ(0, providers_.ExactChecking("codex"));
  EXPECT_EQ("unavailable/unknown", HealthOf("codex"));

  exactGate_.Open();
  // The late result still carries revision 0, so neither its record nor its events and restart go
  // through.
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ("unavailable/unknown", HealthOf("codex"));
  EXPECT_EQ(old, providers_.ProviderReadinessFor("codex"));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(0, restarts_.load());
}

TEST_F(RetryTest, AProviderTheCacheDoesNotHoldIsCheckedAndFollowedUp) {
  ListSettings();
  SetExactSetup(SetupOf("setup_required", {ReadinessRow("gemini", "auth_required")}));
  const uint64_t before = providers_.SettingsRevision();
  // A status other than ready ends the follow-up after the events, with no restart or wake.
  EXPECT_EQ("setup_required", providers_.Retry("gemini", "").Status);
  EXPECT_EQ(before + 1, providers_.SettingsRevision());
  EXPECT_FALSE(providers_.ProviderReadinessFor("gemini"));
  EXPECT_EQ(std::vector<std::string>{"gemini/gemini/setup_required"}, Events());
}

TEST_F(RetryTest, AFullRetryProbesAgainAndOnlyWakesTheDisplay) {
  (void)providers_.CurrentProviderSetup(Context::Background(), false);
  // A forced read reuses a setup for 1 s at most, so 2 s later the retry has to probe again.
  clock_.Advance(seconds(2));
  ProviderSetup answer = providers_.Retry("", "browser-sign-in-read");
  EXPECT_EQ("ready", answer.Status);
  EXPECT_EQ(2, fullProbes_.load()) << "the cache was more than 1 s old";
  // Provider and label are both empty in a full retry; without a provider the follow-up can only
  // wake the display, whatever the "after" value.
  EXPECT_EQ(std::vector<std::string>{"//ready"}, Events());
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(1, wakes_.load());
  EXPECT_EQ(0, restarts_.load() + replacements_.load());
  EXPECT_TRUE(ExactProbed().empty());
}

TEST_F(RetryTest, ReadyResultsDuringOnePassAreServedByExactlyOneMorePass) {
  const ProviderSetup ready = SetupOf("ready", {ReadinessRow("codex", "ready")});
  passGate_.Close();
  providers_.FinishProviderRetry("codex", 0, false, clock_.Now(), ready);
  // The first pass clears the pending flag before it reaches the gate. Requests made earlier could
  // merge into that pass and leave one restart instead of two.
  ASSERT_TRUE(passGate_.AwaitEntered(1));
  // All three set the same flag and find a runner active, so together they add one pass: 1 + 1 = 2
  // restarts.
  for (int i = 0; i < 3; ++i) providers_.FinishProviderRetry("codex", 0, false, clock_.Now(), ready);
  providers_.deps.freshUsageService = nullptr;  // the next pass may only restart
  passGate_.Open();
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(2, restarts_.load());
  EXPECT_EQ(1, wakes_.load()) << "once, after the last pass";
}

TEST_F(RetryTest, AReplacementAskedForDuringAPassWinsTheNextPass) {
  passGate_.Close();
  providers_.RequestUsageServiceReplace("codex");
  ASSERT_TRUE(passGate_.AwaitEntered(1));
  providers_.RequestUsageServiceReplace("claude", true);
  // A plain request does not clear the replacement flag set just before, so the next pass takes
  // both flags and starts a fresh instance.
  providers_.RequestUsageServiceReplace("manual usage refresh");
  passGate_.Open();
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(1, restarts_.load());
  EXPECT_EQ(1, replacements_.load());
}

TEST_F(RetryTest, AFailedRestartIsLoggedAndTheDisplayStillWoken) {
  std::vector<std::string> lines;
  providers_.deps.logf = [&](std::string_view line) { lines.emplace_back(line); };
  providers_.deps.restartUsageService = [](const Context&) -> Status { return Fail(NewError("boom")); };
  providers_.RequestUsageServiceReplace("codex");
  providers_.WaitForBackgroundTasks();
  // The pending flag was cleared before the pass, so a failure is logged once and not tried again.
  EXPECT_EQ(std::vector<std::string>{"Glowdeck usage service restart after checking codex failed: boom"}, lines);
  EXPECT_EQ(1, wakes_.load());
}

TEST_F(RetryTest, FollowUpHooksRunAroundTheGuard) {
  ListSettings();
  std::vector<std::string> calls;
  providers_.deps.providerRetryFollowupHook = [&] { calls.push_back("before guard"); };
  providers_.deps.providerFollowupHeldHook = [&] { calls.push_back("inside guard"); };
  (void)providers_.Retry("codex", "");
  // The first hook runs before the follow-up lock is taken, the second under it once the revision
  // has matched.
  EXPECT_EQ((std::vector<std::string>{"before guard", "inside guard"}), calls);
}

}  // namespace
}  // namespace glowdeck::providers
