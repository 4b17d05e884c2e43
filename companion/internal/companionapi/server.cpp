/*
 * Builds the local HTTP API server, runs its serve loops and puts each request through the same
 * checks before a route sees it. New validates the address, prepares the configuration, then
 * creates the logs and subsystems in dependency order; serving comes only after that. A request
 * head goes through AdmitRequest and the request itself through ServeHTTP, and both rely on Screen
 * for the Host, origin and OPTIONS rules. Setup events go to the setup log and, filtered, to the
 * timeline. Background threads and serve loops sit in lists under their own mutexes, which the
 * destructor drains.
 */
#include "companionapi/server.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <tuple>

#include "base/single_flight.hpp"
#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "companionapi/aitheme/aitheme_routes.hpp"
#include "companionapi/cable_status_reading.hpp"
#include "companionapi/companion_info.hpp"
#include "companionapi/control_center.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/setup_log.hpp"
#include "companionapi/subsystems.hpp"
#include "devicemgmt/device_client.hpp"
#include "httpclient/url.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "transport/device_gate.hpp"

namespace glowdeck::companionapi {
namespace {

// Go's net.SplitHostPort, for the texts its errors give.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", addr, why)); };
  // The last colon divides host from port, so "[::1]:8080" gives "[::1]" and "8080". A port that
  // is empty or not a number is not refused here.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    // Drops the brackets, so callers compare the bare address: "[::1]" becomes "::1".
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets an IPv6 address is ambiguous: "::1:80" splits into "::1" and "80", and the
    // colon left in the host gives it away.
    return fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string RealExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string below is built from the returned length. A
  // failure or an empty link gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string RealGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

// The lifetime context descends from Background, not from a Serve context, so jobs that use it
// survive the end of serving and stop only when the destructor cancels it.
Server::Server(Options options) : options_(std::move(options)) {
  std::tie(lifetime_, end_lifetime_) = WithCancel(Context::Background());
}

// Starts fn on its own thread and keeps the handle for a later join. Ended threads are reaped
// first, so the list is bounded by the tasks still running plus those that ended since the last
// call.
void Server::RunInBackground(std::function<void()> fn) {
  std::lock_guard lock(background_mu_);
  JoinEndedBackgroundLocked();
  // Shared between the thread and its list entry, because the entry moves when the vector grows or
  // is compacted while the thread still needs a fixed flag.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), ended] {
    fn();
    // Must stay the last step: a true flag is what lets the reaper join under the mutex without
    // waiting for work.
    ended->store(true);
  });
  background_.push_back({std::move(thread), std::move(ended)});
}

size_t Server::BackgroundThreadsHeld() {
  std::lock_guard lock(background_mu_);
  JoinEndedBackgroundLocked();
  return background_.size();
}

// The caller must hold background_mu_. Threads still running are left in place.
void Server::JoinEndedBackgroundLocked() {
  std::erase_if(background_, [](BackgroundThread& t) {
    if (!t.ended->load()) return false;
    t.thread.join();  // returns at once: fn is done
    return true;
  });
}

void Server::StopServing() {
  std::vector<std::unique_ptr<httpserver::ServeLoop>> loops;
  {
    std::lock_guard lock(serve_mu_);
    // Takes the loops out under the lock and destroys them after it is released, so the wait for
    // slow handlers does not hold serve_mu_.
    loops.swap(loops_);
  }
  // Each waits for the handlers that outlived its stop; their contexts
  // were cancelled when it stopped.
  loops.clear();
}

// Handlers are waited for before the background threads are joined, since a running handler may
// still add a thread and needs background_mu_ to do so. The device client is tested for null
// because New can fail, and destroy the server, before making it.
Server::~Server() {
  end_lifetime_();
  StopServing();
  {
    std::lock_guard lock(background_mu_);
    for (auto& t : background_) t.thread.join();
  }
  // Probe flights read this server's clock and weak-signal memory.
  if (deviceClient_) deviceClient_->WaitForProbes(kDeviceClientTimeout);
}

