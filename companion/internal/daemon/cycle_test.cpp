#include "daemon/cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "daemon/test_fakes.hpp"
#include "daemon/tunables.hpp"
#include "daemon/usage_files.hpp"
#include "daemon/worker_loop.hpp"

namespace glowdeck::daemon {
namespace {

namespace tm = tallymeter;
using std::chrono::seconds;
using testfakes::MapEnv;
using testfakes::Recorder;
using glowdeck::testing::TempDir;

const Time kCycleT0 = FromUnix(1767225600);

class CycleTest : public ::testing::Test {
 protected:
  CycleTest() {
    deps.homeDir = [this]() -> Result<std::string> { return home.path(); };
    deps.loadConfig = [this](const std::string&) -> Result<runtimeconfig::Config> {
      if (!config) return Fail(NewError("no config"));
      return *config;
    };
    deps.saveConfig = [](const std::string&, const runtimeconfig::Config&) -> Status { return Ok(); };
    // What loadConfig serves changes only between passes.
    deps.configStamp = [](const std::string&) { return std::string("unchanged"); };
    deps.logf = [this](std::string_view m) { log.Log(m); };
    deps.env = MapEnv({});
    deps.now = [] { return kCycleT0; };
    deps.transportName = "usb";
    deps.resolvePort = [](const std::string&) -> Result<std::string> { return std::string("/dev/ttyFAKE0"); };
    deps.deviceCaps = [](const transport::DeviceTarget&) -> Result<protocol::DeviceCapabilities> {
      protocol::DeviceCapabilities caps;
      caps.Known = true;
      caps.NegotiatedProtocolVersion = 2;
      caps.MaxFrameBytes = 4096;
      return caps;
    };
    deps.sendLine = [this](const transport::DeviceTarget&, std::string_view line) -> Status {
      sent.emplace_back(line);
      return Ok();
    };
    deps.fetchUpdateState = [](const Context&, const protocol::DeviceCapabilities&) -> Result<protocol::UpdateState> {
      return Fail(NewError("offline"));
    };
    // The usage tool's other answers stay out of the way: no inventory, no
    // token statistics.
    deps.fetchInventory = [](const Context&) -> Result<std::vector<tm::ProviderSetting>> {
      return Fail(NewError("no inventory"));
    };
    deps.fetchTokenStats = [](const Context&) { return std::pair<TokenStatsMap, bool>({}, true); };
  }

  // The daemon's cycle on the readings of a collector that collected once
  // through deps' usage fetchers.
  Status CollectThenRunCycle(const Context& ctx = Context::Background()) {
    const RuntimeDeps full = deps.WithDefaults();
    ProviderCollector collector(full, Options{});
    collector.CollectOnce(Context::Background());
    return RunCycleFromCollector(ctx, {}, &state, &collector, full);
  }

  // A run of one cycle: its collector started beside its cycle, as the
  // worker starts them.
  Status RunOneCycle() {
    const RuntimeDeps full = deps.WithDefaults();
    Options once;
    once.Once = true;
    ProviderCollector collector(full, once);
    auto [ctx, cancel] = WithCancel(Context::Background());
    collector.Start(ctx);
    Status st = RunCycleFromCollector(Context::Background(), {}, &state, &collector, full);
    cancel();
    collector.Stop();
    return st;
  }

  void HoldLastGood(std::string provider) {
    state.hasLastGood = true;
    state.lastGood = testfakes::Reading(provider, 40).Frame;
    state.lastGoodAt = kCycleT0;
    ASSERT_TRUE(PersistLastGood(home.path(), kCycleT0, state.lastGood));
  }
  bool LastGoodFileExists() const { return std::filesystem::exists(LastGoodFramePath(home.path())); }

  TempDir home;
  std::optional<runtimeconfig::Config> config;
  RuntimeDeps deps;
  RuntimeState state;
  Recorder log;
  std::vector<std::string> sent;
};

TEST_F(CycleTest, FixedDisplayDropsALastGoodFrameOfAnotherProvider) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> fixed;  // nullopt: automatic
    std::string fallback;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {"outside the fixed set", std::vector<std::string>{"codex", "gemini"}, "", false},
           {"inside, any case", std::vector<std::string>{"CLAUDE", "codex"}, "", true},
           {"fallback in force", std::vector<std::string>{"codex", "gemini"}, "fixed:codex,gemini", true},
           {"stale fallback key", std::vector<std::string>{"codex", "gemini"}, "fixed:codex", false},
           {"automatic", std::nullopt, "fixed:codex", true},
       }) {
    SCOPED_TRACE(c.name);
    state = {};
    HoldLastGood("Claude");
    config.emplace();
    if (c.fixed) config->ProviderDisplay = runtimeconfig::ProviderDisplayConfig{"fixed", *c.fixed};
    state.providerDisplayFallback = c.fallback;
    InvalidateLastGoodOutsideProviderDisplay(&state, deps);
    EXPECT_EQ(state.hasLastGood, c.kept);
    EXPECT_EQ(LastGoodFileExists(), c.kept);
    if (!c.fixed) {
      EXPECT_EQ(state.providerDisplayFallback, "");
    }
  }
  EXPECT_EQ(log.LinesStartingWith("runtime event=last-good-cleared provider=claude reason=provider-display-selection")
                .size(),
            2u);
}

