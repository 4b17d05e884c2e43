// The tray icon as an Ayatana AppIndicator (a StatusNotifierItem whose menu
// is exported over the session bus as com.canonical.dbusmenu). Such an
// icon reports no left click of its own: a left click opens the menu, whose
// first entry opens the window, and the icon's secondary activation (a
// middle click in most trays) activates the "open" entry in its place.
#pragma once

#include "base/error.hpp"
#include "shell/core/tray_menu.hpp"

namespace glowdeck::shell::gtkui {

// The indicator's id; its object path on the bus is derived from it.
inline constexpr char kTrayIndicatorId[] = "glowdeck-control-center";

// Builds the icon and its menu once (event loop); the entries call
// actions, which must outlive the process's event loop.
[[nodiscard]] Status BuildTrayMenu(const TrayActions* actions);

}  // namespace glowdeck::shell::gtkui
