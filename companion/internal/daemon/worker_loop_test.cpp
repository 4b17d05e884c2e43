/*
 * Checks the worker loop, its cycle runner and its startup with scripted cycles and clocks that
 * tests move themselves. LoopTest calls RunDaemonLoop or CycleRunner directly and controls cycle
 * limits through deps.after, separately from the clock; the other suites enter through
 * RunWithLogger, RunWithDeps or InitializeRuntimeState. Cycles run on the runner's thread while
 * waits run on the loop's, so data that both sides touch at once is atomic or locked. Most loop
 * tests end by cancelling the context, so a failed status is the normal outcome.
 */
#include "daemon/worker_loop.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "base/text.hpp"
#include "daemon/test_fakes.hpp"
#include "daemon/usage_files.hpp"
#include "errcode/errcode.hpp"
#include "testing/fakes/fake_clock.hpp"

namespace glowdeck::daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testfakes::MapEnv;
using testfakes::Recorder;

// This is 2026-01-01T00:00:00Z. The bootstrap test's expected saved_at text depends on it.
const Time kLoopT0 = FromUnix(1767225600);

// A clock whose waits return at once and move its time on; it remembers
// every wait so a test reads the loop's delays from it.
class StepClock final : public Clock {
 public:
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  MonoTime Monotonic() const override {
    std::lock_guard lock(mu_);
    // Derived from the same value as Now, so both clocks advance together and start from zero at
    // kLoopT0.
    return MonoTime{} + (now_ - kLoopT0);
  }
  Status Sleep(const Context& ctx, Duration d) override {
    // Ends the run in a wait rather than during a cycle, so that no cycle's
    // result races with the end.
    if (stop_before_wait && stop_before_wait()) return Fail(ContextCanceled());
    // Locked only after the callback has run, which leaves the callback free to read this clock.
    std::lock_guard lock(mu_);
    if (ctx.Done()) return Fail(*ctx.Err());
    // Only waits that really pass are recorded; one refused because the run ended is not. A cycle
    // that calls Sleep itself is recorded too, so its time appears among the loop's delays.
    waits_.push_back(d);
    now_ += d;
    return Ok();
  }
  std::function<bool()> stop_before_wait;  // set before the run starts

  std::vector<Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  Time now_ = kLoopT0;
  std::vector<Duration> waits_;
};

// A coded cause, as the transport layer raises them.
class CodedCause final : public ErrorNode, public errcode::Coded {
 public:
  explicit CodedCause(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return "cause " + code_; }
  // The loop gets this code through errcode::Of on the runtime error's cause, which is how the
  // firmware case is recognised.
  errcode::Code ErrorCode() const override { return code_; }

 private:
  std::string code_;
};

// The default cause carries no code, so the log's cause field comes out empty for these errors.
Error Runtime(std::string kind, std::string op, std::optional<Error> cause = NewError("boom")) {
  return ToError(NewRuntimeError(std::move(kind), std::move(op), std::move(cause)));
}

// Gives each test a loop without real devices, files or waiting. Tests adjust deps after
// construction, so whatever WithDefaults filled in is already there.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    deps.clock = &clock;
    deps.logf = [this](std::string_view m) { log.Log(m); };
    deps.record = [this](const timeline::Event& e) { log.Record(e); };
    deps.homeDir = []() -> Result<std::string> { return std::string("/nonexistent-gd-home"); };
    // Without a configuration there is no pending transition; tests that need one replace this
    // function.
    deps.loadConfig = [](const std::string&) -> Result<runtimeconfig::Config> { return Fail(NewError("none")); };
    deps.env = MapEnv({});
    // The cycle limit never runs out unless a test says so.
    deps.after = [](const Context& ctx, Duration) -> Status { return Fail(ctx.Wait()); };
    // WiFi skips the loop's cable-only checks; the transition test switches to "usb" to reach
    // them.
    deps.transportName = "wifi";
    deps.interval = seconds(30);
    deps = deps.WithDefaults();
  }

  // Runs the loop over scripted cycle results; the run ends after the last.
  Status RunScript(std::vector<Status> script, Options options = {}) {
    // The last scripted result sets exhausted, and the next wait then cancels the run instead of
    // passing. The returned status is therefore the context's error, and a script of n results
    // records n - 1 waits after cycles. The script must not be empty, since the cycle takes
    // left.front() unchecked.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::deque<Status> left(script.begin(), script.end());
    // Written on the cycle thread and read in the wait on the loop's thread.
    std::atomic<bool> exhausted{false};
    CycleFunc cycle = [&](const Context&) -> Status {
      Status st = left.front();
      left.pop_front();
      ++cycles;
      if (left.empty()) exhausted = true;
      return st;
    };
    // Requires deps.clock to point to a StepClock; the static cast does not check it.
    StepClock* step = static_cast<StepClock*>(deps.clock);
    step->stop_before_wait = [&, cancel = cancel] {
      if (!exhausted.load()) return false;
      cancel();
      return true;
    };
    CycleRunner runner;
    Status st = RunDaemonLoop(ctx, cycle, options, deps, runner);
    // The callback refers to locals of this function, so it must not stay on a clock that outlives
    // the call.
    step->stop_before_wait = nullptr;
    return st;
  }

  StepClock clock;
  RuntimeDeps deps;
  Recorder log;
  int cycles = 0;
};

