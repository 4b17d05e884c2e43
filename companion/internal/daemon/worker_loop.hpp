// The display worker's entry and spine: choose the transport, wire the
// dependencies, rebuild the state from the last good frame on disk, start
// the background usage collector, and run one display cycle per pass until
// the run ends, the connection mode changes, or (Once) one cycle has run.
// Each cycle runs in a task of its own under a time limit; failures are
// logged, recorded and retried after a delay that depends on the transport
// and on the error. Device maintenance and a pending switch from cable to
// WiFi hold the loop without running cycles.
//
// Threads: the loop runs in the caller's thread; its cycles run one after
// another on one long-lived cycle thread, never two at once: a cycle
// abandoned at its time limit keeps the worker state until it has noticed
// its cancellation, and the next cycle waits for it (within its own time
// limit). The worker never returns while a cycle, a wake forwarder, the
// collector or its own dashboard supervisor still runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Runs cycles one at a time on a thread of its own, started by the first
// timed Run and kept until the runner goes, so that no cycle outlives its
// owner and a turn costs no thread.
class CycleRunner {
 public:
  CycleRunner() = default;
  // Waits for every cycle, then ends the cycle thread.
  ~CycleRunner();
  CycleRunner(const CycleRunner&) = delete;
  CycleRunner& operator=(const CycleRunner&) = delete;

  // Runs fn under limit (directly when the limit is not positive). On the
  // limit the cycle's context is cancelled and a "runtime/cycle-timeout"
  // error returned; when ctx ends first, a result already waiting wins over
  // ctx's error. Timers come from deps.after. A cycle queued behind one that
  // overran starts only if its own turn has not ended by then.
  [[nodiscard]] Status Run(const Context& ctx, Duration limit, const CycleFunc& fn, const RuntimeDeps& deps);
  // Waits for every cycle started or queued so far.
  void Wait();
  // Cycles queued or running.
  [[nodiscard]] int Running() const;

 private:
  struct Slot {
    std::mutex mu;
    std::optional<Status> result;  // guarded by mu
  };
  struct Task {
    CycleFunc fn;
    Context ctx = Context::Background();
    std::shared_ptr<Slot> slot;
    CancelFunc wake;  // ends the waiting Run's timer
  };
  bool Acquire(const Context& ctx);
  void Release();
  // The cycle thread: runs queued tasks until the runner goes.
  void Work();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;      // a cycle holds the worker state; guarded by mu_
  int running_ = 0;        // guarded by mu_
  std::deque<Task> queue_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread worker_;     // guarded by mu_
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
