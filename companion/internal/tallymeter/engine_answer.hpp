// A one-entry cache of an answer of the usage tool, valid while the files it
// was stamped over keep their path, size and modification time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace glowdeck::tallymeter {

// Identifies the exact state of the files: for each path, the path, its size
// and its modification time in nanoseconds, each followed by a zero byte.
// Empty (meaning "do not cache") when a file cannot be opened or inspected,
// or when one was modified less than 3 s ago: a client being replaced must
// not be cached half-written.
std::string EngineStamp(const std::vector<std::string>& paths);

// Thread-safe; the lock is held only while copying in or out, never while a
// command runs, so two tasks that miss together both run the command and the
// later store wins.
template <class T>
class EngineAnswer {
 public:
  explicit EngineAnswer(const Clock& clock = SystemClock()) : clock_(&clock) {}

  // The stored value and whether it answers for stamp: the stamp is not
  // empty, equals the stored one byte for byte, and the entry is younger
  // than max_age (0 = no limit).
  std::pair<T, bool> Load(std::string_view stamp, Duration max_age) const {
    std::lock_guard lock(mu_);
    bool hit = !stamp.empty() && stamp == stamp_ && (max_age == Duration::zero() || clock_->Now() - at_ < max_age);
    return {value_, hit};
  }

  // Storing an empty stamp (with an empty value) forgets the answer and
  // counts a forget.
  void Store(std::string_view stamp, T value) {
    std::lock_guard lock(mu_);
    if (stamp.empty()) ++forgotten_;
    stamp_ = std::string(stamp);
    at_ = clock_->Now();
    value_ = std::move(value);
  }

  // Take the token from Forgets() before starting a command; a forget that
  // happened while it ran (a provider was switched) keeps its stale answer
  // out.
  void StoreUnlessForgotten(uint64_t token, std::string_view stamp, T value) {
    std::lock_guard lock(mu_);
    if (forgotten_ != token) return;
    stamp_ = std::string(stamp);
    at_ = clock_->Now();
    value_ = std::move(value);
  }

  uint64_t Forgets() const {
    std::lock_guard lock(mu_);
    return forgotten_;
  }

 private:
  const Clock* clock_;
  mutable std::mutex mu_;
  std::string stamp_;
  Time at_{};
  T value_{};
  uint64_t forgotten_ = 0;
};

}  // namespace glowdeck::tallymeter