// Each case runs one failing cycle and one good one, so the first recorded wait is the delay
// chosen for the failure.
TEST_F(LoopTest, RetryDelayFollowsTransportAndErrorKind) {
  Error too_old = Runtime("runtime/serial-resolve", "resolve-target",
                          Error(std::make_shared<CodedCause>("transport/cable-firmware-too-old")));
  struct Case {
    const char* name;
    Duration interval;
    Error err;
    Duration delay;
  };
  // The unreachable kinds give min(interval, 5 s): 5 s out of 30 s, but 2 s out of 2 s. The
  // old-firmware error has an unreachable kind as well, so its 60 s proves that the cause
  // overrides the short retry. The remaining cases keep the interval.
  for (const Case& c : std::vector<Case>{
           {"unreachable device retries soon", seconds(30), Runtime("runtime/serial-write", "send-line"), seconds(5)},
           {"not sooner than the interval", seconds(2), Runtime("runtime/serial-write", "send-line"), seconds(2)},
           {"hello unavailable", seconds(30), Runtime("protocol/device-hello-unavailable", "read-device-hello"),
            seconds(5)},
           {"old firmware waits a minute", seconds(30), too_old, seconds(60)},
           {"usage failure keeps the interval", seconds(30), Runtime("runtime/no-providers", "fetch-usage"),
            seconds(30)},
           {"uncoded error", seconds(30), NewError("odd"), seconds(30)},
           {"error text with a line of its own", seconds(30),
            NewError("odd\n2026-12-18T00:00:00Z sent frame -> wifi\r"), seconds(30)},
       }) {
    SCOPED_TRACE(c.name);
    StepClock fresh;
    // A new clock per case, so waits()[0] belongs to this case alone.
    deps.clock = &fresh;
    deps.interval = c.interval;
    log.Clear();
    Status st = RunScript({Fail(c.err), Ok()}, Options{.DisableStartupFastPoll = true});
    ASSERT_FALSE(st);
    ASSERT_FALSE(fresh.waits().empty());
    EXPECT_EQ(fresh.waits()[0], c.delay);
  }
  // The fields of the error line, in order; outside text stays on it.
  auto lines = log.LinesStartingWith("cycle error:");
  // The log is cleared before each case, so only the last case's line is left.
  ASSERT_EQ(lines.size(), 1u);
  // An error without a code is reported with code and op "unknown", and both the line feed and the
  // carriage return turn into question marks.
  EXPECT_EQ(lines[0], "cycle error: code=runtime/unknown op=unknown retry=30s cause= recovery=\"\" "
                      "err=odd?2026-12-18T00:00:00Z sent frame -> wifi?\n");
}

