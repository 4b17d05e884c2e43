/*
 * Feeds scripted usage answers to a collector and checks what comes out: display readings, log
 * lines and the snapshot file under a temporary home. Many tests call CollectOnce on the test
 * thread, where time stands still unless the test moves the fake clock. The loop tests call Start
 * and run the collector in its own task; they wait for the loop to be asleep before they advance
 * the clock, because an advance made earlier could miss the sleep it is meant to end. Rounding and
 * wake signals are tested alone, without a collector.
 */
#include "daemon/collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/files.hpp"
#include "daemon/test_fakes.hpp"
#include "daemon/usage_files.hpp"
#include "tallymeter/provider_status.hpp"

namespace glowdeck::daemon {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testfakes::FakeDashboard;
using testfakes::MapEnv;
using testfakes::Reading;
using testfakes::Recorder;
using testfakes::ScriptedFetch;
using glowdeck::testing::TempDir;
using testfakes::UnavailableReading;
namespace tm = tallymeter;

// The id is kept exactly as given, so a test can pass "Claude" and check that the collector
// matches it to "claude".
tm::ProviderSetting Setting(std::string id, bool enabled) {
  tm::ProviderSetting s;
  s.ID = std::move(id);
  s.Enabled = enabled;
  return s;
}

// The dependencies point back into this fixture. A collector is held by a local variable of the
// test, so its destructor joins the loop and the scan before the clock, recorder and scripts here
// go away.
class CollectorTest : public ::testing::Test {
 protected:
  // Wires only what a command-line collection needs: no inventory, dashboard or token statistics.
  // Tests that need those add them to the returned copy before Make.
  RuntimeDeps Deps() {
    RuntimeDeps d;
    d.clock = &clock;
    d.now = [this] { return clock.Now(); };
    d.homeDir = [this]() -> Result<std::string> { return home.path(); };
    d.env = MapEnv(env);
    d.logf = [this](std::string_view m) { rec.Log(m); };
    d.record = [this](const timeline::Event& e) { rec.Record(e); };
    d.fetchProviders = [this](const Context&) { return fetch(); };
    // Padding and mixed case are deliberate: the expected log lines say transport=wifi, so the
    // collector has to trim and lower-case the name.
    d.transportName = " WiFi ";
    d.interval = seconds(30);
    return d;
  }

  std::unique_ptr<ProviderCollector> Make(RuntimeDeps deps, Options options = {}) {
    return std::make_unique<ProviderCollector>(deps, options);
  }
  // The constructor reads the tunables and the snapshot file, so a test must fill env or write
  // that file before it calls this.
  std::unique_ptr<ProviderCollector> Make() { return Make(Deps()); }

  // The readings as "key:session:stale" for one-line checks.
  static std::vector<std::string> Summary(const std::vector<tm::ParsedFrame>& frames) {
    // Session 40 of codex gives "codex:40:fresh"; a retained reading gives "codex:40:stale", and
    // one without usage ends in ":unavailable".
    std::vector<std::string> out;
    for (const auto& f : frames) {
      out.push_back(fmt::format("{}:{}:{}{}", f.Provider, f.Frame.Session, f.Stale ? "stale" : "fresh",
                                f.Frame.UsageUnavailable ? ":unavailable" : ""));
    }
    return out;
  }

