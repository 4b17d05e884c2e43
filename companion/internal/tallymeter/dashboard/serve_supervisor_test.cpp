/*
 * Runs the serve supervisor and its helpers against a fake client. The first tests check pure
 * pieces, such as back-off, rounding and port choice, while the fixture tests start real child
 * processes and watch them through three channels: the Info record, the collected log lines and
 * the request log of the fake server. A scenario must be written before Supervise, which starts
 * supervision at once, and a later Write only shapes children started after it. State changes on
 * other threads, so tests poll with WaitInfo, WaitHealthy or WaitFor before they assert.
 */
#include "tallymeter/dashboard/serve_supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "tallymeter/dashboard/serve_test_env.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"

namespace glowdeck::tallymeter {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using glowdeck::testing::FakeServe;

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so true
// also proves that the child was reaped; a refusal such as EPERM does not count as gone.
bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(DashboardServeBackoffTest, DoublesUpToTheMaximum) {
  struct Case {
    Duration base, max;
    std::vector<Duration> want;
  };
  // With base 100 ms and maximum 250 ms the third wait would double to 400 ms and is cut to 250
  // ms. The repeated 30 s in the first case shows that the wait stays at the maximum.
  const Case cases[] = {
      {seconds(1), seconds(30), {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)}},
      {milliseconds(100), milliseconds(250), {milliseconds(100), milliseconds(200), milliseconds(250)}},
  };
  for (const auto& c : cases) {
    DashboardServeBackoff b(c.base, c.max);
    for (auto want : c.want) {
      // Peek must leave the state alone: if it advanced, the Next right after it would return the
      // following wait.
      EXPECT_EQ(want, b.Peek());
      EXPECT_EQ(want, b.Next());
    }
    b.Reset();
    EXPECT_EQ(c.base, b.Next());
  }
}

TEST(DashboardServeSupervisorTest, ConstructionAppliesDefaultsAndLimits) {
  // The 10 s refresh interval is under the 60 s floor and is raised to it. Options left out are
  // zero and take the defaults checked below.
  auto a = DashboardServeSupervisor::New({.refresh_interval = seconds(10), .backoff_max = milliseconds(500)}).value();
  EXPECT_EQ(seconds(60), a->Info().RefreshInterval);
  EXPECT_EQ(seconds(2), a->options().health_interval);
  EXPECT_EQ(seconds(30), a->options().startup_timeout);
  EXPECT_EQ(seconds(1), a->options().backoff_base);
  // A maximum below the base becomes the base: every restart waits 1 s.
  EXPECT_EQ(seconds(1), a->options().backoff_max);

  // A refresh interval above the floor keeps its fraction here; rounding to whole seconds happens
  // only for the child's argument. The binary path loses its surrounding blanks.
  auto b = DashboardServeSupervisor::New({.binary = "  /x/tallymeter-cli ", .refresh_interval = milliseconds(90500)})
               .value();
  EXPECT_EQ(milliseconds(90500), b->Info().RefreshInterval);
  EXPECT_EQ("/x/tallymeter-cli", b->options().binary);

  // Nothing runs yet; the token is fixed per supervisor.
  DashboardServeInfo info = a->Info();
  EXPECT_FALSE(info.Running);
  EXPECT_EQ("", info.Endpoint);
  EXPECT_EQ(64u, info.Token.size());
  EXPECT_EQ(std::string::npos, info.Token.find_first_not_of("0123456789abcdef"));
  EXPECT_NE(info.Token, b->Info().Token);
  // Asking for the record of no supervisor gives the default record, not a crash.
  EXPECT_EQ(DashboardServeInfo{}, InfoOf(nullptr));
}

// The client takes whole seconds, so 90.5 s becomes 91 and even 1 ms becomes 1. Exact values, zero
// included, must not move up.
TEST(DashboardServeSupervisorTest, RefreshIntervalSecondsRoundUp) {
  EXPECT_EQ(91, DurationSecondsCeil(milliseconds(90500)));
  EXPECT_EQ(60, DurationSecondsCeil(seconds(60)));
  EXPECT_EQ(1, DurationSecondsCeil(milliseconds(1)));
  EXPECT_EQ(0, DurationSecondsCeil(Duration::zero()));
}

