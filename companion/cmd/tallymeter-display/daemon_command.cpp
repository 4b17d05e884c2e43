/*
 * Runs the display daemon, with or without the companion API beside it, and the API alone.
 * RunDaemon parses the options, exports the environment, takes the writer lock and then picks one
 * of two forms. With an API address, a server thread and a supervised worker thread run side by
 * side and share wake signals, a write gate, a running flag and the latest busy report; the end of
 * the server ends the worker. Without one, the worker runs on the calling thread. All forms stop
 * through the context of SignalContext, which depends on SIGTERM and SIGINT being blocked in every
 * thread.
 */
#include "daemon_command.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "aitheme/secrets.hpp"
#include "aitheme/service_client.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "crypto/crypto.hpp"
#include "companionapi/server.hpp"
#include "daemon/tunables.hpp"
#include "daemon/worker_loop.hpp"
#include "daemonhost/release_pin.hpp"
#include "daemonhost/runtime_clients.hpp"
#include "daemonhost/runtime_endpoint.hpp"
#include "daemonhost/supervisor.hpp"
#include "daemonhost/write_gate.hpp"
#include "options.hpp"
#include "setup_flow.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "streamlog/writer.hpp"
#include "tallymeter/dashboard/serve_supervisor.hpp"
#include "usb/sender.hpp"
#include "writerlock/writerlock.hpp"