  testing::FakeClock clock;
  TempDir home;
  Recorder rec;
  // An answer stays in force until the next Answer call, so several collections in a row can get
  // the same result.
  ScriptedFetch fetch;
  std::map<std::string, std::string> env;
  Context ctx = Context::Background();
};

TEST(RoundDurationTest, HalvesAwayFromZeroAndSaturates) {
  // 1500 ms lies exactly between 1 s and 2 s and goes to 2 s; the negative half goes to -2 s, not
  // towards zero. 1499 ms is below the half and goes down to 1 s.
  EXPECT_EQ(seconds(2), RoundDuration(std::chrono::milliseconds(1500), seconds(1)));
  EXPECT_EQ(-seconds(2), RoundDuration(-std::chrono::milliseconds(1500), seconds(1)));
  EXPECT_EQ(seconds(1), RoundDuration(std::chrono::milliseconds(1499), seconds(1)));
  // An age from the earliest storable time: nothing to round up to.
  EXPECT_EQ(Duration::max(), RoundDuration(Duration::max(), seconds(1)));
  // The lower end saturates the same way, as rounding it away from zero would leave the range of
  // Duration.
  EXPECT_EQ(Duration::min(), RoundDuration(Duration::min(), seconds(1)));
}

TEST_F(CollectorTest, SuccessfulCollectionStoresOrdersAndPersists) {
  fetch.Answer(std::vector{Reading("Codex", 40), Reading("claude", 20)});
  auto c = Make();
  EXPECT_EQ(c->interval(), seconds(30));
  c->CollectOnce(ctx);

  // "Codex" was fetched but "codex" comes back: keys are normalised before they are stored and
  // ordered.
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"codex:40:fresh", "claude:20:fresh"}));
  EXPECT_EQ(c->Order(), (std::vector<std::string>{"codex", "claude"}));
  EXPECT_TRUE(c->FirstCollectStateAt(clock.Now()).done);
  EXPECT_EQ(rec.lines().back(),
            "collector complete transport=wifi source=tallymeter-usage-json fresh=true providers=2 succeeded=2 "
            "timeout=10m0s mode=fetch-all\n");
  auto stored = LoadPersistedProviderSnapshotsAnyAge(home.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->snapshots.size(), 2u);
  EXPECT_EQ(LoadCollectorCycle(home.path()), (CollectorCycle{clock.Now(), 2, 2}));

  // A later fetch puts its own order first and keeps the rest.
  fetch.Answer(std::vector{Reading("gemini", 5), Reading("claude", 21)});
  c->CollectOnce(ctx);
  EXPECT_EQ(c->Order(), (std::vector<std::string>{"gemini", "claude", "codex"}));
  // Without an inventory, a provider missing from a successful fetch is not dropped. Codex keeps
  // its 40 and only turns stale, while claude takes the new 21.
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())),
            (std::vector<std::string>{"gemini:5:fresh", "claude:21:fresh", "codex:40:stale"}));
}

TEST_F(CollectorTest, SnapshotFileIsRewrittenWhenChangedOrAfterAMinute) {
  fetch.Answer(std::vector{Reading("codex", 40)});
  auto c = Make();
  c->CollectOnce(ctx);
  Time first = clock.Now();
  // Reads the file anew at each call, so it shows when the last write really happened.
  auto saved_at = [&] { return LoadPersistedProviderSnapshotsAnyAge(home.path())->savedAt; };
  EXPECT_EQ(saved_at(), first);

  clock.Advance(seconds(30));
  fetch.Answer(std::vector{Reading("codex", 40)});
  // Same readings but a new collected time: the content changed.
  c->CollectOnce(ctx);
  EXPECT_EQ(saved_at(), clock.Now());

  Time written = clock.Now();
  clock.Advance(seconds(59));
  // Nothing was collected since the last write, so only the age of the file can cause a new one:
  // at 59 s it is left alone, at exactly 60 s it is written again.
  c->PersistIfNeeded(clock.Now());
  EXPECT_EQ(saved_at(), written);
  clock.Advance(seconds(1));
  c->PersistIfNeeded(clock.Now());
  EXPECT_EQ(saved_at(), clock.Now());
}

TEST_F(CollectorTest, FailedFetchRetainsEverySnapshotAndRecordsTheError) {
  fetch.Answer(std::vector{Reading("codex", 40)});
  auto c = Make();
  c->CollectOnce(ctx);
  // The kind "command" is not part of the message: the log line and lastFetchErr below carry only
  // "exit status 2".
  fetch.Answer(Fail(tm::NewFetchError("command", NewError("exit status 2"))));
  c->CollectOnce(ctx);
  // The clock has not moved since the good reading, so the stale flag comes from the failed fetch
  // and not from age.
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"codex:40:stale"}));
  auto st = c->FirstCollectStateAt(clock.Now());
  ASSERT_TRUE(st.lastFetchErr);
  EXPECT_EQ(st.lastFetchErr->Message(), "exit status 2");
  EXPECT_EQ(rec.lines().back(),
            "collector fetch-all transport=wifi source=tallymeter-usage-json fresh=false err=exit status 2 "
            "timeout=10m0s\n");
  // The retained state is written to the file too, so it is not lost with the process.
  EXPECT_TRUE(LoadPersistedProviderSnapshotsAnyAge(home.path())->snapshots.at("codex").Retained);
}

