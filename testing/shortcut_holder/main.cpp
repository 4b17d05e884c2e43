// shortcut-holder: another program that holds the global Ctrl+Alt+Shift+P
// grab on the X server named by $DISPLAY, so a test can show what the shell
// does when the combination is taken. Prints "held" once the grab is in
// place, then keeps it until SIGINT or SIGTERM; exits 1 when the grab fails.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>

#include <cstdio>

namespace {

bool grab_failed = false;

int NoteGrabError(Display*, XErrorEvent* ev) {
  if (ev->error_code == BadAccess) grab_failed = true;
  return 0;
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "shortcut-holder: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(&NoteGrabError);
  XGrabKey(display, XKeysymToKeycode(display, XK_p), ControlMask | Mod1Mask | ShiftMask,
           DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (grab_failed) {
    std::fprintf(stderr, "shortcut-holder: Ctrl+Alt+Shift+P is already held\n");
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  XCloseDisplay(display);
  return 0;
}
