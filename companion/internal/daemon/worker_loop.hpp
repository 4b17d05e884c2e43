// The display worker's entry and spine: choose the transport, wire the
// dependencies, rebuild the state from the last good frame on disk, start
// the background usage collector, and run one display cycle per pass until
// the run ends, the connection mode changes, or (Once) one cycle has run.
// Each cycle runs in a task of its own under a time limit; failures are
// logged, recorded and retried after a delay that depends on the transport
// and on the error. Device maintenance and a pending switch from cable to
// WiFi hold the loop without running cycles.
//
// Threads: the loop runs in the caller's thread; each cycle runs in a task
// of its own, but never two at once: a cycle abandoned at its time limit
// keeps the worker state until it has noticed its cancellation, and the next
// cycle waits for it (within its own time limit). The worker never returns
// while a cycle task, a wake forwarder, the collector or its own dashboard
// supervisor still runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/runtime_error.hpp"
#include "daemon/worker.hpp"

namespace glowdeck::daemon {

// RunWithLogger with the default logger.
[[nodiscard]] Status Run(const Context& ctx, Options options);
// Returns ctx's error when it ends, ErrConnectionModeChanged, the cycle's
// result with Once, or "unsupported transport ..." at once.
[[nodiscard]] Status RunWithLogger(const Context& ctx, LogFunc logger, Options options);

// The gap between two cycles that means the computer slept: the interval
// (2 s when not positive) plus 30 s, at least 45 s.
[[nodiscard]] Duration SleepWakeGapThreshold(Duration interval);
[[nodiscard]] bool DetectSleepWakeGap(Time previous, Time now, Duration interval);

using CycleFunc = std::function<Status(const Context&)>;

// Runs cycle tasks one at a time and keeps track of them so that none
// outlives its owner.
class CycleRunner {
 public:
  CycleRunner() = default;
  ~CycleRunner();
  CycleRunner(const CycleRunner&) = delete;
  CycleRunner& operator=(const CycleRunner&) = delete;

  // Runs fn under limit (directly when the limit is not positive). On the
  // limit the cycle's context is cancelled and a "runtime/cycle-timeout"
  // error returned; when ctx ends first, a result already waiting wins over
  // ctx's error. Timers come from deps.after.
  [[nodiscard]] Status Run(const Context& ctx, Duration limit, const CycleFunc& fn, const RuntimeDeps& deps);
  // Waits for every cycle task started so far.
  void Wait();
  // Cycle tasks that have not finished yet.
  [[nodiscard]] int Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  bool Acquire(const Context& ctx);
  void Release();
  void Reap(bool all);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // a cycle holds the worker state
  int running_ = 0;
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

// Sends one signal without blocking; merges into one already pending.
void SignalWake(const WakeSignalPtr& to);
// Passes every signal of from on to to until ctx ends.
void ForwardWake(const Context& ctx, const WakeSignalPtr& from, const WakeSignalPtr& to);

// Records the timeline event of a failed cycle (none for usage failures).
void RecordCycleFailure(const RuntimeError& err, const RuntimeDeps& deps);

// The state at start: selector, theme, and the last good frame from disk.
[[nodiscard]] RuntimeState InitializeRuntimeState(const Options& options, const RuntimeDeps& deps);
void BootstrapStateFromPersistedLastGood(RuntimeState& state, const RuntimeDeps& deps);

// The loop; options.Wake and options.RenderWake wake it early.
[[nodiscard]] Status RunDaemonLoop(const Context& ctx, const CycleFunc& cycle, const Options& options,
                                   const RuntimeDeps& deps, CycleRunner& runner);
// Wiring, state, collector and loop over the given dependencies.
[[nodiscard]] Status RunWithDeps(const Context& ctx, Options options, RuntimeDeps deps);

}  // namespace glowdeck::daemon
