// The tray icon as an Ayatana AppIndicator (a StatusNotifierItem whose menu
// is exported over the session bus as com.canonical.dbusmenu). Such an
// icon reports no left click of its own: a left click opens the menu, whose
// first entry opens the window, and the icon's secondary activation (a
// middle click in most trays) activates the "open" entry in its place.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "shell/core/tray_menu.hpp"

namespace glowdeck::shell::gtkui {

// The indicator's id; its object path on the bus is derived from it.
inline constexpr char kTrayIndicatorId[] = "glowdeck-control-center";

// The icon and its menu; the entries call actions, which must outlive it.
class Tray {
 public:
  Tray() = default;
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the icon and its menu once (event loop). The icon is the
  // program's, by name: from picture_folder when one is given (it holds
  // the picture under that name), else from the icon theme.
  [[nodiscard]] Status Build(const TrayActions* actions, const std::optional<std::string>& picture_folder);

 private:
  void* indicator_ = nullptr;  // AppIndicator
  void* menu_ = nullptr;       // GtkWidget
};

}  // namespace glowdeck::shell::gtkui
