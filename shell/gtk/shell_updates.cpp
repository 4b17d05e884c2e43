/*
 * Joins the updater, the update run and the provider shortcut by filling their fields with
 * callbacks that capture the app by reference, so the app has to outlive them. The scheduler
 * starts a run through run_update, and the run calls back into the scheduler through
 * prepare_install. Wiring has to come before the supervisor, which reads the endpoint and key
 * stored here to decide whether it checks for updates.
 */
#include "shell/gtk/shell_updates.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell/core/config.hpp"
#include "shell/core/update_markers.hpp"
#include "shell/gtk/provider_shortcut.hpp"
#include "shell/gtk/shell_app.hpp"

namespace glowdeck::shell::gtkui {
namespace {

constexpr auto kIdleCheckPeriod = std::chrono::seconds(21600);

// Reads the run's values, not update_settings, so an endpoint given only by the environment counts
// too.
bool UpdaterConfigured(const ShellApp& self) {
  return !self.update_run.endpoint.empty() && !self.update_run.public_key.empty();
}

}  // namespace

void WireUpdatesAndShortcut(ShellApp& self) {
  const auto main_window = [&self] { return self.main.MainWindow(); };

  UpdateScheduler& updates = self.updates;
  updates.shell = &self.shell;
  // No main window counts as hidden (false); nullopt means a window exists but its visibility
  // could not be read.
  updates.main_window_visible = [main_window]() -> std::optional<bool> {
    auto window = main_window();
    if (!window) return false;
    auto visible = window->IsVisible();
    if (!visible) return std::nullopt;
    return *visible;
  };
  updates.run_update = [&self](UpdateMode mode) { return self.update_run.Run(mode); };
  updates.spawn_task = self.main.spawn;
  updates.report_user_result = [&self](const UpdateResult& result) {
    ReportUserUpdateResult(result, self.update_settings.website_host, &LogLine, &ShowMessageBox);
  };

  UpdateRun& run = self.update_run;
  run.shell = &self.shell;
  run.endpoint = self.update_settings.endpoint;
  // An empty variable counts as unset, so it cannot blank the built-in endpoint.
  if (const char* url = std::getenv(kUpdateUrlEnv); url != nullptr && *url != '\0') run.endpoint = url;
  run.public_key = self.update_settings.public_key;
  run.ca_pem = self.update_settings.ca_pem;
  run.current_version = ShellVersion();
  // Drops the first argument: {"a", "b"} gives {"b"}. The guard keeps begin() + 1 from passing the
  // end of an empty list.
  if (!self.args.empty()) run.shell_args.assign(self.args.begin() + 1, self.args.end());
  // The same hold client as the page's repair action.
  run.request_update_hold = [&self] { return self.services.hold.RequestUpdateHold(); };
  run.release_update_hold = [&self] { self.services.hold.ReleaseUpdateHold(); };
  run.prepare_install = [&self](const std::optional<std::string>& marker) {
    return self.updates.PrepareInstall(marker);
  };
  run.send_shell_update = [&self](std::string version) { self.services.bridge.SendShellUpdate(version); };

  self.check_for_updates_now = [&self] { self.updates.CheckForUpdatesNow(); };
  self.started_after_idle_update = StartedAfterIdleUpdate(self.args, AppDataDir(), UnixNow());

  self.next_provider.shell = &self.shell;
  self.next_provider.run_script_in_main_window = [main_window](std::string script) {
    if (auto window = main_window()) window->EvaluateScript(std::move(script));
  };
  // Made before the shortcut is registered, because the registered callback dereferences the
  // worker.
  self.shortcut_worker = std::make_unique<PressWorker>([&self] { self.next_provider.Press(); });
  // Stored before the first window is built: its user agent tells the page.
  self.shell.provider_shortcut_registered =
      RegisterProviderShortcut([&self] { self.shortcut_worker->Press(); }, &LogLine);
}

void RunSupervisorWithUpdates(ShellApp& self, const std::function<void()>& runtime_check) {
  const bool updater = UpdaterConfigured(self);
  if (updater) self.updates.LaunchUpdateCheck();
  runtime_check();
  if (!updater) return;
  // Does not return, so the caller's thread is used up; the first idle check comes one full period
  // after runtime_check returns.
  while (true) {
    std::this_thread::sleep_for(kIdleCheckPeriod);
    self.updates.IdleUpdateCheck();
  }
}

}  // namespace glowdeck::shell::gtkui
