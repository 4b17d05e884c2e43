// The shell's start-up on GtkApplication: one instance per user session (a
// second start hands its arguments and working folder to the first over the
// session bus and ends with status 0), the start-at-logon entry written on
// every start, the first window on the status page, the supervisor thread,
// and a process that outlives its last window until it is told to quit with
// an exit code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/main_window.hpp"
#include "shell/core/provider_shortcut.hpp"
#include "shell/core/shell_services.hpp"
#include "shell/core/shell_state.hpp"
#include "shell/core/update_run.hpp"
#include "shell/core/update_state.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/shell_updates.hpp"
#include "shell/gtk/tray.hpp"

namespace glowdeck::shell::gtkui {

struct ShellApp {
  // The process's arguments as started (before GTK takes its own options).
  std::vector<std::string> args;
  Shell shell;
  GtkApplication* app = nullptr;
  std::unique_ptr<GtkWindowSystem> windows;
  std::unique_ptr<Tray> tray;
  // Every handler of the shell; wired in setup.
  ShellServices services;
  MainWindows& main = services.main;
  // Makes sure the runtime answers on the supervisor thread; tests turn it
  // off.
  bool run_supervisor = true;
  // The tray menu's and the page's update check: starts a user run or logs
  // why not (filled by WireUpdatesAndShortcut).
  std::function<void()> check_for_updates_now = [] { LogLine("update checks are not available in this build"); };
  // Called on the event loop once setup is done (tests drive the shell from
  // here).
  std::function<void(ShellApp&)> after_setup;
  // Called on the event loop for a second start: its arguments and folder.
  std::function<void(const std::vector<std::string>&, const std::string&)> on_second_start;
  int exit_code = 0;
  bool restart_requested = false;
  // Replaces the process with the same executable and these arguments;
  // returns only when it cannot (tests record the call instead).
  std::function<int(const std::vector<std::string>&)> run_again;

  // Updates (shell_updates.hpp): the settings main() gives, the schedule
  // and the run (which asks services.hold for the update hold).
  UpdateSettings update_settings;
  UpdateScheduler updates;
  UpdateRun update_run;
  // Started by an unattended install a moment ago: no window at start.
  bool started_after_idle_update = false;
  NextProvider next_provider;
  std::unique_ptr<PressWorker> shortcut_worker;

  // Ends the event loop; RunShell then returns code.
  void Quit(int code);
  // Ends the event loop, hands the bus name over and runs the same
  // executable again with the same arguments in this process.
  void Restart();
};

// Builds and runs the shell; returns the exit code. Without a display it
// prints "Glowdeck Control Center could not build its shell: ..." and
// returns 1.
int RunShell(ShellApp& shell_app, int argc, char** argv);

}  // namespace glowdeck::shell::gtkui
