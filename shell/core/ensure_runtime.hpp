// The shell's main road: make sure a healthy runtime that belongs to this
// shell answers on the loopback address, installing or re-installing the
// companion's service when none does, then point the main window at its
// Control Center. One runtime operation at a time (companion_busy); a
// second caller only brings the window forward. Blocks; worker threads only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/core/main_window.hpp"
#include "shell/core/runtime_health.hpp"
#include "shell/core/shell_state.hpp"

namespace glowdeck::shell {

inline constexpr auto kFirstReadyWait = std::chrono::seconds(8);
inline constexpr auto kInstalledReadyWait = std::chrono::seconds(35);

// The 22 arguments of `service install` for this shell's runtime.
[[nodiscard]] std::vector<std::string> ServiceInstallArgs();
// What the status page says when the companion found no per-user service
// manager to run the runtime under. A daemon started by hand would not be
// the shell's own runtime, so the next step is a session that has one.
inline constexpr char kNoUserManagerText[] =
    "No per-user service manager is running (systemctl --user): log in to a desktop session and start "
    "Glowdeck Control Center again.";

struct RuntimeEnsurer {
  Shell* shell = nullptr;
  const MainWindows* main = nullptr;
  // The companion beside the shell: trimmed output or the failure text.
  std::function<Result<std::string>(const std::vector<std::string>&)> run_companion;
  std::function<Result<Url>(const HealthExpectation&, std::chrono::seconds)> wait_until_ready;
  // The status page's starting view (none) or error view (a text).
  std::function<void(const std::optional<std::string>&)> send_shell_error;
  std::function<bool(bool clear_when_shown)> open_pending_theme_install;
  std::function<void(std::string_view)> log = &LogLine;

  // True when a runtime passed and the window was pointed at it.
  bool EnsureRuntime(bool with_window) const;
  // The window to the Control Center of origin, or to the pending theme's
  // install page; the id stays pending.
  void NavigateToControlCenter(const Url& origin) const;

 private:
  bool LiveMainWindow() const;
  Result<Url> ReadyRuntime() const;
};

}  // namespace glowdeck::shell
