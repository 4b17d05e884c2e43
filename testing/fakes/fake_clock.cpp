/*
 * Implements two manual clocks for tests, each keeping wall and monotonic time under one mutex.
 * FakeClock blocks its sleepers on a condition variable until another thread advances time or
 * their context ends, and the same variable wakes tests waiting for sleepers to arrive. StepClock
 * never blocks: a sleep moves its own time and is recorded.
 */
#include "testing/fakes/fake_clock.hpp"

#include <atomic>

namespace glowdeck::testing {

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) {
  // The callback must not take mu_: a context can end on this very thread
  // while mu_ is held.
  std::atomic<bool> ended{false};
  auto wake_on_cancel = ctx.OnDone([this, &ended] {
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The deadline is fixed on entry: a 5 s sleep survives an Advance of 3 s and ends after 2 s
  // more.
  const MonoTime until = mono_ + d;
  ++sleepers_;
  ++sleep_calls_;
  // Wakes tests blocked in WaitForSleepers or WaitForSleepCalls.
  cv_.notify_all();
  while (mono_ < until && !ended) {
    // Timed, since the notify above runs without the lock.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --sleepers_;
  cv_.notify_all();
  // Reaching the deadline wins even if the context has ended too.
  if (mono_ >= until) return Ok();
  return Fail(*ctx.Err());
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  mono_ += d;
  cv_.notify_all();
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  // mono_ is untouched, so no sleeper's deadline comes nearer.
  now_ = t;
  cv_.notify_all();
}

size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

size_t FakeClock::sleep_calls() const {
  std::lock_guard lock(mu_);
  return sleep_calls_;
}

bool FakeClock::WaitForSleepCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleep_calls_ >= n; });
}

Time StepClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

MonoTime StepClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

Status StepClock::Sleep(const Context& ctx, Duration d) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  waits_.push_back(d);
  now_ += d;
  mono_ += d;
  return Ok();
}

std::vector<Duration> StepClock::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace glowdeck::testing
