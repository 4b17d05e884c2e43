#include "httpserver/task_pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace glowdeck::httpserver {

TaskPool::TaskPool(size_t max_threads, std::chrono::milliseconds idle_timeout, Clock& clock)
    : max_threads_(std::max<size_t>(max_threads, 1)), idle_timeout_(idle_timeout), clock_(clock) {}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::enqueue(std::function<void()> fn) {
  std::thread ended_reaper;
  std::function<void()> here;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && live_ < max_threads_) {
      if (!reaping_) ended_reaper = TakeReaperLocked();
      if (!StartWorkerLocked() && live_ == 0) {
        // No thread to be had and none running: the job runs here rather
        // than never.
        here = std::move(jobs_.back());
        jobs_.pop_back();
      }
    }
  }
  cv_.notify_one();
  // It has left its loop already; joining is quick.
  if (ended_reaper.joinable()) ended_reaper.join();
  if (here) here();
}

std::thread TaskPool::TakeReaperLocked() { return std::move(reaper_); }

bool TaskPool::StartWorkerLocked() {
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread([this, &w] { Work(w); });
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  ++live_;
  if (!reaping_) {
    try {
      reaper_ = std::thread([this] { Reap(); });
      reaping_ = true;
    } catch (const std::system_error&) {
      // Tried again with the next worker; until then workers stay.
    }
  }
  return true;
}

void TaskPool::shutdown() {
  std::list<Worker> workers;
  std::thread reaper;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (wake_reaper_) wake_reaper_();
    workers.swap(workers_);  // the nodes stay where they are: workers hold them
    reaper = std::move(reaper_);
  }
  cv_.notify_all();
  ended_cv_.notify_all();
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  if (reaper.joinable()) reaper.join();
}

size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t TaskPool::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void TaskPool::Work(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    self.idle = true;
    self.idle_since = clock_.Now();
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || self.retire || !jobs_.empty(); });
    self.idle = false;
    --idle_;
    // Told to retire with a job waiting: the job comes first.
    if (jobs_.empty()) break;
    self.retire = false;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures (a connection) go before the next wait
    lock.lock();
  }
  --live_;
  self.ended = true;
  ended_cv_.notify_all();
}

void TaskPool::Reap() {
  std::unique_lock lock(mu_);
  while (!stopping_ && live_ > 0) {
    const Time now = clock_.Now();
    Duration wait = idle_timeout_;
    for (const Worker& w : workers_) {
      if (w.idle && !w.retire) wait = std::min(wait, w.idle_since + Duration(idle_timeout_) - now);
    }
    if (wait > Duration::zero()) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      wake_reaper_ = cancel;
      lock.unlock();
      (void)clock_.Sleep(ctx, wait);
      lock.lock();
      wake_reaper_ = nullptr;
      continue;
    }
    for (Worker& w : workers_) {
      if (w.idle && !w.retire && now - w.idle_since >= Duration(idle_timeout_)) w.retire = true;
    }
    cv_.notify_all();
    ended_cv_.wait(lock, [&] {
      return stopping_ || std::none_of(workers_.begin(), workers_.end(), [](const Worker& w) {
               return w.retire && !w.ended;
             });
    });
    if (stopping_) break;
    std::vector<std::thread> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    }
    lock.unlock();
    for (auto& t : ended) t.join();
    lock.lock();
  }
  const bool emptied = !stopping_ && live_ == 0;
  reaping_ = false;
  lock.unlock();
  // Each worker took an allocator arena of its own; what they freed stays
  // mapped there until trimmed.
  if (emptied) ::malloc_trim(0);
}

}  // namespace glowdeck::httpserver
