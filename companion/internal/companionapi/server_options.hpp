// What a host gives the local API when it builds a Server (Options) and the
// operations of other parts the API calls (ServerDeps), bound by New to
// their real defaults; tests replace them before serving.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/records.hpp"
#include "httpserver/serve_loop.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::aitheme {
class SecretStore;
struct ServiceEndpoint;
}  // namespace glowdeck::aitheme
namespace glowdeck::daemon {
struct SystemBusy;
}
namespace glowdeck::httpclient {
struct Client;
}
namespace glowdeck::protocol {
struct DeviceHello;
}
namespace glowdeck::tallymeter {
struct DashboardServeInfo;
struct ProviderSetup;
}  // namespace glowdeck::tallymeter

namespace glowdeck::companionapi {

class StaticFiles;

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:47832";
inline constexpr Duration kDeviceClientTimeout = std::chrono::seconds(15);

using LogFunc = std::function<void(std::string_view line)>;

struct Options {
  std::string Addr;                         // "host:port"; blank means 127.0.0.1:47832; the host must be 127.0.0.1
  std::string Home;                         // stands in for the user's home; blank means the real one
  std::vector<std::string> AllowedOrigins;  // extra exact browser origins
  // Client for requests to the device; absent means one with a 15 s timeout.
  std::shared_ptr<const httpclient::Client> HTTPClient;
  std::function<Status(const Context&, std::string_view target)> RefreshDisplayStream;
  // Present only in the display writer.
  std::function<void(bool paused)> PauseDisplayStream;
  std::function<void()> WakeDisplayStream;    // collect usage now and render
  std::function<void()> RenderDisplayStream;  // render now
  std::function<Status(const Context&)> RestartUsageService;
  std::function<Status(const Context&)> ReplaceUsageService;
  std::function<tallymeter::DashboardServeInfo()> UsageServiceInfo;
  std::function<bool()> DisplayStreamRunning;
  LogFunc Logf;  // a line for the display stream log
  // A folder holding the Control Center web application; blank means the
  // tree packed into the program, if the build had one.
  std::string ControlCenterDir;
  std::function<std::shared_ptr<const daemon::SystemBusy>()> SystemBusy;
  // The serve loop's pool, timeouts and limits.
  httpserver::ServeTunables Serve;
  // The durable AI key store (the daemon's, in the runtime root); absent:
  // an AI key lives for the session only.
  std::shared_ptr<aitheme::SecretStore> AIThemeSecrets;
  // Where the AI service is reached; absent: the real service. Only tests
  // and test builds of the daemon set it.
  std::shared_ptr<const aitheme::ServiceEndpoint> AIThemeService;
  // Origins of the maker's hosted Control Center: the app's exact origin
  // and the preview hosts "https://<prefix><name><suffix>"; blank turns
  // each off.
  std::string HostedAppOrigin;
  std::string PreviewOriginPrefix;
  std::string PreviewOriginSuffix;
};

// The desktop-app release check's request: the latest release's tag.
using FetchReleaseFunc = std::function<Result<GithubRelease>(const Context&)>;

// What the API asks of setup when it has to start the display stream
// without a worker of its own.
struct SetupRunOptions {
  std::string Transport;  // "wifi" or "usb"
  std::string Target;     // "" for the cable
  bool AssumeYes = true;
  bool SkipFlash = true;
  bool ValidateOnly = false;
};

// Operations of other parts, bound by New to their real defaults; tests
// replace them before serving.
struct ServerDeps {
  std::function<Result<runtimeconfig::Config>(std::string_view home)> loadConfig;
  std::function<Status(std::string_view home, const runtimeconfig::Config&)> saveConfig;
  FetchReleaseFunc fetchMacAppRelease;
  // The clock every handler reads time through (CurrentTime).
  std::function<Time()> now;
  // The monotonic clock of ages and deadlines (probe cache ages, cable
  // waits): the wall clock may be set back or ahead while they run.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  // Environment switches, read at each use; "" when unset.
  std::function<std::string(std::string_view name)> getenv;
  // This program's executable path ("" when unknown). The path does not
  // change while the program runs: it is asked for, and its links resolved,
  // once (ExecutableResolved).
  std::function<std::string()> executablePath;
  // The build values: the companion's version (blank reads as "0.0.0") and
  // the source revision (left out when blank). Bound to this build's.
  std::function<std::string()> companionVersion;
  std::function<std::string()> companionRevision;
  // Where refusals of the update hold are reported.
  LogFunc warn;

  // ---- Device state (status answer, render checks) ----
  // The cable, through the sender the display worker shares. The host that
  // owns the sender binds them; unbound, the cable is never touched (the
  // status answer shows the configuration only).
  std::function<Status()> cablePortVanished;
  std::function<std::pair<protocol::DeviceHello, bool>()> currentCableHello;
  std::function<std::string()> lastCablePort;
  // Both end when their context does.
  std::function<Result<std::string>(const Context&, const std::string& port, const std::string& device_id)>
      resolveCablePort;
  std::function<Result<DeviceHealth>(const Context&, const std::string& port, const std::string& device_id)>
      readCableHealth;
  // The serial port names (no port is opened); bound to the port listing.
  std::function<Result<std::vector<std::string>>()> listCablePorts;
  // The display stream record for a target (from the worker's running flag
  // or the background service, and the display stream log).
  std::function<DisplayStreamInfo(const Context&, std::string_view target)> streamStatus;
  // The background service's status text for a label.
  std::function<Result<std::string>(const Context&, std::string_view label)> displayStreamServiceState;
  // Provider setup for the status answer, without waiting; the provider
  // subsystem binds its cache. Unbound: a "checking" placeholder.
  std::function<tallymeter::ProviderSetup()> providerSetupForStatus;
  // The newest theme install and firmware update jobs as their owners write
  // them; unbound or nullopt: none yet.
  std::function<std::optional<RawJson>()> latestThemeInstallJob;
  std::function<std::optional<RawJson>()> latestFirmwareUpdateJob;
  // Runs setup (the setup subsystem binds it); unbound, starting the display
  // stream without a worker fails.
  std::function<Status(const Context&, const SetupRunOptions&)> runSetup;
  // Every wait of the API (render and stream waits) sleeps through this.
  std::function<Status(const Context&, Duration)> sleep;
  // The Control Center web application's files (null: none); New binds the
  // folder Options::ControlCenterDir names, else the tree packed into the
  // program.
  std::shared_ptr<const StaticFiles> controlCenterFiles;
};

}  // namespace glowdeck::companionapi
