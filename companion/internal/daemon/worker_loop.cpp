/*
 * Runs the display worker from transport choice to shutdown. RunWithLogger picks the transport and
 * its device functions, RunWithDeps completes the dependencies, restores state, starts the
 * collector and builds the cycle, and RunDaemonLoop hands that cycle to CycleRunner on each pass
 * that is not paused. The caller's Wake reaches the collector first; the collector's callbacks
 * then wake the loop, so an early cycle follows a collection. Cycles share one RuntimeState, kept
 * to one user at a time by the runner's busy_ flag. Shutdown has to run in order: cycles, wake
 * forwarder, collector, dashboard.
 */
#include "daemon/worker_loop.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "daemon/collector.hpp"
#include "daemon/cycle.hpp"
#include "daemon/device_target.hpp"
#include "daemon/tunables.hpp"
#include "daemon/usage_files.hpp"
#include "errcode/errcode.hpp"
#include "httpclient/client.hpp"
#include "tallymeter/command_line.hpp"
#include "transport/wifi_transport.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"

namespace glowdeck::daemon {

namespace tm = tallymeter;
using std::chrono::seconds;

namespace {

constexpr Duration kTransitionHold = seconds(120);
constexpr Duration kStartupFastPollWindow = seconds(120);
constexpr Duration kFastRetry = seconds(5);
// Replaces the retry delay outright, whether the interval is shorter or longer, while kFastRetry
// only caps it.
constexpr Duration kFirmwareTooOldRetry = seconds(60);
constexpr Duration kWriteWaitNoted = seconds(1);
// Forwarders wait in long slices; a signal or the end wakes them at once.
constexpr Duration kForwardSlice = std::chrono::hours(1);

// The set has two users: the loop shortens its retry for these kinds, and RecordCycleFailure
// reports them as an unreachable device. Adding a kind changes both.
bool DeviceUnreachable(std::string_view kind) {
  return kind == "runtime/serial-write" || kind == "runtime/serial-resolve" ||
         kind == "protocol/device-hello-unavailable";
}

// Runs fn on every way out, exceptions included.
struct Finally {
  std::function<void()> fn;
  ~Finally() {
    // An empty fn is allowed; on WiFi close_cable stays empty. Since this runs in a destructor, fn
    // must not throw.
    if (fn) fn();
  }
};

}  // namespace

// ---- Small rules ---------------------------------------------------------------

Duration SleepWakeGapThreshold(Duration interval) {
  // The 45 s floor decides up to an interval of 15 s: 2 s gives max(32, 45) = 45 s, 60 s gives 90
  // s.
  if (interval <= Duration::zero()) interval = seconds(2);
  return std::max<Duration>(interval + seconds(30), seconds(45));
}

// A zero previous means there is no earlier pass to compare with, and a clock that stepped back is
// no gap. A difference equal to the threshold does not count either.
bool DetectSleepWakeGap(Time previous, Time now, Duration interval) {
  return !IsZero(previous) && now > previous && now - previous > SleepWakeGapThreshold(interval);
}

void SignalWake(const WakeSignalPtr& to) {
  if (to) to->Notify();
}

void ForwardWake(const Context& ctx, const WakeSignalPtr& from, const WakeSignalPtr& to) {
  if (!from) return;
  for (;;) {
    // Waits on the system clock rather than the injected one, so a forwarder adds no wait to the
    // clock that times the loop. When a slice merely runs out, the loop waits again.
    auto r = WakeSignal::Wait(ctx, SystemClock(), kForwardSlice, from.get());
    if (r == WakeSignal::WaitResult::kEnded) return;
    if (r == WakeSignal::WaitResult::kWoken) SignalWake(to);
  }
}

void RecordCycleFailure(const RuntimeError& err, const RuntimeDeps& deps) {
  if (!deps.record) return;
  // Usage failures are told by their Op, not their code: "runtime/no-providers" raised in
  // "select-provider" leaves no event, though the loop still logs it.
  if (err.Op == "fetch-usage" || err.Op == "select-provider") return;
  std::string kind = err.ErrorCode();
  if (DeviceUnreachable(kind)) {
    deps.RecordEvent("device", "unreachable", kind);
  } else if (kind == "runtime/device-pairing-required") {
    deps.RecordEvent("device", "pairing_required", kind);
  } else {
    deps.RecordEvent("stream", "failed", kind);
  }
}

// ---- Cycle tasks ------------------------------------------------------------------

CycleRunner::~CycleRunner() {
  // Draining comes first, so queued cycles still get their turn before stopping_ is set. The
  // thread is moved out under the lock but joined outside it, because Work needs mu_ to see
  // stopping_ and return; joining with mu_ held would deadlock.
  Wait();
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    worker = std::move(worker_);
  }
  cv_.notify_all();
  if (worker.joinable()) worker.join();
}