TEST_F(CollectorTest, FirstCollectionAndWarmUp) {
  env[kCollectorWarmupMaxAgeEnv] = "5m";
  int after_first = 0;
  auto c = Make();
  c->SetAfterFirstCollect([&] { ++after_first; });
  auto st = c->FirstCollectStateAt(clock.Now());
  EXPECT_FALSE(st.started);
  // The warm-up window is already open after construction, before any collection has started.
  EXPECT_TRUE(st.warming);

  clock.Advance(minutes(1));
  // A missing binary starts the first collection but does not complete it: done stays false and
  // the after-first hook is not called.
  fetch.Answer(Fail(tm::NewFetchError("binary", NewError("could not find Tallymeter CLI binary"))));
  c->CollectOnce(ctx);
  // The collection ran one minute after construction. A window still counted from construction
  // would end 4 minutes from now, so warming at 4 min 59 s proves the restart. At exactly 5
  // minutes it is over.
  st = c->FirstCollectStateAt(clock.Now() + minutes(5) - seconds(1));
  EXPECT_TRUE(st.started);
  EXPECT_FALSE(st.done);
  EXPECT_TRUE(st.warming);  // the window restarted with the first collection
  EXPECT_FALSE(c->FirstCollectStateAt(clock.Now() + minutes(5)).warming);
  EXPECT_EQ(after_first, 0);

  // That no providers exist is a valid answer, not a failure to get one, so this error completes
  // the first collection and fires the hook.
  fetch.Answer(Fail(tm::NewFetchError("no-providers", tm::ErrNoProviders())));
  c->CollectOnce(ctx);
  EXPECT_TRUE(c->FirstCollectStateAt(clock.Now()).done);
  EXPECT_EQ(after_first, 1);
  // The first success after that must not fire the hook a second time.
  fetch.Answer(std::vector{Reading("codex", 1)});
  c->CollectOnce(ctx);
  EXPECT_EQ(after_first, 1);

  // A run with Once set gets no warm-up window at all.
  Options once;
  once.Once = true;
  EXPECT_FALSE(Make(Deps(), once)->FirstCollectStateAt(clock.Now()).warmupSet);
  EXPECT_TRUE(FirstCollectStateOf(nullptr, clock.Now()).done);
}

TEST_F(CollectorTest, UnavailableReadingsKeepFreshUsageUntilItExpires) {
  fetch.Answer(std::vector{Reading("codex", 40)});
  auto c = Make();
  c->CollectOnce(ctx);

  clock.Advance(minutes(9));
  // The reading says that usage is unavailable, but not for good. The 9 minutes old value is
  // therefore still shown, marked stale.
  fetch.Answer(std::vector{UnavailableReading("codex")});
  c->CollectOnce(ctx);
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"codex:40:stale"}));

  // The unavailable answer at 9 minutes did not renew the age of the usable reading. It counts
  // from its own collection, so at 9 + 2 = 11 minutes it has expired and its windows go with it.
  clock.Advance(minutes(2));  // the usable reading is 11 minutes old now
  c->CollectOnce(ctx);
  auto frames = c->ProviderFrames(clock.Now());
  EXPECT_EQ(Summary(frames), (std::vector<std::string>{"codex:0:stale:unavailable"}));
  EXPECT_TRUE(frames[0].Frame.UsageWindows.empty());
}

TEST_F(CollectorTest, TerminalReadingClearsUsageButKeepsTokenCounts) {
  // Gives the first reading usage, windows, token counts and cost, so that the terminal reading
  // can be seen to remove the first two and keep the others.
  auto reading = Reading("codex", 40);
  reading.Frame.TotalTokens = 900;
  reading.Frame.TokenTotalsKnown = true;
  reading.Meta.Windows = {{"session", "Session", 40, 60, 300}};
  reading.Meta.Cost = std::make_shared<tm::ProviderCostUsage>();
  fetch.Answer(std::vector{reading});
  auto c = Make();
  c->CollectOnce(ctx);

  // The clock stands still, so codex's usage is as fresh as can be. A terminal reading clears it
  // at once, where a plain unavailable one would have kept it. Gemini has no earlier snapshot to
  // fall back on.
  fetch.Answer(std::vector{UnavailableReading("codex", /*terminal=*/true), UnavailableReading("gemini")});
  c->CollectOnce(ctx);
  auto frames = c->ProviderFrames(clock.Now());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].Terminal);
  EXPECT_TRUE(frames[0].Frame.UsageUnavailable);
  EXPECT_EQ(frames[0].Frame.Session, 0);
  EXPECT_TRUE(frames[0].Frame.UsageWindows.empty());
  EXPECT_TRUE(frames[0].Meta.Windows.empty());
  EXPECT_EQ(frames[0].Frame.TotalTokens, 900);
  EXPECT_TRUE(frames[0].Meta.Cost);

  auto stored = LoadPersistedProviderSnapshotsAnyAge(home.path());
  // NoReading sets apart a provider that has only ever answered without usage; codex had a real
  // reading before, so it is not marked.
  EXPECT_TRUE(stored->snapshots.at("gemini").NoReading);
  EXPECT_FALSE(stored->snapshots.at("codex").NoReading);
}

