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
// - Core access: the sub-room's factory (its one source that includes this
//   header) hands its object the interfaces it needs: ConfigStore,
//   DeviceBusyGate, HostFacts, SetupJournal, DisplayStreamAccess,
//   RenderProof, DeviceGuards. Its other sources include only those.
// - Jobs: declare the job record beside its handlers and keep its JobStore
//   (job_store.hpp) in the sub-room's object, built with HostFacts::clock().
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
// Lock order: the ConfigStore's lock before the configuration file lock
// (config_store.hpp); the DeviceBusyGate's session lock, then its start
// lock, then a job store's lock; a subsystem's own locks after the session
// lock and never under the start lock (busy_gate.hpp).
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
#include "companionapi/busy_gate.hpp"
#include "companionapi/config_store.hpp"
#include "companionapi/connection_state.hpp"
#include "companionapi/core_access.hpp"
#include "companionapi/device_guards.hpp"
#include "companionapi/display_access.hpp"
#include "companionapi/host_facts.hpp"
#include "companionapi/records.hpp"
#include "companionapi/render_proof.hpp"
#include "companionapi/render_verify.hpp"
#include "companionapi/route_table.hpp"
#include "companionapi/server_options.hpp"
#include "companionapi/setup_journal.hpp"
#include "httpserver/serve_loop.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "timeline/timeline.hpp"

// The subsystems' types the core names only by reference or pointer; their
// own headers stay out of every file that includes the core (the device
// and provider ones are declared by device_guards.hpp and host_facts.hpp).
namespace glowdeck {
template <class T>
class SingleFlight;
}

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

