// The local API's core: one Server per process, built by New from Options,
// served on a listener bound to 127.0.0.1. The core holds the configuration
// access, the setup log and timeline, the busy flags, the companion and
// status answers and the display stream views; each subsystem (devices,
// providers, themes, firmware, diagnostics, the AI theme builder) lives in a
// sub-room of its own that owns its state and adds its own routes, and the
// core holds it through subsystems.hpp without including its headers.
//
// Two hosts build a Server: the daemon (which also runs the display worker,
// and so is the display writer: it passes PauseDisplayStream) and the `api`
// command (no worker, no callbacks). Every host callback may be absent; test
// it before use.
//
// How a subsystem adds to the API:
// - Routes: write the handler in the sub-room and add one line for it to the
//   sub-room's AddRoutes (route_table.hpp); the core's own lines are in
//   Server::BuildRoutes (routes.cpp). A POST route that is a setup step gets
//   its recorder from the step table in setup_step.cpp by its path; nothing
//   else to do. Handlers enforce their methods with RequireMethod, read
//   bodies with DecodeJSON / DecodeOptionalJSON (1 MiB) and answer with
//   WriteJSON / WriteError (reply.hpp). A route that reads a body names its
//   methods and limit in the table (BodyFor, or an Admit of its own that
//   may also answer from the head alone); the serve loop reads that much
//   before the handler runs, and no body at all for other routes and methods.
// - Operations of other parts: a function field on the sub-room's own
//   object, bound to its real default there; a field of ServerDeps only
//   when the core itself calls it. Tests replace them before serving.
// - Host callbacks: add a field to Options; read it through options().
// - Jobs: declare the job record beside its handlers and keep its JobStore
//   (job_store.hpp) in the sub-room's object, built with the server's
//   storeClock.
//
// Stop and destruction, in this order: the end of Serve's context cancels
// every running request's context (and the serve loop waits, bounded, for
// the handlers); ~Server then ends lifetime() (the context of jobs that
// outlive their request), waits for every handler still running past that
// bound and joins the background threads and probe flights, and only then
// are the sub-rooms destroyed (devices last), so no handler or job ever
// reaches a sub-room that is gone.
//
// Thread safety: handlers run concurrently on the server's worker pool;
// shared state is touched only under the lock or atomic named beside it.
// Lock order: configMu before the configuration file lock;
// firmwareUpdateStartMu before a subsystem's own locks and before a job
// store's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/connection_state.hpp"
#include "companionapi/records.hpp"
#include "companionapi/render_verify.hpp"
#include "companionapi/route_table.hpp"
#include "httpserver/serve_loop.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "timeline/timeline.hpp"

// The subsystems' types the core names only by reference or pointer; their
// own headers stay out of every file that includes the core.
namespace glowdeck {
template <class T>
class SingleFlight;
}
namespace glowdeck::aitheme {
class SecretStore;
struct ServiceEndpoint;
}  // namespace glowdeck::aitheme
namespace glowdeck::daemon {
struct SystemBusy;
}
namespace glowdeck::devicemgmt {
class DeviceClient;
class DeviceManager;
struct CableResolution;
struct IdentityCheck;
}  // namespace glowdeck::devicemgmt
namespace glowdeck::httpclient {
struct Client;
}
namespace glowdeck::protocol {
struct DeviceHello;
}
namespace glowdeck::providers {
class Providers;
}
namespace glowdeck::tallymeter {
struct DashboardServeInfo;
struct ProviderSetup;
}  // namespace glowdeck::tallymeter

namespace glowdeck::companionapi {

class AIThemeServer;
struct CableStatusReading;
class DeviceAccess;
class DeviceRoutes;
class FirmwareRoutes;
class ProviderAccess;
class ProviderRoutes;
class SetupEventLog;
class Subsystem;
class ThemeRoutes;
class StaticFiles;
struct StreamInspectInputs;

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
  // Whether a firmware update job is in phase "installing". The firmware
  // update subsystem binds it to its job store; empty means none can run.
  std::function<bool()> firmwareUpdateInstalling;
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

};

class Server {
 public:
  // Fails with "parse companion api addr: %w", "companion api must bind to
  // 127.0.0.1, got %s", "resolve home directory: %w", "restrict runtime
  // config permissions: %w" or "recover pending device selection: %w".
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Listens on the address (IsAddressInUse tells a taken port), then Serve.
  Status ListenAndServe(const Context& ctx);
  // Serves the routes on a listener the caller opened until ctx ends, then
  // stops within 5 s: the contexts of requests in flight are cancelled and
  // they complete; past the limit it returns DeadlineExceeded() (the
  // destructor still waits for them). Jobs started by handlers are not
  // waited for here; the destructor cancels and joins them.
  Status Serve(const Context& ctx, httpserver::Listener listener);
  // The route table behind the Host check and the origin rules.
  Handler MakeHandler();
  // The same for the serve loop: each route's admission, then its handler.
  httpserver::Service MakeService();
  // Every registered path pattern, sorted.
  std::vector<std::string> RoutePatterns();