// Each early return destroys the partly built server, so the destructor must cope with members not
// yet set. The server is on the heap and its address never changes, which the lambdas and
// subsystems holding a pointer to it depend on.
Result<std::unique_ptr<Server>> Server::New(Options options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  // Comes first because later steps and the config callbacks call through deps_.
  s->BindDefaultDeps();

  s->addr_ = TrimSpace(s->options_.Addr);
  if (s->addr_.empty()) s->addr_ = kDefaultAddr;
  auto hp = SplitHostPort(s->addr_);
  if (!hp) return Fail(Wrap("parse companion api addr", hp.error()));
  // An exact text comparison: "localhost" and "::1" are refused as bind addresses, although
  // IsAllowedHost accepts them in a Host header.
  if (hp->first != "127.0.0.1") return Fail(Errorf("companion api must bind to 127.0.0.1, got {}", hp->first));

  s->home_ = TrimSpace(s->options_.Home);
  if (s->home_.empty()) {
    auto home = runtimepaths::UserHomeDir();
    if (!home) return Fail(Wrap("resolve home directory", home.error()));
    s->home_ = *home;
  }
  if (auto st = runtimeconfig::RestrictPermissions(s->home_); !st) {
    return Fail(Wrap("restrict runtime config permissions", st.error()));
  }
  if (auto r = runtimeconfig::RecoverPendingDeviceSelection(s->home_); !r) {
    return Fail(Wrap("recover pending device selection", r.error()));
  }

  httpclient::ClientPtr client = s->options_.HTTPClient;
  if (!client) client = httpclient::NewClient(kDeviceClientTimeout);
  s->client_ = transport::SerializeDeviceHTTPClient(client);
  // The callbacks look up loadConfig and saveConfig in deps_ at each call, so a function replaced
  // after New still takes effect.
  s->configs_ = std::make_unique<ConfigStore>(
      s->home_, [srv = s.get()](std::string_view home) { return srv->deps_.loadConfig(home); },
      [srv = s.get()](std::string_view home, const runtimeconfig::Config& c) {
        return srv->deps_.saveConfig(home, c);
      });
  s->MakeDeviceClient();
  s->cableStatusReads_ = std::make_unique<SingleFlight<CableStatusReading>>();
  // Runs while setup_events_ and the other subsystems are still null, so this factory may keep the
  // server's interfaces but must not use those members yet.
  s->devices_ = NewDeviceRoutes(*s);
  const std::string cc_dir = TrimSpace(s->options_.ControlCenterDir);
  s->deps_.controlCenterFiles = cc_dir.empty() ? EmbeddedControlCenterFiles() : FolderFiles(cc_dir);

  const std::string hosted = TrimSpace(s->options_.HostedAppOrigin);
  if (!hosted.empty()) s->allowed_origins_.push_back(hosted);
  s->allowed_origins_.push_back("http://localhost:3000");
  // The API's own pages count as an allowed origin, spelled with the address exactly as
  // configured.
  s->allowed_origins_.push_back("http://" + s->addr_);
  for (const auto& o : s->options_.AllowedOrigins) {
    std::string trimmed = TrimSpace(o);
    if (!trimmed.empty()) s->allowed_origins_.push_back(std::move(trimmed));
  }

  // Only the display writer opens the setup log and timeline for writing; any other host of the
  // API gets them read-only, so two processes do not both write the same files.
  const bool writer = s->displayWriter();
  s->setup_events_ =
      std::make_unique<SetupEventLog>(runtimepaths::Path(s->home_, kSetupLogFileName), !writer, s->CurrentTime());
  std::string timeline_path = runtimepaths::Path(s->home_, timeline::kFileName);
  s->timeline_ = writer ? timeline::Store::Open(timeline_path) : timeline::Store::OpenReadOnly(timeline_path);

  s->ai_theme_ = NewAIThemeRoutes(*s);
  s->themes_ = NewThemeRoutes(*s);
  s->firmware_ = NewFirmwareRoutes(*s);
  s->diagnostics_ = NewDiagnosticsRoutes(*s);
  s->providers_ = NewProviderRoutes(*s);
  return s;
}

void Server::BindDefaultDeps() {
  deps_.loadConfig = [](std::string_view home) { return runtimeconfig::Load(home); };
  deps_.saveConfig = [](std::string_view home, const runtimeconfig::Config& c) { return runtimeconfig::Save(home, c); };
  deps_.now = [] { return SystemClock().Now(); };
  deps_.steadyNow = [] { return std::chrono::steady_clock::now(); };
  deps_.getenv = RealGetenv;
  deps_.executablePath = RealExecutablePath;
  deps_.companionVersion = [] { return std::string(buildinfo::RawVersion()); };
  deps_.companionRevision = [] { return std::string(buildinfo::RawRevision()); };
  deps_.warn = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  // Reads deps_.getenv when called, not when bound, so a replaced getenv also applies to the
  // release check.
  deps_.fetchMacAppRelease = [this](const Context& ctx) { return FetchLatestMacAppRelease(ctx, deps_.getenv); };
  BindDeviceReadDeps();
}

// Dereferences configs_, so it may be called only once New has created the store. The references
// stay valid as long as the server does.
CoreAccess Server::Access() {
  return CoreAccess{.configs = *configs_,
                    .gate = gate_,
                    .host = *this,
                    .journal = *this,
                    .stream = *this,
                    .proof = *this,
                    .guards = *this};
}

DeviceAccess& Server::deviceAccess() { return *devices_; }

