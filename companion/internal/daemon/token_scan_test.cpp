/*
 * Exercises the collector's token statistics scans and its detection of a starved host, using a
 * fake clock, scripted answers and a temporary home directory. Usage enters through CollectOnce
 * and token counts through a direct or a scheduled scan; the collector merges both, and
 * ProviderFrames shows the result. Tests change an answer or move the clock between calls, so each
 * expectation depends on the calls before it. The busy tests reuse the same fixture with a
 * dashboard as the usage source and read back state, log lines, timeline events and reports.
 */
#include <gtest/gtest.h>

#include "daemon/collector.hpp"
#include "daemon/test_fakes.hpp"
#include "httpclient/client.hpp"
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
namespace tm = tallymeter;

// Each pair is a day and its token count. The optional last value is the size of the latest
// session, which matters for today's entry when histories are compared.
std::shared_ptr<const tm::ProviderCostUsage> Cost(std::vector<std::pair<std::string, int64_t>> days, int64_t latest = 0) {
  auto c = std::make_shared<tm::ProviderCostUsage>();
  for (auto& [day, tokens] : days) c->Daily.push_back({day, 0, tokens, {}});
  c->LatestTokens = latest;
  return c;
}

// Leaving the cost out gives a provider without a daily history, and a scan with nothing to
// compare counts as settled at once.
tm::ProviderTokenStats Stats(int64_t total, std::shared_ptr<const tm::ProviderCostUsage> cost = nullptr) {
  tm::ProviderTokenStats s;
  s.TotalTokens = total;
  s.Cost = std::move(cost);
  s.Source = "tallymeter-cost";
  return s;
}

// Statistics answers the test changes between scans.
class ScriptedStats {
 public:
  void Answer(TokenStatsMap stats, bool ok = true, std::vector<std::string> failed = {}) {
    std::lock_guard lock(mu_);
    stats_ = std::move(stats);
    // Starts from an empty report, so failed providers from an earlier answer do not linger.
    report_ = {};
    report_.OK = ok;
    report_.Reason = ok ? "success" : "timeout";
    report_.ProviderCount = static_cast<int>(stats_.size());
    report_.FailedProviders = std::move(failed);
    // That is 1.5004 s; the expected log line shows 1.5s, which also pins the rounding of
    // durations.
    report_.CostDuration = std::chrono::microseconds(1500400);
  }
  std::pair<TokenStatsMap, tm::ProviderTokenStatsReport> operator()() {
    std::lock_guard lock(mu_);
    return {stats_, report_};
  }

 private:
  std::mutex mu_;
  TokenStatsMap stats_;
  tm::ProviderTokenStatsReport report_;
};

class TokenScanTest : public ::testing::Test {
 protected:
  // The lambdas refer to the fixture's members, so a collector built from these dependencies must
  // not outlive the test. Each test keeps its collector in a local variable, which is destroyed
  // first.
  RuntimeDeps Deps() {
    RuntimeDeps d;
    d.clock = &clock;
    d.now = [this] { return clock.Now(); };
    d.homeDir = [this]() -> Result<std::string> { return home.path(); };
    d.env = MapEnv({});
    d.logf = [this](std::string_view m) { rec.Log(m); };
    d.record = [this](const timeline::Event& e) { rec.Record(e); };
    d.fetchProviders = [this](const Context&) { return fetch(); };
    // This variant always reports failure, so the counts accepted in these tests can only come
    // from the report variant on the next line.
    d.fetchTokenStats = [](const Context&) { return std::pair<TokenStatsMap, bool>({}, false); };
    d.fetchTokenStatsReport = [this](const Context&) { return stats(); };
    d.interval = seconds(30);
    return d;
  }

  // Runs one scan through the scheduler and waits for it to end.
  bool ScanNow(ProviderCollector& c) {
    // The count is taken before the request, so the wait is for this scan's own line and an older
    // one cannot satisfy it. A refused request, such as one inside a cooldown, logs nothing to
    // wait for and returns false.
    size_t before = rec.LinesStartingWith("collector token-stats").size();
    if (!c.RequestTokenStatsScan(ctx)) return false;
    EXPECT_TRUE(rec.WaitForLines("collector token-stats", before + 1));
    // Ends the current scan only. The tests go on to request further scans on the same collector.
    c.ShutdownTokenStatsScan();
    return true;
  }

