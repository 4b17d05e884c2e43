// A door that test work waits behind until the test opens it, counting who
// has reached it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace glowdeck::testing {

class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}

  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts the caller in, then waits while the gate is closed.
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Until n callers have reached Pass; false after a minute of real time,
  // so a broken test fails instead of hanging.
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  int entered_ = 0;
};

}  // namespace glowdeck::testing