TEST_F(LoopTest, FailureEventsDependOnTheKindAndUsageFailuresRecordNone) {
  Error too_old = Runtime("runtime/serial-resolve", "resolve-target",
                          Error(std::make_shared<CodedCause>("transport/cable-firmware-too-old")));
  // Five failures of different kinds; the third and fourth have the usage ops "fetch-usage" and
  // "select-provider", which decide whether an event is recorded.
  Status st = RunScript({Fail(Runtime("runtime/serial-write", "send-line")),
                         Fail(Runtime("runtime/device-pairing-required", "authorize-wifi-frame")),
                         Fail(Runtime("runtime/tallymeter-parse", "fetch-usage")),
                         Fail(Runtime("runtime/no-providers", "select-provider")),
                         Fail(Runtime("runtime/frame-too-large", "marshal-frame-with-limit")), Ok()});
  ASSERT_FALSE(st);
  // Three events from five failures: the two usage failures are missing here, yet the next check
  // finds all five in the log.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"device/unreachable/runtime/serial-write",
                                                    "device/pairing_required/runtime/device-pairing-required",
                                                    "stream/failed/runtime/frame-too-large"}));
  EXPECT_EQ(log.LinesStartingWith("cycle error:").size(), 5u);
  auto line = log.LinesStartingWith("cycle error: code=runtime/serial-write");
  ASSERT_EQ(line.size(), 1u);
  // An unreachable device cuts the 30 s interval to 5 s, and the cause is empty because the
  // default cause has no code.
  EXPECT_NE(line[0].find("retry=5s cause= recovery="), std::string::npos) << line[0];
  (void)too_old;
}

TEST_F(LoopTest, StartupFastPollShortensWaitsForTwoMinutes) {
  deps.interval = seconds(30);
  Status st = RunScript({Ok(), Ok(), Ok(), Ok(), Ok(), Ok()});
  ASSERT_FALSE(st);
  // Cycles start at 0, 5, 10, ... s; fast until 120 s have passed since the
  // first, then the interval.
  std::vector<Duration> waits = clock.waits();
  // Six results leave five recorded waits, since the wait after the last one ends the run.
  ASSERT_GE(waits.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(waits[i], seconds(5)) << i;

  StepClock later;
  deps.clock = &later;
  // The loop reads time through deps.Now() and waits on deps.clock, so both must follow the new
  // clock for the window to be measured on it.
  deps.now = [&later] { return later.Now(); };
  int n = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  CycleFunc cycle = [&, cancel = cancel](const Context&) -> Status {
    // The first cycle takes 125 s, so the second starts 130 s after it.
    if (++n == 1) later.Sleep(Context::Background(), seconds(125)).value();
    if (n == 3) cancel();
    return Ok();
  };
  CycleRunner runner;
  (void)RunDaemonLoop(ctx, cycle, {}, deps, runner);
  // The 125 s is the cycle's own sleep. That cycle began at 0 s, inside the window, so 5 s
  // follows; the next begins at 130 s, past the 120 s window, and gets the full 30 s. The third
  // cancels the run, so its wait is not recorded.
  EXPECT_EQ(later.waits(), (std::vector<Duration>{seconds(125), seconds(5), seconds(30)}));
}

TEST_F(LoopTest, PauseAndResumeAreLoggedAndRecordedOnceWithoutASleepGap) {
  deps.interval = seconds(60);
  int polls = 0;
  Options options;
  options.DisableStartupFastPoll = true;
  // Pass 1 runs, passes 2-4 are paused, then the loop resumes.
  options.PauseDeviceWrites = [&] {
    // Called once per pass here, as WiFi has no transition hold that would skip the call; polls
    // therefore equals the pass number.
    ++polls;
    return polls >= 2 && polls <= 4;
  };
  Status st = RunScript({Ok(), Ok()}, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(cycles, 2);
  EXPECT_EQ(log.LinesStartingWith("runtime event=device-writes-paused reason=device-maintenance").size(), 1u);
  EXPECT_EQ(log.LinesStartingWith("runtime event=device-writes-resumed reason=device-maintenance-complete").size(),
            1u);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"stream/paused/device-maintenance", "stream/resumed/"}));
  // The two cycles start 240 s apart, well over the 90 s threshold for this interval, so the
  // missing line shows that resuming resets the reference.
  EXPECT_TRUE(log.LinesStartingWith("runtime event=sleep-wake").empty());
  // One wait after the first cycle and three during the pause; the wait after the second cycle
  // ends the run and is not recorded.
  EXPECT_EQ(clock.waits(), (std::vector<Duration>{seconds(60), seconds(60), seconds(60), seconds(60)}));
}