// Waits until no cycle holds the worker state or ctx ends. The callback takes mu_ before
// notifying, so a cancellation cannot slip in between the predicate check and the sleep; it is
// registered before this function locks mu_ itself.
bool CycleRunner::Acquire(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
  // An ended context loses even when the state is free. busy_ is then untouched, so a caller that
  // gets false must not call Release.
  if (ctx.Done()) return false;
  busy_ = true;
  return true;
}

void CycleRunner::Release() {
  std::lock_guard lock(mu_);
  busy_ = false;
  // One condition variable serves Acquire, Wait and Work, so everyone is woken and rechecks their
  // own condition.
  cv_.notify_all();
}

int CycleRunner::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void CycleRunner::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void CycleRunner::Work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // stopping_ alone does not end the thread: it returns only once the queue is empty.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task whose turn ended (its limit, or the run) while it waited
    // behind an overrun cycle never starts.
    Status st = Ok();
    // Needed although one thread runs the queue: a Run without a limit executes on its caller's
    // thread and takes the same flag.
    if (Acquire(task.ctx)) {
      st = task.fn(task.ctx);
      Release();
    } else {
      // Acquire returns false only for an ended context, so Err() holds a value here.
      st = Fail(*task.ctx.Err());
    }
    {
      std::lock_guard lock(task.slot->mu);
      // The result must be stored before wake() is called. In the other order Run could wake, find
      // the slot empty and report a timeout for a finished cycle.
      task.slot->result = std::move(st);
    }
    task.wake();
    // Gone before Wait can return: nothing of the cycle outlives it.
    task = Task{};
    {
      std::lock_guard lock(mu_);
      // Comes after the task is cleared, because Wait returns as soon as this count reaches zero.
      --running_;
    }
    cv_.notify_all();
  }
}

Status CycleRunner::Run(const Context& ctx, Duration limit, const CycleFunc& fn, const RuntimeDeps& deps) {
  // The direct path uses neither queue nor timer: fn gets the caller's own context, and the guard
  // frees the state even if fn throws.
  if (limit <= Duration::zero()) {
    if (!Acquire(ctx)) return Fail(*ctx.Err());
    Finally release{[this] { Release(); }};
    return fn(ctx);
  }

  // Shared ownership, because a cycle that overran writes its result after this call has returned.
  auto slot = std::make_shared<Slot>();
  // Two separate contexts under ctx: child is what the cycle watches, waiter only ends the timer.
  // A finishing cycle can thus end the wait without cancelling anything the cycle uses.
  auto [child, cancel_child] = WithCancel(ctx);
  auto [waiter, wake_waiter] = WithCancel(ctx);
  Finally stop{[cancel = cancel_child, wake = wake_waiter] {
    cancel();
    wake();
  }};
  {
    std::lock_guard lock(mu_);
    ++running_;
    queue_.push_back(Task{fn, child, slot, wake_waiter});
    // Checked under mu_, so concurrent first calls cannot start two threads.
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  }
  cv_.notify_all();

  auto take = [&]() -> std::optional<Status> {
    std::lock_guard lock(slot->mu);
    return slot->result;
  };
  (void)deps.after(waiter, limit);
  // deps.after returns when the limit passes, the cycle wakes the waiter or ctx ends, and its
  // status is ignored. The order of the checks decides instead: a stored result first, then ctx's
  // error, and only then a timeout. A cycle that finishes right at its limit still counts.
  if (auto r = take()) return *r;
  if (ctx.Done()) return Fail(*ctx.Err());
  // Only asks the cycle to stop; this call returns without waiting, and running_ keeps counting
  // the cycle until it ends.
  cancel_child();
  auto timeout = NewRuntimeError("runtime/cycle-timeout", "run-cycle-timeout",
                                 Errorf("cycle exceeded timeout {}", FormatDuration(limit)),
                                 errcode::DefaultRecovery("runtime/cycle-timeout"));
  return Fail(ToError(timeout));
}