  // ---- Shared access for handlers --------------------------------------------

  const Options& options() const { return options_; }
  const std::string& addr() const { return addr_; }
  const std::string& home() const { return home_; }
  const std::shared_ptr<const httpclient::Client>& client() const { return client_; }
  // The daemon, which writes to the display (it was given PauseDisplayStream).
  bool displayWriter() const { return static_cast<bool>(options_.PauseDisplayStream); }
  // The server clock, in UTC.
  Time CurrentTime() const;
  std::chrono::steady_clock::time_point SteadyNow() const;
  // The normalised runtime configuration, read under configMu.
  [[nodiscard]] Result<runtimeconfig::Config> config();
  // Load, change, normalise and save under configMu and the file lock;
  // returns the configuration as saved. A failing save leaves the file.
  [[nodiscard]] Result<runtimeconfig::Config> updateConfig(const std::function<Status(runtimeconfig::Config&)>& change);

  // ---- Origin rules ------------------------------------------------------------

  bool IsAllowedOrigin(std::string_view origin) const;
  bool IsAllowedPreviewOrigin(std::string_view origin) const;
  // A loopback name or address with the API's own port.
  bool IsAllowedHost(std::string_view host) const;

  // ---- Setup events and timeline ------------------------------------------------

  SetupEventLog& setupEvents() { return *setup_events_; }
  timeline::Store& timelineStore() { return timeline_; }
  void RecordSetupEvent(SetupEvent event);
  // Into the log and, unless the step rules say no, the timeline under
  // component.
  void RecordSetupEventAs(std::string_view component, SetupEvent event);
  // Stamps the setup session id and records into the timeline.
  void RecordTimeline(timeline::Event event);

  // ---- Update hold and busy answers ---------------------------------------------

  // Caller holds firmwareUpdateStartMu.
  bool UpdateHoldActive() const;
  bool FirmwareUpdateInstalling() const;
  // 409 while a firmware update or theme install runs; false and nothing
  // written otherwise.
  bool RejectBusyDevice(Response& res, std::string_view next_action);
  bool RejectActiveThemeInstall(Response& res);

  // ---- Companion info --------------------------------------------------------------

  Companion CompanionInfo(const Context& ctx);
  CompanionAppInfo CurrentCompanionAppInfo(std::string_view installation_mode) const;
  CompanionRuntimeInfo CurrentCompanionRuntimeInfo() const;
  // The desktop-app release check, cached for 6 hours per installed version.
  CompanionReleaseInfo MacAppReleaseInfo(const Context& ctx);
  // Forgets the cached release check (the status route's checkAppUpdate).
  void ForgetMacAppRelease();
  bool ThemeInstallEnabled() const;
  std::string CompanionVersion() const;
  // The executable's path with its links resolved (the path as given when
  // that fails), found at the first call and kept.
  const std::string& ExecutableResolved() const;

  // ---- Handlers of this module ------------------------------------------------------

  void HandleRuntimeHealth(Request& req, Response& res);
  void HandleRuntimeUpdateHold(Request& req, Response& res);
  void HandleSetupEvents(Request& req, Response& res);
  void HandleStatus(Request& req, Response& res);

  // ---- Devices -----------------------------------------------------------------------------

  // The device subsystem as the core and the other subsystems reach it, and
  // its device manager (pairing, device locks, guards, cable access, search).
  DeviceAccess& deviceAccess();
  devicemgmt::DeviceManager& devices();
  // The guards of device handlers (display_stream.cpp): nullopt with the
  // refusal written, which the handler then returns on.
  std::optional<devicemgmt::IdentityCheck> RequireDeviceIdentity(const Context& ctx, Response& res,
                                                                 bool allow_hello_without_capabilities);
  std::optional<devicemgmt::CableResolution> RequireCableDevice(
      const Context& ctx, Response& res,
      const std::function<bool(std::string_view device_id, const protocol::DeviceHello& hello)>& predicate,
      const runtimeconfig::Config& config);
  // Runs fn on a thread of its own. Threads that have ended are joined at
  // the next call, so a long-running API holds no ended threads and their
  // stacks; the rest are joined when the server ends (fn waits on
  // lifetime() or a context derived from it, so that it ends then).
  void RunInBackground(std::function<void()> fn);
  // Ends when the server is destroyed: the context of work that outlives
  // its request (jobs, background threads).
  const Context& lifetime() const { return lifetime_; }
  // The threads of RunInBackground not joined yet (ended ones are joined first).
  size_t BackgroundThreadsHeld();

