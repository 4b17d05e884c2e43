// A clock that moves only when a test says so. Sleepers block until Advance()
// carries the time past their wake-up or their context ends, so tests drive
// minutes of waiting without sleeping. Set() steps the wall clock alone, as
// a time sync or the user does: monotonic time and sleepers stay put.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.hpp"

namespace glowdeck::testing {

class FakeClock final : public Clock {
 public:
  // 2026-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(Time start = FromUnix(1767225600)) : now_(start) {}

  Time Now() const override;
  MonoTime Monotonic() const override;
  Status Sleep(const Context& ctx, Duration d) override;

  // Both clocks move on by d.
  void Advance(Duration d);
  // The wall clock jumps to t.
  void Set(Time t);

  size_t sleepers() const;
  // Blocks (in real time, up to timeout) until at least n callers sleep;
  // false on timeout.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Sleep calls so far. A sleeper woken by Advance counts in sleepers()
  // until its thread runs again; waiting for the next call does not race.
  size_t sleep_calls() const;
  bool WaitForSleepCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  MonoTime mono_{};
  size_t sleepers_ = 0;
  size_t sleep_calls_ = 0;
};

// A clock whose waits return at once and move its time on; it remembers
// every wait, so a test reads a flow's pauses from it. A wait on an ended
// context returns the context's error without moving time.
class StepClock final : public Clock {
 public:
  explicit StepClock(Time start = FromUnix(1767225600)) : now_(start) {}

  Time Now() const override;
  MonoTime Monotonic() const override;
  Status Sleep(const Context& ctx, Duration d) override;
  std::vector<Duration> waits() const;

 private:
  mutable std::mutex mu_;
  Time now_;
  MonoTime mono_{};
  std::vector<Duration> waits_;
};

}  // namespace glowdeck::testing
