// `setup`: prepares the machine and a Glowdeck for the background display
// service in one pass (check, stop the service, choose and probe the
// port, flash, read and pair the device, copy the program, write the
// runtime configuration and the service configuration, start the service).
// Three modes: validate-only (changes nothing), dry-run (prints what it
// would change) and apply; two transports: "usb" and "wifi".
//
// Every outside operation goes through the dependency record Deps, whose
// empty fields get their defaults, so each step runs against a fake in
// tests. The flow runs on the caller's thread and keeps no state between
// runs. The runtime configuration is changed in one load-change-save under
// deps.withConfigLock, so a concurrent change by the local API survives.
//
// The background service is the per-user task with its task configuration
// (the systemd user unit of the service manager).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "commands.hpp"
#include "companionapi/server.hpp"
#include "protocol/hello.hpp"
#include "service/manager.hpp"
#include "transport/discovery.hpp"

namespace glowdeck::setup {

struct Options {
  std::string Port;       // explicit serial port; "" finds the one Glowdeck by its hello
  std::string Transport;  // "usb" (default) or "wifi"
  std::string Target;     // WiFi base URL, optionally with a token query
  bool AssumeYes = false;  // no step asks anything
  bool SkipFlash = false;
  std::string FirmwareEnv;  // "" is esp8266_smalltv_st7789
  std::string Theme;        // built-in id, a clearing value, or "" to keep
  bool ValidateOnly = false;
  bool DryRun = false;  // ignored with ValidateOnly
  // The caller runs `tallymeter-display daemon` itself: setup neither stops
  // nor writes, installs or starts the background service, and its manager
  // need not exist (flashing still stops a running one to free the port).
  bool NoService = false;
  // Where the recovery scripts are copied from; "" means the source
  // checkout the program itself lies in, if any.
  std::string RecoveryScriptsDir;
};

// (context, working folder ("" = current), program, arguments) -> combined
// output and the run's error.
using CommandRunner = std::function<service::RunOutput(const Context&, const std::string& dir,
                                                       const std::string& program,
                                                       const std::vector<std::string>& args)>;

struct Deps {
  std::ostream* out = nullptr;  // progress lines; std::cout by default
  std::function<Result<std::string>()> cwd;
  std::function<Result<std::string>()> executablePath;
  std::function<Result<std::string>()> homeDir;
  std::function<int()> uid;
  // The one matching Glowdeck's port (identity-resolved, any device id).
  std::function<Result<std::string>(const std::string& port)> resolvePort;
  // An explicit port for recovery: listed or existing.
  std::function<Result<std::string>(const std::string& port)> resolveRecoveryPort;
  std::function<Status(const std::string& port)> probePort;
  std::function<Result<protocol::DeviceHello>(const std::string& port)> readDeviceHello;
  std::function<Result<std::string>(const Context&, const std::string& port, const std::string& device_id)>
      pairCableDevice;
  // Closes the shared cable sender's open port, so a child can open it.
  std::function<void()> closeCableSender;
  // Probes the candidates; the network scan is on unless
  // GLOWDECK_DISABLE_LAN_SCAN is set.
  std::function<Result<transport::WiFiDiscoveryResult>(const Context&, const std::vector<std::string>& candidates)>
      discoverWiFi;
  std::function<Result<std::string>()> findTallymeter;
  std::function<Result<std::string>(const std::string& program)> lookPath;
  CommandRunner runCommand;
  std::function<std::unique_ptr<service::Manager>(const std::string& home)> serviceForHome;
  // Every wait of the flow (the service status polls); ctx.Sleep by
  // default. Fails with the context's error when it ends first.
  std::function<Status(const Context&, Duration)> sleep;
  // Runs fn under the configuration lock of home. The local API binds its
  // own lock first, then the file lock.
  std::function<Status(const std::string& home, const std::function<Status()>& fn)> withConfigLock;
};

// Every empty field filled with its default.
Deps WithDefaults(Deps deps);

// The flow with every default.
[[nodiscard]] Status Run(const Context& ctx, const Options& options);
// The flow: no error on success, else the first failure (mostly a
// StepError), possibly joined with a failure to restore the service.
[[nodiscard]] Status RunWithDeps(const Context& ctx, const Options& options, Deps deps);

// runSystemCommand: the program (a path, or a name found on PATH) in dir,
// cancelled with ctx and bounded by 20 minutes (firmware flashing);
// standard output and, on failure, standard error, trimmed.
service::RunOutput RunSystemCommand(const Context& ctx, const std::string& dir, const std::string& program,
                                    const std::vector<std::string>& args);

// The record of a run inside the local API's process: the API's home, and
// the configuration lock taken after the API's own (the store's), in the
// lock order of the API, so request handlers and setup never lose each
// other's changes. configs must outlive the record.
Deps DepsInsideAPI(companionapi::ConfigStore& configs);

}  // namespace glowdeck::setup

namespace glowdeck::cli {
// The `setup` command.
Status RunSetup(const Args& args, Io& io);
// Binds setup as the server's runSetup (the API starts the display stream
// through it when no daemon runs beside it). The server must outlive its
// requests, as it does.
void BindSetupToServer(companionapi::Server& server);
}  // namespace glowdeck::cli