TEST(DashboardServeSupervisorTest, PortAllocationSkips8080AndGivesUp) {
  // The first two answers are refused, 8080 as the excluded port and 0 as no usable port, so the
  // third call supplies the result.
  std::vector<int> ports = {8080, 0, 43210};
  size_t i = 0;
  EXPECT_EQ(43210, AllocateDashboardServePort([&]() -> Result<int> { return ports[i++]; }).value());

  // A picker that returns nothing but 8080 must not loop forever: the allocator stops after 20
  // tries.
  int calls = 0;
  auto never = AllocateDashboardServePort([&]() -> Result<int> {
    ++calls;
    return 8080;
  });
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ("could not allocate a non-8080 dashboard port", never.error().Message());
  EXPECT_EQ(20, calls);

  // The picker's own error reaches the caller and is not replaced by the give-up message.
  auto broken = AllocateDashboardServePort([]() -> Result<int> { return Fail(NewError("listen failed")); });
  EXPECT_EQ("listen failed", broken.error().Message());

  auto real = AllocateDashboardServePort();
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(*real, 0);
  EXPECT_NE(8080, *real);
}

// Adds nothing to ServeEnv; TEST_F takes the suite's name from its class, so this gives these
// tests their own name.
class DashboardServeEnvTest : public ServeEnv {};

TEST_F(DashboardServeEnvTest, EnvironmentCarriesExactlyOneTokenLast) {
  ::setenv(kDashboardTokenEnv, "inherited", 1);
  // Two rival tokens compete with the argument, one in the process environment and one in the
  // extra entries. Both must be dropped. The fixture restores the variable set above.
  auto env = DashboardServeEnvironment("", "secret", {"EXTRA=1", "TALLYMETER_DASHBOARD_TOKEN=from-test"}).value();
  ASSERT_FALSE(env.empty());
  EXPECT_EQ("TALLYMETER_DASHBOARD_TOKEN=secret", env.back());
  // With duplicate names, the value a child sees depends on how it searches its environment, so
  // the entries are counted instead of just found. Each starts_with adds 0 or 1.
  int tokens = 0, configs = 0;
  for (const auto& e : env) {
    tokens += e.starts_with("TALLYMETER_DASHBOARD_TOKEN=");
    configs += e.starts_with("TALLYMETER_CONFIG=");
  }
  EXPECT_EQ(1, tokens);
  EXPECT_EQ(1, configs);
  EXPECT_NE(env.end(), std::find(env.begin(), env.end(), "EXTRA=1"));
  EXPECT_NE(env.end(), std::find(env.begin(), env.end(), "TALLYMETER_CONFIG=" + SettingsFile()));
}

TEST_F(DashboardServeEnvTest, SettingsIdentityFollowsBytesAndResolvedPath) {
  const std::string a = dir_ + "/a.json", b = dir_ + "/b.json", link = dir_ + "/link.json";
  ASSERT_TRUE(WriteFilePlain(a, "{\"x\":1}"));
  ASSERT_TRUE(WriteFilePlain(b, "{\"x\":1}"));
  ASSERT_EQ(0, ::symlink(a.c_str(), link.c_str()));

  auto seen = ReadDashboardConfig(link).value();
  // The recorded path is the link's target, so later comparisons work on the resolved file.
  EXPECT_EQ(a, seen.path);
  EXPECT_FALSE(DashboardConfigChanged(seen));
  // Rewritten with the same bytes: unchanged.
  ASSERT_TRUE(WriteFileAtomic(a, "{\"x\":1}"));
  EXPECT_FALSE(DashboardConfigChanged(seen));
  ASSERT_TRUE(WriteFileAtomic(a, "{\"x\":2}"));
  EXPECT_TRUE(DashboardConfigChanged(seen));

  // The file replaced by a link that resolves elsewhere: changed, same bytes or not.
  auto before = ReadDashboardConfig(b).value();
  const std::string c = dir_ + "/c.json";
  ASSERT_TRUE(WriteFilePlain(c, "{\"x\":1}"));
  ASSERT_EQ(0, ::unlink(b.c_str()));
  ASSERT_EQ(0, ::symlink(c.c_str(), b.c_str()));
  // Both files hold the same bytes, so only the resolved path, now c.json instead of b.json, can
  // make this true.
  EXPECT_TRUE(DashboardConfigChanged(before));

  // A file that could not be read counts as changed every time.
  EXPECT_FALSE(ReadDashboardConfig(dir_ + "/missing.json").has_value());
  EXPECT_FALSE(ReadDashboardConfig("").has_value());
  EXPECT_TRUE(DashboardConfigChanged(DashboardConfig{}));
}