  // ---- Providers ------------------------------------------------------------------------

  // Provider settings, setup probes, readiness and retries: the provider
  // subsystem's service (ProviderAccess::service).
  providers::Providers& providers();

  // ---- Control Center and render packs (control_center.cpp) --------------------------

  void HandleControlCenter(Request& req, Response& res);
  void HandleControlCenterAsset(Request& req, Response& res);
  void HandleThemeRenderPack(Request& req, Response& res);
  // One file of the web app tree; a missing index.html answers 503.
  void ServeControlCenterFile(Request& req, Response& res, std::string_view path);
  bool ControlCenterFileExists(std::string_view path) const;
  // The web app's files; null when there are none.
  std::shared_ptr<const StaticFiles> controlCenterFS;

  // ---- Busy answers for the device's owners -----------------------------------------------

  // Marks a theme install as running: "" when this call did, else the
  // refusal code (an update hold, a firmware update, another install).
  // Whoever got "" calls FinishThemeInstall exactly once.
  [[nodiscard]] std::string TryStartThemeInstall();
  void FinishThemeInstall();

  // ---- Display stream and device state ------------------------------------------------

  // What a stream inspection of this server reads: its clock, its log, its
  // service label and the background service's state.
  StreamInspectInputs StreamInputs();
  // The display stream record of target, attached to the device.
  DeviceInfo WithDisplayStream(const Context& ctx, std::string_view target, DeviceInfo device);
  // Asks the worker for a fresh frame (or runs setup where there is none).
  [[nodiscard]] Status StartDisplayStream(const Context& ctx, std::string_view target);
  // Requests to the display over WiFi, with the hello and health probe
  // caches; built by New over client().
  std::shared_ptr<devicemgmt::DeviceClient> deviceClient;
  // The connection records of configured devices and the weak-signal run.
  ConnectionStates connectionStates;
  // The last verified render of each target.
  DisplayVerifications displayVerifications;
  // The cable exchanges of concurrent status answers, shared: one at a time
  // per device and port, its result for every caller waiting on it.
  std::unique_ptr<SingleFlight<CableStatusReading>> cableStatusReads;
  // Provider setup as the status answer shows it: the provider subsystem's
  // cache, or a "checking" placeholder.
  tallymeter::ProviderSetup ProviderSetupForStatus();

  // Waits for a frame sent at or after since, healthy for target; a wait
  // that runs out returns the last record. UpTo stops early when the
  // stream reports that pairing is required; AfterPair does not. Both stop
  // when the stream waits on provider setup the user has to finish.
  DisplayStreamInfo WaitForFreshDisplayStreamUpTo(const Context& ctx, std::string_view target, Time since,
                                                  Duration timeout);
  DisplayStreamInfo WaitForFreshDisplayStreamAfterPair(const Context& ctx, std::string_view target, Time since,
                                                       Duration timeout);
  DisplayStreamInfo WaitForDisplayStreamMode(const Context& ctx, std::string_view target, Time since,
                                             bool stop_on_pairing_required, Duration timeout);

  // ---- Render proof (render_checks.cpp) ---------------------------------------------

  // The device's health before an action: the cached probe (2 s), read again
  // without the token when that fails.
  [[nodiscard]] Result<DeviceHealth> CaptureDisplayRenderBaseline(const Context& ctx, std::string_view target,
                                                                  std::string_view token);
  // Polls the device's health (12 s, every 750 ms) until it proves a usage
  // render past baseline; stream lets an overlay drawn over a healthy
  // stream count. Over WiFi, or over the cable from port.
  [[nodiscard]] RenderWaitResult WaitForVerifiedDisplayRender(const Context& ctx, std::string_view target,
                                                              std::string_view token, const DeviceHealth& baseline,
                                                              const DisplayStreamInfo* stream);
  [[nodiscard]] RenderWaitResult WaitForVerifiedCableDisplayRender(const Context& ctx, const std::string& port,
                                                                   const std::string& device_id,
                                                                   const DeviceHealth& baseline,
                                                                   const DisplayStreamInfo* stream);
  // Activates the device's current theme spec again and waits until the
  // device proves a full usage render of it.
  [[nodiscard]] RenderWaitResult ReactivateCurrentThemeAndWaitForFullRender(const Context& ctx,
                                                                            std::string_view target,
                                                                            std::string_view token,
                                                                            const DeviceHealth& current,
                                                                            const DisplayStreamInfo* stream);
  // WithVerifiedDeviceHealth over this server's verification memory and clock.
  [[nodiscard]] DeviceInfo WithVerifiedDeviceHealth(std::string_view target, std::string_view token, bool remember,
                                                    DeviceInfo device, const DeviceHealth& health);
  // Forgets the verified render of target, or of every target when blank.
  void ClearDisplayVerification(std::string_view target);

