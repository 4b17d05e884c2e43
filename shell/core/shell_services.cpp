/*
 * Connects the handlers held in one object by filling their pointers and function fields. A close
 * request or page event enters through the main window's hooks and goes on to the close, bridge or
 * link handler, while the ensurer reports errors through the bridge and opens a pending theme
 * through the links. Fields such as spawn and log are copied when Wire() runs, so they must be set
 * before it. Calls that go through this read the current field at the time of the call.
 */
#include "shell/core/shell_services.hpp"

#include "base/filepath.hpp"
#include "shell/core/startup.hpp"

namespace glowdeck::shell {

void ShellServices::Wire() {
  if (!check_for_updates_now) {
    // Captures a copy of log, so replacing the log field later does not change where this message
    // goes.
    check_for_updates_now = [log = log] { log("update checks are not available in this build"); };
  }
  if (!check_runtime) {
    // The client is made anew for each check, from whatever make_client holds at that moment.
    check_runtime = [this](const Url& origin) { return CheckRuntime(runner, origin, wait.make_client()); };
  }
  auto ensure_with_window = [this] { return ensurer.EnsureRuntime(true); };

  main.shell = shell;
  main.windows = windows;
  main.spawn = spawn;
  main.log = log;
  main.ensure_runtime_with_window = [ensure_with_window] { (void)ensure_with_window(); };
  main.handle_close_request = [this] { close.HandleCloseRequest(); };
  main.start_after_close_watcher = [this](uint64_t generation, uint64_t mark) {
    spawn([this, generation, mark] { close.AfterCloseWatcher(generation, mark); });
  };
  main.filter_navigation = [this](const std::string& url, const NavigationSource& source) {
    return bridge.FilterNavigation(url, source);
  };
  main.handle_page_load = [this](const std::string& url) { links.HandlePageLoad(url); };
  main.remove_idle_relaunch_marker = [this] {
    // When the data folder cannot be determined, the marker is left alone and no error is
    // reported.
    if (auto dir = app_data_dir()) DeleteMarker(filepath::Join({*dir, kIdleRelaunchMarker}));
  };

  ensurer.shell = shell;
  ensurer.main = &main;
  ensurer.run_companion = [this](const std::vector<std::string>& args) { return runner.RunCompanionCli(args); };
  ensurer.wait_until_ready = [this](const HealthExpectation& expected, std::chrono::seconds limit) {
    return wait.WaitUntilReady(expected, limit);
  };
  ensurer.send_shell_error = [this](const std::optional<std::string>& text) { bridge.SendShellError(text); };
  ensurer.open_pending_theme_install = [this](bool clear) { return links.OpenPendingThemeInstall(clear); };
  ensurer.log = log;

  bridge.main = &main;
  bridge.spawn = spawn;
  bridge.ensure_runtime = ensure_with_window;
  // Copies the function set on the ensurer above, so this line must stay after that assignment;
  // earlier, it would copy an empty function.
  bridge.run_companion = ensurer.run_companion;
  bridge.request_update_hold = [this] { return hold.RequestUpdateHold(); };
  bridge.release_update_hold = [this] { hold.ReleaseUpdateHold(); };
  bridge.check_for_updates_now = [this] { check_for_updates_now(); };
  bridge.restart = [this] { restart(); };
  bridge.log = log;

  links.shell = shell;
  links.main = &main;
  links.spawn = spawn;
  links.check_runtime = [this](const Url& origin) { return check_runtime(origin); };
  links.ensure_runtime = ensure_with_window;

  close.shell = shell;
  close.main = &main;
  close.spawn = spawn;
  close.sleep = sleep;
  close.app_data_dir = [this] { return app_data_dir(); };
  close.show_message_box = [this](std::string text) { show_message_box(std::move(text)); };
  close.ensure_runtime = ensure_with_window;

  tray.shell = shell;
  tray.main = &main;
  tray.spawn = spawn;
  tray.ensure_runtime = ensure_with_window;
  tray.check_for_updates_now = [this] { check_for_updates_now(); };
  tray.quit = [this](int code) { quit(code); };
}

}  // namespace glowdeck::shell