TEST_F(DashboardServeEnvTest, StartsHealthyChildWithTokenOnlyInItsEnvironment) {
  Write(FakeServe{});
  auto s = Supervise({.refresh_interval = milliseconds(90500)});
  auto info = WaitHealthy(*s);
  ASSERT_TRUE(info.has_value()) << s->Info().LastError;
  EXPECT_TRUE(info->Running);
  EXPECT_EQ("", info->LastError);
  EXPECT_FALSE(IsZero(info->StartedAt));
  EXPECT_FALSE(IsZero(info->LastHealthAt));
  ASSERT_TRUE(info->Endpoint.starts_with("http://127.0.0.1:"));
  const std::string port = info->Endpoint.substr(std::string("http://127.0.0.1:").size());

  auto calls = glowdeck::testing::ReadFakeTallymeterLog(dir_ + "/calls.log").value();
  // One entry means that supervising a healthy child runs the client once, with no separate
  // version call.
  ASSERT_EQ(1u, calls.size());
  // The port must be the one in Endpoint, and 90.5 s arrives as 91. Comparing the whole argument
  // list also proves that the token is not passed on the command line.
  EXPECT_EQ((std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", port, "--refresh-interval", "91"}),
            calls[0].argv);
  EXPECT_EQ(SettingsFile(), calls[0].config.value_or(""));

  auto started = log_.WaitFor("tallymeter-dashboard event=child-started");
  ASSERT_TRUE(started.has_value());
  // The log shows the interval unrounded, 1m30.5s, unlike the argument.
  EXPECT_EQ(fmt::format("tallymeter-dashboard event=child-started endpoint={} pid={} refreshInterval=1m30.5s\n",
                        info->Endpoint, info->PID),
            *started);
  for (const auto& line : log_.Lines()) EXPECT_EQ(std::string::npos, line.find(info->Token)) << line;

  // The health route needs no token; the child holds the supervisor's.
  auto requests = ServeLog();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("/health", requests[0].path);
  EXPECT_EQ("missing", requests[0].auth);
}

TEST_F(DashboardServeEnvTest, CrashedChildIsRestartedAfterTheBackoff) {
  // Every child dies on its third request, after passing two health checks.
  Write(FakeServe{.exit_after_requests = 3, .exit_code = 7});
  // Checks are 50 ms apart by the fixture's default and WaitInfo polls every 10 ms, which leaves
  // time to see each child healthy before its third request.
  auto s = Supervise({.backoff_base = milliseconds(150)});
  auto first = WaitHealthy(*s);
  ASSERT_TRUE(first.has_value());

  auto exited = log_.WaitFor("tallymeter-dashboard event=child-exited");
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ("tallymeter-dashboard event=child-exited retry=150ms err=exit status 7\n", *exited);
  // Excluding the first pid keeps a record of the dead child from ending the wait.
  auto second = WaitHealthy(*s, first->PID);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(ProcessGone(first->PID));
  // The second death waits longer.
  ASSERT_TRUE(WaitInfo(*s, [&](const DashboardServeInfo& i) { return !i.Running; }).has_value());
  // 300 ms is twice the 150 ms base. Both children had been healthy, so passing a couple of checks
  // does not reset the back-off. The scan is limited to 500 rounds of 10 ms.
  bool doubled = false;
  for (int i = 0; i < 500 && !doubled; ++i) {
    for (const auto& l : log_.Lines()) doubled |= l.find("retry=300ms err=exit status 7") != std::string::npos;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(doubled);
  // A child that had answered moves StartedAt for the next one.
  auto third = WaitHealthy(*s, second->PID);
  ASSERT_TRUE(third.has_value());
  EXPECT_GE(third->StartedAt, second->StartedAt);
}

TEST_F(DashboardServeEnvTest, ChildFailingThreeChecksInARowIsStopped) {
  // Healthy once, then two failures and a pass (kept), then three failures.
  Write(FakeServe{.health_sequence = {200, 503, 503, 200, 503, 503, 503}});
  // The 30 s back-off keeps a successor away, so the stopped state stays visible while it is
  // checked.
  auto s = Supervise({.backoff_base = seconds(30)});
  auto info = WaitHealthy(*s);
  ASSERT_TRUE(info.has_value());
  auto unhealthy = log_.WaitFor("tallymeter-dashboard event=child-unhealthy");
  ASSERT_TRUE(unhealthy.has_value());
  // This line would read the same if the pass did not clear the count: the third failure would
  // then be the fifth answer. The request count at the end, at least seven, is what points to the
  // reset.
  EXPECT_EQ("tallymeter-dashboard event=child-unhealthy failures=3\n", *unhealthy);
  auto stopped = WaitInfo(*s, [](const DashboardServeInfo& i) { return !i.Running; });
  ASSERT_TRUE(stopped.has_value());
  // LastError tells how the process ended, not which check failed.
  EXPECT_EQ("signal: killed", stopped->LastError);
  EXPECT_TRUE(ProcessGone(info->PID));
  // Every answer of the sequence was asked for; how many more a loaded
  // machine fits in before the kill is not the point.
  EXPECT_GE(ServeLog().size(), 7u);
}

TEST_F(DashboardServeEnvTest, ChildNeverHealthyIsStoppedAfterTheStartupTimeout) {
  Write(FakeServe{.health_status = 503});
  auto s = Supervise({.startup_timeout = milliseconds(300), .backoff_base = seconds(30)});
  auto unhealthy = log_.WaitFor("tallymeter-dashboard event=child-unhealthy");
  ASSERT_TRUE(unhealthy.has_value());
  EXPECT_EQ("tallymeter-dashboard event=child-unhealthy failures=3\n", *unhealthy);
  // Both conditions are awaited together, so a record that is not running but does not yet carry
  // the exit text cannot end the wait.
  auto stopped = WaitInfo(*s, [](const DashboardServeInfo& i) { return !i.Running && i.LastError == "signal: killed"; });
  ASSERT_TRUE(stopped.has_value());
  // Killed at the startup limit; how many checks fit in before it depends
  // on the machine's load.
}

TEST_F(DashboardServeEnvTest, ChildrenFailingBeforeTheirFirstAnswerShareOneStart) {
  Write(FakeServe{.exit_after_requests = 1});
  // A maximum equal to the base holds every wait at 20 ms, so several children come and go
  // quickly.
  auto s = Supervise({.backoff_base = milliseconds(20), .backoff_max = milliseconds(20)});
  auto first = WaitInfo(*s, [](const DashboardServeInfo& i) { return i.Running; });
  ASSERT_TRUE(first.has_value());
  std::set<int> pids;
  // The predicate also collects pids from poll to poll, skipping 0, which stands for no child.
  // Three different pids prove at least two restarts.
  auto later = WaitInfo(*s, [&](const DashboardServeInfo& i) {
    if (i.PID != 0) pids.insert(i.PID);
    return pids.size() >= 3;
  });
  ASSERT_TRUE(later.has_value());
  // StartedAt belongs to the whole run of failed starts, not to the latest process; it moves only
  // after a child that had answered.
  EXPECT_EQ(first->StartedAt, later->StartedAt);
  EXPECT_FALSE(later->Healthy);
}

TEST_F(DashboardServeEnvTest, RestartActsOnlyWhenTheSettingsFileChanged) {
  Write(FakeServe{});
  auto s = Supervise();
  auto first = WaitHealthy(*s);
  ASSERT_TRUE(first.has_value());

  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10));
  // A skipped restart is a success, not an error. The 10 s limit is shared by both Restart calls
  // of this test.
  ASSERT_TRUE(s->Restart(ctx));
  EXPECT_EQ(fmt::format("tallymeter-dashboard event=restart-skipped pid={} reason=settings-unchanged\n", first->PID),
            log_.WaitFor("tallymeter-dashboard event=restart-skipped").value_or(""));
  EXPECT_EQ(first->PID, s->Info().PID);
  EXPECT_TRUE(IsZero(s->Info().ReplaceStartedAt));

  ASSERT_TRUE(WriteFileAtomic(SettingsFile(), "{\"enabled_providers\":[\"codex\"]}\n"));
  ASSERT_TRUE(s->Restart(ctx));
  // No wait is needed here: Restart returns once the replacement is healthy, so the record can be
  // read at once.
  auto after = s->Info();
  EXPECT_TRUE(after.Healthy);
  EXPECT_NE(first->PID, after.PID);
  EXPECT_FALSE(IsZero(after.ReplaceStartedAt));
  EXPECT_TRUE(ProcessGone(first->PID));
  // forced=false marks the path that looks at the settings first; Replace logs forced=true.
  EXPECT_TRUE(log_.WaitFor(fmt::format("tallymeter-dashboard event=restart-requested pid={} forced=false", first->PID))
                  .has_value());
  // The new child started at once, without a back-off line.
  for (const auto& l : log_.Lines()) EXPECT_FALSE(l.starts_with("tallymeter-dashboard event=child-exited")) << l;
  cancel();
}

