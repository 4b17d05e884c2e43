// The shell's handlers tied together once: the main window, ensure_runtime,
// the page bridge, theme links, close handling and the tray entries, each
// reaching the others through its function fields. The GTK layer fills the
// outside pieces (window system, thread spawner, message box, quit and
// restart) and calls Wire(); tests do the same with doubles.
#pragma once

#include <functional>
#include <string>

#include "shell/core/close_handling.hpp"
#include "shell/core/companion_runner.hpp"
#include "shell/core/deep_link.hpp"
#include "shell/core/ensure_runtime.hpp"
#include "shell/core/main_window.hpp"
#include "shell/core/page_bridge.hpp"
#include "shell/core/runtime_health.hpp"
#include "shell/core/tray_menu.hpp"
#include "shell/core/update_hold.hpp"
#include "shell/core/update_markers.hpp"

namespace glowdeck::shell {

struct ShellServices {
  // Outside pieces, filled before Wire().
  Shell* shell = nullptr;
  WindowSystem* windows = nullptr;
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string)> show_message_box;
  std::function<void(int)> quit;
  std::function<void()> restart;
  CompanionRunner runner;
  ReadinessWait wait;
  UpdateHoldClient hold;
  std::function<Result<std::string>()> app_data_dir = &AppDataDir;
  // `version --short` and the health judgement at an origin.
  std::function<bool(const Url&)> check_runtime;
  // The user's update check; a no-op with a log line until one is given.
  std::function<void()> check_for_updates_now;
  std::function<void(std::string_view)> log = &LogLine;

  MainWindows main;
  RuntimeEnsurer ensurer;
  PageBridge bridge;
  ThemeLinks links;
  CloseHandler close;
  TrayActions tray;

  // Fills every handler's fields. The object must stay where it is
  // afterwards: the handlers point into it.
  void Wire();
};

}  // namespace glowdeck::shell