devicemgmt::DeviceManager& Server::devices() { return devices_->manager(); }

providers::Providers& Server::providers() { return providers_->service(); }

Time Server::CurrentTime() const { return deps_.now ? deps_.now() : SystemClock().Now(); }

std::chrono::steady_clock::time_point Server::SteadyNow() const {
  return deps_.steadyNow ? deps_.steadyNow() : std::chrono::steady_clock::now();
}

Status Server::ListenAndServe(const Context& ctx) {
  auto listener = httpserver::Listener::Listen(addr_);
  if (!listener) return Fail(listener.error());
  return Serve(ctx, std::move(*listener));
}

Status Server::Serve(const Context& ctx, httpserver::Listener listener) {
  // Stored before the loop starts, because the Host check compares against the bound port, which
  // differs from the configured one when the caller opened the listener elsewhere.
  listen_port_ = listener.port();
  httpserver::ServeLoop* loop;
  {
    std::lock_guard lock(serve_mu_);
    loops_.push_back(std::make_unique<httpserver::ServeLoop>(options_.Serve));
    // The raw pointer stays good after the lock is released: the vector may grow, but the loop
    // itself is on the heap. It stays in loops_ after Serve returns, so the destructor can wait
    // for handlers that overran.
    loop = loops_.back().get();
  }
  Status served = loop->Serve(ctx, std::move(listener), MakeService());
  // A stop past the grace time is reported as it is; everything else is a
  // failure of this API's serving.
  if (!served && !Is(served.error(), DeadlineExceeded())) return Fail(Wrap("serve companion api", served.error()));
  return served;
}

Handler Server::MakeHandler() {
  auto router = std::make_shared<httpserver::Router>();
  BuildRoutes(*router);
  // The handler shares ownership of the router but holds a plain pointer to the server, so it must
  // not be called after the server is destroyed.
  return [this, router](Request& req, Response& res) { ServeHTTP(*router, req, res); };
}

httpserver::Service Server::MakeService() {
  auto router = std::make_shared<httpserver::Router>();
  BuildRoutes(*router);
  // Both callbacks use one router, so admission and handling match a path against the same table.
  return httpserver::Service{
      .admit = [this, router](const Request& head) { return AdmitRequest(*router, head); },
      .handle = [this, router](Request& req, Response& res) { ServeHTTP(*router, req, res); },
  };
}

std::vector<std::string> Server::RoutePatterns() {
  httpserver::Router router;
  BuildRoutes(router);
  return router.Patterns();
}

