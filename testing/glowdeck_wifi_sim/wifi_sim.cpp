/*
 * Answers HTTP requests the way the display would, on one listener and, when asked, a second one
 * for raw uploads. Registered routes on both enter through Route, which logs the request, turns it
 * away during a restart, tries a scripted fault, runs the handler, and then tries the faults meant
 * for afterwards. Device state, the request log and the fault list sit in one State behind one
 * non-recursive mutex, so code holding it must not call an accessor that locks it. Held and
 * delayed requests sleep on the shared condition variable, which is why Stop wakes them before it
 * joins the server threads.
 */
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "base/json.hpp"
#include "base/text.hpp"
#include "testing/httplib_server/acceptable_port.hpp"
#include "testing/httplib_server/exclusive_port.hpp"
#include "testing/httplib_server/listening.hpp"
#include "usb/transfer.hpp"

namespace glowdeck::sim {
namespace {

// Bounds what a log entry keeps: 64 << 10 is 65536 bytes, while a request body may reach 8 MiB.
constexpr size_t kLoggedBodyBytes = 64 << 10;

// Gives 32 hex digits, each from the low four bits of a fresh random value. Pairing uses the whole
// string, boot ids its first 8 characters.
std::string RandomToken() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 32; ++i) out += kHex[rd() & 15];
  return out;
}

void ReplyJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string ErrorJSON(std::string_view code) {
  JsonWriter w;
  w.BeginObject().Field("ok", false).Field("error", code).EndObject();
  return w.text();
}

// The server's descriptor of the connection a request came in on: httplib
// does not hand it to handlers, so it is found by its two ports.
int FindConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for descriptors that are not sockets, such as plain files or the directory stream
    // itself; getpeername below then rules out listening sockets, which have no peer.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port_of = [](const sockaddr_storage& s) -> int {
      if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
      if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
      return -1;
    };
    // The order of the two ports matters when the client lives in the same process. With the
    // server on 8080 and the client on 50000, the client's own descriptor has local 50000 and peer
    // 8080, so only the server's end matches.
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Swaps the connection for an unconnected socket, so the peer sees the
// connection end (reset when abortive) and the server's own writes and close
// land on the stand-in.
void DropConnection(const httplib::Request& req, bool reset) {
  int fd = FindConnection(req);
  if (fd < 0) return;
  if (reset) {
    // Linger switched on with a zero timeout makes the close send a reset instead of an orderly
    // end of stream.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  int standin = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (standin < 0) return;
  dup2(standin, fd);
  close(standin);
}

}  // namespace

// Everything here is read and written under mu. One cv serves several conditions (held count,
// requests in flight, releases, stopping), so changes use notify_all and each waiter rechecks its
// own predicate.
struct WiFiSim::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Set by Stop and not cleared afterwards; from then on delays and holds end at once.
  bool stopping = false;
  protocol::DeviceHello hello;
  std::string token;
  std::vector<FaultRule> faults;
  std::vector<LoggedRequest> log;
  int in_flight = 0;
  int max_in_flight = 0;
  int held = 0;
  uint64_t releases = 0;  // ReleaseHeld calls so far
  std::vector<SimAsset> assets;
  std::vector<std::string> frames;
  std::string active_theme = "classic";
  std::string theme_spec_path;
  bool theme_spec_off = false;  // stored but not shown, as after some restarts
  // MD5 of the asset as it was when activated; a later upload to the same path does not change it.
  std::string theme_spec_hash;
  std::string screensaver_path;
  SimRenderHealth render;
  int brightness = 80;
  bool standby_enabled = false;
  int standby_timeout = 10;
  int standby_brightness = 10;
  uint64_t full = 0;
  uint64_t partial = 0;
  std::string last_kind = "clock";
  // Set when a theme is activated and used up by the next accepted frame, which then counts as a
  // full render.
  bool fresh_theme = false;
  std::string boot_id = RandomToken().substr(0, 8);
  std::chrono::steady_clock::time_point booted = std::chrono::steady_clock::now();
  std::vector<std::string> firmware_uploads;
  std::string next_firmware;
  // No timer ends a restart: the flag stays set until AdvanceReboot is called after reboot_done.
  bool rebooting = false;
  std::chrono::steady_clock::time_point reboot_done;
};