// The core's own state is private: the sub-rooms reach it through the
// narrow interfaces it implements (HostFacts, SetupJournal,
// DisplayStreamAccess, RenderProof, DeviceGuards) and the ConfigStore and
// DeviceBusyGate it owns, each handed to them by their sub-room's factory.
class Server final : public HostFacts,
                     public SetupJournal,
                     public DisplayStreamAccess,
                     public RenderProof,
                     public DeviceGuards {
 public:
  // Fails with "parse companion api addr: %w", "companion api must bind to
  // 127.0.0.1, got %s", "resolve home directory: %w", "restrict runtime
  // config permissions: %w" or "recover pending device selection: %w".
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;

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

  // ---- Shared access (HostFacts) ----------------------------------------------

  const Options& options() const override { return options_; }
  // The operations of other parts; tests replace them before serving.
  ServerDeps& deps() { return deps_; }
  const ServerDeps& deps() const override { return deps_; }
  const std::string& addr() const { return addr_; }
  const std::string& home() const override { return home_; }
  const std::shared_ptr<const httpclient::Client>& client() const override { return client_; }
  bool displayWriter() const override { return static_cast<bool>(options_.PauseDisplayStream); }
  Time CurrentTime() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  Clock& clock() override { return store_clock_; }
  const Context& lifetime() const override { return lifetime_; }
  // Threads that have ended are joined at the next call, so a long-running
  // API holds no ended threads and their stacks.
  void RunInBackground(std::function<void()> fn) override;
  // The threads of RunInBackground not joined yet (ended ones are joined first).
  size_t BackgroundThreadsHeld();
  Companion CompanionInfo(const Context& ctx) override;
  bool ThemeInstallEnabled() const override;
  // Provider settings, setup probes, readiness and retries: the provider
  // subsystem's service (ProviderAccess::service).
  providers::Providers& providers() override;

  // Every read and read-modify-write of the runtime configuration by the API.
  ConfigStore& configStore() { return *configs_; }
  // What a sub-room's factory hands its object.
  CoreAccess Access();
  // The busy flags, the update hold and the start lock.
  DeviceBusyGate& busyGate() { return gate_; }

  // ---- Origin rules ------------------------------------------------------------

  bool IsAllowedOrigin(std::string_view origin) const;
  bool IsAllowedPreviewOrigin(std::string_view origin) const;
  // A loopback name or address with the API's own port.
  bool IsAllowedHost(std::string_view host) const;

  // ---- Setup events and timeline (SetupJournal) ---------------------------------

  SetupEventLog& setupEvents() override { return *setup_events_; }
  timeline::Store& timelineStore() override { return timeline_; }
  void RecordSetupEvent(SetupEvent event) override;
  void RecordSetupEventAs(std::string_view component, SetupEvent event) override;
  void RecordTimeline(timeline::Event event) override;

  // ---- Companion info --------------------------------------------------------------

  CompanionAppInfo CurrentCompanionAppInfo(std::string_view installation_mode) const;
  CompanionRuntimeInfo CurrentCompanionRuntimeInfo() const;
  // The desktop-app release check, cached for 6 hours per installed version.
  CompanionReleaseInfo MacAppReleaseInfo(const Context& ctx);
  // Forgets the cached release check (the status route's checkAppUpdate).
  void ForgetMacAppRelease();
  std::string CompanionVersion() const;
  // "dmg" or "legacy", from the environment.
  std::string InstallationMode() const;
  // The executable's path with its links resolved (the path as given when
  // that fails), found at the first call and kept.
  const std::string& ExecutableResolved() const;

  // ---- Handlers of this module ------------------------------------------------------

  void HandleRuntimeHealth(Request& req, Response& res);
  void HandleRuntimeUpdateHold(Request& req, Response& res);
  void HandleSetupEvents(Request& req, Response& res);
  void HandleStatus(Request& req, Response& res);

  // ---- Devices (DeviceGuards) ----------------------------------------------------------

  DeviceAccess& deviceAccess() override;
  devicemgmt::DeviceManager& devices() override;
  // The guards of device handlers (display_stream.cpp).
  std::optional<devicemgmt::IdentityCheck> RequireDeviceIdentity(const Context& ctx, Response& res,
                                                                 bool allow_hello_without_capabilities) override;
  std::optional<devicemgmt::CableResolution> RequireCableDevice(
      const Context& ctx, Response& res,
      const std::function<bool(std::string_view device_id, const protocol::DeviceHello& hello)>& predicate,
      const runtimeconfig::Config& config) override;
  // Built by New over client().
  const std::shared_ptr<devicemgmt::DeviceClient>& deviceClient() const override { return deviceClient_; }
  ConnectionStates& connectionStates() override { return connectionStates_; }

  // ---- Control Center and render packs (control_center.cpp) --------------------

  void HandleControlCenter(Request& req, Response& res);
  void HandleControlCenterAsset(Request& req, Response& res);
  void HandleThemeRenderPack(Request& req, Response& res);

  // ---- Display stream and device state (DisplayStreamAccess) ------------------------

  StreamInspectInputs StreamInputs() override;
  DeviceInfo WithDisplayStream(const Context& ctx, std::string_view target, DeviceInfo device) override;
  [[nodiscard]] Status StartDisplayStream(const Context& ctx, std::string_view target) override;
  // The last verified render of each target.
  DisplayVerifications& displayVerifications() { return displayVerifications_; }
  // The cable exchanges of concurrent status answers, shared: one at a time
  // per device and port, its result for every caller waiting on it.
  SingleFlight<CableStatusReading>& cableStatusReads() { return *cableStatusReads_; }
  // Provider setup as the status answer shows it: the provider subsystem's
  // cache, or a "checking" placeholder.
  tallymeter::ProviderSetup ProviderSetupForStatus();
  DisplayStreamInfo WaitForFreshDisplayStreamUpTo(const Context& ctx, std::string_view target, Time since,
                                                  Duration timeout) override;
  DisplayStreamInfo WaitForFreshDisplayStreamAfterPair(const Context& ctx, std::string_view target, Time since,
                                                       Duration timeout) override;

  // ---- Render proof (RenderProof, render_checks.cpp) -----------------------------------

  [[nodiscard]] Result<DeviceHealth> CaptureDisplayRenderBaseline(const Context& ctx, std::string_view target,
                                                                  std::string_view token) override;
  [[nodiscard]] RenderWaitResult WaitForVerifiedDisplayRender(const Context& ctx, std::string_view target,
                                                              std::string_view token, const DeviceHealth& baseline,
                                                              const DisplayStreamInfo* stream) override;
  [[nodiscard]] RenderWaitResult WaitForVerifiedCableDisplayRender(const Context& ctx, const std::string& port,
                                                                   const std::string& device_id,
                                                                   const DeviceHealth& baseline,
                                                                   const DisplayStreamInfo* stream) override;
  [[nodiscard]] RenderWaitResult ReactivateCurrentThemeAndWaitForFullRender(const Context& ctx, std::string_view target,
                                                                            std::string_view token,
                                                                            const DeviceHealth& current,
                                                                            const DisplayStreamInfo* stream) override;
  [[nodiscard]] DeviceInfo WithVerifiedDeviceHealth(std::string_view target, std::string_view token, bool remember,
                                                    DeviceInfo device, const DeviceHealth& health) override;
  void ClearDisplayVerification(std::string_view target) override;

  // ---- Subsystems ------------------------------------------------------------------------

  // Each subsystem's own object, built by New through its sub-room's factory
  // (subsystems.hpp). Defined in that sub-room: only it and its tests reach
  // in; the others go through the core.
  DeviceRoutes& deviceRoutes();      // devices/
  ProviderRoutes& providerRoutes();  // providers/
  ThemeRoutes& themes();             // themes/
  FirmwareRoutes& firmware();        // firmware/
  AIThemeServer& aiTheme();          // aitheme/

 private:
  explicit Server(Options options);
  // Stops the serve loops, waiting for every handler still running.
  void StopServing();
  void BindDefaultDeps();
  // The device client and the display stream (display_stream.cpp).
  void BindDeviceReadDeps();
  void MakeDeviceClient();
  DisplayStreamInfo WaitForDisplayStreamMode(const Context& ctx, std::string_view target, Time since,
                                             bool stop_on_pairing_required, Duration timeout);
  // The route table (routes.cpp).
  void BuildRoutes(httpserver::Router& router);
  void ServeHTTP(const httpserver::Router& router, Request& req, Response& res);
  // What every request passes before its route: the Host check, the origin
  // rules (an allowed origin's CORS headers go on res) and OPTIONS. The
  // route, or nullptr with the answer written.
  const httpserver::Route* Screen(const httpserver::Router& router, const Request& req, Response& res);
  Admission AdmitRequest(const httpserver::Router& router, const Request& head);
  int port() const;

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

  Options options_;
  ServerDeps deps_;
  Context lifetime_ = Context::Background();
  CancelFunc end_lifetime_;
  std::string addr_;
  std::string home_;
  std::vector<std::string> allowed_origins_;
  std::shared_ptr<const httpclient::Client> client_;
  std::unique_ptr<SetupEventLog> setup_events_;
  timeline::Store timeline_;
  std::atomic<int> listen_port_{0};  // the bound port once serving
  StoreClock store_clock_{*this};
  // Built by New once the home is known.
  std::unique_ptr<ConfigStore> configs_;
  DeviceBusyGate gate_{[this] { return CurrentTime(); }};
  std::shared_ptr<devicemgmt::DeviceClient> deviceClient_;
  ConnectionStates connectionStates_;
  DisplayVerifications displayVerifications_;
  std::unique_ptr<SingleFlight<CableStatusReading>> cableStatusReads_;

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