// ---- State at start -------------------------------------------------------------

void BootstrapStateFromPersistedLastGood(RuntimeState& state, const RuntimeDeps& deps) {
  std::string home;
  if (deps.homeDir) {
    if (auto h = deps.homeDir()) home = *h;
  }
  const EnvLookup& env = deps.env ? deps.env : ProcessEnv();
  Time now = deps.Now();
  auto stored = LoadPersistedLastGood(home, now, env);
  if (!stored) {
    stored = LoadPersistedLastGoodAnyAge(home);
    if (stored) {
      // A frame saved in the future, as after a clock set back, gets age zero instead of a
      // negative one.
      Duration age = std::max<Duration>(SaturatingSub(now, stored->savedAt), Duration::zero());
      deps.Log("runtime event=last-good-bootstrap-stale saved_at={} age={}\n", FormatRFC3339(stored->savedAt),
               FormatDuration(RoundDuration(age, seconds(1))));
    }
  }
  if (!stored) return;
  state.lastGood = stored->frame;
  state.lastGoodAt = stored->savedAt;
  state.hasLastGood = true;
  // The same frame is noted as already persisted, so the state matches what is on disk.
  state.lastPersistedGood = stored->frame;
  state.lastPersistedAt = stored->savedAt;
  state.hasPersistedGood = true;
  if (state.selector) state.selector->SetCurrentProvider(stored->frame.Provider);
}

RuntimeState InitializeRuntimeState(const Options& options, const RuntimeDeps& deps) {
  RuntimeState state;
  state.selector = deps.newSelector ? deps.newSelector() : nullptr;
  // Also covers a factory that returns null. The selector has to exist before the bootstrap below,
  // which gives it the restored provider.
  if (!state.selector) state.selector = tm::NewProviderSelector();
  state.cliTheme = options.Theme;
  BootstrapStateFromPersistedLastGood(state, deps);
  return state;
}

// ---- The loop ------------------------------------------------------------------------

