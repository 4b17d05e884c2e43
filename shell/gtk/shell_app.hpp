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
#include "shell/core/shell_state.hpp"
#include "shell/core/startup.hpp"
#include "shell/gtk/gtk_windows.hpp"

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

  // Ends the event loop; RunShell then returns code.
  void Quit(int code);
};

// Builds and runs the shell; returns the exit code. Without a display it
// prints "Glowdeck Control Center could not build its shell: ..." and
// returns 1.
int RunShell(ShellApp& shell_app, int argc, char** argv);

}  // namespace glowdeck::shell::gtkui