// A restart the user asked for starts the back-off again: the replacement's
// first crash waits the base time, not what earlier crashes had grown it to.
TEST_F(DashboardServeEnvTest, RequestedRestartStartsTheBackoffAgain) {
  Write(FakeServe{.exit_after_requests = 1});  // every child dies at its first check
  auto s = Supervise({.backoff_base = milliseconds(100), .backoff_max = seconds(30)});
  // Waiting for the second crash, 100 ms and then 200 ms, proves that the back-off had grown
  // before the restart.
  ASSERT_TRUE(log_.WaitFor("tallymeter-dashboard event=child-exited retry=200ms").has_value());
  Write(FakeServe{});
  auto healthy = WaitHealthy(*s);  // the back-off has grown to 400 ms or more
  ASSERT_TRUE(healthy.has_value());

  // The replacement answers a few checks, then dies.
  Write(FakeServe{.exit_after_requests = 6});
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(60));
  ASSERT_TRUE(s->Replace(ctx));
  // The replacement is not tied to the caller's context. It lives on after this and later ends by
  // its own exit, status 3.
  cancel();
  std::optional<std::string> after_restart;
  // The log already holds child-exited lines from before the restart, and WaitFor would return the
  // first of them. Each round therefore rescans the full copy from the start and accepts an exit
  // only after the restart-requested line.
  for (int i = 0; i < 6000 && !after_restart; ++i) {
    bool restarted = false;
    for (const auto& l : log_.Lines()) {
      restarted |= l.starts_with("tallymeter-dashboard event=restart-requested");
      if (restarted && l.starts_with("tallymeter-dashboard event=child-exited")) {
        after_restart = l;
        break;
      }
    }
    if (!after_restart) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(after_restart.has_value());
  EXPECT_EQ("tallymeter-dashboard event=child-exited retry=100ms err=exit status 3\n", *after_restart);
}

