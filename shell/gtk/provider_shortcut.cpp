#include "shell/gtk/provider_shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <cstdlib>

namespace glowdeck::shell::gtkui {
namespace {

struct ShortcutGrab {
  std::function<void()> on_press;
  KeyCode keycode = 0;
  bool held = false;  // event loop only
};

void OnShortcutPressed(const char* /*keystring*/, void* data) {
  auto* grab = static_cast<ShortcutGrab*>(data);
  if (grab->held) return;
  grab->held = true;
  grab->on_press();
}

// The grab makes the server send the P key's release to the root window.
GdkFilterReturn WatchShortcutRelease(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer data) {
  auto* grab = static_cast<ShortcutGrab*>(data);
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type == KeyRelease && ev->xkey.keycode == grab->keycode) grab->held = false;
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool RegisterProviderShortcut(std::function<void()> on_press, const std::function<void(std::string_view)>& log) {
  // Under Wayland the shell still runs on X11 (XWayland), but a grab there
  // only sees keys while one of its own windows has the focus.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  GdkDisplay* display = gdk_display_get_default();
  if ((wayland != nullptr && *wayland != '\0') || display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    log("provider shortcut unavailable: global shortcuts need an X11 session");
    return false;
  }
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  keybinder_init();
  keybinder_set_use_cooked_accelerators(FALSE);
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(xdisplay, True, &detectable);
  // Lives as long as the grab: the rest of the process.
  auto* grab = new ShortcutGrab{std::move(on_press), XKeysymToKeycode(xdisplay, XK_p), false};
  if (!keybinder_bind(kProviderShortcutKeys, &OnShortcutPressed, grab)) {
    delete grab;
    log("provider shortcut unavailable: Ctrl+Alt+Shift+P is held by another program");
    return false;
  }
  gdk_window_add_filter(gdk_get_default_root_window(), &WatchShortcutRelease, grab);
  return true;
}

}  // namespace glowdeck::shell::gtkui
