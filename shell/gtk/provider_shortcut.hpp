// The global Ctrl+Alt+Shift+P grab on the X server (keybinder, raw keys:
// the P key whatever the keyboard layout makes of it with Shift). A held
// combination counts once: after a press, further presses are ignored until
// the P key is released (the server's auto-repeat is made detectable, so a
// held key sends presses only).
#pragma once

#include <functional>
#include <string_view>

namespace glowdeck::shell::gtkui {

inline constexpr char kProviderShortcutKeys[] = "<Ctrl><Alt><Shift>p";

// Grabs the combination for the rest of the process; on_press runs on the
// event loop for each press and must return at once. Called once, on the
// event loop. When the grab fails (another program holds it, or the session
// is not X11), logs why, once, and answers false.
bool RegisterProviderShortcut(std::function<void()> on_press, const std::function<void(std::string_view)>& log);

}  // namespace glowdeck::shell::gtkui
