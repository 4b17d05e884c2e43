// Background tasks of one owner, each on a thread of its own. The owner
// ends them through the contexts it gives them and then waits for them
// (Wait, or the destructor), so no task outlives the state it uses.
// Finished threads are joined when the next task starts, so a long-running
// owner does not gather them.
//
// Thread safety: every method may be called from any thread, Go also from a
// task itself; Wait must not be called from a task.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace glowdeck::providers {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Wait(); }

  // Runs fn on a new thread. An exception leaving fn ends only that task.
  void Go(std::function<void()> fn);
  // Returns once every task has ended, including tasks started meanwhile.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Task> tasks_;  // guarded by mu_
  int running_ = 0;        // guarded by mu_
};

}  // namespace glowdeck::providers