// Builds the hello once from the options. The token and next firmware are copied into the state
// because they can change while the server runs, whereas later code only reads options_.
WiFiSim::WiFiSim(WiFiSimOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  protocol::DeviceHello h;
  h.Kind = "hello";
  h.ProtocolVersion = 2;
  h.SupportedProtocolVersions = {1, 2};
  h.PreferredProtocolVersion = 2;
  h.Board = options_.board;
  h.Firmware = options_.firmware;
  h.DeviceID = options_.device_id;
  h.NetworkMode = "wifi";
  h.Features = {"theme", "theme-spec-v1", "usage-windows-v1", "provider-slots-v1"};
  h.MaxFrameBytes = options_.max_frame_bytes;
  h.Capabilities.Display.WidthPx = 320;
  h.Capabilities.Display.HeightPx = 170;
  h.Capabilities.Display.ColorDepthBits = 16;
  h.Capabilities.Display.Brightness = {true, 10, 100};
  h.Capabilities.Standby = {true, 1, 120, 10, true};
  h.Capabilities.Theme.SupportsThemeSpecV1 = true;
  h.Capabilities.Theme.SupportsUsageWindowsV1 = true;
  h.Capabilities.Theme.MaxUsageWindows = 4;
  h.Capabilities.Theme.SupportsStoredThemes = true;
  h.Capabilities.Theme.MaxThemeSpecBytes = 16384;
  h.Capabilities.Theme.MaxStoredThemeSpecBytes = 32768;
  h.Capabilities.Theme.BuiltinThemes = {"classic"};
  h.Capabilities.Auth = protocol::AuthCapabilities{!options_.token.empty(), "X-Glowdeck-Token", false, 0};
  h.Capabilities.Transport.Active = "wifi";
  h.Capabilities.Transport.Supported = {"usb", "wifi"};
  h.Capabilities.Transport.Mode = "wifi";
  state_->hello = h;
  state_->token = options_.token;
  state_->next_firmware = options_.next_firmware;
}

// The threads must be joined before the members go away, since destroying a joinable std::thread
// ends the process. Stop may already have been called; a second call finds nothing left to do.
WiFiSim::~WiFiSim() { Stop(); }

// Registers the routes before listening, so no request can arrive ahead of its handler. An error
// return leaves whatever was already opened in place, for Stop or the destructor to take down.
Status WiFiSim::Start() {
  server_ = std::make_unique<httplib::Server>();
  auto& s = *server_;
  // A held or delayed request keeps its worker thread, so the pool has to be larger than the
  // number of requests a test parks at once. httplib takes ownership of the returned pool.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // 8 << 20 is 8388608 bytes. httplib refuses a larger body before the handler runs, so such a
  // request does not reach the log or the fault rules.
  s.set_payload_max_length(8 << 20);
  s.set_read_timeout(std::chrono::seconds(5));
  // One request per connection, so dropping a connection for a fault or a restart cannot disturb a
  // later request on it.
  s.set_keep_alive_max_count(1);
  auto route = [this](std::string name) {
    // The name is captured by value because the handler outlives this call to Start.
    return [this, name](const httplib::Request& req, httplib::Response& res) { Route(name, req, res); };
  };
  s.Get("/hello", route("hello"));
  s.Get("/health", route("health"));
  s.Post("/frame", route("frame"));
  s.Get("/assets", route("assets-list"));
  s.Post("/assets", route("assets-upload"));
  s.Delete("/assets", route("assets-delete"));
  s.Post("/theme/active", route("theme"));
  s.Post("/screensaver/active", route("screensaver"));
  s.Post("/api/pair", route("pair"));
  s.Post("/api/connection-mode/confirm", route("confirm"));
  s.Post("/api/settings", route("settings"));
  // The default target of a redirect fault, so a client that follows the redirect shows up in the
  // log as a request for /moved.
  s.Get("/moved", route("moved"));
  s.Post("/update/firmware", route("firmware"));
  // Unknown routes are logged and faulted like known ones.
  s.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    // httplib also calls this for error replies made by handlers. The empty-body test keeps their
    // own codes, such as "cable_only" or "asset_not_found", from being replaced.
    if (res.status == 404 && res.body.empty()) ReplyJSON(res, 404, ErrorJSON("not_found"));
    (void)req;
  });
  httplib_server::BindExclusively(s);
  if (options_.port == 0) {
    port_ = s.bind_to_any_port(options_.host);
    if (port_ <= 0) return Fail(Errorf("simulator: cannot listen on {}", options_.host));
  } else {
    if (!s.bind_to_port(options_.host, options_.port)) {
      return Fail(Errorf("simulator: cannot listen on {}:{}", options_.host, options_.port));
    }
    port_ = options_.port;
  }
  if (!httplib_server::ListenInBackground(s, thread_)) return Fail(Errorf("simulator: {} did not start", BaseURL()));
  if (options_.raw_upload) {
    // A separate server with its own port and thread, but its route goes through the same Route,
    // so the log, faults, in-flight count and restart are shared with the main listener.
    raw_server_ = std::make_unique<httplib::Server>();
    raw_server_->set_payload_max_length(8 << 20);
    raw_server_->set_read_timeout(std::chrono::seconds(5));
    raw_server_->Post("/update/firmware.raw", route("firmware-raw"));
    httplib_server::BindExclusively(*raw_server_);
    // A failed raw upload whose text holds "404" counts as a device without
    // the raw route, and the text carries the port.
    raw_port_ = options_.raw_port == 0 ? httplib_server::BindToAcceptablePort(
                                             *raw_server_, options_.host,
                                             [](int port) { return httplib_server::PortAvoids(port, {"404"}); })
                                       : (raw_server_->bind_to_port(options_.host, options_.raw_port) ? options_.raw_port : -1);
    // Catches a failure on either path: a fixed port that cannot be bound is turned into -1 above.
    if (raw_port_ <= 0) return Fail(Errorf("simulator: cannot open the raw upload port on {}", options_.host));
    if (!httplib_server::ListenInBackground(*raw_server_, raw_thread_)) {
      return Fail(Errorf("simulator: raw upload port {} did not start", raw_port_));
    }
  }
  return Ok();
}