TEST_F(LoopTest, SleepGapIsLoggedAgainstTheThreshold) {
  // 60 + 30 = 90 s, while 2 + 30 = 32 s is raised to the 45 s floor. A zero interval counts as 2 s
  // and gives the same 45 s.
  EXPECT_EQ(SleepWakeGapThreshold(seconds(60)), seconds(90));
  EXPECT_EQ(SleepWakeGapThreshold(seconds(2)), seconds(45));
  EXPECT_EQ(SleepWakeGapThreshold(Duration::zero()), seconds(45));
  // The limits of the rule: no previous pass, a gap of exactly the threshold, one second more, and
  // a clock that went backwards. Only the third is a gap.
  EXPECT_FALSE(DetectSleepWakeGap(Time{}, kLoopT0, seconds(2)));
  EXPECT_FALSE(DetectSleepWakeGap(kLoopT0, kLoopT0 + seconds(45), seconds(2)));
  EXPECT_TRUE(DetectSleepWakeGap(kLoopT0, kLoopT0 + seconds(46), seconds(2)));
  EXPECT_FALSE(DetectSleepWakeGap(kLoopT0 + seconds(100), kLoopT0, seconds(2)));

  deps.interval = seconds(2);
  int n = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  CycleFunc cycle = [&, cancel = cancel](const Context&) -> Status {
    if (++n == 1) clock.Sleep(Context::Background(), seconds(600)).value();  // the lid was closed
    if (n == 2) cancel();
    return Ok();
  };
  CycleRunner runner;
  (void)RunDaemonLoop(ctx, cycle, Options{.DisableStartupFastPoll = true}, deps, runner);
  // The reference is the start of the first cycle.
  EXPECT_EQ(log.LinesStartingWith("runtime event=sleep-wake"),
            (std::vector<std::string>{"runtime event=sleep-wake gap=10m2s threshold=45s\n"}));
}

TEST_F(LoopTest, CycleOverItsLimitIsATimeoutAndTheLoopGoesOn) {
  std::atomic<int> runs{0};
  std::atomic<int> timers{0};
  // The first cycle's limit is up as soon as it runs; later ones never end.
  deps.after = [&](const Context& ctx, Duration) -> Status {
    if (timers++ > 0) return Fail(ctx.Wait());
    // Holds the timeout back until the cycle is really running, for about five seconds of real
    // time at most. Otherwise the limit could expire while the cycle is still queued, and it would
    // never start.
    for (int i = 0; i < 5000 && runs.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
    return Ok();
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  CycleFunc cycle = [&, cancel = cancel](const Context& c) -> Status {
    // The second cycle ends the whole run; its own context is a child of ctx, so the Wait below
    // returns as well.
    if (++runs == 2) cancel();
    return Fail(c.Wait());
  };
  CycleRunner runner;
  Status st = RunDaemonLoop(ctx, cycle, Options{.DisableStartupFastPoll = true}, deps, runner);
  runner.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ContextCanceled()));
  auto lines = log.LinesStartingWith("cycle timeout:");
  ASSERT_EQ(lines.size(), 1u);
  // A timeout is not an unreachable kind, so the retry keeps the 30 s interval. The 3m0s is the
  // limit CycleTimeout gives for the empty environment.
  EXPECT_EQ(lines[0], "cycle timeout: code=runtime/cycle-timeout op=run-cycle-timeout retry=30s recovery=" +
                          Quote(errcode::DefaultRecovery("runtime/cycle-timeout")) +
                          " err=runtime/cycle-timeout (run-cycle-timeout): cycle exceeded timeout 3m0s\n");
  // The second cycle fails too, but only after the run was cancelled, so it adds no event.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"stream/failed/runtime/cycle-timeout"}));
  EXPECT_EQ(runs.load(), 2);
}

