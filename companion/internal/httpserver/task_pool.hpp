// The request workers of the server: threads start when requests need them
// and end after a while without work. Some routes block for minutes, so the
// pool may grow large (open connections hold none); an idle daemon should
// not keep that many threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace glowdeck::httpserver {

class TaskPool final {
 public:
  // At most max_threads run at once (at least 1); jobs beyond them wait in
  // order. A worker with nothing to do for idle_timeout ends.
  TaskPool(size_t max_threads, std::chrono::milliseconds idle_timeout);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  void enqueue(std::function<void()> fn);
  // Runs the jobs already queued, then joins every worker.
  void shutdown();

  // Workers alive now, and those of them waiting for a job.
  size_t Threads() const;
  size_t IdleThreads() const;

 private:
  void Work();
  bool StartWorkerLocked();
  // Workers that ended on their own, to be joined outside the lock.
  std::vector<std::thread> TakeRetiredLocked();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;  // running, or ended and not yet joined
  std::vector<std::thread::id> retired_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace glowdeck::httpserver