// Safe order for shutdown: wake the sleeping handlers, stop the listener, join its thread, then
// destroy the server that thread was running in.
void WiFiSim::Stop() {
  {
    // Without this wake-up a request in kHold would wait on, and the join below would never
    // return. The lock is confined to this block because handlers need the mutex to finish.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  if (raw_server_) raw_server_->stop();
  if (raw_thread_.joinable()) raw_thread_.join();
  raw_server_.reset();
}

std::string WiFiSim::BaseURL() const {
  if (options_.host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", options_.host, port_);
  return fmt::format("http://{}:{}", options_.host, port_);
}

// Rules are tried in the order they were added and the first match wins, so a specific rule has to
// be added before a general one.
void WiFiSim::AddFault(FaultRule rule) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(rule));
}

void WiFiSim::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::vector<LoggedRequest> WiFiSim::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

// Empties the log only; the peak reported by MaxInFlight carries on.
void WiFiSim::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

// Returns false on timeout. Call it before ReleaseHeld, because a release frees only the requests
// already held at that moment.
bool WiFiSim::WaitHeld(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->held >= n; });
}

// Advances a counter instead of setting a flag, so a request held after this call waits for the
// next release.
void WiFiSim::ReleaseHeld() {
  std::lock_guard lock(state_->mu);
  ++state_->releases;
  state_->cv.notify_all();
}

int WiFiSim::MaxInFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->max_in_flight;
}

bool WiFiSim::WaitInFlight(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->in_flight >= n; });
}

// With a shared device the answer is parsed from that device's own hello line, and is an empty
// hello if the line does not parse; the stored hello is not consulted. Otherwise it locks the
// mutex, so callers must not hold it.
protocol::DeviceHello WiFiSim::Hello() const {
  if (options_.device) {
    if (auto h = protocol::ParseDeviceHello(options_.device->HelloLine("wifi"))) return *h;
    return {};
  }
  std::lock_guard lock(state_->mu);
  return state_->hello;
}

void WiFiSim::SetHello(const protocol::DeviceHello& hello) {
  std::lock_guard lock(state_->mu);
  state_->hello = hello;
}

std::string WiFiSim::Token() const {
  std::lock_guard lock(state_->mu);
  return state_->token;
}

void WiFiSim::SetToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}

void WiFiSim::SetPendingWiFiTransition(bool pending) {
  std::lock_guard lock(state_->mu);
  auto& t = state_->hello.Capabilities.Transport;
  t.TransitionPending = pending;
  t.TransitionFrom = pending ? "usb" : "";
  t.TransitionTo = pending ? "wifi" : "";
}

std::vector<SimAsset> WiFiSim::Assets() const {
  std::lock_guard lock(state_->mu);
  return state_->assets;
}

// Replaces an existing path in place, which keeps paths unique and the listing order stable. Locks
// the mutex itself, so it must be called without it.
void WiFiSim::PutAsset(std::string path, std::string data) {
  std::lock_guard lock(state_->mu);
  for (auto& a : state_->assets) {
    if (a.path == path) {
      a.data = std::move(data);
      return;
    }
  }
  state_->assets.push_back({std::move(path), std::move(data)});
}

std::vector<std::string> WiFiSim::Frames() const {
  std::lock_guard lock(state_->mu);
  return state_->frames;
}

std::string WiFiSim::ActiveThemePath() const {
  std::lock_guard lock(state_->mu);
  return state_->theme_spec_path;
}