Status RunDaemonLoop(const Context& ctx, const CycleFunc& cycle, const Options& options, const RuntimeDeps& deps,
                     CycleRunner& runner) {
  const Duration limit = CycleTimeout(deps.env ? deps.env : ProcessEnv());
  const Duration interval = deps.interval;
  const bool cable = NormalizeTransportName(deps.transportName) == "usb";

  // Both wake sources merge into one signal the loop waits on.
  auto merged = std::make_shared<WakeSignal>();
  // The loop can return while ctx is still live, on a mode change or with Once, so the forwarders
  // need a cancel of their own.
  auto [fwd_ctx, stop_forwarders] = WithCancel(ctx);
  std::vector<std::thread> forwarders;
  for (const auto& source : {options.Wake, options.RenderWake}) {
    if (source) forwarders.emplace_back([c = fwd_ctx, source, merged] { ForwardWake(c, source, merged); });
  }
  // Declared after the thread vector, so it runs before the vector is destroyed; destroying a
  // joinable std::thread terminates the process.
  Finally join{[&, stop = stop_forwarders] {
    stop();
    for (auto& t : forwarders) t.join();
  }};
  auto wait = [&](Duration d) -> Status {
    // A wake and an elapsed delay are treated alike: both simply start the next pass.
    if (WakeSignal::Wait(ctx, deps.ClockRef(), d, merged.get()) == WakeSignal::WaitResult::kEnded) {
      return Fail(*ctx.Err());
    }
    return Ok();
  };

  // Zero means that no hold is under way.
  Time hold_start{};
  bool paused = false;
  Time loop_start{};
  Time previous{};
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (deps.passConfig) deps.passConfig->NewPass();
    bool held = false;
    if (cable) {
      auto config = LoadRuntimeConfig(deps);
      if (config && config->WiFiTransitionPending()) {
        Time now = deps.Now();
        if (config->WiFiTransitionStartedAt > 0) {
          Time began = FromUnix(config->WiFiTransitionStartedAt);
          // Uses the recorded start so that a restarted worker counts time already held. It only
          // ever moves hold_start forward, so after a let-through pass the older record cannot end
          // the new hold early. Started 50 s ago with a 30 s interval, passes see 50, 80 and 110 s
          // and hold; the next sees 140 s and runs.
          if (began <= now && (IsZero(hold_start) || hold_start < began)) hold_start = began;
        }
        if (IsZero(hold_start)) hold_start = now;
        if (now - hold_start < kTransitionHold) {
          held = true;
        } else {
          // One pass goes through after every full hold.
          hold_start = now;
        }
      } else {
        // Also reached when the configuration cannot be loaded, which therefore counts as no
        // transition.
        hold_start = {};
      }
    }
    bool pause = held || (options.PauseDeviceWrites && options.PauseDeviceWrites());
    if (pause) {
      // No cycle runs while paused, so none can report a changed mode; on the cable it is checked
      // here, before the pause is logged.
      if (cable && ConnectionModeChanged(deps)) return Fail(ErrConnectionModeChanged());
      if (!paused) {
        deps.Log("runtime event=device-writes-paused reason=device-maintenance\n");
        deps.RecordEvent("stream", "paused", "device-maintenance");
      }
      // Paused passes never reach the Once check, so a Once run keeps polling until a cycle has
      // run.
      if (auto st = wait(interval); !st) return st;
      paused = true;
      continue;
    }
    if (paused) {
      deps.Log("runtime event=device-writes-resumed reason=device-maintenance-complete\n");
      deps.RecordEvent("stream", "resumed");
      // Forgets the last pass, or the time spent paused would be logged as a sleep.
      previous = {};
    }

    Time now = deps.Now();
    // The fast-poll window opens at the first pass that is not paused, not on entry to the loop.
    if (IsZero(loop_start)) loop_start = now;
    if (DetectSleepWakeGap(previous, now, interval)) {
      deps.Log("runtime event=sleep-wake gap={} threshold={}\n", FormatDuration(now - previous),
               FormatDuration(SleepWakeGapThreshold(interval)));
    }
    Status result = runner.Run(ctx, limit, cycle, deps);
    Time reference = now;
    // When the write gate held the cycle back, the next gap counts from after the cycle, so that
    // wait does not look like sleep. The exchange clears the flag for the next cycle.
    if (deps.deviceWriteWaited && deps.deviceWriteWaited->exchange(false)) reference = deps.Now();
    if (options.Once) return result;
    if (!result && Is(result.error(), ErrConnectionModeChanged())) return result;

    Duration delay = interval;
    if (!result) {
      RuntimeErrorPtr rt = AsRuntimeError(result.error());
      // A failure seen after the run has ended gets no event, though its log line is still
      // written.
      if (!ctx.Done()) RecordCycleFailure(*rt, deps);
      std::string code = rt->ErrorCode();
      if (DeviceUnreachable(code)) delay = std::min(delay, kFastRetry);
      std::string cause = errcode::Of(rt->Err);
      // Looks at the wrapped cause, since the outer code may be an unreachable kind that has just
      // set 5 s. This assignment has to come later to win.
      if (cause == "transport/cable-firmware-too-old") delay = kFirmwareTooOldRetry;
      // One line: the log's reader classifies lines, and error texts carry
      // device and usage-tool words.
      std::string text = PrintableText(result.error().Message());
      if (code == "runtime/cycle-timeout") {
        deps.Log("cycle timeout: code={} op={} retry={} recovery={} err={}\n", code, rt->Op, FormatDuration(delay),
                 Quote(rt->RecoveryAction()), text);
      } else {
        deps.Log("cycle error: code={} op={} retry={} cause={} recovery={} err={}\n", code, rt->Op,
                 FormatDuration(delay), cause, Quote(rt->RecoveryAction()), text);
      }
    } else if (!options.DisableStartupFastPoll && now - loop_start < kStartupFastPollWindow) {
      // The window test uses the time before the cycle: a cycle that starts at 0 s and takes 125 s
      // is still followed by a short wait.
      Duration base = interval > Duration::zero() ? interval : seconds(2);
      delay = std::min(base, kFastRetry);
    }
    if (auto st = wait(delay); !st) return st;
    paused = false;
    previous = reference;
  }
}