// An abandoned cycle that takes its time to notice the cancellation must not
// share the worker state with the next cycle, and nothing may return while it
// still runs.
TEST_F(LoopTest, OverrunCycleNeverRunsBesideTheNext) {
  std::atomic<int> timers{0};
  std::atomic<int> inside{0};
  // Only the first cycle overruns, once it is under way.
  deps.after = [&](const Context& ctx, Duration) -> Status {
    if (timers++ > 0) return Fail(ctx.Wait());
    // The limit expires only once the first cycle is inside, so that it is abandoned while running
    // and not while queued.
    for (int i = 0; i < 5000 && inside.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
    return Ok();
  };
  RuntimeState state;  // plain memory: ThreadSanitizer sees any overlap
  std::atomic<int> most{0};
  std::atomic<bool> first_done{false};
  // Has no lock: entries are safe from each other only as long as cycles do not overlap, which is
  // what the test checks.
  std::vector<std::string> order;
  auto [ctx, cancel] = WithCancel(Context::Background());
  int n = 0;
  std::mutex n_mu;
  CycleFunc cycle = [&, cancel = cancel](const Context& c) -> Status {
    int me;
    {
      std::lock_guard lock(n_mu);
      me = ++n;
    }
    int now_inside = ++inside;
    most = std::max(most.load(), now_inside);
    // The first cycle notices the cancellation but goes on writing for about 50 ms. The loop's
    // wait returns at once on StepClock, so the next turn is queued while these writes are still
    // under way.
    if (me == 1) {
      (void)c.Wait();
      for (int i = 0; i < 50; ++i) {  // slow to stop, still writing
        state.idleEvidenceCount++;
        std::this_thread::sleep_for(milliseconds(1));
      }
      order.push_back("first-end");
      first_done = true;
    } else {
      state.idleEvidenceCount++;
      order.push_back("next");
      cancel();
    }
    --inside;
    return Ok();
  };
  {
    // The inner scope destroys the runner before the checks, and its destructor waits for the
    // remaining cycles.
    CycleRunner runner;
    Status st = RunDaemonLoop(ctx, cycle, Options{.DisableStartupFastPoll = true}, deps, runner);
    EXPECT_FALSE(st);
  }
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"first-end", "next"}));
  // 50 writes from the first cycle and one from the next; a lost update would show up as a smaller
  // number.
  EXPECT_EQ(state.idleEvidenceCount, 51);
}