TEST_F(CycleTest, UnknownInventoryKeepsTheLastGoodFrame) {
  HoldLastGood("claude");
  InvalidateLastGoodDisabledByInventory(&state, nullptr, deps);
  ProviderCollector collector(deps.WithDefaults(), Options{});  // never read an inventory
  InvalidateLastGoodDisabledByInventory(&state, &collector, deps);
  EXPECT_TRUE(state.hasLastGood);
  EXPECT_TRUE(LastGoodFileExists());
}

// A cycle on the collector's readings drops the last good frame once the
// usage tool's inventory is known and no longer has its provider on.
TEST_F(CycleTest, KnownInventoryDropsTheLastGoodFrameOfAProviderTurnedOff) {
  struct Case {
    const char* name;
    std::vector<tm::ProviderSetting> inventory;
    bool kept;
  };
  const Case cases[] = {
      {"still on", {{.ID = "claude", .Enabled = true}}, true},
      {"turned off", {{.ID = "codex", .Enabled = true}, {.ID = "claude", .Enabled = false}}, false},
      {"no longer listed", {{.ID = "codex", .Enabled = true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = {};
    HoldLastGood("Claude");
    sent.clear();
    log.Clear();
    deps.fetchProviders = [](const Context&) -> Result<std::vector<tm::ParsedFrame>> {
      return std::vector<tm::ParsedFrame>{};
    };
    deps.fetchInventory = [&c](const Context&) -> Result<std::vector<tm::ProviderSetting>> { return c.inventory; };
    (void)CollectThenRunCycle();
    EXPECT_EQ(c.kept, state.hasLastGood);
    EXPECT_EQ(c.kept, LastGoodFileExists());
    EXPECT_EQ(c.kept ? 0u : 1u,
              log.LinesStartingWith("runtime event=last-good-cleared provider=claude reason=provider-disabled").size());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(c.kept, sent[0].find("\"provider\":\"Claude\"") != std::string::npos) << sent[0];
  }
}

// A run of one cycle on a cold start: the usage tool, cut short at the
// collection's time limit, shows as an error frame rather than a blank
// device.
TEST_F(CycleTest, ColdStartWithTheUsageToolCutShortShowsAnErrorFrame) {
  std::optional<std::chrono::nanoseconds> limit;
  deps.fetchProviders = [&limit](const Context& ctx) -> Result<std::vector<tm::ParsedFrame>> {
    limit = ctx.Remaining();
    return Fail(DeadlineExceeded());  // what a usage tool that does not answer gives at the limit
  };
  // An error frame is a cycle error of its own, reported by sending.
  (void)RunOneCycle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"error\":\"runtime/tallymeter-command\""), std::string::npos) << sent[0];
  EXPECT_FALSE(state.hasLastGood);
  ASSERT_TRUE(limit.has_value()) << "the usage tool ran without a time limit";
  EXPECT_LE(*limit, FetchTimeout(deps.env));
}

TEST_F(CycleTest, ACycleSendsTheProviderSelectedFromTheCollectedReadings) {
  deps.fetchProviders = [](const Context&) -> Result<std::vector<tm::ParsedFrame>> {
    return std::vector<tm::ParsedFrame>{testfakes::Reading("codex", 12), testfakes::Reading("claude", 34)};
  };
  ASSERT_TRUE(CollectThenRunCycle());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"provider\":\"codex\""), std::string::npos) << sent[0];
  EXPECT_TRUE(state.hasLastGood);
  EXPECT_EQ(state.lastGood.Provider, "codex");
}

