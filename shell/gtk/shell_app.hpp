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
#include "shell/core/shell_state.hpp"
#include "shell/core/startup.hpp"
#include "shell/core/update_run.hpp"
#include "shell/core/update_state.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/shell_updates.hpp"

namespace glowdeck::shell::gtkui {

struct ShellApp {
  // The process's arguments as started (before GTK takes its own options).
  std::vector<std::string> args;
  Shell shell;
  GtkApplication* app = nullptr;
  std::unique_ptr<GtkWindowSystem> windows;
  MainWindows main;
  StartupCheck startup_check;
  // Runs the start-up check on the supervisor thread; tests turn it off.
  bool run_supervisor = true;
  // Called on the event loop once setup is done (tests drive the shell from
  // here).
  std::function<void(ShellApp&)> after_setup;
  // Called on the event loop for a second start: its arguments and folder.
  std::function<void(const std::vector<std::string>&, const std::string&)> on_second_start;
  int exit_code = 0;

  // Updates (shell_updates.hpp): the settings main() gives, the schedule
  // and the run, and the hold client's two calls (empty: no runtime).
  UpdateSettings update_settings;
  UpdateScheduler updates;
  UpdateRun update_run;
  std::function<UpdateHold()> request_update_hold;
  std::function<void()> release_update_hold;
  // The user's "Check for Updates…": starts a user run or logs why not.
  std::function<void()> check_for_updates_now;
  // Started by an unattended install a moment ago: no window at start.
  bool started_after_idle_update = false;
  NextProvider next_provider;
  std::unique_ptr<PressWorker> shortcut_worker;

  // Ends the event loop; RunShell then returns code.
  void Quit(int code);
};

// Builds and runs the shell; returns the exit code. Without a display it
// prints "Glowdeck Control Center could not build its shell: ..." and
// returns 1.
int RunShell(ShellApp& shell_app, int argc, char** argv);

}  // namespace glowdeck::shell::gtkui