  // The pointer refers into the given vector, so that vector must stay alive and unchanged while
  // it is used. Null when the provider has no frame.
  const tm::ParsedFrame* Find(const std::vector<tm::ParsedFrame>& frames, std::string_view key) {
    for (const auto& f : frames) {
      if (f.Provider == key) return &f;
    }
    return nullptr;
  }

  testing::FakeClock clock;
  TempDir home;
  Recorder rec;
  ScriptedFetch fetch;
  ScriptedStats stats;
  Context ctx = Context::Background();
};

// The outcome of a scan sets the wait before the next one: 300 s after a settled scan, 60 s after
// a failed one and none while the cost history is still changing. Each limit is tried one second
// early and then exactly on time.
TEST_F(TokenScanTest, CooldownsAfterSettledFailedAndUnsettledScans) {
  auto c = std::make_unique<ProviderCollector>(Deps(), Options{});
  stats.Answer({{"codex", Stats(100)}});  // no cost: settled at once
  ASSERT_TRUE(ScanNow(*c));
  EXPECT_EQ(rec.LinesStartingWith("collector token-stats").back(),
            "collector token-stats fresh=true providers=1 accepted=1 reason=success binary=0s version=0s cost=1.5s "
            "parse=0s timeout=2m5s\n");
  clock.Advance(seconds(299));
  EXPECT_FALSE(ScanNow(*c));
  clock.Advance(seconds(1));
  stats.Answer({}, /*ok=*/false);
  ASSERT_TRUE(ScanNow(*c));  // fails
  EXPECT_TRUE(rec.LinesStartingWith("collector token-stats")
                  .back()
                  .starts_with("collector token-stats fresh=false providers=0 accepted=0 reason=timeout "));
  clock.Advance(seconds(59));
  EXPECT_FALSE(ScanNow(*c));
  clock.Advance(seconds(1));
  // The day lies before the clock's today, so its count is compared as it stands. From here the
  // clock does not move: the scans pass because the history is new, then changed from 5 to 7, and
  // the repeat of 7 settles it and starts the cooldown.
  stats.Answer({{"codex", Stats(100, Cost({{"2025-12-30", 5}}))}});
  ASSERT_TRUE(ScanNow(*c));  // a cost seen for the first time is not settled
  stats.Answer({{"codex", Stats(100, Cost({{"2025-12-30", 7}}))}});
  ASSERT_TRUE(ScanNow(*c));  // history changed: still not settled
  ASSERT_TRUE(ScanNow(*c));  // same history twice: settled
  EXPECT_FALSE(ScanNow(*c));
}

// Token scans normally wait out the cooldown, but a provider that appears in the inventory for the
// first time should not have to. The clock never moves, so the last scan can only pass because
// claude was added.
TEST_F(TokenScanTest, NewlyEnabledProviderCutsTheCooldownShort) {
  std::mutex mu;
  std::vector<tm::ProviderSetting> inventory;
  RuntimeDeps deps = Deps();
  // Captures the mutex and the list by reference. Both are declared before the collector, which is
  // therefore destroyed first.
  deps.fetchInventory = [&](const Context&) -> Result<std::vector<tm::ProviderSetting>> {
    std::lock_guard lock(mu);
    return inventory;
  };
  auto enable = [&](std::vector<std::string> ids) {
    std::lock_guard lock(mu);
    inventory.clear();
    for (auto& id : ids) {
      tm::ProviderSetting s;
      s.ID = id;
      s.Enabled = true;
      inventory.push_back(s);
    }
  };
  enable({"codex"});
  auto c = std::make_unique<ProviderCollector>(deps, Options{});
  // The first collection makes codex known, so it does not count as newly enabled later.
  c->CollectOnce(ctx);
  stats.Answer({});
  ASSERT_TRUE(ScanNow(*c));
  EXPECT_FALSE(ScanNow(*c));
  c->CollectOnce(ctx);  // same inventory
  EXPECT_FALSE(ScanNow(*c));
  enable({"codex", "claude"});
  c->CollectOnce(ctx);
  EXPECT_TRUE(ScanNow(*c));
}