TEST_F(CollectorTest, ProviderErrorsAreLoggedOncePerChange) {
  fetch.Answer(std::vector{Reading("claude", 10)});
  auto c = Make();
  c->CollectOnce(ctx);
  // The session value of 0 in a reading with an error is no measurement, and must not replace the
  // stored 10.
  auto failing = Reading("claude", 0);
  failing.Frame.Error = "rate limit exceeded, try again later";
  fetch.Answer(std::vector{failing});
  // Two collections with the same error must give one log line; the next line comes only when the
  // error is gone.
  c->CollectOnce(ctx);
  c->CollectOnce(ctx);
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"claude:10:stale"}));
  fetch.Answer(std::vector{Reading("claude", 12)});
  c->CollectOnce(ctx);
  // The expected kind is computed with ProviderErrorKind, so this test does not fix its wording,
  // only that one line reports it and one the recovery.
  EXPECT_EQ(rec.LinesStartingWith("collector provider-error"),
            (std::vector<std::string>{"collector provider-error claude=" + tm::ProviderErrorKind("claude", failing.Frame.Error) + "\n",
                                      "collector provider-error claude=recovered\n"}));
}

TEST_F(CollectorTest, InventoryDecidesWhatIsKeptAndInWhichOrder) {
  std::mutex mu;
  // The callback below reads this without a check, so set_inventory has to be called before the
  // first collection.
  std::optional<Result<std::vector<tm::ProviderSetting>>> inventory;
  RuntimeDeps deps = Deps();
  deps.fetchInventory = [&](const Context&) -> Result<std::vector<tm::ProviderSetting>> {
    std::lock_guard lock(mu);
    return *inventory;
  };
  auto set_inventory = [&](Result<std::vector<tm::ProviderSetting>> r) {
    std::lock_guard lock(mu);
    inventory = std::move(r);
  };
  auto c = Make(deps);
  // Before any inventory was read the second value is false: the provider is not known to be off,
  // there is just no answer yet.
  EXPECT_EQ(c->ProviderEnabledByInventory("codex"), std::make_pair(false, false));

  set_inventory(std::vector{Setting("codex", true), Setting("Claude", true), Setting("gemini", false)});
  // Order and content differ from the inventory on purpose. Gemini is fetched but disabled, so it
  // is dropped, and codex comes first because the inventory lists it first.
  fetch.Answer(std::vector{Reading("claude", 1), Reading("gemini", 2), Reading("codex", 3)});
  c->CollectOnce(ctx);
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"codex:3:fresh", "claude:1:fresh"}));
  EXPECT_EQ(c->ProviderEnabledByInventory(" CLAUDE"), std::make_pair(true, true));
  EXPECT_EQ(c->ProviderOffByInventory("gemini"), std::make_pair(true, true));

  // Switching codex off deletes its snapshot at the next read.
  set_inventory(std::vector{Setting("codex", false), Setting("claude", true)});
  // The usage fetch fails in the same collection, which shows that the inventory is applied even
  // when there are no new readings.
  fetch.Answer(Fail(NewError("usage failed")));
  c->CollectOnce(ctx);
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"claude:1:stale"}));
  EXPECT_FALSE(LoadPersistedProviderSnapshotsAnyAge(home.path())->snapshots.contains("codex"));

  // One missed read: still an answer, but not a sure one; two: no answer.
  set_inventory(Fail(NewError("inventory unreadable")));
  c->CollectOnce(ctx);
  EXPECT_EQ(c->ProviderOffByInventory("codex"), std::make_pair(true, false));
  c->CollectOnce(ctx);
  EXPECT_EQ(c->ProviderOffByInventory("codex"), std::make_pair(false, false));
  // One successful read ends the run of two missed ones, and the answer is sure again.
  set_inventory(std::vector{Setting("codex", false), Setting("claude", true)});
  c->CollectOnce(ctx);
  EXPECT_EQ(c->ProviderOffByInventory("codex"), std::make_pair(true, true));
}

