// The tray icon's menu and what its entries do. The toolkit's indicator
// builds the menu from TrayMenuItems() and calls HandleTrayMenu on the
// event loop; nothing here waits for slow work.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/main_window.hpp"

namespace glowdeck::shell {

struct TrayMenuItem {
  std::string id;  // "" for a separator
  std::string text;
};

// Open, Reload, Check for Updates…, a separator, Quit.
[[nodiscard]] const std::vector<TrayMenuItem>& TrayMenuItems();

struct TrayActions {
  Shell* shell = nullptr;
  const MainWindows* main = nullptr;
  std::function<void(std::function<void()>)> spawn;
  // ensure_runtime with the window.
  std::function<bool()> ensure_runtime;
  std::function<void()> check_for_updates_now;
  // Ends the event loop with the exit code.
  std::function<void(int)> quit;

  void HandleTrayMenu(std::string_view id) const;
  // The icon's own activation (what stands in for a left click).
  void HandleTrayClick() const;

 private:
  bool ShowsRuntime() const;
};

}  // namespace glowdeck::shell