// Turns run on one long-lived cycle thread, not a thread each; a cycle over
// its limit still times out there, and the next turn waits for it to end.
TEST_F(LoopTest, TurnsShareOneCycleThreadAndAnOverrunStillTimesOut) {
  std::atomic<int> timers{0};
  std::atomic<int> inside{0};
  // The second turn's limit is up as soon as its cycle runs; others never.
  deps.after = [&](const Context& ctx, Duration) -> Status {
    // The first, third and fourth timers wait until their own cycle finishes and wakes them.
    if (++timers != 2) return Fail(ctx.Wait());
    for (int i = 0; i < 5000 && inside.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
    return Ok();
  };
  std::mutex mu;
  std::vector<pid_t> threads;  // guarded by mu
  auto cycle = [&](const Context& c) -> Status {
    size_t turn = 0;
    {
      std::lock_guard lock(mu);
      // The kernel's thread id allows a direct comparison between turns and with the test's own
      // thread.
      threads.push_back(gettid());
      turn = threads.size();
    }
    if (turn != 2) return Ok();
    ++inside;
    (void)c.Wait();  // the overrun ends only when cancelled
    --inside;
    return Fail(*c.Err());
  };
  CycleRunner runner;
  for (int turn = 1; turn <= 4; ++turn) {
    // For the second turn this returns at the timeout, possibly before that cycle has ended. The
    // third is then queued behind it on the same thread.
    Status st = runner.Run(Context::Background(), seconds(180), cycle, deps);
    if (turn == 2) {
      ASSERT_FALSE(st);
      EXPECT_EQ("runtime/cycle-timeout", AsRuntimeError(st.error())->ErrorCode());
    } else {
      EXPECT_TRUE(st) << turn << ": " << st.error().Message();
    }
  }
  runner.Wait();
  std::lock_guard lock(mu);
  ASSERT_EQ(4u, threads.size());
  for (pid_t t : threads) EXPECT_EQ(threads[0], t) << "a turn ran on a thread of its own";
  // Timed cycles do not run on the caller's thread.
  EXPECT_NE(gettid(), threads[0]);
}

TEST_F(LoopTest, RunEndingDuringACycleReturnsAWaitingResultOrTheContextError) {
  CycleRunner runner;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cycle cancels the run and then returns an error, so Run may wake for the ended context
  // before the result is stored, or find the result already there.
  Status st = runner.Run(ctx, seconds(180), [&, cancel = cancel](const Context&) -> Status {
    cancel();
    return Fail(Runtime("runtime/serial-write", "send-line"));
  }, deps);
  ASSERT_FALSE(st);
  // Either answer is allowed by the race, but never a timeout.
  EXPECT_NE(AsRuntimeError(st.error())->ErrorCode(), "runtime/cycle-timeout");

  // The run ends while the cycle waits inside: the cycle sees it and ends.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::atomic<bool> finished{false};
  std::promise<void> inside;
  // Cancels only after the cycle has signalled that it is inside; a cancellation before that would
  // keep the cycle from starting at all.
  std::thread ender([&, c = cancel2, started = inside.get_future()] {
    started.wait();
    c();
  });
  st = runner.Run(ctx2, seconds(180), [&](const Context& c) -> Status {
    inside.set_value();
    (void)c.Wait();
    finished = true;
    return Ok();
  }, deps);
  ender.join();
  // Run may return with the context's error while the cycle is still finishing, so finished can be
  // checked only after this wait.
  runner.Wait();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(runner.Running(), 0);
}

TEST_F(LoopTest, WakeSignalsCoalesceAndCutTheWaitShort) {
  auto a = std::make_shared<WakeSignal>();
  SignalWake(a);
  SignalWake(a);
  EXPECT_TRUE(a->TryTake());
  EXPECT_FALSE(a->TryTake()) << "two signals merge into one";

  auto to = std::make_shared<WakeSignal>();
  auto [fctx, fcancel] = WithCancel(Context::Background());
  std::thread fwd([c = fctx, a, to] { ForwardWake(c, a, to); });
  SignalWake(a);
  // Polls for up to about one second of real time, because the forwarder passes the signal on from
  // its own thread.
  for (int i = 0; i < 500 && !to->TryTake(); ++i) std::this_thread::sleep_for(milliseconds(2));
  fcancel();
  fwd.join();

  // A render wake starts the next cycle without waiting for the interval.
  testing::FakeClock fake(kLoopT0);
  deps.clock = &fake;
  deps.now = [&fake] { return fake.Now(); };
  auto render = std::make_shared<WakeSignal>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> n{0};
  CycleFunc cycle = [&, cancel = cancel](const Context&) -> Status {
    if (++n == 3) cancel();
    return Ok();
  };
  Options options{.DisableStartupFastPoll = true};
  options.RenderWake = render;
  std::thread loop([&] {
    CycleRunner runner;
    (void)RunDaemonLoop(ctx, cycle, options, deps, runner);
  });
  // The first cycle runs unprompted; each render wake brings one more, and the third cancels the
  // run so that the loop thread can be joined.
  for (int want = 2; want <= 3; ++want) {
    // Makes sure the loop is in its wait before the signal is sent. The loop is the only sleeper
    // here, as the forwarder waits on the system clock.
    ASSERT_TRUE(fake.WaitForSleepers(1));
    SignalWake(render);
    for (int i = 0; i < 1000 && n.load() < want; ++i) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(n.load(), want);
  }
  loop.join();
  // Nothing advances this clock, so cycles two and three cannot come from an elapsed interval.
  EXPECT_EQ(fake.Now(), kLoopT0) << "no time passed: the wake alone ran the cycles";
}

TEST_F(LoopTest, TransitionHoldLetsOnePassThroughEvery120Seconds) {
  deps.transportName = "usb";
  deps.interval = seconds(30);
  runtimeconfig::Config config;
  config.CableAutoBindDisabled = true;
  config.DeviceID = "gd-1";
  // Begins the transition 50 s before the loop does, to show that time held before the start
  // counts.
  config.WiFiTransitionStartedAt = UnixSeconds(kLoopT0) - 50;
  deps.loadConfig = [&](const std::string&) -> Result<runtimeconfig::Config> { return config; };
  ASSERT_TRUE(config.WiFiTransitionPending()) << "fixture: a pending transition";
  std::vector<Time> ran;
  auto [ctx, cancel] = WithCancel(Context::Background());
  CycleFunc cycle = [&, cancel = cancel](const Context&) -> Status {
    ran.push_back(clock.Now());
    if (ran.size() == 2) cancel();
    return Ok();
  };
  CycleRunner runner;
  (void)RunDaemonLoop(ctx, cycle, Options{.DisableStartupFastPoll = true}, deps, runner);
  // Held from 50 s ago: 70 more seconds (three 30 s polls get to +90 s),
  // one pass, then a new 120 s hold counted from that pass.
  ASSERT_EQ(ran.size(), 2u);
  // Passes at 0, 30 and 60 s see a hold of 50, 80 and 110 s and wait; the one at 90 s sees 140 s
  // and runs.
  EXPECT_EQ(ran[0], kLoopT0 + seconds(90));
  // At 210 s the new hold has lasted exactly 120 s. Only less than 120 s holds, so this pass goes
  // through.
  EXPECT_EQ(ran[1], kLoopT0 + seconds(90 + 120));
  EXPECT_EQ(log.events().front(), "stream/paused/device-maintenance");

  // Paused on the cable while the configuration asks for WiFi: the worker
  // hands over to a new one.
  config = {};
  // The load function refers to config, so this change reaches the next loop. Resetting it first
  // clears the transition, which leaves the pause callback as the only reason to pause.
  config.ConnectionMode = "wifi";
  Options paused{.DisableStartupFastPoll = true};
  paused.PauseDeviceWrites = [] { return true; };
  CycleRunner other;
  // The background context never ends, so only the mode change can stop this loop.
  Status st = RunDaemonLoop(Context::Background(), cycle, paused, deps, other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrConnectionModeChanged()));
}

