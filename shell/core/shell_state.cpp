/*
 * Holds the state that the shell's threads share and gives access to it under one mutex per field.
 * Getters return copies, so a caller keeps no reference into guarded data after the lock is
 * released. Callbacks passed to the two functions that accept them run with the lock held. Logging
 * and the clock helpers stand apart from that state; logging has its own mutex.
 */
#include "shell/core/shell_state.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "shell/core/config.hpp"
#include "shell/core/runtime_health.hpp"

namespace glowdeck::shell {

// The parse result is dereferenced unchecked, so kDefaultOrigin must be a valid URL.
Shell::Shell() : companion_origin_(*ParseUrl(kDefaultOrigin)) {}

Url Shell::CompanionOrigin() const {
  std::lock_guard lock(origin_mu_);
  return companion_origin_;
}

void Shell::SetCompanionOrigin(Url origin) {
  std::lock_guard lock(origin_mu_);
  companion_origin_ = std::move(origin);
}

std::optional<std::string> Shell::PendingThemeId() const {
  std::lock_guard lock(theme_mu_);
  return pending_theme_id_;
}

void Shell::SetPendingThemeId(std::optional<std::string> id) {
  std::lock_guard lock(theme_mu_);
  pending_theme_id_ = std::move(id);
}

void Shell::WithPendingThemeId(const std::function<void(std::optional<std::string>&)>& fn) {
  std::lock_guard lock(theme_mu_);
  // fn may read and change the id as one step. It must not call the other pending-theme methods,
  // because theme_mu_ is not recursive.
  fn(pending_theme_id_);
}

bool Shell::ClaimCompanion(const std::function<void()>& when_busy) {
  std::lock_guard lock(busy_mu_);
  if (companion_busy_) {
    // Runs before the lock is released, so the owner cannot clear the flag in between. The
    // callback must not call CompanionBusy or SetCompanionBusy, which take the same mutex. The
    // flag starts out true, so claims fail until it is first cleared.
    if (when_busy) when_busy();
    return false;
  }
  companion_busy_ = true;
  return true;
}

bool Shell::CompanionBusy() const {
  std::lock_guard lock(busy_mu_);
  return companion_busy_;
}

void Shell::SetCompanionBusy(bool busy) {
  std::lock_guard lock(busy_mu_);
  companion_busy_ = busy;
}

std::string Shell::MainWindowLabel() const {
  // Loaded once so that the test and the label use the same number; generation 3 gives "main-3".
  const uint64_t generation = window_label_generation.load();
  return generation == 0 ? std::string("main") : fmt::format("main-{}", generation);
}

void Shell::MarkSetupDone() {
  {
    std::lock_guard lock(setup_mu_);
    setup_done_ = true;
  }
  setup_cv_.notify_all();
}

bool Shell::WaitSetupDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(setup_mu_);
  // The predicate covers both spurious wakeups and a setup that finished before the wait began.
  return setup_cv_.wait_for(lock, limit, [&] { return setup_done_; });
}

Placement Shell::WindowGeometry() const {
  std::lock_guard lock(geometry_mu_);
  return window_geometry_;
}

bool Shell::StoreWindowGeometry(const Placement& p) {
  std::lock_guard lock(geometry_mu_);
  // A stored state of 2 accepts any placement. Otherwise, with sequence 7 stored, 6 is refused
  // while 7 or 8 replaces it.
  if (window_geometry_.state != 2 && p.sequence < window_geometry_.sequence) return false;
  window_geometry_ = p;
  return true;
}

void LogLine(std::string_view message) {
  static std::mutex stderr_mu;
  const std::string line = fmt::format("{}: {}\n", kProductName, message);
  std::lock_guard lock(stderr_mu);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // write may take part of the line, so the loop continues from done; on an error the rest of
    // the message is dropped.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void BrokenInvariant(std::string_view message) {
  LogLine(message);
  std::abort();
}

uint64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A negative count would wrap to a huge unsigned value, so it becomes 0.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t UnixNow() { return UnixSeconds(std::chrono::system_clock::now()); }

}  // namespace glowdeck::shell