// The order matters: Host first, so a foreign name gets no CORS headers, then Origin, then
// OPTIONS, then the path. The CORS headers are set before matching, so an allowed page can also
// read a 404.
const httpserver::Route* Server::Screen(const httpserver::Router& router, const Request& req, Response& res) {
  // A page on a foreign name that resolves to 127.0.0.1 (DNS rebinding)
  // sends its own name as Host.
  if (!IsAllowedHost(req.header("Host"))) {
    if (IsAIThemePath(req.path())) {
      WriteAIThemeError(res, 403, "local_access_required");
    } else {
      WriteError(res, 403, "host_not_allowed", "Host is not allowed.",
                 "Open the Control Center from this computer's local address.");
    }
    return nullptr;
  }
  std::string origin = TrimSpace(req.header("Origin"));
  // A request without an Origin header passes, as clients other than browsers usually send none;
  // the Host check still applies to it.
  if (!origin.empty()) {
    if (!IsAllowedOrigin(origin)) {
      WriteError(res, 403, "cors_origin_not_allowed", "Origin is not allowed.",
                 "Open the hosted Glowdeck app or the configured local dev origin.");
      return nullptr;
    }
    // Echoes the one origin instead of a wildcard, and Vary keeps a cache from giving that answer
    // to another origin.
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
    res.set_header("Access-Control-Allow-Methods", "GET,POST,PATCH,OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    if (EqualFold(TrimSpaceView(req.header("Access-Control-Request-Private-Network")), "true")) {
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
  }
  // Answered before matching, so a preflight gets 204 for any path, even an unregistered one, and
  // no route handler sees OPTIONS.
  if (req.method() == "OPTIONS") {
    res.status = 204;
    return nullptr;
  }
  const httpserver::Route* route = router.Match(req.path());
  if (!route) httpserver::Router::NotFound(res);
  return route;
}

void Server::ServeHTTP(const httpserver::Router& router, Request& req, Response& res) {
  // Screens again although admission already did: when admission gives no answer its screened
  // response is dropped, so the CORS headers have to be set on this one.
  const httpserver::Route* route = Screen(router, req, res);
  if (!route) return;
  route->handler(req, res);
  if (std::string_view route_name = req.note(kUnadmittedBodyNote); !route_name.empty() && deps_.warn) {
    deps_.warn(fmt::format("route {} decodes a body its admission does not take; answered 500", route_name));
  }
}

// Decides from the head alone, before the body is read. A failed screen becomes the answer; a
// route without an admit function gets a default Admission; otherwise the route's own admission
// decides.
Admission Server::AdmitRequest(const httpserver::Router& router, const Request& head) {
  Response screened;
  const httpserver::Route* route = Screen(router, head, screened);
  if (!route) return Admission{.answer = std::move(screened)};
  if (!route->admit) return {};
  Admission admission = route->admit(head);
  if (admission.answer) {
    // A route's early answer carries the origin's headers like any other.
    for (const auto& [name, value] : screened.headers) {
      // Headers the route set itself win; only absent ones are copied.
      if (!admission.answer->has_header(name)) admission.answer->set_header(name, value);
    }
  }
  return admission;
}

// Zero means not serving yet, and the configured port stands in until Serve stores the bound one.
int Server::port() const {
  if (int p = listen_port_.load(); p != 0) return p;
  auto hp = SplitHostPort(addr_);
  return hp ? std::atoi(hp->second.c_str()) : 0;
}

// The port is required and must match. With port 4000, "LOCALHOST:4000" and "[::1]:4000" pass,
// while "localhost" and "localhost:4001" do not.
bool Server::IsAllowedHost(std::string_view host) const {
  auto hp = SplitHostPort(TrimSpaceView(host));
  if (!hp) return false;
  if (hp->second != std::to_string(port())) return false;
  std::string name = ToLower(hp->first);
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

bool Server::IsAllowedOrigin(std::string_view origin) const {
  std::string_view o = TrimSpaceView(origin);
  if (o.empty()) return false;
  for (const auto& allowed : allowed_origins_) {
    if (allowed == o) return true;
  }
  return IsAllowedPreviewOrigin(o);
}

bool Server::IsAllowedPreviewOrigin(std::string_view origin) const {
  const std::string& prefix = options_.PreviewOriginPrefix;
  const std::string& suffix = options_.PreviewOriginSuffix;
  // Preview origins are off unless both ends are configured; with one end empty the pattern would
  // match far too many hosts.
  if (prefix.empty() || suffix.empty()) return false;
  auto u = httpclient::ParseURL(TrimSpaceView(origin));
  if (!u || u->scheme != "https" || u->has_userinfo || !u->raw_query.empty() || u->force_query || u->has_fragment) {
    return false;
  }
  if (!u->Port().empty()) return false;
  std::string host = TrimLower(u->host);
  if (host.find(':') != std::string::npos) return false;
  // Keeps prefix and suffix from overlapping. With prefix "ab" and suffix "bc", host "abc"
  // satisfies both tests below, but 3 - 2 - 2 would wrap around in the length of the middle part.
  if (host.size() <= prefix.size() + suffix.size()) return false;
  if (!host.starts_with(prefix) || !host.ends_with(suffix)) return false;
  std::string_view middle = std::string_view(host).substr(prefix.size(), host.size() - prefix.size() - suffix.size());
  // The variable part must be a single label: with prefix "a-" and suffix ".b.c", "a-x.b.c" passes
  // and "a-x.y.b.c" does not.
  return !middle.empty() && middle.find('.') == std::string_view::npos;
}

// ---- Setup events and timeline ------------------------------------------------

void Server::RecordSetupEvent(SetupEvent event) {
  // Copied out first, because the event is moved in the next call and the component is passed as a
  // view.
  std::string component = event.Stage;
  RecordSetupEventAs(component, std::move(event));
}

// The setup log receives each event; the returns below only keep some of them from the timeline.
void Server::RecordSetupEventAs(std::string_view component, SetupEvent event) {
  Time now = CurrentTime();
  setup_events_->Record(now, event);
  // The start of a search would flood the timeline; its result is enough.
  if (event.Stage == "device_search" && event.Status == kSetupStarted) return;
  // Within one session a retry's start does not hide a failure shown there.
  if (auto current = timeline_.Latest(component); current && current->State == kSetupFailed &&
                                                  event.Status == kSetupStarted &&
                                                  current->CorrelationID == setup_events_->SessionID(now)) {
    return;
  }
  RecordTimeline(timeline::Event{.Component = std::string(component), .State = event.Status, .Reason = event.Code});
}

void Server::RecordTimeline(timeline::Event event) {
  Time now = CurrentTime();
  // Overwrites whatever correlation id the caller set, so entries made through here carry the
  // session current at the time they are stored with.
  event.CorrelationID = setup_events_->SessionID(now);
  timeline_.Record(now, std::move(event));
}

}  // namespace glowdeck::companionapi