TEST_F(DashboardServeEnvTest, ReplaceWaitsForANewHealthyChild) {
  Write(FakeServe{});
  // The 30 s back-off exceeds the 10 s limit below, so Replace can succeed only if the replacement
  // skips the back-off.
  auto s = Supervise({.backoff_base = seconds(30)});
  auto first = WaitHealthy(*s);
  ASSERT_TRUE(first.has_value());
  // The replacement takes a while to answer; Replace must wait for it.
  Write(FakeServe{.start_delay_ms = 400});
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10));
  ASSERT_TRUE(s->Replace(ctx));
  auto info = s->Info();
  EXPECT_TRUE(info.Healthy);
  EXPECT_NE(0, info.PID);
  EXPECT_NE(first->PID, info.PID);
  EXPECT_TRUE(ProcessGone(first->PID));
  // The settings did not change in this test, yet the child was replaced: Replace does not depend
  // on them.
  EXPECT_TRUE(log_.WaitFor(fmt::format("tallymeter-dashboard event=restart-requested pid={} forced=true", first->PID))
                  .has_value());

  // A caller that gives up first gets its context's error; the child still comes up.
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), milliseconds(150));
  // 150 ms is shorter than the 400 ms start delay, so the deadline passes before the new child can
  // answer.
  auto gave_up = s->Replace(short_ctx);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(Is(gave_up.error(), DeadlineExceeded()));
  EXPECT_TRUE(WaitHealthy(*s, info.PID).has_value());
  cancel();
  cancel_short();
}

TEST_F(DashboardServeEnvTest, RestartWithoutAChildFails) {
  Write(FakeServe{});
  // Built directly because Supervise would also start it. Without a child both calls must fail at
  // once, since the background context has no deadline to end a wait.
  auto s = DashboardServeSupervisor::New({.binary = glowdeck::testing::FakeTallymeterPath()}).value();
  EXPECT_EQ("tallymeter serve is not running", s->Replace(Context::Background()).error().Message());
  EXPECT_EQ("tallymeter serve is not running", s->Restart(Context::Background()).error().Message());
}