TEST_F(CollectorTest, LegacySnapshotsGainUsageWindowsOnLoad) {
  // Cuts the path at its last slash to create the folder. The file must be in place before Make,
  // since only the constructor loads it.
  ASSERT_TRUE(MakeDirs(ProviderSnapshotsPath(home.path()).substr(0, ProviderSnapshotsPath(home.path()).rfind('/'))));
  ASSERT_TRUE(WriteFilePlain(ProviderSnapshotsPath(home.path()), R"({"savedAt":"2026-01-01T00:00:00Z","providers":[
    {"provider":"codex","frame":{"v":2,"provider":"codex","session":30,"weekly":60,"resetSecs":90},"collectedAt":"2026-01-01T00:00:00Z"},
    {"provider":"claude","frame":{"v":2,"provider":"claude","session":5,"weeklyUnavailable":true},"collectedAt":"2026-01-01T00:00:00Z"},
    {"provider":"gemini","frame":{"v":2,"provider":"gemini","usageUnavailable":true},"collectedAt":"2026-01-01T00:00:00Z"}]})"));
  auto c = Make();
  std::map<std::string, std::vector<protocol::UsageWindow>> windows;
  for (const auto& f : c->ProviderFrames(clock.Now())) windows[f.Provider] = f.Frame.UsageWindows;
  // The old format holds a single reset time, which goes to the session window: 90 s there, 0 for
  // weekly. Claude gets no weekly window because its weekly value is unavailable, and gemini none
  // at all.
  EXPECT_EQ(windows["codex"], (std::vector<protocol::UsageWindow>{{"session", "Session", 30, 90}, {"weekly", "Weekly", 60, 0}}));
  EXPECT_EQ(windows["claude"], (std::vector<protocol::UsageWindow>{{"session", "Session", 5, 0}}));
  EXPECT_TRUE(windows["gemini"].empty());
}

// Adds a supervised dashboard server. The command-line fetch stays wired, so a test can prove that
// it is not called.
class DashboardCollectorTest : public CollectorTest {
 protected:
  RuntimeDeps DashboardDeps() {
    RuntimeDeps d = Deps();
    d.dashboard = dashboard;
    d.fetchDashboard = [this](const Context&, const tm::DashboardServeInfo&, Time) { return served(); };
    return d;
  }
  // A zero replace_started stands for a server that is not being replaced.
  static tm::DashboardServeInfo Info(bool running, bool healthy, Time replace_started = {}) {
    tm::DashboardServeInfo i;
    i.Endpoint = "http://127.0.0.1:7777";
    i.Running = running;
    i.Healthy = healthy;
    i.ReplaceStartedAt = replace_started;
    return i;
  }
  // Shared with the collector, so a Set made after Make changes what the next collection sees.
  std::shared_ptr<FakeDashboard> dashboard = std::make_shared<FakeDashboard>();
  ScriptedFetch served;
};

TEST_F(DashboardCollectorTest, ServerNotRunningFailsWithoutTheCommandLine) {
  dashboard->Set(Info(false, false));
  auto c = Make(DashboardDeps());
  c->CollectOnce(ctx);
  // With the server down neither source is asked: a dashboard collector does not fall back to the
  // command line.
  EXPECT_EQ(fetch.calls(), 0);
  EXPECT_EQ(served.calls(), 0);
  EXPECT_EQ(rec.lines().back(),
            "collector fetch-all transport=wifi source=tallymeter-dashboard fresh=false err=dashboard serve "
            "unavailable timeout=10m0s\n");

  dashboard->Set(Info(true, true));
  served.Answer(Fail(NewError("connection refused")));
  c->CollectOnce(ctx);
  // Exactly one such line after two collections: a server that is not running gives only the
  // fetch-all line, while a running one that fails to answer is reported here.
  EXPECT_EQ(rec.LinesStartingWith("collector dashboard-unavailable"),
            (std::vector<std::string>{"collector dashboard-unavailable source=tallymeter-dashboard err=connection refused\n"}));
}