// Two scans one second apart show what a second answer does to counts already held. An unavailable
// provider loses them, one missing from a successful scan loses them too, and one listed as failed
// keeps them. Counts for a provider without usage create a frame, but an unavailable answer for an
// unknown provider does not.
TEST_F(TokenScanTest, MergeRulesForUnavailableMissingAndFailedProviders) {
  fetch.Answer(std::vector{Reading("claude", 10), Reading("codex", 20), Reading("cursor", 30)});
  auto c = std::make_unique<ProviderCollector>(Deps(), Options{});
  c->CollectOnce(ctx);

  stats.Answer({{"claude", Stats(500, Cost({{"2025-12-30", 500}}))}, {"codex", Stats(300)}, {"cursor", Stats(10)}});
  c->CollectTokenStatsOnce(ctx);

  tm::ProviderTokenStats unavailable;
  unavailable.Unavailable = true;
  tm::ProviderTokenStats new_one = Stats(77);
  // The spaces are there to check that the source is trimmed before it reaches the frame.
  new_one.Source = " tallymeter-cost ";
  // claude unavailable now, codex absent, cursor failed, gemini new, zed
  // unavailable and unknown.
  stats.Answer({{"claude", unavailable}, {"gemini", new_one}, {"zed", unavailable}}, true, {"Cursor"});
  // Separates the stamps of the two scans, so the checks below can tell which one a frame's counts
  // came from.
  clock.Advance(seconds(1));
  c->CollectTokenStatsOnce(ctx);

  auto frames = c->ProviderFrames(clock.Now());
  ASSERT_EQ(frames.size(), 4u);
  const auto* claude = Find(frames, "claude");
  EXPECT_EQ(claude->Frame.TotalTokens, 0);
  EXPECT_FALSE(claude->Frame.TokenTotalsKnown);
  EXPECT_FALSE(claude->Meta.Cost);
  const auto* codex = Find(frames, "codex");
  EXPECT_EQ(codex->Frame.TotalTokens, 0);
  // Absence from a successful scan is itself an answer, so the cleared counts carry the new scan's
  // time.
  EXPECT_EQ(codex->TokenStatsCollectedAt, clock.Now());
  const auto* cursor = Find(frames, "cursor");
  EXPECT_EQ(cursor->Frame.TotalTokens, 10);  // failed in this scan: kept
  // The failure named Cursor is matched to cursor regardless of case. The kept counts keep their
  // old stamp, so they go on ageing.
  EXPECT_EQ(cursor->TokenStatsCollectedAt, clock.Now() - seconds(1));
  const auto* gemini = Find(frames, "gemini");
  ASSERT_NE(gemini, nullptr);
  EXPECT_EQ(gemini->Frame.TotalTokens, 77);
  // Gemini is known from the token scan alone, so its frame has counts but is marked as having no
  // usage.
  EXPECT_TRUE(gemini->Frame.UsageUnavailable);
  EXPECT_EQ(gemini->Frame.Label, tm::HumanLabel("gemini"));
  EXPECT_EQ(gemini->Source, "tallymeter-cost");
  EXPECT_EQ(Find(frames, "zed"), nullptr);
}