  // ---- Subsystems ------------------------------------------------------------------------

  // Each subsystem's own object, built by New through its sub-room's factory
  // (subsystems.hpp). Defined in that sub-room: only it and its tests reach
  // in; the others go through the core.
  DeviceRoutes& deviceRoutes();      // devices/
  ProviderRoutes& providerRoutes();  // providers/
  ThemeRoutes& themes();             // themes/
  FirmwareRoutes& firmware();        // firmware/
  AIThemeServer& aiTheme();          // aitheme/

  // ---- Fields -----------------------------------------------------------------------

  ServerDeps deps;
  // Fixed by New from the environment ("dmg" or "legacy").
  std::string installationMode;
  // Origins of the maker's hosted Control Center; empty turns each off.
  std::string hostedAppOrigin;
  std::string previewOriginPrefix;
  std::string previewOriginSuffix;

  // The start of a firmware update or theme install, the update hold, and
  // the handlers that read or change the device or its binding.
  std::mutex firmwareUpdateStartMu;
  Time updateHoldUntil{};  // guarded by firmwareUpdateStartMu; zero = no hold
  std::atomic<uint64_t> updateHoldRefusals{0};
  // Set by the theme installer while an install runs.
  std::atomic<bool> themeInstallActive{false};
  // The server clock for the subsystems' job stores (ids and start times).
  class StoreClock final : public Clock {
   public:
    explicit StoreClock(const Server& s) : s_(s) {}
    Time Now() const override { return s_.CurrentTime(); }
    MonoTime Monotonic() const override { return SystemClock().Monotonic(); }
    Status Sleep(const Context& ctx, Duration d) override { return ctx.Sleep(d); }

   private:
    const Server& s_;
  };
  StoreClock storeClock{*this};
  // Set while a firmware update job's child command runs.
  std::atomic<bool> firmwareUpdateActive{false};
  // Every read and read-modify-write of the runtime configuration by the API.
  std::mutex configMu;

 private:
  explicit Server(Options options);
  // Stops the serve loops, waiting for every handler still running.
  void StopServing();
  void BindDefaultDeps();
  // The device client and the display stream (display_stream.cpp).
  void BindDeviceReadDeps();
  void MakeDeviceClient();
  // The route table (routes.cpp).
  void BuildRoutes(httpserver::Router& router);
  void ServeHTTP(const httpserver::Router& router, Request& req, Response& res);
  // What every request passes before its route: the Host check, the origin
  // rules (an allowed origin's CORS headers go on res) and OPTIONS. The
  // route, or nullptr with the answer written.
  const httpserver::Route* Screen(const httpserver::Router& router, const Request& req, Response& res);
  Admission AdmitRequest(const httpserver::Router& router, const Request& head);
  int port() const;

  Options options_;
  Context lifetime_ = Context::Background();
  CancelFunc end_lifetime_;
  std::string addr_;
  std::string home_;
  std::vector<std::string> allowed_origins_;
  std::shared_ptr<const httpclient::Client> client_;
  std::unique_ptr<SetupEventLog> setup_events_;
  timeline::Store timeline_;
  std::atomic<int> listen_port_{0};  // the bound port once serving

  mutable std::once_flag executableOnce_;
  mutable std::string executableResolved_;  // written once under executableOnce_
  std::mutex macAppReleaseMu;
  bool macAppReleaseChecked_ = false;        // guarded by macAppReleaseMu
  Time macAppReleaseCheckedAt_{};            // guarded by macAppReleaseMu
  CompanionReleaseInfo macAppReleaseCache_;  // guarded by macAppReleaseMu

  struct BackgroundThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void JoinEndedBackgroundLocked();
  std::mutex background_mu_;
  std::vector<BackgroundThread> background_;  // guarded by background_mu_

  std::mutex serve_mu_;
  std::vector<std::unique_ptr<httpserver::ServeLoop>> loops_;  // guarded by serve_mu_

  std::unique_ptr<Subsystem> ai_theme_;
  std::unique_ptr<Subsystem> themes_;
  std::unique_ptr<Subsystem> firmware_;
  std::unique_ptr<Subsystem> diagnostics_;

  // Destroyed before everything above: its background tasks call back into
  // this server.
  std::unique_ptr<ProviderAccess> providers_;
  // Last: destroyed first, after its probe flights (which call back into
  // this server) have ended.
  std::unique_ptr<DeviceAccess> devices_;
};

}  // namespace glowdeck::companionapi