// ---- Wiring --------------------------------------------------------------------------

Status RunWithDeps(const Context& ctx, Options options, RuntimeDeps deps) {
  if (options.Interval <= Duration::zero()) options.Interval = DefaultIntervalForTransport(deps.transportName);
  deps.beginDeviceWrite = options.BeginDeviceWrite;
  deps.interval = options.Interval;
  if (options.RecordEvent) deps.record = options.RecordEvent;
  if (options.ReportSystemBusy) deps.reportSystemBusy = options.ReportSystemBusy;
  if (options.CurrentSystemBusy) deps.currentSystemBusy = options.CurrentSystemBusy;
  // Defaults are filled in after the option overrides and before the gate wrapper, which captures
  // the clock and the waited flag.
  deps = deps.WithDefaults();
  if (deps.beginDeviceWrite) {
    auto begin = deps.beginDeviceWrite;
    auto waited = deps.deviceWriteWaited;
    // How long the gate held the write, not what the wall clock did
    // meanwhile; time asleep is not counted, so a sleep still shows as one.
    Clock* clock = deps.clock;
    deps.beginDeviceWrite = [begin, waited, clock] {
      MonoTime before = clock->Monotonic();
      ReleaseFunc release = begin();
      // Only ever sets the flag; the loop is what resets it.
      if (clock->Monotonic() - before >= kWriteWaitNoted) waited->store(true);
      return release;
    };
  }

  // Declared first so that it is destroyed last: every task below is gone
  // before the state and the collector they use.
  CycleRunner runner;
  RuntimeState state = InitializeRuntimeState(options, deps);

  CancelFunc stop_dashboard;
  std::unique_ptr<ProviderCollector> collector;
  CancelFunc stop_collector;
  std::thread wake_forwarder;
  CancelFunc stop_forwarder;
  // Set up before anything starts, hence the null checks. Cycles end first because they read the
  // collector, then the forwarder that signals it, then the collector, and last the dashboard it
  // was given.
  Finally cleanup{[&] {
    runner.Wait();
    if (stop_forwarder) stop_forwarder();
    if (wake_forwarder.joinable()) wake_forwarder.join();
    if (stop_collector) stop_collector();
    if (collector) collector->Stop();
    collector.reset();
    if (stop_dashboard) stop_dashboard();
  }};

  // A dashboard passed in is used but not stopped here; only one started below is cancelled in the
  // cleanup.
  if (options.Dashboard) {
    deps.dashboard = options.Dashboard;
  } else if (!options.Once && deps.startDashboard) {
    auto [dash_ctx, cancel] = WithCancel(ctx);
    stop_dashboard = cancel;
    deps.dashboard = deps.startDashboard(dash_ctx, deps.logf);
    if (deps.dashboard) {
      deps.Log("tallymeter-dashboard event=supervisor-started refreshInterval={}\n",
               FormatDuration(deps.dashboard->Info().RefreshInterval));
    }
  }

  // The collector is the cycle's only source of usage.
  auto collector_wake = std::make_shared<WakeSignal>();
  auto loop_wake = std::make_shared<WakeSignal>();
  if (options.Wake) {
    auto [fwd_ctx, cancel] = WithCancel(ctx);
    stop_forwarder = cancel;
    wake_forwarder = std::thread([c = fwd_ctx, from = options.Wake, collector_wake] {
      ForwardWake(c, from, collector_wake);
    });
  }
  auto after_collect = [loop_wake] { SignalWake(loop_wake); };
  // From here on the loop hears the collector instead of the caller, whose signal the forwarder
  // above has already captured.
  options.Wake = loop_wake;

  collector = std::make_unique<ProviderCollector>(deps, options);
  // The wake signal and both callbacks are in place before Start, so the first collection already
  // finds them.
  collector->SetWake(collector_wake);
  collector->SetAfterWakeCollect(after_collect);
  collector->SetAfterFirstCollect(after_collect);
  auto [collector_ctx, cancel] = WithCancel(ctx);
  stop_collector = cancel;
  collector->Start(collector_ctx);
  std::string order;
  for (const auto& key : collector->Order()) order += (order.empty() ? "" : ",") + key;
  deps.Log("collector started transport={} interval={} timeout={} providers={} mode=fetch-all\n",
           deps.transportName, FormatDuration(collector->interval()), FormatDuration(collector->timeout()), order);
  options.DisableStartupFastPoll = true;

  // Each turn of the loop reads config.json once, for its checks and its
  // cycle alike (the collector reads none).
  if (!deps.passConfig) deps.passConfig = std::make_shared<PassConfig>();
  const ProviderCollector* source = collector.get();
  // Split once: the cycles see the address and its token apart.
  const transport::DeviceTarget requested = RequestedDeviceTarget(options);
  CycleFunc cycle = [&requested, &state, &deps, source](const Context& cycle_ctx) {
    return RunCycleFromCollector(cycle_ctx, requested, &state, source, deps);
  };

  deps.RecordEvent("stream", "started", deps.transportName);
  Status result = RunDaemonLoop(ctx, cycle, options, deps, runner);
  // Stays empty when the run's context ended or the loop succeeded; a failure without a code is
  // recorded as "runtime/unknown".
  std::string reason;
  if (!result && Is(result.error(), ErrConnectionModeChanged())) {
    reason = "connection-mode-changed";
  } else if (!result && !ctx.Done()) {
    reason = errcode::Of(result.error());
    if (reason.empty()) reason = "runtime/unknown";
  }
  deps.RecordEvent("stream", "stopped", reason);
  return result;
}

