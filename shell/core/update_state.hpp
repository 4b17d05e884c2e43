// Who may start an update run, and when: one run at a time through the
// phase in Shell::update_state, a user's request handed to an idle run that
// is already going, the decision just before an unattended install, and
// the launch and idle checks with their log lines. The run itself is a
// field (see update_run.hpp) so tests drive every row of the phase table.
//
// Thread safety: every method may be called from any thread; update_mu is
// held only for short, lock-free stretches (never across a run, a request
// or a window query).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/shell_state.hpp"

namespace glowdeck::shell {

inline constexpr uint8_t kPhaseForegroundCheck = 3;

enum class UpdateMode : uint8_t { User = 0, Launch = 1, Idle = 2 };
enum class UpdateOutcome : uint8_t { NoNewerVersion = 1, HoldRefused = 2, TriedRecently = 3, WindowOpened = 4 };
// An outcome, or the run's error text.
using UpdateResult = std::expected<UpdateOutcome, std::string>;
enum class InstallDecision : uint8_t { InstallForeground = 0, SkipInstall = 1, InstallHidden = 2 };

struct UpdateScheduler {
  Shell* shell = nullptr;
  // The main window's visibility: false without a window, nullopt when it
  // cannot be asked.
  std::function<std::optional<bool>()> main_window_visible;
  // The path of a marker in the shell's data folder, or an error text.
  std::function<std::expected<std::string, std::string>(std::string_view name)> marker_path;
  std::function<uint64_t()> now = &UnixNow;
  // Runs a run to its end on the calling thread.
  std::function<UpdateResult(UpdateMode)> run_update;
  // Starts fn as a task of its own and returns at once.
  std::function<void(std::function<void()>)> spawn_task;
  // Shows a user run's result (log lines and message boxes).
  std::function<void(const UpdateResult&)> report_user_result;
  std::function<void(std::string_view)> log = &LogLine;

  // The real data folder and clock; the rest is left to the caller.
  UpdateScheduler();

  [[nodiscard]] bool BeginUpdateCheck(UpdateMode mode) const;
  // Ends a run: back to no run; true when a user request was waiting.
  bool TakeOverUpdateRequest() const;
  // A user's request: starts a user run as a task, or logs why not.
  void CheckForUpdatesNow() const;
  void RunUserUpdate() const;
  // The check at start and the one every six hours; both return when the
  // run has ended.
  void LaunchUpdateCheck() const;
  void IdleUpdateCheck() const;
  [[nodiscard]] InstallDecision PrepareInstall(const std::optional<std::string>& relaunch_marker) const;
};

}  // namespace glowdeck::shell
