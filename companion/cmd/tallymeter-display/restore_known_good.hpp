// `restore-known-good`: writes a flash backup of an ESP8266 Glowdeck back
// over its serial port by running the restore script (esp8266-restore.sh)
// with the port and the image, and BAUD, SKIP_VERIFY and MANIFEST in its
// environment. The script needs PlatformIO's `pio`, checked first.
//
// The background service is paused around the script and the port checked
// with lsof, so the script does not fight the daemon for the port. Errors
// are plain (no code), except a failed restart, which says how to recover.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "commands.hpp"
#include "firmware_service.hpp"
#include "firmwareupdate/flash_tools.hpp"
#include "firmwareupdate/known_good.hpp"

namespace glowdeck::cli {

inline constexpr int64_t kDefaultRestoreBaud = 460800;

struct RestoreScriptRun {
  std::string script;
  std::vector<std::string> args;  // port, image
  std::vector<std::string> env;   // the whole environment
  std::string dir;                // the script's folder
};

// Outside effects of the command; null fields take the real ones.
struct RestoreKnownGoodDeps {
  // usb::ResolvePort: an explicit port that is listed or exists.
  std::function<Result<std::string>(const std::string& port)> resolvePort;
  // usb::CloseDefaultSender, so the script can open the port.
  std::function<void()> closeSender;
  std::function<firmwareupdate::KnownGoodPlaces()> places;
  firmwareupdate::FlashTools tools;
  // Stops the background service and returns the step every later way out
  // passes its result through. A caller that already holds the service
  // stopped (rollback) gives one that does nothing.
  std::function<LaunchAgentFinish()> pauseService;
  // Runs the script to its end, its output on io.
  std::function<Status(const Context& ctx, const RestoreScriptRun& run, Io& io)> runScript;
};

Status RunRestoreKnownGood(const Args& args, Io& io);
[[nodiscard]] Status RunRestoreKnownGoodWith(const Args& args, Io& io, RestoreKnownGoodDeps deps);

// The service pause of a command that owns no other recovery: a failed
// restart is added to the result as its own line.
[[nodiscard]] LaunchAgentFinish PauseBackgroundServiceForRestore(LaunchAgentHooks hooks = {});

// Starts the script with its output forwarded to io as it comes.
[[nodiscard]] Status RunRestoreScript(const Context& ctx, const RestoreScriptRun& run, Io& io);

}  // namespace glowdeck::cli