namespace glowdeck::cli {

namespace {

Status SetEnv(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) return Fail(SyscallError("setenv", errno));
  return Ok();
}

#ifdef GLOWDECK_AI_THEME_TEST_HOOK
// Test builds only (the release build has no such hook): "<port>:<CA file>"
// in GLOWDECK_AI_THEME_TEST_SERVICE sends the AI service's requests to a
// stand-in on 127.0.0.1 that answers as api.openai.test with a test CA.
std::shared_ptr<const aitheme::ServiceEndpoint> TestAIThemeService() {
  const char* value = ::getenv("GLOWDECK_AI_THEME_TEST_SERVICE");
  if (value == nullptr) return nullptr;
  std::string_view v(value);
  // The first colon splits the value, so "8443:/tmp/ca.pem" gives port 8443 and the file
  // /tmp/ca.pem, and later colons belong to the file name. A missing colon or an unreadable file
  // gives null, as if the variable were not set.
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return nullptr;
  auto ca = ReadFile(std::string(v.substr(colon + 1)));
  if (!ca) return nullptr;
  aitheme::ServiceEndpoint e;
  e.host = "api.openai.test";
  e.port = std::atoi(std::string(v.substr(0, colon)).c_str());
  e.resolve = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  e.addressAllowed = [](std::string_view a) { return a == "127.0.0.1"; };
  e.ca_pem = std::move(*ca);
  return std::make_shared<const aitheme::ServiceEndpoint>(std::move(e));
}
#endif

// 16 lower-case hex digits from the secure random source.
Result<std::string> NewCorrelationID() {
  std::array<uint8_t, 8> bytes{};
  if (!crypto::RandomBytes(bytes)) return Fail(NewError("make run correlation id: random source failed"));
  std::string id;
  // The width of two keeps leading zeros: byte 10 becomes "0a", so the id has the same length for
  // every value.
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// The environment the worker, the API and every child read.
Status ExportDaemonEnvironment(const DaemonCommandOptions& o) {
  // Zero means the option was not given. The variable is then left alone, so a value from the
  // caller's environment still counts.
  if (o.lastGoodMaxAge > Duration::zero()) {
    if (auto st = SetEnv("TALLYMETER_DISPLAY_LAST_GOOD_MAX_AGE", FormatDuration(o.lastGoodMaxAge)); !st) return st;
  }
  const std::pair<const char*, const std::string*> values[] = {
      {"GLOWDECK_MAC_APP_VERSION", &o.appVersion},
      {"GLOWDECK_MAC_APP_BUILD", &o.appBuild},
      {runtimepaths::kLaunchAgentLabelEnv, &o.runtimeLabel},
  };
  for (const auto& [name, value] : values) {
    // An empty option must not wipe out a value inherited from whoever started the daemon.
    if (value->empty()) continue;
    if (auto st = SetEnv(name, *value); !st) return st;
  }
  if (o.nativeShell) return SetEnv("GLOWDECK_DISABLE_MAC_APP_SELF_UPDATE", "1");
  return Ok();
}

// The status answer sees the cable through the sender the worker writes
// with, so it never opens the port behind the worker's back.
void BindCableDeps(companionapi::ServerDeps& deps) {
  deps.cablePortVanished = [] { return usb::DefaultSender().CablePortVanished(); };
  deps.currentCableHello = [] { return usb::CurrentDeviceHello(); };
  deps.lastCablePort = [] { return usb::LastCablePort(); };
  deps.resolveCablePort = [](const Context& ctx, const std::string& port, const std::string& device_id) {
    return usb::DefaultSender().ResolveControlPortContext(ctx, port, device_id);
  };
}

}  // namespace

// Fills the worker's own options directly where a flag maps to one, and keeps the rest beside
// them. Parsing touches neither environment nor device, so a bad command line fails before
// anything has changed.
Result<DaemonCommandOptions> ParseDaemonCommandOptions(const Args& args, std::ostream& err) {
  DaemonCommandOptions o;
  std::string transport;
  OptionSet set("daemon", err);
  set.String(&o.worker.Port, "port", "", "legacy option; Cable runtime always resolves by device identity");
  set.String(&transport, "transport", "wifi", "device transport: wifi|usb");
  set.String(&o.worker.Target, "target", "", "WiFi target base URL, for example http://192.168.1.50");
  set.Duration(&o.worker.Interval, "interval", Duration::zero(), "poll interval");
  set.Bool(&o.worker.Once, "once", false, "run one cycle and exit");
  set.String(&o.worker.Theme, "theme", "", "optional runtime theme override: classic|crt|mini");
  set.String(&o.apiAddr, "api-addr", "", "optional local companion API bind address");
  set.String(&o.apiDevOrigin, "api-dev-origin", "http://localhost:3000",
             "additional allowed local dev origin for --api-addr");
  set.Bool(&o.apiFallback, "api-fallback", false, "fall back to a free loopback port when --api-addr is in use");
  set.Duration(&o.lastGoodMaxAge, "last-good-max-age", Duration::zero(),
               "override last-good frame maximum age (otherwise use environment/default)");
  set.String(&o.appVersion, "app-version", "", "native shell version reported as the Control Center app version");
  set.String(&o.appBuild, "app-build", "", "native shell build number reported as the Control Center app build");
  set.Bool(&o.nativeShell, "native-shell", false,
           "serve the Control Center only to the native shell (disables the browser UI and the in-runtime self "
           "update)");
  set.String(&o.runtimeLabel, "runtime-label", "",
             "service label that owns this runtime (otherwise use environment/default)");
  if (auto st = set.Parse(args); !st) return Fail(st.error());

  for (std::string* text : {&o.worker.Port, &o.worker.Target, &o.worker.Theme, &o.apiAddr, &o.apiDevOrigin,
                            &o.appVersion, &o.appBuild, &o.runtimeLabel}) {
    *text = TrimSpace(*text);
  }
  // Only a negative age is an error; zero is the default and stands for "not given".
  if (o.lastGoodMaxAge < Duration::zero()) return Fail(NewError("last-good-max-age must not be negative"));
  std::string normalized = ToLower(TrimSpace(transport));
  // An explicitly blank transport means the same as the default, and " USB " is taken as "usb".
  // The error below quotes the text as typed, not the normalized form.
  if (normalized.empty()) normalized = "wifi";
  if (normalized != "usb" && normalized != "wifi") return Fail(Errorf("unsupported transport {}", Quote(transport)));
  o.worker.Transport = normalized;
  return o;
}

// Tries the wanted address first and moves to another port only when fallback is on and the
// address is in use; other errors are returned as they are. If a Glowdeck service already answers
// there, moving aside would leave two running, so that is a failure too. For an unrelated program
// on the port, port 0 lets the system choose a free one on loopback.
Result<httpserver::Listener> ListenCompanionAPI(std::string_view addr, bool fallback) {
  auto listener = httpserver::Listener::Listen(addr);
  if (listener || !fallback || !httpserver::IsAddressInUse(listener.error())) return listener;
  if (daemonhost::AddressHostsGlowdeckService(addr)) {
    return Fail(WrapWithMessage(fmt::format("another Glowdeck service already owns {}: {}", addr,
                                            listener.error().Message()),
                                listener.error()));
  }
  return httpserver::Listener::Listen("127.0.0.1:0");
}

namespace {

// One source for the set that is blocked and the set that is waited for. sigwait needs its signals
// blocked, so the two must not drift apart.
sigset_t StopSignals() {
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTERM);
  ::sigaddset(&stop, SIGINT);
  return stop;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t stop = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

// Returns a context that is cancelled at the first SIGTERM or SIGINT. Blocking again does no harm
// if BlockStopSignals has run, and the waiting thread inherits the mask. Call it once per process:
// with two waiting threads, a signal would wake just one of them and cancel just that context.
Context SignalContext() {
  const sigset_t stop = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Lives as long as the process: it waits for the one signal that ends it.
  std::thread([stop, cancel = cancel] {
    int sig = 0;
    // sigwait returns an error number instead of setting errno, and zero once a signal was taken,
    // so anything else means waiting again.
    while (::sigwait(&stop, &sig) != 0) {
    }
    cancel();
  }).detach();
  return ctx;
}

// Builds the shared state, then the server, then the worker, and starts the two threads last. The
// log comes first because nearly everything after it is given logf. A failure on the way returns
// before any thread of this function exists.
Status RunDaemonWithCompanionAPI(const Context& parent, const DaemonCommandOptions& o) {
  auto home = runtimepaths::UserHomeDir();
  if (!home) return Fail(Wrap("resolve home directory for display stream log", home.error()));
  auto opened = streamlog::OpenDisplayStreamLog(*home);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<streamlog::Writer> stream_log = std::move(*opened);
  if (auto st = stream_log->StartRuntimeSession(runtimepaths::DisplayStreamLaunchAgentLabel()); !st) return st;
  auto logf = [stream_log](std::string_view message) { stream_log->Log(message); };

  // Two separate signals: wake is raised by refresh and wake requests, render_wake by render
  // requests alone. Server callbacks and worker hold them by shared pointer, so neither side
  // depends on the other's lifetime.
  auto wake = std::make_shared<daemon::WakeSignal>();
  auto render_wake = std::make_shared<daemon::WakeSignal>();
  auto gate = std::make_shared<daemonhost::DeviceWriteCoordinator>();

  auto listener = ListenCompanionAPI(o.apiAddr, o.apiFallback);
  if (!listener) return Fail(listener.error());
  const std::string listen_addr = listener->Addr();

  const std::string endpoint_path = daemonhost::RuntimeEndpointPath("");
  bool endpoint_written = false;
  if (o.apiFallback) {
    if (auto st = daemonhost::WriteRuntimeEndpoint(endpoint_path, "http://" + listen_addr, ::getpid()); st) {
      endpoint_written = true;
    } else if (listen_addr != o.apiAddr) {
      // When the listener has moved to another port, the endpoint file is what tells clients where
      // to look, so failing to write it is fatal. On the address that was asked for, clients can
      // manage without it, and the failure is only logged.
      return Fail(Wrap("write runtime endpoint", st.error()));
    } else {
      logf(fmt::format(
          "Glowdeck companion API kept the default endpoint because runtime discovery could not be written: {}",
          st.error().Message()));
    }
  }
  // Removes the endpoint file on every return from here on, but only if this run wrote it. It is
  // declared ahead of the server and the worker, so it is destroyed after them.
  struct EndpointCleanup {
    const std::string& path;
    bool& written;
    ~EndpointCleanup() {
      if (written) daemonhost::RemoveRuntimeEndpoint(path, ::getpid());
    }
  } endpoint_cleanup{endpoint_path, endpoint_written};

  auto running = std::make_shared<std::atomic<bool>>(false);
  auto busy_mu = std::make_shared<std::mutex>();
  auto busy = std::make_shared<daemon::SystemBusyPtr>();
  auto [ctx, cancel] = WithCancel(parent);

  std::shared_ptr<tallymeter::DashboardServeSupervisor> dashboard;
  // A single cycle gets no usage service. The pointer then stays null, so the three service
  // callbacks below are left unset and the stop at the end is skipped.
  if (!o.worker.Once) dashboard = tallymeter::StartDashboardServe(ctx, logf);

  companionapi::Options api;
  api.Addr = listen_addr;
  api.AllowedOrigins = {o.apiDevOrigin};
  api.RefreshDisplayStream = [wake](const Context&, std::string_view) {
    daemon::SignalWake(wake);
    return Ok();
  };
  api.PauseDisplayStream = [gate](bool paused) { gate->SetPaused(paused); };
  api.WakeDisplayStream = [wake] { daemon::SignalWake(wake); };
  api.RenderDisplayStream = [render_wake] { daemon::SignalWake(render_wake); };
  if (dashboard) {
    api.RestartUsageService = [dashboard](const Context& c) { return dashboard->Restart(c); };
    api.ReplaceUsageService = [dashboard](const Context& c) { return dashboard->Replace(c); };
    api.UsageServiceInfo = [dashboard] { return dashboard->Info(); };
  }
  api.DisplayStreamRunning = [running] { return running->load(); };
  api.Logf = logf;
  // Copies the pointer under the mutex and returns the copy, so the lock is not held while the
  // caller reads the report. Both the API and the worker read through it; the worker replaces the
  // report under the same mutex.
  auto current_busy = [busy_mu, busy] {
    std::lock_guard lock(*busy_mu);
    return *busy;
  };
  api.SystemBusy = current_busy;
  // A verified AI key is kept, sealed, in the user's runtime root.
  api.AIThemeSecrets = aitheme::DurableSecretsForHome();
#ifdef GLOWDECK_AI_THEME_TEST_HOOK
  api.AIThemeService = TestAIThemeService();
#endif
  auto server = companionapi::Server::New(std::move(api));
  if (!server) {
    // The dashboard service may already be running on this context, so it has to be cancelled
    // before leaving.
    cancel();
    return Fail(server.error());
  }
  // Must come before the threads start, since the server thread reads these while it answers
  // requests.
  BindCableDeps((*server)->deps());

  auto correlation = NewCorrelationID();
  if (!correlation) {
    cancel();
    return Fail(correlation.error());
  }
  timeline::Store store = (*server)->timelineStore();
  // Stamps each event with this run's id and the current time, so the events of one run can be
  // told from those of the next. The worker gets a copy of this function and records under the
  // same id.
  auto record = [store, id = *correlation](timeline::Event event) mutable {
    event.CorrelationID = id;
    store.Record(daemon::WallClockNow(), std::move(event));
  };
  record({.Component = "companion", .State = "started"});
  record({.Component = "companion_version", .State = buildinfo::ShownVersion()});

  daemon::Options worker = o.worker;
  worker.RecordEvent = record;
  worker.Wake = wake;
  worker.RenderWake = render_wake;
  // The API sets the pause on the gate and the worker asks the same gate before it writes, so a
  // pause reaches the worker without a direct link between the two.
  worker.PauseDeviceWrites = [gate] { return gate->IsPaused(); };
  worker.BeginDeviceWrite = [gate] { return gate->BeginWrite(); };
  worker.Dashboard = dashboard;
  worker.ReportSystemBusy = [busy_mu, busy](daemon::SystemBusyPtr report) {
    std::lock_guard lock(*busy_mu);
    *busy = std::move(report);
  };
  worker.CurrentSystemBusy = current_busy;

  // Written by the server thread and read only after that thread is joined, so it needs no lock.
  Status served = Ok();
  std::thread api_task([&, c = ctx] { served = (*server)->Serve(c, std::move(*listener)); });
  std::thread supervisor([&, c = ctx] {
    daemonhost::SuperviseDisplayWorker(
        c,
        [&](const Context& run_ctx, const daemon::Options& options) -> Status {
          // The flag is true only while the worker function is running. The guard clears it on
          // every way out, including an exception, so the API does not report a stopped stream as
          // running.
          running->store(true);
          struct Clear {
            std::atomic<bool>& flag;
            ~Clear() { flag.store(false); }
          } clear{*running};
          return daemon::RunWithLogger(run_ctx, logf, options);
        },
        nullptr, logf, worker);
  });
  logf(fmt::format("Glowdeck companion API listening on http://{}", listen_addr));

  // The server decides how long the daemon lives: a worker that ends early leaves this join
  // waiting. Once Serve returns, by signal or by failure, the cancel below brings the worker down
  // as well.
  api_task.join();
  cancel();
  // A write waiting behind a pause must not hold up the stop.
  gate->Stop();
  // The dashboard is stopped after this join because the worker still uses it until then, and
  // "stopped" is recorded last so that it follows the worker's own events.
  supervisor.join();
  if (dashboard) dashboard->Stop();
  record({.Component = "companion", .State = "stopped"});
  return served;
}

Status RunDaemon(const Args& args, Io& io) {
  auto options = ParseDaemonCommandOptions(args, io.err);
  if (!options) return Fail(options.error());
  // The daemon runs for days with a large request pool and a thread per
  // display cycle; glibc would hand out up to eight arenas per core, each
  // keeping its freed pages. Two keep the memory flat; the traffic is light.
  ::mallopt(M_ARENA_MAX, 2);
  // The environment is set before the API and worker threads exist, because setenv must not run
  // while another thread calls getenv.
  if (auto st = ExportDaemonEnvironment(*options); !st) return st;
  if (auto st = daemonhost::PinFirmwareManifestToAppRelease(); !st) return st;
  // Held in this scope until the daemon returns, so it covers both forms below. Failing to get it
  // ends the command before any device is touched.
  auto lock = writerlock::Acquire();
  if (!lock) return Fail(lock.error());
  // Children already die with the daemon: each starts in its own group with
  // a parent-death signal (childproc).
  if (!options->apiAddr.empty()) return RunDaemonWithCompanionAPI(SignalContext(), *options);
  // This form takes just the six values from the command line. The wake signals, write gate and
  // dashboard keep their defaults, as there is no API to drive them.
  daemon::Options worker;
  const daemon::Options& given = options->worker;
  worker.Port = given.Port;
  worker.Transport = given.Transport;
  worker.Target = given.Target;
  worker.Interval = given.Interval;
  worker.Once = given.Once;
  worker.Theme = given.Theme;
  const Context stop = SignalContext();
  Status result = daemon::RunWithLogger(stop, nullptr, std::move(worker));
  // SIGTERM or SIGINT is how this form is stopped: a clean end, not a failure.
  if (!result && stop.Err() && Is(result.error(), ContextCanceled())) return Ok();
  return result;
}

Status RunAPI(const Args& args, Io& io) {
  std::string addr, dev_origin;
  OptionSet set("api", io.err);
  set.String(&addr, "addr", std::string(companionapi::kDefaultAddr), "local companion API bind address");
  set.String(&dev_origin, "dev-origin", "http://localhost:3000", "additional allowed local dev origin");
  if (auto st = set.Parse(args); !st) return Fail(st.error());
  companionapi::Options api;
  api.Addr = TrimSpace(addr);
  api.AllowedOrigins = {TrimSpace(dev_origin)};
  auto server = companionapi::Server::New(std::move(api));
  if (!server) return Fail(server.error());
  // With no worker beside it, the API starts the display stream by
  // running setup.
  BindSetupToServer(**server);
  io.out << "Glowdeck companion API listening on http://" << TrimSpace(addr) << "\n";
  // The next call blocks until a stop signal or an error, so without the flush a reader on a pipe
  // might not see the line until the end.
  io.out.flush();
  return (*server)->ListenAndServe(SignalContext());
}

}  // namespace glowdeck::cli