TEST_F(DashboardCollectorTest, FailureDuringAReplacementChangesNothing) {
  served.Answer(std::vector{Reading("codex", 10)});
  dashboard->Set(Info(true, true));
  auto c = Make(DashboardDeps());
  c->CollectOnce(ctx);

  // A deadline counts as the usage tool not answering, which is what a server in the middle of a
  // replacement looks like.
  served.Answer(Fail(Wrap("get snapshot", DeadlineExceeded())));
  // Started 14 s ago, the replacement still excuses the failure: the reading stays fresh and no
  // error is recorded. At 15 s, below, the same failure counts in full.
  dashboard->Set(Info(true, false, clock.Now() - seconds(14)));
  c->CollectOnce(ctx);
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"codex:10:fresh"}));
  EXPECT_FALSE(c->FirstCollectStateAt(clock.Now()).lastFetchErr);
  EXPECT_EQ(rec.lines().back(),
            "collector fetch-all transport=wifi source=tallymeter-dashboard fresh=false err=get snapshot: context "
            "deadline exceeded serve-replacing=true\n");

  dashboard->Set(Info(true, false, clock.Now() - seconds(15)));
  c->CollectOnce(ctx);
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"codex:10:stale"}));
  EXPECT_TRUE(c->FirstCollectStateAt(clock.Now()).lastFetchErr);
}

TEST_F(DashboardCollectorTest, LoopCollectsOnTheActivityTickOnceTheServerIsHealthy) {
  dashboard->Set(Info(false, false));
  served.Answer(std::vector{Reading("codex", 10)});
  auto c = Make(DashboardDeps());
  c->Start(ctx);
  ASSERT_TRUE(rec.WaitForLines("collector fetch-all", 1));
  ASSERT_TRUE(clock.WaitForSleepers(1));

  // Taken before the advance; read afterwards, the count could already include the new sleep and
  // the wait would hang.
  const size_t slept = clock.sleep_calls();
  clock.Advance(seconds(2));  // server still down: nothing to do
  // Without this wait the server could turn healthy while the first tick is still being handled,
  // and that tick would collect.
  ASSERT_TRUE(clock.WaitForSleepCalls(slept + 1));  // the loop is back asleep
  dashboard->Set(Info(true, true));
  clock.Advance(seconds(2));
  ASSERT_TRUE(rec.WaitForLines("collector complete", 1));
  // Collected 4 s after the start, well before the 30 s interval, and the tick with the server
  // down made no request.
  EXPECT_EQ(served.calls(), 1);
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"codex:10:fresh"}));
  c->Stop();
}