TEST_F(TokenScanTest, HistoryGrowthFlagAndTodaysLatestSession) {
  fetch.Answer(std::vector{Reading("claude", 10)});
  auto c = std::make_unique<ProviderCollector>(Deps(), Options{});
  c->CollectOnce(ctx);
  // The clock reads 2026-01-01; today's entry grows by the latest session only.
  stats.Answer({{"claude", Stats(500, Cost({{"2025-12-31", 400}, {"2026-01-01", 100}}, 40))}});
  c->CollectTokenStatsOnce(ctx);
  EXPECT_TRUE(c->ProviderFrames(clock.Now())[0].TokenHistoryGrowing);
  // Today's entry is compared without the latest session: 100 less 40 and 120 less 60 both leave
  // 60. With the earlier day still at 400 the history counts as unchanged, and the growth flag
  // goes off.
  stats.Answer({{"claude", Stats(520, Cost({{"2025-12-31", 400}, {"2026-01-01", 120}}, 60))}});
  c->CollectTokenStatsOnce(ctx);
  EXPECT_FALSE(c->ProviderFrames(clock.Now())[0].TokenHistoryGrowing);
  stats.Answer({{"claude", Stats(900, Cost({{"2025-12-31", 800}, {"2026-01-01", 120}}, 60))}});
  c->CollectTokenStatsOnce(ctx);
  // Read settled once: a later backfill does not bring the growth flag back.
  EXPECT_FALSE(c->ProviderFrames(clock.Now())[0].TokenHistoryGrowing);
  // The stored snapshot records the history as not settled after the jump from 400 to 800,
  // although the growth flag in the frame stays off. The two values answer different questions and
  // must not be merged.
  EXPECT_FALSE(LoadPersistedProviderSnapshotsAnyAge(home.path())->snapshots.at("claude").TokenHistorySettled);

  // Subtracting the latest session stops at zero: 10 less 40 is written as 0, not -30. Without a
  // cost the fingerprint is empty.
  EXPECT_EQ(TokenHistoryFingerprint(Cost({{"2026-01-01", 10}}, 40).get(), FromUnix(1767225600)), "2026-01-01:0;");
  EXPECT_EQ(TokenHistoryFingerprint(nullptr, FromUnix(1767225600)), "");
}

// A usage reading without token counts must not wipe those from the last scan. They are carried
// into the new frame after 5 minutes and dropped at 10 minutes and one second, while the session
// value comes from the new reading both times.
TEST_F(TokenScanTest, CountsCarryForwardWhileFreshAndExpireWithTheMaximumAge) {
  fetch.Answer(std::vector{Reading("claude", 10)});
  auto c = std::make_unique<ProviderCollector>(Deps(), Options{});
  c->CollectOnce(ctx);
  stats.Answer({{"claude", Stats(500)}});
  c->CollectTokenStatsOnce(ctx);
  Time scanned = clock.Now();

  clock.Advance(minutes(5));
  fetch.Answer(std::vector{Reading("claude", 11)});  // no token counts of its own
  c->CollectOnce(ctx);
  auto frame = c->ProviderFrames(clock.Now())[0];
  EXPECT_EQ(frame.Frame.Session, 11);
  EXPECT_EQ(frame.Frame.TotalTokens, 500);
  // The carried counts keep the scan's time. Stamping them with the collection time would renew
  // their age on every cycle, and they would never expire.
  EXPECT_EQ(frame.TokenStatsCollectedAt, scanned);

  clock.Advance(minutes(5) + seconds(1));
  fetch.Answer(std::vector{Reading("claude", 12)});
  c->CollectOnce(ctx);
  frame = c->ProviderFrames(clock.Now())[0];
  EXPECT_EQ(frame.Frame.Session, 12);
  EXPECT_EQ(frame.Frame.TotalTokens, 0);  // older than 10 minutes
  EXPECT_FALSE(frame.Frame.TokenTotalsKnown);
}

// Walks through the sources of the stamp. Without counts it is the zero time; with counts it is
// the collection time; the cost's own update time replaces that, 9 s earlier here; and the
// observed activity time, 4 s earlier, replaces both.
TEST(TokenStampTest, ParsedTokenStatsCollectedAt) {
  Time t0 = FromUnix(1767225600);
  tm::ParsedFrame r;
  EXPECT_EQ(ParsedTokenStatsCollectedAt(t0, r), Time{});
  r.Frame.WeekTokens = 3;
  EXPECT_EQ(ParsedTokenStatsCollectedAt(t0, r), t0);
  auto cost = std::make_shared<tm::ProviderCostUsage>();
  cost->UpdatedAt = t0 - seconds(9);
  r.Meta.Cost = cost;
  EXPECT_EQ(ParsedTokenStatsCollectedAt(t0, r), t0 - seconds(9));
  r.ActivityObservedAt = t0 - seconds(4);
  EXPECT_EQ(ParsedTokenStatsCollectedAt(t0, r), t0 - seconds(4));
}

