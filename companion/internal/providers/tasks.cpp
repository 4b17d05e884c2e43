#include "providers/tasks.hpp"

#include <vector>

namespace glowdeck::providers {

void Tasks::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto task = tasks_.emplace(tasks_.end());
    ++running_;
    task->thread = std::thread([this, task, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // Nothing to hand it to; the task's own code reports what it can.
      }
      std::lock_guard lock(mu_);
      task->done = true;
      --running_;
      idle_.notify_all();
    });
  }
  // These have left their functions; their last step took mu_, so they are
  // joined outside it.
  for (auto& t : finished) t.join();
}

void Tasks::Wait() {
  std::list<Task> ended;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
    ended.swap(tasks_);
  }
  for (auto& t : ended) t.thread.join();
}

}  // namespace glowdeck::providers
