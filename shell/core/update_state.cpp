/*
 * Keeps update runs from overlapping by passing one phase value, held in the shared Shell, between
 * user, launch and idle requests. A run claims the phase with BeginUpdateCheck, calls run_update
 * on the current thread and gives the phase back with TakeOverUpdateRequest; without that last
 * step later requests would be refused. PrepareInstall makes the choice just before an install and
 * records it in the same phase. The phase and the window flag change only under update_mu, which
 * is released again before a run starts or its result is logged.
 */
#include "shell/core/update_state.hpp"

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "shell/core/update_markers.hpp"

namespace glowdeck::shell {

UpdateScheduler::UpdateScheduler()
    : marker_path([](std::string_view name) -> std::expected<std::string, std::string> {
        auto dir = AppDataDir();
        if (!dir) return std::unexpected(dir.error().Message());
        return filepath::Join({*dir, std::string(name)});
      }) {}

bool UpdateScheduler::BeginUpdateCheck(UpdateMode mode) const {
  std::lock_guard lock(shell->update_mu);
  UpdateState& state = shell->update_state;
  switch (state.update_phase) {
    case kPhaseNone:
      // Launch and user runs share the foreground phase, so a user who asks during a launch run is
      // refused and not queued.
      state.update_phase = mode == UpdateMode::Idle ? kPhaseIdleCheck : kPhaseForegroundCheck;
      // A flag left over from an earlier run would make PrepareInstall skip the install of this
      // one.
      state.window_opened_during_update = false;
      return true;
    case kPhaseIdleCheck:
    case kPhaseIdleCheckUserWaiting:
      if (mode == UpdateMode::User) {
        state.update_phase = kPhaseIdleCheckUserWaiting;
        log("update requested during the check with the window closed; it takes the request over");
      }
      return false;
    case kPhaseIdleInstallStarting:
      if (mode == UpdateMode::User) {
        state.window_opened_during_update = true;
        // The marker goes with phase 5 under the same lock, so the shell the
        // installer starts opens its window.
        if (auto path = marker_path(kIdleRelaunchMarker)) DeleteMarker(*path);
        log("update requested while the installer starts; the app comes back with its window");
      }
      return false;
    default:
      return false;
  }
}

bool UpdateScheduler::TakeOverUpdateRequest() const {
  std::lock_guard lock(shell->update_mu);
  // Read and reset happen under one lock: a user request comes either before the reset and shows
  // in the return value, or after it and claims a run of its own.
  const uint8_t before = shell->update_state.update_phase;
  shell->update_state.update_phase = kPhaseNone;
  return before == kPhaseIdleCheckUserWaiting;
}

void UpdateScheduler::CheckForUpdatesNow() const {
  if (!BeginUpdateCheck(UpdateMode::User)) {
    log("update check already running; this request is not started");
    return;
  }
  // The phase is already claimed here, so RunUserUpdate must not claim it again. The task works on
  // a copy of the scheduler but on the same Shell, which has to outlive it.
  spawn_task([self = *this] { self.RunUserUpdate(); });
}

void UpdateScheduler::RunUserUpdate() const {
  const UpdateResult result = run_update(UpdateMode::User);
  (void)TakeOverUpdateRequest();
  // Reported after the phase is released, so a message box left open does not block the next
  // request.
  report_user_result(result);
}

void UpdateScheduler::LaunchUpdateCheck() const {
  if (!BeginUpdateCheck(UpdateMode::Launch)) return;
  const UpdateResult result = run_update(UpdateMode::Launch);
  (void)TakeOverUpdateRequest();
  if (!result) {
    log("launch update skipped: " + result.error());
    return;
  }
  switch (*result) {
    case UpdateOutcome::NoNewerVersion:
      log("launch update check: no newer version");
      break;
    case UpdateOutcome::HoldRefused:
      log("launch update skipped: a firmware update or theme install owns the runtime");
      break;
    case UpdateOutcome::TriedRecently:
      log("launch update skipped: this version was tried in the last 24 hours, or the attempt could not be noted");
      break;
    case UpdateOutcome::WindowOpened:
      break;
  }
}

void UpdateScheduler::IdleUpdateCheck() const {
  const std::optional<bool> visible = main_window_visible();
  if (!visible || *visible) {
    log("update check skipped: the window is open");
    return;
  }
  if (shell->CompanionBusy()) return;
  if (!BeginUpdateCheck(UpdateMode::Idle)) return;
  const UpdateResult result = run_update(UpdateMode::Idle);
  // A user request handed to this run starts as its own run before the
  // idle result is logged.
  if (TakeOverUpdateRequest()) CheckForUpdatesNow();
  if (!result) {
    log("update skipped: " + result.error());
    return;
  }
  switch (*result) {
    case UpdateOutcome::NoNewerVersion:
      log("update check: no newer version");
      break;
    case UpdateOutcome::HoldRefused:
      log("update skipped: a firmware update or theme install owns the runtime");
      break;
    case UpdateOutcome::TriedRecently:
      log("update skipped: this version was tried in the last 24 hours, or the attempt could not be noted");
      break;
    case UpdateOutcome::WindowOpened:
      log("update skipped: the window was opened before the install");
      break;
  }
}

InstallDecision UpdateScheduler::PrepareInstall(const std::optional<std::string>& relaunch_marker) const {
  // Asked before the lock: the query waits for the event loop.
  const std::optional<bool> visible_answer = main_window_visible();
  const bool visible = !visible_answer || *visible_answer;
  std::lock_guard lock(shell->update_mu);
  UpdateState& state = shell->update_state;
  // Tested first, because a waiting user wants the install even with the window open. Moving to
  // the foreground phase also makes the later TakeOverUpdateRequest return false, so no second run
  // follows.
  if (state.update_phase == kPhaseIdleCheckUserWaiting) {
    state.update_phase = kPhaseForegroundCheck;
    return InstallDecision::InstallForeground;
  }
  if (state.update_phase == kPhaseIdleCheck && (visible || state.window_opened_during_update)) {
    return InstallDecision::SkipInstall;
  }
  // Written under the same lock that sets phase 5, so a user request that finds phase 5 also finds
  // the marker it has to delete. A failed write does not stop the install.
  if (relaunch_marker) (void)WriteMarker(*relaunch_marker, fmt::format("{}", now()));
  state.update_phase = kPhaseIdleInstallStarting;
  state.window_opened_during_update = false;
  return InstallDecision::InstallHidden;
}

}  // namespace glowdeck::shell