class BusyTest : public TokenScanTest {
 protected:
  RuntimeDeps BusyDeps() {
    RuntimeDeps d = Deps();
    // Both token fetchers are removed, so the log and the reports here come from usage collection
    // alone.
    d.fetchTokenStats = nullptr;
    d.fetchTokenStatsReport = nullptr;
    d.dashboard = dashboard;
    d.fetchDashboard = [this](const Context&, const tm::DashboardServeInfo&, Time) { return served(); };
    d.readSystemLoad = [this]() -> Result<systemload::Figures> {
      std::lock_guard lock(mu);
      return figures;
    };
    d.reportSystemBusy = [this](SystemBusyPtr b) {
      std::lock_guard lock(mu);
      // A null pointer means the host is not busy; it is recorded as none so that the order of
      // reports can be compared.
      reports.push_back(b ? "busy" : "none");
    };
    return d;
  }
  void SetFigures(Result<systemload::Figures> f) {
    std::lock_guard lock(mu);
    figures = std::move(f);
  }
  // The prefix also matches the line about unreadable load figures, so a test comparing this list
  // exactly would notice an unexpected one.
  std::vector<std::string> Transitions() {
    std::vector<std::string> out;
    for (const auto& l : rec.LinesStartingWith("collector system-")) out.push_back(l);
    return out;
  }

  std::shared_ptr<FakeDashboard> dashboard = std::make_shared<FakeDashboard>();
  ScriptedFetch served;
  std::mutex mu;
  Result<systemload::Figures> figures = systemload::Figures{};
  std::vector<std::string> reports;
};

// Busy needs silence for three collection intervals, 90 s at the fixture's 30 s, together with
// starved figures. The first failure starts the count at 0 s, so the fourth collection is the
// first that can report it.
TEST_F(BusyTest, SilentFailuresOnAStarvedHostEnterAndLeaveBusyOnce) {
  tm::DashboardServeInfo info;
  info.Endpoint = "http://127.0.0.1:7777";
  info.Running = true;
  dashboard->Set(info);
  systemload::Figures starved;
  starved.MemoryAvailablePercent = 8;
  starved.MemoryTotalMB = 16000;
  SetFigures(starved);
  // The timeout is wrapped in another error on purpose: it must be recognised through the
  // wrapping.
  served.Answer(Fail(Wrap("get dashboard snapshot", DeadlineExceeded())));
  auto c = std::make_unique<ProviderCollector>(BusyDeps(), Options{});

  for (int i = 0; i < 3; ++i) {  // failing for 0 s, 30 s, 60 s
    c->CollectOnce(ctx);
    EXPECT_FALSE(c->IsSystemBusy()) << i;
    clock.Advance(seconds(30));
  }
  c->CollectOnce(ctx);  // 90 s: three intervals
  EXPECT_TRUE(c->IsSystemBusy());
  Time since = c->SystemBusyReport()->Since;
  clock.Advance(seconds(30));
  // While the host stays busy the figures are refreshed, but Since keeps the moment the state
  // began. No second line is logged for the change from 8 to 5.
  starved.MemoryAvailablePercent = 5;
  SetFigures(starved);
  c->CollectOnce(ctx);
  EXPECT_EQ(c->SystemBusyReport()->Since, since);
  EXPECT_EQ(c->SystemBusyReport()->Figures.MemoryAvailablePercent, 5);

  served.Answer(std::vector{Reading("codex", 1)});
  c->CollectOnce(ctx);
  EXPECT_FALSE(c->IsSystemBusy());

  EXPECT_EQ(Transitions(),
            (std::vector<std::string>{
                "collector system-busy state=busy failingFor=1m30s figures={MemoryAvailablePercent:8 "
                "MemoryPressure: MemoryTotalMB:16000 SwapUsedMB:0 CommitUsedMB:0 CommitLimitMB:0 Load1:0 CPUs:0 "
                "Test:false}\n",
                "collector system-busy state=normal\n"}));
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"system/busy/mem8", "system/normal/"}));
  // Reports follow each of the six collections, also when nothing changed, whereas log lines and
  // timeline events mark transitions only.
  EXPECT_EQ(reports, (std::vector<std::string>{"none", "none", "none", "busy", "busy", "none"}));
}

