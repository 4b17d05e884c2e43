// Wiring of the shell's updater and provider shortcut into the running
// shell: the update schedule and run with their real dependencies, the
// launch check and the six-hourly idle check of the supervisor, and the
// shortcut's grab and worker.
#pragma once

#include <functional>
#include <string>

namespace glowdeck::shell::gtkui {

struct ShellApp;

struct UpdateSettings {
  // The update manifest's address; "" turns the launch and idle checks off
  // (a user's request then says the update could not be installed).
  std::string endpoint;
  // The base64 minisign public key; "" turns the checks off the same way.
  std::string public_key;
  // Named at the end of the "could not be installed" message.
  std::string website_host;
  // Trusted roots replacing the system's; test builds only.
  std::string ca_pem;
};

// The program's settings, compiled in (a file per program: the release
// settings of the build, or the test build's key made at build time).
UpdateSettings BuiltInUpdateSettings();

// $GLOWDECK_CONTROL_CENTER_UPDATE_URL, when set, replaces the endpoint.
inline constexpr char kUpdateUrlEnv[] = "GLOWDECK_CONTROL_CENTER_UPDATE_URL";

// Fills the app's updater, check_for_updates_now and shortcut fields, and
// decides whether the shell starts without its window. On the event loop,
// during setup, before the first window is built.
void WireUpdatesAndShortcut(ShellApp& app);

// The supervisor's work: the launch check, then runtime_check, then an idle
// check every six hours, forever. Without an update address or key only
// runtime_check runs.
void RunSupervisorWithUpdates(ShellApp& app, const std::function<void()>& runtime_check);

}  // namespace glowdeck::shell::gtkui
