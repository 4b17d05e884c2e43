#include "httpserver/task_pool.hpp"

#include <algorithm>
#include <system_error>

namespace glowdeck::httpserver {

TaskPool::TaskPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::enqueue(std::function<void()> fn) {
  std::vector<std::thread> ended;
  std::function<void()> here;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ended = TakeRetiredLocked();
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && live_ < max_threads_ && !StartWorkerLocked() && live_ == 0) {
      // No thread to be had and none running: the job runs here rather
      // than never.
      here = std::move(jobs_.back());
      jobs_.pop_back();
    }
  }
  cv_.notify_one();
  // Each has left its loop already; joining is quick.
  for (auto& t : ended) t.join();
  if (here) here();
}

bool TaskPool::StartWorkerLocked() {
  try {
    threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    return false;
  }
  ++live_;
  return true;
}

void TaskPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t TaskPool::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty() && (stopping_ || !woken)) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures (a connection) go before the next wait
    lock.lock();
  }
  --live_;
  // A worker cannot join itself; the next enqueue or the shutdown does.
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

std::vector<std::thread> TaskPool::TakeRetiredLocked() {
  std::vector<std::thread> ended;
  for (auto id : retired_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    ended.push_back(std::move(*it));
    threads_.erase(it);
  }
  retired_.clear();
  return ended;
}

}  // namespace glowdeck::httpserver