TEST_F(BusyTest, NoBusyWithoutSilenceRunningServerOrStarvation) {
  tm::DashboardServeInfo info;
  info.Endpoint = "http://127.0.0.1:7777";
  info.Running = true;
  dashboard->Set(info);
  systemload::Figures starved;
  starved.Test = true;
  SetFigures(starved);
  auto c = std::make_unique<ProviderCollector>(BusyDeps(), Options{});

  // A loud failure (the tool answered with an error) never counts.
  served.Answer(Fail(tm::NewFetchError("parse", NewError("bad json"))));
  // Five failures span 120 s, longer than the 90 s needed, so it is the kind of error and not the
  // duration that keeps the state normal.
  for (int i = 0; i < 5; ++i, clock.Advance(seconds(30))) c->CollectOnce(ctx);
  EXPECT_FALSE(c->IsSystemBusy());

  // Silent, long enough, but the figures cannot be read: state unchanged.
  served.Answer(Fail(httpclient::ErrUnexpectedEOF()));
  SetFigures(Fail(NewError("open /proc/meminfo: permission denied")));
  // Four silent failures cover 0 to 90 s, enough for busy if the figures could be read. An
  // unreadable load neither enters nor leaves the state.
  for (int i = 0; i < 4; ++i, clock.Advance(seconds(30))) c->CollectOnce(ctx);
  EXPECT_FALSE(c->IsSystemBusy());
  EXPECT_EQ(rec.LinesStartingWith("collector system-load-unreadable").back(),
            "collector system-load-unreadable err=open /proc/meminfo: permission denied\n");

  // Figures readable and fine: still normal.
  SetFigures(systemload::Figures{.MemoryAvailablePercent = 60, .MemoryTotalMB = 16000});
  c->CollectOnce(ctx);
  EXPECT_FALSE(c->IsSystemBusy());
  EXPECT_TRUE(rec.LinesStartingWith("collector system-busy").empty());
}

// A new collector takes over the busy state the host already holds, so a restart does not lose it.
// The first successful collection then logs one return to normal and no second entry into busy.
TEST_F(BusyTest, HostStateIsTheStartingPoint) {
  RuntimeDeps deps = BusyDeps();
  auto initial = std::make_shared<const SystemBusy>(SystemBusy{FromUnix(1767225000), systemload::Figures{.Test = true}});
  deps.currentSystemBusy = [initial] { return initial; };
  served.Answer(std::vector{Reading("codex", 1)});
  tm::DashboardServeInfo info;
  info.Endpoint = "http://127.0.0.1:7777";
  info.Running = true;
  dashboard->Set(info);
  auto c = std::make_unique<ProviderCollector>(deps, Options{});
  EXPECT_TRUE(c->IsSystemBusy());
  c->CollectOnce(ctx);
  EXPECT_FALSE(c->IsSystemBusy());
  EXPECT_EQ(Transitions(), (std::vector<std::string>{"collector system-busy state=normal\n"}));

  JsonWriter w;
  WriteJSON(w, *initial);
  // The start time is 600 s before midnight UTC, hence 23:50 on the day before. The available
  // memory is written even when it is 0, while the other zero or empty figures are left out.
  EXPECT_EQ(w.text(), R"({"since":"2025-12-31T23:50:00Z","memoryAvailablePercent":0,"test":true})");
}

// Silence is judged by the kind of error and not by its text: the typed end-of-file error counts,
// a plain error with the words unexpected EOF does not. A command that exits with an error did
// answer, so it is not silent, while a refused connection is.
TEST(EngineSilentTest, WhichFailuresMeanTheToolDidNotAnswer) {
  EXPECT_TRUE(EngineSilent(Wrap("x", DeadlineExceeded())));
  EXPECT_TRUE(EngineSilent(httpclient::ErrUnexpectedEOF()));
  EXPECT_TRUE(EngineSilent(tm::ErrDashboardServeUnavailable()));
  EXPECT_TRUE(EngineSilent(Error(std::make_shared<httpclient::RequestError>("Get", "http://127.0.0.1:1/", NewError("connection refused")))));
  EXPECT_FALSE(EngineSilent(NewError("unexpected EOF")));
  EXPECT_FALSE(EngineSilent(tm::NewFetchError("command", NewError("exit status 1"))));
}

}  // namespace
}  // namespace glowdeck::daemon
