// The `service` command (install, start, stop, status, uninstall of the
// background service) and `open-control-center`. Every subcommand that
// changes the service first claims the running runtime's update hold, so a
// firmware update or theme install in progress is never cut in half; a
// refusal ends the command before anything changes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "commands.hpp"

namespace glowdeck::cli {

Status RunService(const Args& args, Io& io);
Status RunOpenControlCenter(const Args& args, Io& io);

// Replaceable outside operations of open-control-center (tests).
struct OpenControlCenterDeps {
  std::function<Status(const std::string& home)> startService;  // null: claim the hold, then start
  std::function<Status(const std::string& url)> openURL;        // null: xdg-open
};
OpenControlCenterDeps& OpenControlCenterHooks();

// How long open-control-center waits for xdg-open to hand the address on.
inline constexpr std::chrono::seconds kOpenControlCenterWait{10};

// Only http URLs on this machine (127.0.0.0/8, localhost, [::1]) without
// user information are waited for and opened; others fail with
// "refusing to open ...".
[[nodiscard]] Status CheckLocalControlCenterURL(const std::string& url);

// Opens a URL CheckLocalControlCenterURL accepts through xdg-open started
// detached (childproc::StartDetachedAndWait): a browser that xdg-open runs
// in its place stays open when the command ends.
[[nodiscard]] Status OpenURL(const std::string& url);

}  // namespace glowdeck::cli
