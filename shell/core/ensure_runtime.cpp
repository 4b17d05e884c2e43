/*
 * Brings the runtime up and points the main window at it in one blocking run. With a window
 * wanted, a live one is secured first; then the run claims the busy flag, shows the starting view,
 * finds or installs a runtime, stores its origin, navigates and gives the flag back. A failure
 * ends up as a text in the log and on the status page. The pending theme id is read for the
 * navigation but not removed here.
 */
#include "shell/core/ensure_runtime.hpp"

#include <fmt/format.h>

#include "shell/core/config.hpp"
#include "errcode/errcode.hpp"
#include "shell/core/companion_runner.hpp"
#include "shell/core/deep_link.hpp"

namespace glowdeck::shell {

std::vector<std::string> ServiceInstallArgs() {
  return {"service",
          "install",
          "--label",
          kServiceLabel,
          "--transport",
          "wifi",
          "--interval",
          "30s",
          "--api-addr",
          "127.0.0.1:47832",
          "--api-dev-origin",
          kDefaultOrigin,
          "--api-fallback",
          "--last-good-max-age",
          "168h",
          "--native-shell",
          "--app-version",
          ShellVersion(),
          "--app-build",
          kShellBuild,
          "--runtime-label",
          kServiceLabel};
}

// A window that gives no answer keeps its label, so the counter moves on and the second attempt
// builds under another: "main" at 0, then "main-1". Two dead windows end the run.
bool RuntimeEnsurer::LiveMainWindow() const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!main->CreateMainWindow()) return false;
    // Held from reading the counter until it is raised, and released at the end of each pass,
    // before CreateMainWindow is called again.
    std::lock_guard create(shell->window_create_lock);
    uint64_t generation = shell->window_label_generation.load();
    const std::string label = generation == 0 ? std::string("main") : fmt::format("main-{}", generation);
    auto window = main->windows->Find(label);
    // Any answer means the window is alive.
    if (window && window->IsVisible()) return true;
    // Raises the counter only if it still has the value probed, so one dead window cannot move it
    // twice.
    if (shell->window_label_generation.compare_exchange_strong(generation, generation + 1)) {
      log("the main window was not built; the next attempt uses a new window");
    }
  }
  return false;
}

Result<Url> RuntimeEnsurer::ReadyRuntime() const {
  auto version = run_companion({"version", "--short"});
  if (!version) return Fail(version.error());
  const HealthExpectation expected{*version, ShellVersion(), kShellBuild};
  // A failure here is not reported; it just leads to the install, whose own error or the second
  // wait's is what the user sees.
  if (auto origin = wait_until_ready(expected, kFirstReadyWait)) return origin;
  if (auto installed = run_companion(ServiceInstallArgs()); !installed) {
    // Said plainly: the companion's own report of this names the whole
    // command and systemctl's words.
    if (CompanionErrorCode(installed.error()) == errcode::kServiceNoUserManager) {
      return Fail(WrapWithMessage(kNoUserManagerText, installed.error()));
    }
    return Fail(installed.error());
  }
  return wait_until_ready(expected, kInstalledReadyWait);
}

bool RuntimeEnsurer::EnsureRuntime(bool with_window) const {
  if (with_window && !LiveMainWindow()) return false;
  // Past this point the flag is ours, and both outcomes must reach the release below, or later
  // runs would be refused.
  if (!shell->ClaimCompanion([this] { main->ShowMainWindow(); })) return false;

  send_shell_error(std::nullopt);
  if (with_window) main->ShowMainWindow();
  auto origin = ReadyRuntime();
  uint64_t generation = 0;
  if (origin) {
    shell->SetCompanionOrigin(*origin);
    log("runtime ready at " + origin->Href());
    // Read before navigating: a window built after this read changes the number and is caught by
    // the comparison below.
    generation = shell->window_generation.load();
    NavigateToControlCenter(*origin);
  } else {
    const std::string text = origin.error().Message();
    log(text);
    send_shell_error(text);
  }
  shell->SetCompanionBusy(false);

  if (!origin) return false;
  // A window built meanwhile still shows the status page.
  if (shell->window_generation.load() != generation) NavigateToControlCenter(*origin);
  open_pending_theme_install(false);
  return true;
}

void RuntimeEnsurer::NavigateToControlCenter(const Url& origin) const {
  auto window = main->MainWindow();
  if (!window) return;
  // The address is built and sent inside the slot's callback, so the id used is the one held at
  // that moment.
  shell->WithPendingThemeId(
      [&](std::optional<std::string>& pending) { (void)window->Navigate(ControlCenterUrl(origin, pending)); });
}

}  // namespace glowdeck::shell