Status RunWithLogger(const Context& ctx, LogFunc logger, Options options) {
  std::string mode = NormalizeTransportName(ConfiguredConnectionMode(options.Transport));
  if (mode.empty()) mode = "usb";
  if (mode != "usb" && mode != "wifi") return Fail(Errorf("unsupported transport {}", Quote(mode)));
  options.Transport = mode;

  RuntimeDeps deps;
  // Outlives the RunWithDeps call below, so the cable sender is closed only after the worker's
  // cycles have ended.
  Finally close_cable;
  if (mode == "wifi") {
    // Its device requests end with the run, not only at their time-outs.
    deps.transport = std::make_shared<transport::WiFiTransport>(
        httpclient::BoundToContext(httpclient::NewClient(std::chrono::seconds(5)), ctx));
    deps.transportName = "wifi";
  } else {
    deps.transportName = "usb";
    deps.resolveUSBDevice = [](const std::string& port, const std::string& id) {
      return usb::ResolveGlowdeckPort(port, id);
    };
    deps.deviceCaps = [](const transport::DeviceTarget& port) { return usb::GetDeviceCapabilities(port.base); };
    deps.sendLine = [](const transport::DeviceTarget& port, std::string_view line) {
      return usb::SendLine(port.base, line);
    };
    close_cable.fn = [] { usb::CloseDefaultSender(); };
  }
  deps.usageBarsShowUsed = [] { return tm::UsageBarsShowUsed(); };
  deps.startDashboard = [](const Context& c, LogFunc log) -> tm::DashboardServePtr {
    return tm::StartDashboardServe(c, [log](std::string_view line) {
      if (log) log(line);
    });
  };
  deps.logf = logger ? logger : LogFunc(DefaultRuntimeLogf);
  return RunWithDeps(ctx, std::move(options), std::move(deps));
}

Status Run(const Context& ctx, Options options) { return RunWithLogger(ctx, nullptr, std::move(options)); }

}  // namespace glowdeck::daemon