// Changes only the path. The asset store is not checked, the hash stays as it was, and the next
// frame is not made a full render, unlike activation by request.
void WiFiSim::SetActiveThemePath(std::string path) {
  std::lock_guard lock(state_->mu);
  state_->theme_spec_path = std::move(path);
}

void WiFiSim::SetStoredThemeOff(bool off) {
  std::lock_guard lock(state_->mu);
  state_->theme_spec_off = off;
}

void WiFiSim::SetActiveTheme(std::string theme) {
  std::lock_guard lock(state_->mu);
  state_->active_theme = std::move(theme);
}

SimRenderHealth WiFiSim::RenderHealth() const {
  std::lock_guard lock(state_->mu);
  return state_->render;
}

void WiFiSim::SetRenderHealth(SimRenderHealth health) {
  std::lock_guard lock(state_->mu);
  state_->render = std::move(health);
}

std::string WiFiSim::ScreensaverPath() const {
  std::lock_guard lock(state_->mu);
  return state_->screensaver_path;
}

int WiFiSim::BrightnessPercent() const {
  std::lock_guard lock(state_->mu);
  return state_->brightness;
}

uint64_t WiFiSim::FullRenders() const {
  std::lock_guard lock(state_->mu);
  return state_->full;
}

uint64_t WiFiSim::PartialRenders() const {
  std::lock_guard lock(state_->mu);
  return state_->partial;
}

// ---- Dispatch -----------------------------------------------------------------

void WiFiSim::Route(const std::string& name, const httplib::Request& req, httplib::Response& res) {
  {
    // Logged before anything can turn the request away, so requests that are reset or faulted
    // still appear in Requests. The block ends the lock before the handlers, which take it
    // themselves.
    std::lock_guard lock(state_->mu);
    LoggedRequest l;
    l.method = req.method;
    l.path = req.path;
    l.target = req.target;
    // Left unset when the header is absent, so a test can tell a missing token from an empty one.
    if (req.has_header("X-Glowdeck-Token")) l.token = req.get_header_value("X-Glowdeck-Token");
    l.content_type = req.get_header_value("Content-Type");
    l.connection = req.get_header_value("Connection");
    l.body = req.body.substr(0, kLoggedBodyBytes);
    if (req.has_header("Content-Length")) l.content_length = std::stoll(req.get_header_value("Content-Length"));
    if (req.has_file("asset")) l.file_name = req.get_file_value("asset").filename;
    if (req.has_file("firmware")) l.file_name = req.get_file_value("firmware").filename;
    state_->log.push_back(std::move(l));
    // Counts this request before taking the maximum: with one already running, in_flight becomes 2
    // and the peak is at least 2.
    state_->max_in_flight = std::max(state_->max_in_flight, ++state_->in_flight);
    state_->cv.notify_all();
  }
  // Lowers the in-flight count on each way out of Route, early returns and exceptions included.
  // Its destructor locks the mutex, so Route must not be holding it when it returns.
  struct Leave {
    State* s;
    ~Leave() {
      std::lock_guard lock(s->mu);
      --s->in_flight;
      s->cv.notify_all();
    }
  } leave{state_.get()};

  // Comes before the fault rules, so a request lost to a restart does not use up a rule's count.
  if (AdvanceReboot()) {
    DropConnection(req, true);  // a restarting device answers nothing
    return;
  }
  // True means the fault has settled the outcome, so both the handler and the after-handler rules
  // are skipped. Delays and holds return false and go on to the handler.
  if (ApplyFault(req, res, false)) return;
  if (name == "firmware" || name == "firmware-raw")
    HandleFirmware(req, res, name == "firmware-raw");
  else if (name == "hello")
    HandleHello(req, res);
  else if (name == "health")
    HandleHealth(req, res);
  else if (name == "frame")
    HandleFrame(req, res);
  else if (name == "assets-list")
    HandleAssetsList(req, res);
  else if (name == "assets-upload")
    HandleAssetUpload(req, res);
  else if (name == "assets-delete")
    HandleAssetDelete(req, res);
  else if (name == "theme")
    HandleActivate(req, res, false);
  else if (name == "screensaver")
    HandleActivate(req, res, true);
  else if (name == "pair")
    HandlePair(req, res);
  else if (name == "confirm")
    HandleConfirm(req, res);
  else if (name == "settings")
    HandleSettings(req, res);
  else if (name == "moved")
    res.set_content("moved here", "text/plain");
  // The handler's changes to the device stand even if a fault now replaces its reply or drops the
  // connection.
  ApplyFault(req, res, true);
}