// The daemon's run of one cycle, given only the usage tool's all-providers
// fetcher: its collector fetches, and its cycle shows what that found.
TEST_F(CycleTest, AOneCycleRunShowsWhatItsCollectorFetched) {
  using Fetched = Result<std::vector<tm::ParsedFrame>>;
  struct Case {
    const char* name;
    Fetched fetched;
    std::string shown;  // a part of the line sent
  };
  const Case cases[] = {
      {"usage", std::vector{testfakes::Reading("codex", 12), testfakes::Reading("claude", 34)},
       R"("provider":"codex")"},
      {"usage tool missing", Fail(tm::NewFetchError("binary", NewError("could not find Tallymeter CLI binary"))),
       R"("error":"runtime/tallymeter-binary")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir row_home;
    deps.homeDir = [&row_home]() -> Result<std::string> { return row_home.path(); };
    sent.clear();
    std::atomic<int> fetches{0};
    deps.fetchProviders = [&](const Context&) {
      ++fetches;
      return c.fetched;
    };
    Options once;
    once.Transport = "usb";
    once.Once = true;
    (void)RunWithDeps(Context::Background(), once, deps);
    EXPECT_EQ(fetches.load(), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(c.shown), std::string::npos) << sent[0];
  }
}

// config.json is read once for the whole cycle, however many of its steps
// look at it; a cycle inside a pass of the loop reads none of its own.
TEST_F(CycleTest, ACycleReadsTheConfigurationOnce) {
  int reads = 0;
  config.emplace();
  config->ConnectionMode = "cable";
  config->DisplayRotateSeconds = 30;
  config->ProviderDisplay = runtimeconfig::ProviderDisplayConfig{"fixed", {"codex", "claude"}};
  deps.loadConfig = [&](const std::string&) -> Result<runtimeconfig::Config> {
    ++reads;
    return *config;
  };
  deps.fetchProviders = [](const Context&) -> Result<std::vector<tm::ParsedFrame>> {
    return std::vector<tm::ParsedFrame>{testfakes::Reading("codex", 12), testfakes::Reading("claude", 34)};
  };
  ASSERT_TRUE(CollectThenRunCycle());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(reads, 1);

  deps.passConfig = std::make_shared<PassConfig>();
  deps.passConfig->NewPass();
  EXPECT_TRUE(LoadRuntimeConfig(deps));
  ASSERT_TRUE(CollectThenRunCycle());
  EXPECT_EQ(reads, 2) << "the pass had read it already";
  deps.passConfig->NewPass();
  ASSERT_TRUE(CollectThenRunCycle());
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(CycleTest, CancelledCycleLeavesStateAndDeviceAlone) {
  deps.fetchProviders = [](const Context&) -> Result<std::vector<tm::ParsedFrame>> {
    return std::vector<tm::ParsedFrame>{testfakes::Reading("codex", 12)};
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(CollectThenRunCycle(ctx));
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(state.hasLastGood);
}

TEST_F(CycleTest, WarmingCollectorSendsNothingThenAnErrorFrameAfterTheWindow) {
  std::atomic<int64_t> offset{0};
  deps.now = [&offset] { return kCycleT0 + seconds(offset.load()); };
  deps.fetchProviders = [](const Context& ctx) -> Result<std::vector<tm::ParsedFrame>> {
    return Fail(ctx.Wait());  // the first collection never finishes
  };
  RuntimeDeps full = deps.WithDefaults();
  ProviderCollector collector(full, Options{});
  auto [ctx, cancel] = WithCancel(Context::Background());
  collector.Start(ctx);
  bool started = false;
  for (int i = 0; i < 2500 && !started; ++i) {
    started = FirstCollectStateOf(&collector, full.Now()).started;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(started);

  ASSERT_TRUE(RunCycleFromCollector(Context::Background(), {}, &state, &collector, full));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(log.LinesStartingWith("runtime event=usage-waiting port=/dev/ttyFAKE0 reason=collector-warming").size(),
            1u);

  offset = 8 * 60;  // past the 7 min warm-up window
  (void)RunCycleFromCollector(Context::Background(), {}, &state, &collector, full);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"error\":\"runtime/tallymeter-command\""), std::string::npos) << sent[0];
  cancel();
  collector.Stop();
}

// A run of one cycle starts its collector and its cycle together: the
// cycle waits for the first collection and shows what it found.
TEST_F(CycleTest, OneCycleWaitsForTheFirstCollection) {
  std::atomic<int64_t> offset{0};
  deps.now = [&offset] { return kCycleT0 + seconds(offset.load()); };
  // The usage tool answers once the cycle has begun to wait.
  deps.fetchProviders = [this](const Context&) -> Result<std::vector<tm::ParsedFrame>> {
    (void)log.WaitForLines("runtime event=usage-waiting port=/dev/ttyFAKE0 reason=collector-warming", 1);
    return std::vector{testfakes::Reading("codex", 12)};
  };
  ASSERT_TRUE(RunOneCycle());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("provider":"codex")"), std::string::npos) << sent[0];
  EXPECT_TRUE(state.hasLastGood);

  // The wait ends with the cycle's own context.
  TempDir empty_home;  // nothing stored by the run above
  deps.homeDir = [&empty_home]() -> Result<std::string> { return empty_home.path(); };
  Options once;
  once.Once = true;
  ProviderCollector never(deps.WithDefaults(), once);  // never started
  RuntimeState other;
  auto [cycle_ctx, end_cycle] = WithCancel(Context::Background());
  std::thread ender([&, end = end_cycle] {
    (void)log.WaitForLines("runtime event=usage-waiting port=/dev/ttyFAKE0 reason=collector-warming", 2);
    end();
  });
  Status ended = RunCycleFromCollector(cycle_ctx, {}, &other, &never, deps.WithDefaults());
  ender.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ContextCanceled()));
  EXPECT_EQ(sent.size(), 1u);
}

