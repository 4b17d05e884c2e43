// The one record of state that every thread and handler of the shell shares,
// and the small services used everywhere: the log line and the clock in
// whole seconds. Each lock guards only the field it sits beside; counters
// and flags are atomics changed by single operations. The only nesting is
// window_create_lock before geometry_mu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/placement.hpp"
#include "shell/core/url.hpp"

namespace glowdeck::shell {

// Update phases the window code looks at.
inline constexpr uint8_t kPhaseIdleCheck = 0;
inline constexpr uint8_t kPhaseIdleCheckUserWaiting = 1;
inline constexpr uint8_t kPhaseNone = 2;
inline constexpr uint8_t kPhaseIdleInstallStarting = 5;

struct UpdateState {
  uint8_t update_phase = kPhaseNone;
  bool window_opened_during_update = false;
};

class Shell {
 public:
  Shell();

  Url CompanionOrigin() const;
  void SetCompanionOrigin(Url origin);

  std::optional<std::string> PendingThemeId() const;
  void SetPendingThemeId(std::optional<std::string> id);
  // Runs fn with the pending theme id locked.
  void WithPendingThemeId(const std::function<void(std::optional<std::string>&)>& fn);

  // True while a runtime operation owns the companion.
  bool CompanionBusy() const;
  void SetCompanionBusy(bool busy);
  // Sets the flag and returns true when it was clear; otherwise runs
  // when_busy with the flag's lock held and returns false.
  bool ClaimCompanion(const std::function<void()>& when_busy);

  // "main" while window_label_generation is 0, else "main-<n>".
  std::string MainWindowLabel() const;

  void MarkSetupDone();
  // Waits until setup is done or the time is up; true when it is done.
  bool WaitSetupDone(std::chrono::milliseconds limit) const;

  Placement WindowGeometry() const;
  // Stores p when nothing is remembered yet or p is not older than what is
  // stored, so a recording that finishes late never replaces a newer one.
  // True when stored.
  bool StoreWindowGeometry(const Placement& p);

  std::atomic<uint64_t> show_requests{0};
  std::atomic<uint64_t> close_mark{0};
  std::atomic<uint64_t> window_generation{0};
  std::atomic<uint64_t> window_label_generation{0};
  std::atomic<uint64_t> placement_sequence{0};
  std::atomic<uint64_t> close_requests{0};
  std::atomic<bool> provider_shortcut_registered{false};

  // Held while the main window is looked up and built.
  std::mutex window_create_lock;

  mutable std::mutex update_mu;
  UpdateState update_state;  // guarded by update_mu

 private:
  mutable std::mutex origin_mu_;
  Url companion_origin_;
  mutable std::mutex theme_mu_;
  std::optional<std::string> pending_theme_id_;
  mutable std::mutex busy_mu_;
  bool companion_busy_ = true;
  mutable std::mutex setup_mu_;
  mutable std::condition_variable setup_cv_;
  bool setup_done_ = false;
  mutable std::mutex geometry_mu_;
  Placement window_geometry_;
};

// "Glowdeck Control Center: <message>" and a line feed on standard error,
// written whole so lines of different threads never interleave.
void LogLine(std::string_view message);

// A broken invariant: logs message and ends the process.
[[noreturn]] void BrokenInvariant(std::string_view message);

// Whole seconds since 1970-01-01 UTC; 0 for a clock set earlier.
uint64_t UnixNow();
uint64_t UnixSeconds(std::chrono::system_clock::time_point t);

}  // namespace glowdeck::shell
