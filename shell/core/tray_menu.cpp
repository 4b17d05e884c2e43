/*
 * Supplies the tray's fixed entries and turns a chosen entry's id into a call on the main window
 * or a hook. Reload alone looks at state first: the shown page's origin decides between an
 * in-place reload and a runtime check handed to spawn. An id that matches no branch, such as the
 * separator's, does nothing.
 */
#include "shell/core/tray_menu.hpp"

namespace glowdeck::shell {

const std::vector<TrayMenuItem>& TrayMenuItems() {
  static const std::vector<TrayMenuItem> items = {
      {"open", "Open Glowdeck Control Center"},
      {"reload", "Reload Control Center"},
      {"updates", "Check for Updates\u2026"},
      {"", ""},
      {"quit", "Quit Glowdeck Control Center"},
  };
  return items;
}

bool TrayActions::ShowsRuntime() const {
  const Url origin = shell->CompanionOrigin();
  auto window = main->MainWindow();
  if (!window) return false;
  auto shown = window->CurrentUrl();
  if (!shown) return false;
  auto url = ParseUrl(*shown);
  // Origin() is "null" for every page without a tuple origin (the status
  // page's own scheme included), which never equals an http origin.
  return url && url->Origin() == origin.Origin();
}

void TrayActions::HandleTrayMenu(std::string_view id) const {
  if (id == "open") {
    main->ShowMainWindow();
  } else if (id == "reload") {
    if (ShowsRuntime()) {
      if (auto window = main->MainWindow()) window->Reload();
      main->ShowMainWindow();
    } else {
      // The hook is copied into the task, which therefore needs nothing of this object when it
      // runs later.
      spawn([ensure = ensure_runtime] { (void)ensure(); });
    }
  } else if (id == "updates") {
    check_for_updates_now();
  } else if (id == "quit") {
    quit(0);
  }
}

void TrayActions::HandleTrayClick() const { main->ShowMainWindow(); }

}  // namespace glowdeck::shell