// Chooses a rule under the lock but acts on it after unlocking, because several kinds lock again
// through Hello, PutAsset or a wait. At most one rule hits per call.
bool WiFiSim::ApplyFault(const httplib::Request& req, httplib::Response& res, bool after) {
  std::optional<FaultRule> hit;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->faults.begin(); it != state_->faults.end(); ++it) {
      if (it->after_handler != after) continue;
      if (!it->method.empty() && it->method != req.method) continue;
      if (!it->path.empty() && it->path != req.path) continue;
      if (it->body_bytes >= 0 && static_cast<int64_t>(req.body.size()) != it->body_bytes) continue;
      // Copied, since the rule may be erased on the next line and other threads can edit the list
      // while this request sleeps.
      hit = *it;
      // A rule with times 2 goes to 1 on the first hit and is erased on the second. With -1 the
      // first test fails, so it is never counted down. Erasing invalidates the iterator, hence the
      // break straight after.
      if (it->times > 0 && --it->times == 0) state_->faults.erase(it);
      break;
    }
  }
  if (!hit) return false;
  switch (hit->kind) {
    case FaultKind::kWrongToken:
      ReplyJSON(res, 401, ErrorJSON("unauthorized"));
      return true;
    case FaultKind::kDelay: {
      std::unique_lock lock(state_->mu);
      // The wait gives up the mutex, so other requests proceed, and Stop cuts the delay short.
      state_->cv.wait_for(lock, hit->delay, [&] { return state_->stopping; });
      return false;
    }
    case FaultKind::kHold: {
      std::unique_lock lock(state_->mu);
      // Remembers the count at arrival: a request that sees 3 sleeps until a later ReleaseHeld
      // makes it 4, so earlier releases do not let it through.
      const uint64_t seen = state_->releases;
      ++state_->held;
      // Wakes WaitHeld, which watches the count just raised.
      state_->cv.notify_all();
      state_->cv.wait(lock, [&] { return state_->stopping || state_->releases != seen; });
      --state_->held;
      return false;
    }
    case FaultKind::kRedirect:
      res.status = 302;
      res.set_header("Location", hit->location);
      // Needed for rules applied after the handler, whose reply body would otherwise go out with
      // the redirect.
      res.body.clear();
      return true;
    case FaultKind::kStatus:
      res.status = hit->status;
      res.set_content(hit->body, "application/json");
      return true;
    case FaultKind::kReset:
      DropConnection(req, true);
      return true;
    case FaultKind::kCloseWithoutReply:
      DropConnection(req, false);
      return true;
    case FaultKind::kShortWrite: {
      // A request without an asset file is handled normally, though the hit has already been
      // counted against the rule.
      if (!req.has_file("asset")) return false;
      const std::string data = req.get_file_value("asset").content;
      // Ten bytes are stored as nine. The empty check keeps size() - 1 from wrapping around.
      PutAsset(req.get_param_value("path"), data.substr(0, data.empty() ? 0 : data.size() - 1));
      ReplyJSON(res, 200, R"({"ok":true})");
      return true;
    }
    case FaultKind::kTruncatedHello: {
      protocol::DeviceHello h = Hello();
      // The hello's identity, then a capabilities key with no value, as
      // firmware that runs out of buffer writes it.
      JsonWriter w;
      w.BeginObject()
          .Field("kind", "hello")
          .Field("board", h.Board)
          .Field("firmware", h.Firmware)
          .Field("deviceId", h.DeviceID);
      // The writer's object is deliberately still open here, so the added text continues it and
      // the result is not valid JSON. Status 200 means the client notices only when it parses the
      // body.
      std::string body = w.text() + ",\"capabilities\":}\n";
      res.status = 200;
      res.set_content(body, "application/json");
      return true;
    }
  }
  return false;
}

// An empty expected token lets the request through; otherwise the header must match exactly, and a
// missing header counts as empty. Replies 401 itself, so callers just return. Token locks the
// mutex, so handlers check before locking.
bool WiFiSim::CheckToken(const httplib::Request& req, httplib::Response& res) {
  std::string want = Token();
  if (want.empty()) return true;
  if (req.get_header_value("X-Glowdeck-Token") == want) return true;
  ReplyJSON(res, 401, ErrorJSON("unauthorized"));
  return false;
}

// ---- Routes ---------------------------------------------------------------------

std::vector<std::string> WiFiSim::FirmwareUploads() const {
  std::lock_guard lock(state_->mu);
  return state_->firmware_uploads;
}

// Read when a restart ends, so a change made during a restart still counts. The value is kept for
// later restarts too.
void WiFiSim::SetNextFirmware(std::string firmware) {
  std::lock_guard lock(state_->mu);
  state_->next_firmware = std::move(firmware);
}

bool WiFiSim::Rebooting() const { return AdvanceReboot(); }

