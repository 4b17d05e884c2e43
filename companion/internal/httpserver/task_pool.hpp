// The request workers of the server: threads start when requests need them
// and end after a while without work. Some routes block for minutes, so the
// pool may grow large (open connections hold none); an idle daemon should
// not keep that many threads, nor the memory they leave behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace glowdeck::httpserver {

class TaskPool final {
 public:
  // At most max_threads run at once (at least 1); jobs beyond them wait in
  // order. A worker with nothing to do for idle_timeout on clock ends and
  // is joined then; once the last one has ended, the memory the workers
  // left in the allocator is handed back to the system.
  TaskPool(size_t max_threads, std::chrono::milliseconds idle_timeout, Clock& clock = SystemClock());
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  void enqueue(std::function<void()> fn);
  // Runs the jobs already queued, then joins every worker.
  void shutdown();

  // Worker threads started and not yet joined, and the workers waiting
  // for a job.
  size_t Threads() const;
  size_t IdleThreads() const;

 private:
  struct Worker {
    std::thread thread;
    Time idle_since{};
    bool idle = false;
    bool retire = false;  // told to end: idle past the timeout
    bool ended = false;   // left its loop; to be joined
  };

  void Work(Worker& self);
  bool StartWorkerLocked();
  // Runs while workers exist: sleeps on the clock until the longest idle
  // one reaches the timeout, retires those that have and joins them.
  void Reap();
  // The reaper of an earlier round, which has ended or is about to.
  std::thread TakeReaperLocked();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // jobs, retirements and stop, for workers
  std::condition_variable ended_cv_;  // a worker has left its loop
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;  // running, or ended and not yet joined
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::thread reaper_;
  bool reaping_ = false;  // reaper_ runs its loop
  CancelFunc wake_reaper_;
};

}  // namespace glowdeck::httpserver