TEST(WorkerEntryTest, UnknownTransportFailsBeforeAnythingStarts) {
  glowdeck::testing::TempDir home;
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  // Points the configuration lookup at an empty directory, so the user's own settings cannot
  // affect the result.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);
  Options options;
  options.Transport = "bluetooth";
  Status st = RunWithLogger(Context::Background(), [](std::string_view) {}, options);
  // The environment is put back before the assertions, because a failing ASSERT leaves the test at
  // once.
  setenv("HOME", saved.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported transport \"bluetooth\"");
}

// What a run records of its stream, and the dashboard supervisor it starts
// for itself, for each way the run ends.
TEST(WorkerEntryTest, StreamEventsAndTheWorkersOwnDashboard) {
  enum class End { kModeChanged, kCancelled, kCycleFails };
  struct Case {
    const char* name;
    End end;
    bool once;
    bool host_dashboard;
    std::vector<std::string> events;
    size_t own_dashboards;
  };
  // With a changed mode the loop returns before it records a pause, so no paused event appears;
  // the cancelled run does record one and stops with an empty reason. The Once case starts no
  // dashboard, and neither does the one where the host supplies its own.
  const Case cases[] = {
      {"mode changed", End::kModeChanged, false, false,
       {"stream/started/usb", "stream/stopped/connection-mode-changed"}, 1},
      {"the host's dashboard", End::kModeChanged, false, true,
       {"stream/started/usb", "stream/stopped/connection-mode-changed"}, 0},
      {"run ended", End::kCancelled, false, false,
       {"stream/started/usb", "stream/paused/device-maintenance", "stream/stopped/"}, 1},
      {"one failed cycle", End::kCycleFails, true, false,
       {"stream/started/usb", "stream/stopped/runtime/serial-resolve"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glowdeck::testing::TempDir home;
    Recorder rec;
    auto [ctx, cancel] = WithCancel(Context::Background());
    RuntimeDeps deps;
    deps.transportName = "usb";
    deps.env = MapEnv({});
    deps.logf = [&rec](std::string_view m) { rec.Log(m); };
    deps.record = [&rec](const timeline::Event& e) { rec.Record(e); };
    deps.homeDir = [&home]() -> Result<std::string> { return home.path(); };
    runtimeconfig::Config config;
    // "wifi" contradicts the usb transport and triggers the mode change; "cable" matches it.
    config.ConnectionMode = c.end == End::kModeChanged ? "wifi" : "cable";
    deps.loadConfig = [config](const std::string&) -> Result<runtimeconfig::Config> { return config; };
    deps.saveConfig = [](const std::string&, const runtimeconfig::Config&) -> Status { return Ok(); };
    // Makes the single cycle of the last case fail while resolving the port, which yields
    // "runtime/serial-resolve".
    deps.resolvePort = [](const std::string&) -> Result<std::string> { return Fail(NewError("no cable")); };
    deps.fetchProviders = [](const Context&) -> Result<std::vector<tallymeter::ParsedFrame>> {
      return std::vector<tallymeter::ParsedFrame>{};
    };
    deps.fetchInventory = [](const Context&) -> Result<std::vector<tallymeter::ProviderSetting>> {
      return Fail(NewError("no inventory"));
    };
    deps.fetchTokenStats = [](const Context&) { return std::pair<TokenStatsMap, bool>({}, true); };
    deps.fetchUpdateState = [](const Context&, const protocol::DeviceCapabilities&) -> Result<protocol::UpdateState> {
      return Fail(NewError("offline"));
    };
    size_t starts = 0;
    std::optional<Context> own_ctx;
    deps.startDashboard = [&](const Context& dash_ctx, LogFunc) -> tallymeter::DashboardServePtr {
      ++starts;
      // Keeps the context given to the dashboard, so that its end can be checked after the worker
      // has returned.
      own_ctx = dash_ctx;
      auto own = std::make_shared<testfakes::FakeDashboard>();
      tallymeter::DashboardServeInfo info;
      // 90 s has to appear as 1m30s in the log line checked below.
      info.RefreshInterval = seconds(90);
      own->Set(info);
      return own;
    };
    Options options;
    options.Transport = "usb";
    options.Once = c.once;
    if (c.host_dashboard) options.Dashboard = std::make_shared<testfakes::FakeDashboard>();
    if (c.end != End::kCycleFails) {
      options.PauseDeviceWrites = [&c, cancel = cancel] {
        // Cancels from inside the loop, so the run ends in the wait of its first paused pass.
        if (c.end == End::kCancelled) cancel();
        return true;
      };
    }

    Status st = RunWithDeps(ctx, options, deps);
    EXPECT_FALSE(st);
    EXPECT_EQ(rec.events(), c.events);
    EXPECT_EQ(starts, c.own_dashboards);
    EXPECT_EQ(rec.LinesStartingWith("tallymeter-dashboard event=supervisor-started refreshInterval=1m30s\n").size(),
              c.own_dashboards);
    if (own_ctx) {
      // Checked before the test's own cancel() below, which would end this context anyway and hide
      // a supervisor left running.
      EXPECT_TRUE(own_ctx->Done()) << "the worker's own supervisor outlived it";
    }
    cancel();
  }
}

TEST(WorkerStateTest, BootstrapTakesTheLastGoodFrameAtAnyAgeAndMakesItCurrent) {
  glowdeck::testing::TempDir home;
  Recorder log;
  RuntimeDeps deps;
  deps.homeDir = [&]() -> Result<std::string> { return home.path(); };
  deps.logf = [&](std::string_view m) { log.Log(m); };
  deps.env = MapEnv({});
  deps.now = [] { return kLoopT0; };
  protocol::Frame frame = testfakes::Reading("Claude", 40).Frame;
  // One hour and 400 ms old. The loader with an age limit turns it down, so the fallback for any
  // age has to find it, and the stale line is logged.
  ASSERT_TRUE(PersistLastGood(home.path(), kLoopT0 - std::chrono::hours(1) - milliseconds(400), frame));

  Options options;
  options.Theme = "crt";
  RuntimeState state = InitializeRuntimeState(options, deps);
  EXPECT_TRUE(state.hasLastGood && state.hasPersistedGood);
  EXPECT_EQ(state.lastGood.Provider, "Claude");
  EXPECT_EQ(state.cliTheme, "crt");
  // The save time 22:59:59.6 is printed in whole seconds as 22:59:59, and the age of 1h0m0.4s is
  // rounded to 1h0m0s.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"runtime event=last-good-bootstrap-stale "
                                                   "saved_at=2025-12-31T22:59:59Z age=1h0m0s\n"}));
  // The selector sticks with the restored provider.
  auto [decision, ok] = state.selector->SelectWithDecision({testfakes::Reading("codex", 1), testfakes::Reading("claude", 40)});
  ASSERT_TRUE(ok);
  // "sticky-current" shows that the choice comes from the restored provider. The frame was stored
  // as "Claude" and still matches the reading named "claude".
  EXPECT_EQ(decision.Source, "sticky-current");
  EXPECT_EQ(decision.Selected.Provider, "claude");
}

}  // namespace
}  // namespace glowdeck::daemon