std::string WiFiSim::BootID() const {
  std::lock_guard lock(state_->mu);
  return state_->boot_id;
}

// The restart ends lazily, on the first call after its deadline, from Route or Rebooting. Until
// such a call the firmware version and boot id keep their old values. Uptime then counts from that
// call, not from the deadline.
bool WiFiSim::AdvanceReboot() const {
  std::lock_guard lock(state_->mu);
  if (!state_->rebooting) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < state_->reboot_done) return true;
  state_->rebooting = false;
  if (!state_->next_firmware.empty()) state_->hello.Firmware = state_->next_firmware;
  state_->boot_id = RandomToken().substr(0, 8);
  state_->booted = now;
  return false;
}

void WiFiSim::HandleFirmware(const httplib::Request& req, httplib::Response& res, bool raw) {
  if (!CheckToken(req, res)) return;
  if (options_.cable_only_updates) {
    ReplyJSON(res, 404, ErrorJSON("cable_only"));
    return;
  }
  std::string image;
  if (raw) {
    image = req.body;
  } else if (req.has_file("firmware")) {
    image = req.get_file_value("firmware").content;
  }
  // Also covers a form that has no "firmware" part, which leaves the image empty.
  if (image.empty()) {
    ReplyJSON(res, 400, ErrorJSON("no_firmware"));
    return;
  }
  std::lock_guard lock(state_->mu);
  state_->firmware_uploads.push_back(std::move(image));
  // This reply still goes out because Route made its restart check earlier. Requests arriving from
  // now on are reset until the delay, 300 ms by default, is over.
  state_->rebooting = true;
  state_->reboot_done = std::chrono::steady_clock::now() + options_.reboot_delay;
  ReplyJSON(res, 200, R"({"ok":true})");
}

void WiFiSim::HandleHello(const httplib::Request& req, httplib::Response& res) {
  if (options_.hello_requires_token && !CheckToken(req, res)) return;
  if (options_.device) {
    ReplyJSON(res, 200, options_.device->HelloLine("wifi"));
    return;
  }
  ReplyJSON(res, 200, protocol::MarshalJSON(Hello()));
}

std::string WiFiSim::HealthJSON() const {
  // Fetched before locking because Hello may take the same mutex.
  const std::string firmware = Hello().Firmware;
  std::lock_guard lock(state_->mu);
  const State& s = *state_;
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.booted);
  JsonWriter w;
  w.BeginObject().Field("ok", true).Field("firmware", firmware);
  w.Key("display").BeginObject().Field("activeTheme", s.active_theme);
  w.Key("themeSpec").BeginObject();
  // A stored theme that is switched off is reported as inactive while its path and hash are still
  // given.
  w.Field("active", !s.theme_spec_path.empty() && !s.theme_spec_off).Field("path", s.theme_spec_path).Field("hash", s.theme_spec_hash);
  const SimRenderHealth& r = s.render;
  w.Field("renderOk", r.render_ok).Field("renderError", r.render_error);
  w.Field("renderErrorAsset", r.render_error_asset).Field("renderFailures", r.render_ok ? 0 : 1);
  w.EndObject();
  w.Key("gif").BeginObject().Field("activePath", r.gif_active_path).Field("filePresent", r.gif_file_present);
  w.Field("decoderAllocated", r.gif_decoder_allocated).Field("decoderOpen", r.gif_decoder_open);
  w.Field("lastError", r.gif_last_error).Field("lastErrorStage", r.gif_last_error_stage).EndObject();
  w.EndObject();
  w.Key("standby").BeginObject().Field("active", r.standby_active);
  w.Field("liveThemePath", r.standby_live_theme_path).EndObject();
  w.Key("render").BeginObject().Field("fullCount", s.full).Field("partialCount", s.partial);
  w.Field("lastKind", s.last_kind).EndObject();
  w.Key("system").BeginObject().Field("bootId", s.boot_id).Field("uptimeMs", static_cast<int64_t>(uptime.count()));
  w.Field("resetCount", 0).Field("resetReason", "power_on").EndObject();
  w.Key("wifi").BeginObject().Field("rssi", -52).Field("channel", 6).Field("phyMode", "n");
  w.Field("sleepMode", "none").Field("weak", false).EndObject();
  w.Key("settings").BeginObject().Key("standby").BeginObject().Field("screensaverPath", s.screensaver_path);
  w.EndObject().EndObject();
  w.EndObject();
  return w.text();
}

void WiFiSim::HandleHealth(const httplib::Request&, httplib::Response& res) { ReplyJSON(res, 200, HealthJSON()); }