TEST_F(DashboardServeEnvTest, StoppingLeavesNoChildAndNoCancellationText) {
  Write(FakeServe{});
  auto s = Supervise();
  auto info = WaitHealthy(*s);
  ASSERT_TRUE(info.has_value());
  // The stored answer is valid for 600 s, so its absence after Stop cannot come from expiry.
  ASSERT_TRUE(StoreServeUsage(ServeUsageGeneration(), {{"codex", R"({"provider":"codex"})"}}, SystemClock().Now(),
                              seconds(600)));
  s->Stop();
  // Checked without polling: Stop must return only after the child has ended and been reaped.
  EXPECT_TRUE(ProcessGone(info->PID));
  EXPECT_EQ(std::nullopt, ServeUsageAnswer(WithServeReading(Context::Background()),
                                           {ProviderSetting{.ID = "codex", .Enabled = true}}))
      << "a stopped child's answers are not served";
  auto after = s->Info();
  EXPECT_FALSE(after.Running);
  EXPECT_FALSE(after.Healthy);
  EXPECT_EQ(0, after.PID);
  // The last endpoint stays in the record after a stop, while the pid goes back to 0.
  EXPECT_EQ(info->Endpoint, after.Endpoint);
  EXPECT_EQ(std::string::npos, after.LastError.find("canceled")) << after.LastError;
  // The fixture's TearDown stops this supervisor once more, so repeated calls are routine.
  s->Stop();  // idempotent
}

TEST_F(DashboardServeEnvTest, ChildThatCannotStartIsRetried) {
  auto s = Supervise({.binary = dir_ + "/no-such-client", .backoff_base = milliseconds(20)});
  auto retried = log_.WaitFor("tallymeter-dashboard event=child-exited retry=20ms err=fork/exec");
  ASSERT_TRUE(retried.has_value());
  auto info = s->Info();
  EXPECT_FALSE(info.Running);
  // The endpoint is filled in although no process ever ran, so the port is chosen before the
  // launch.
  EXPECT_TRUE(info.Endpoint.starts_with("http://127.0.0.1:"));
  EXPECT_NE(std::string::npos, info.LastError.find("no such file or directory")) << info.LastError;
}

// The serve child needs the client at 0.44.0 exactly or newer.
TEST_F(DashboardServeEnvTest, SnapshotVersionBoundary) {
  // The cases sit on both sides of the limit: 0.43.99 fails despite its large last part, and 0.44
  // without a last part equals 0.44.0.
  struct Case {
    std::string printed;
    std::string error;  // "" for none
  } cases[] = {
      {"tallymeter-cli 0.43.99", "Tallymeter 0.43.99 is too old for the dashboard snapshot API; need >= 0.44.0"},
      {"tallymeter-cli 0.44", ""},
      {"tallymeter-cli 0.44.0", ""},
      {"tallymeter-cli 0.44.1", ""},
  };
  for (const auto& c : cases) {
    // The hook replaces the real version command for this test; the fixture puts the saved hooks
    // back. The text is captured by value, so the hook does not depend on the loop variable.
    Hooks().version = [printed = c.printed](const Context&, Duration, const std::string&,
                                            const std::vector<std::string>&) {
      return CommandOutcome{printed, std::nullopt};
    };
    // A path that does not exist gives no stamp, so nothing is cached.
    Status st = CheckDashboardSnapshotVersion(Context::Background(), dir_ + "/missing-cli");
    EXPECT_EQ(c.error, st ? std::string() : st.error().Message()) << c.printed;
  }
}

TEST_F(DashboardServeEnvTest, StartDashboardServeChecksTheClientVersion) {
  glowdeck::testing::FakeTallymeterScenario old;
  old.Version("tallymeter-cli 0.43.9\n");
  ASSERT_TRUE(old.WriteTo(dir_ + "/scenario.json"));
  // A client that is too old gives a null supervisor and one log line, so callers must check the
  // pointer.
  EXPECT_EQ(nullptr, StartDashboardServe(Context::Background(), log_.Func()));
  auto line = log_.WaitFor("tallymeter-dashboard event=supervisor-unavailable");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(std::string::npos, line->find("dashboard snapshot API")) << *line;
  EXPECT_TRUE(line->ends_with("\n"));

  // The client's path stays the same for the second start, so the remembered version is cleared
  // first; otherwise the old answer could be used again.
  VersionAnswer().Store("", LooseVersion{});
  Write(FakeServe{});
  int pid = 0;
  {
    // This supervisor is not in the fixture's list and TearDown will not stop it; cancelling the
    // context must.
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto serve = StartDashboardServe(ctx, log_.Func());
    ASSERT_NE(nullptr, serve);
    auto info = WaitHealthy(*serve);
    ASSERT_TRUE(info.has_value());
    pid = info->PID;
    // Ending the context ends the supervision and its child.
    cancel();
    ASSERT_TRUE(WaitInfo(*serve, [](const DashboardServeInfo& i) { return !i.Running; }).has_value());
  }
  // Checked after the block has released the handle, with the pid kept outside for this purpose.
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace glowdeck::tallymeter