// Whether a cycle waits for the collector's first collection or shows
// something: each input of the waiting rule on both sides.
TEST_F(CycleTest, WarmUpWaitsOnlyWhileThereIsNothingToShow) {
  using Fetched = Result<std::vector<tm::ParsedFrame>>;
  const Fetched missing = Fail(tm::NewFetchError("binary", NewError("could not find Tallymeter CLI binary")));
  const Fetched no_providers = Fail(tm::NewFetchError("no-providers", tm::ErrNoProviders()));
  const Fetched usage = std::vector{testfakes::Reading("codex", 12)};
  struct Case {
    const char* name;
    std::optional<Fetched> first;  // the first collection's answer; none: not started
    int64_t at;                    // seconds after the collector started; the window is 7 min
    bool once;                     // a worker of one cycle has no window
    bool last_good;
    bool stored_reading;           // a fresh reading on disk from an earlier run
    std::string sent;              // "" when the cycle waits, else a part of the line sent
    std::string logged;            // a part of some log line, when not ""
  };
  const Case cases[] = {
      {"not started", std::nullopt, 0, false, false, false, "", ""},
      {"not started, past the window", std::nullopt, 600, false, false, false, "", ""},
      {"failing, inside the window", missing, 419, false, false, false, "", ""},
      {"failing, at the window's end", missing, 420, false, false, false,
       R"("error":"runtime/tallymeter-binary")", "detail=\"kind=runtime/tallymeter-binary source=collector\""},
      {"first collection found no providers", no_providers, 0, false, false, false,
       R"("error":"runtime/no-providers")", ""},
      {"one cycle only, usage found", usage, 0, true, false, false, R"("provider":"codex")", ""},
      {"one cycle only, failing", missing, 0, true, false, false, R"("error":"runtime/tallymeter-binary")",
       "detail=\"kind=runtime/tallymeter-binary source=collector\""},
      {"last good frame held", std::nullopt, 0, false, true, false, R"("provider":"claude")",
       "detail=\"kind=runtime/no-providers\""},
      {"fresh reading stored", std::nullopt, 0, false, false, true, R"("provider":"codex")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir row_home;
    deps.homeDir = [&row_home]() -> Result<std::string> { return row_home.path(); };
    int64_t offset = 0;
    deps.now = [&offset] { return kCycleT0 + seconds(offset); };
    testfakes::ScriptedFetch fetch;
    deps.fetchProviders = [&fetch](const Context&) { return fetch(); };
    const RuntimeDeps full = deps.WithDefaults();
    if (c.stored_reading) {
      fetch.Answer(std::vector{testfakes::Reading("codex", 12)});
      ProviderCollector earlier(full, Options{});
      earlier.CollectOnce(Context::Background());
    }
    state = {};
    if (c.last_good) HoldLastGood("claude");
    sent.clear();
    log.Clear();
    Options options;
    options.Once = c.once;
    ProviderCollector collector(full, options);
    if (c.first) {
      fetch.Answer(*c.first);
      collector.CollectOnce(Context::Background());
    }
    offset = c.at;
    (void)RunCycleFromCollector(Context::Background(), {}, &state, &collector, full);
    const bool waited = !log.LinesStartingWith("runtime event=usage-waiting port=/dev/ttyFAKE0").empty();
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(waited);
      continue;
    }
    EXPECT_FALSE(waited);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(c.sent), std::string::npos) << sent[0];
    if (!c.logged.empty()) {
      const auto lines = log.lines();
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.find(c.logged) != l.npos; }))
          << ::testing::PrintToString(lines);
    }
  }
}

}  // namespace
}  // namespace glowdeck::daemon