TEST_F(CollectorTest, LoopCollectsOnTheIntervalAndOnWake) {
  fetch.Answer(std::vector{Reading("codex", 10)});
  auto wake = std::make_shared<WakeSignal>();
  auto c = Make();
  c->SetWake(wake);
  c->SetAfterWakeCollect([this] { rec.Log("after-wake"); });
  c->Start(ctx);
  ASSERT_TRUE(fetch.WaitForCalls(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));

  // The clock does not move here, so only the signal can end the sleep.
  wake->Notify();
  ASSERT_TRUE(rec.WaitForLines("after-wake", 1));
  // The hook runs after the collection it follows, so the count is settled once its line is seen.
  EXPECT_EQ(fetch.calls(), 2);

  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(30));
  ASSERT_TRUE(fetch.WaitForCalls(3));
  c->Stop();
  // Stop joins the loop, so no task may be left sleeping on the clock.
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The wall clock set back (a time sync, the user) moves no tick: each
// collection still comes one interval after the one before, and what it
// reads is fresh at the new wall time.
TEST_F(CollectorTest, WallClockSetBackKeepsCollectingOnSchedule) {
  fetch.Answer(std::vector{Reading("codex", 10)});
  auto c = Make();
  c->Start(ctx);
  ASSERT_TRUE(fetch.WaitForCalls(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Only wall time goes back. A schedule kept in wall time would now be 5 minutes and 30 s away,
  // and the advances of 30 s below would not reach it.
  clock.Set(clock.Now() - minutes(5));
  for (int n = 2; n <= 3; ++n) {
    const size_t slept = clock.sleep_calls();
    clock.Advance(seconds(30));
    ASSERT_TRUE(fetch.WaitForCalls(n)) << "collection " << n;
    ASSERT_TRUE(clock.WaitForSleepCalls(slept + 1));
  }
  EXPECT_EQ(fetch.calls(), 3);
  c->Stop();
  EXPECT_EQ(Summary(c->ProviderFrames(clock.Now())), (std::vector<std::string>{"codex:10:fresh"}));
}

// The fake clock, remembering how long each sleep was asked to last.
class SleepRecordingClock final : public Clock {
 public:
  Time Now() const override { return inner.Now(); }
  MonoTime Monotonic() const override { return inner.Monotonic(); }
  Status Sleep(const Context& ctx, Duration d) override {
    {
      // The lock ends before the inner sleep, which blocks until the clock moves; held longer, it
      // would block asked() as well. Recording first means that a sleep still in progress is
      // already listed.
      std::lock_guard lock(mu_);
      asked_.push_back(d);
    }
    return inner.Sleep(ctx, d);
  }
  std::vector<Duration> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  testing::FakeClock inner;

 private:
  mutable std::mutex mu_;
  std::vector<Duration> asked_;
};

// While a token scan is held by its cooldown the activity ticks have nothing
// to do: the loop sleeps to the next collection, and the scan still starts on
// the tick where its hold ends.
TEST_F(CollectorTest, LoopSleepsThroughActivityTicksWhileTheTokenScanIsHeld) {
  SleepRecordingClock recording;
  fetch.Answer(std::vector{Reading("codex", 10)});
  std::atomic<int> scans{0};
  RuntimeDeps deps = Deps();
  // Both the clock and the now function are replaced, since Deps ties them to the fixture's own
  // clock, which this test does not advance.
  deps.clock = &recording;
  deps.now = [&recording] { return recording.Now(); };
  deps.fetchTokenStats = [&scans](const Context&) {
    ++scans;
    return std::pair<TokenStatsMap, bool>(TokenStatsMap{}, false);  // failed: held for 60 s
  };
  auto c = Make(deps);
  ASSERT_EQ(c->activityPoll(), seconds(2));
  // Runs the first scan by hand before the loop exists, so that its hold runs from 0 s to 60 s on
  // the clock.
  ASSERT_TRUE(c->RequestTokenStatsScan(ctx));
  c->ShutdownTokenStatsScan();  // waits for the scan's end
  ASSERT_EQ(scans.load(), 1);

  c->Start(ctx);
  ASSERT_TRUE(recording.inner.WaitForSleepCalls(1));
  recording.inner.Advance(seconds(30));
  ASSERT_TRUE(fetch.WaitForCalls(2));
  ASSERT_TRUE(recording.inner.WaitForSleepCalls(2));
  EXPECT_EQ(scans.load(), 1);
  // At 30 s the scan was still held. This advance reaches 60 s, where the end of the hold and the
  // third collection fall on the same tick.
  recording.inner.Advance(seconds(30));
  ASSERT_TRUE(fetch.WaitForCalls(3));
  // Waits for the second scan to report before Stop, which would cancel a scan still running.
  ASSERT_TRUE(rec.WaitForLines("collector token-stats", 2));
  c->Stop();
  EXPECT_EQ(scans.load(), 2);
  const std::vector<Duration> asked = recording.asked();
  // The loop may or may not have gone to sleep again after 60 s, so only the first two sleeps are
  // fixed. Waking for each activity tick would show up here as sleeps of 2 s.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], seconds(30));
  EXPECT_EQ(asked[1], seconds(30));
}

TEST(WakeSignalTest, SignalsMergeAndNeverBlock) {
  WakeSignal s;
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());

  testing::FakeClock clock;
  s.Notify();
  // The signal was given before the wait began and is not lost: Wait returns at once, though
  // nobody advances the clock.
  EXPECT_EQ(WakeSignal::Wait(Context::Background(), clock, seconds(5), &s), WakeSignal::WaitResult::kWoken);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(WakeSignal::Wait(ctx, clock, seconds(5), &s), WakeSignal::WaitResult::kEnded);
  // The signal may be null; the wait is then a plain timer, and one of zero length is over at
  // once.
  EXPECT_EQ(WakeSignal::Wait(Context::Background(), clock, Duration::zero(), nullptr), WakeSignal::WaitResult::kTimer);
}

}  // namespace
}  // namespace glowdeck::daemon