void WiFiSim::HandleFrame(const httplib::Request& req, httplib::Response& res) {
  if (!CheckToken(req, res)) return;
  // The limit is inclusive: with the default, 1024 bytes pass and 1025 get 413. Size is checked
  // before the JSON, so an oversized broken frame is reported as too large.
  if (static_cast<int64_t>(req.body.size()) > options_.max_frame_bytes) {
    ReplyJSON(res, 413, ErrorJSON("frame_too_large"));
    return;
  }
  if (!IsValidJSON(req.body)) {
    ReplyJSON(res, 400, ErrorJSON("bad_frame"));
    return;
  }
  if (options_.device) options_.device->RecordFrame(req.body);
  std::lock_guard lock(state_->mu);
  state_->frames.push_back(req.body);
  const bool spec = !state_->theme_spec_path.empty();
  // Activating a theme and then sending three frames adds one full and two partial renders. The
  // flag starts out false, so frames sent before an activation count as partial.
  if (state_->fresh_theme) {
    ++state_->full;
    state_->last_kind = spec ? "theme_spec_usage" : "usage";
    state_->fresh_theme = false;
  } else {
    ++state_->partial;
    state_->last_kind = spec ? "theme_spec_frame" : "usage";
  }
  res.status = 200;
  res.set_content(R"({"ok":true})", "application/json");
}

void WiFiSim::HandleAssetsList(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(state_->mu);
  JsonWriter w;
  w.BeginObject().Key("assets").BeginArray();
  for (const auto& a : state_->assets) {
    w.BeginObject().Field("path", a.path).Field("sizeBytes", static_cast<int64_t>(a.data.size())).EndObject();
  }
  w.EndArray().EndObject();
  ReplyJSON(res, 200, w.text());
}

void WiFiSim::HandleAssetUpload(const httplib::Request& req, httplib::Response& res) {
  if (!CheckToken(req, res)) return;
  std::string path = req.get_param_value("path");
  // Trimming serves only to refuse a blank path; the path is stored exactly as sent.
  if (TrimSpace(path).empty() || !req.has_file("asset")) {
    ReplyJSON(res, 400, ErrorJSON("bad_request"));
    return;
  }
  auto file = req.get_file_value("asset");
  // The hash is optional. When given, it must equal the MD5 hex of the received content, or
  // nothing is stored.
  if (req.has_param("hash") && req.get_param_value("hash") != usb::MD5Hex(file.content)) {
    ReplyJSON(res, 400, ErrorJSON("hash_mismatch"));
    return;
  }
  PutAsset(path, file.content);
  ReplyJSON(res, 200, R"({"ok":true})");
}

void WiFiSim::HandleAssetDelete(const httplib::Request& req, httplib::Response& res) {
  if (!CheckToken(req, res)) return;
  std::string path = req.get_param_value("path");
  std::lock_guard lock(state_->mu);
  auto it =
      std::find_if(state_->assets.begin(), state_->assets.end(), [&](const SimAsset& a) { return a.path == path; });
  if (it == state_->assets.end()) {
    ReplyJSON(res, 404, ErrorJSON("not_found"));
    return;
  }
  // Only the store changes; a theme or screensaver path that names this asset stays set.
  state_->assets.erase(it);
  ReplyJSON(res, 200, R"({"ok":true})");
}

void WiFiSim::HandleActivate(const httplib::Request& req, httplib::Response& res, bool screensaver) {
  if (!CheckToken(req, res)) return;
  auto j = ParseJSON(req.body);
  std::string path;
  if (!j || !j->is_object() || !ReadField(*j, "path", path)) {
    ReplyJSON(res, 400, ErrorJSON("bad_request"));
    return;
  }
  std::lock_guard lock(state_->mu);
  auto it =
      std::find_if(state_->assets.begin(), state_->assets.end(), [&](const SimAsset& a) { return a.path == path; });
  // An empty path is allowed without a matching asset and clears the active theme or screensaver.
  if (!path.empty() && it == state_->assets.end()) {
    ReplyJSON(res, 404, ErrorJSON("asset_not_found"));
    return;
  }
  if (screensaver) {
    state_->screensaver_path = path;
  } else {
    state_->theme_spec_path = path;
    // Activating again ends the state set by SetStoredThemeOff, and the flag set below makes the
    // next frame a full render.
    state_->theme_spec_off = false;
    // Dereferencing the iterator is valid because a non-empty path without an asset has already
    // returned above.
    state_->theme_spec_hash = path.empty() ? "" : usb::MD5Hex(it->data);
    state_->fresh_theme = true;
  }
  ReplyJSON(res, 200, R"({"ok":true})");
}

void WiFiSim::HandlePair(const httplib::Request& req, httplib::Response& res) {
  if (!options_.wifi_pairing) {
    ReplyJSON(res, 404, ErrorJSON("pair_over_usb"));
    return;
  }
  // Pairing again requires the current token. Once SetToken runs below, that old token is refused.
  if (!CheckToken(req, res)) return;
  std::string token = RandomToken();
  SetToken(token);
  {
    std::lock_guard lock(state_->mu);
    // Auth is optional, and SetHello may have installed a hello without it.
    if (state_->hello.Capabilities.Auth) state_->hello.Capabilities.Auth->Paired = true;
  }
  JsonWriter w;
  w.BeginObject().Field("ok", true).Field("token", token).EndObject();
  ReplyJSON(res, 200, w.text());
}

void WiFiSim::HandleConfirm(const httplib::Request& req, httplib::Response& res) {
  if (!CheckToken(req, res)) return;
  auto j = ParseJSON(req.body);
  std::string id;
  if (!j || !j->is_object() || !ReadField(*j, "deviceId", id)) {
    ReplyJSON(res, 400, ErrorJSON("bad_request"));
    return;
  }
  // With a shared device the transition lives there, so the simulator's own hello is left alone.
  // Both branches check the id first, then whether a transition is pending.
  if (options_.device) {
    auto shared = options_.device->identity();
    if (!EqualFold(TrimSpace(id), shared.device_id)) {
      ReplyJSON(res, 409, ErrorJSON("device_id_mismatch"));
    } else if (!shared.transition_pending) {
      ReplyJSON(res, 409, ErrorJSON("no_transition_pending"));
    } else {
      options_.device->ConfirmTransition();
      ReplyJSON(res, 200, R"({"ok":true})");
    }
    return;
  }
  std::lock_guard lock(state_->mu);
  auto& t = state_->hello.Capabilities.Transport;
  // Ignores case and surrounding spaces, so " gd-sim-0001 " matches "GD-SIM-0001".
  if (!EqualFold(TrimSpace(id), state_->hello.DeviceID)) {
    ReplyJSON(res, 409, ErrorJSON("device_id_mismatch"));
    return;
  }
  if (!t.TransitionPending) {
    ReplyJSON(res, 409, ErrorJSON("no_transition_pending"));
    return;
  }
  // Clearing this makes a repeated confirm answer 409 with "no_transition_pending".
  t.TransitionPending = false;
  t.TransitionFrom.clear();
  t.TransitionTo.clear();
  t.Mode = "wifi";
  t.Active = "wifi";
  ReplyJSON(res, 200, R"({"ok":true})");
}

void WiFiSim::HandleSettings(const httplib::Request& req, httplib::Response& res) {
  if (!CheckToken(req, res)) return;
  if (req.get_param_value("api") != "1") {
    ReplyJSON(res, 400, ErrorJSON("bad_request"));
    return;
  }
  // An absent key succeeds and leaves the current value in place. Text that is not a number, or
  // one too large for int, makes stoi throw and becomes false.
  auto number = [&](const char* key, int& out) {
    if (!req.has_param(key)) return true;
    try {
      out = std::stoi(req.get_param_value(key));
      return true;
    } catch (...) {
      return false;
    }
  };
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  // Parsed into copies so that a bad field changes nothing: b=50 with st=x gets 400 and the
  // brightness stays as it was.
  int brightness = s.brightness, timeout = s.standby_timeout, sbr = s.standby_brightness;
  if (!number("b", brightness) || !number("st", timeout) || !number("sbr", sbr)) {
    ReplyJSON(res, 400, ErrorJSON("bad_request"));
    return;
  }
  s.brightness = brightness;
  s.standby_timeout = timeout;
  s.standby_brightness = sbr;
  // Only "1" switches standby on and other values switch it off; leaving the field out keeps the
  // setting.
  if (req.has_param("sb")) s.standby_enabled = req.get_param_value("sb") == "1";
  if (req.has_param("ss")) s.screensaver_path = TrimSpace(req.get_param_value("ss"));
  JsonWriter w;
  w.BeginObject().Field("ok", true).Key("settings").BeginObject();
  w.Key("display").BeginObject().Field("brightnessPercent", s.brightness).EndObject();
  w.Key("standby").BeginObject().Field("enabled", s.standby_enabled).Field("timeoutMinutes", s.standby_timeout);
  w.Field("brightnessPercent", s.standby_brightness).Key("screensaverPath");
  // An unset screensaver is reported as null here, whereas health gives an empty string.
  if (s.screensaver_path.empty())
    w.Null();
  else
    w.String(s.screensaver_path);
  w.EndObject().EndObject().EndObject();
  ReplyJSON(res, 200, w.text());
}

}  // namespace glowdeck::sim
