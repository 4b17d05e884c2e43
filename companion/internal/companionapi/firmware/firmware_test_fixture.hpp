// The firmware route tests' world: the daemon's API (display writer) on a
// fake clock, one simulated Glowdeck on the cable and on loopback WiFi, a
// manifest host on loopback, a display stream log the "worker" writes to
// when the stream is restarted, and the install-update child replaced by a
// script that replays what the test leaves in its home.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "companionapi/device_sim_test_support.hpp"
#include "companionapi/firmware/firmware_routes.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/setup_log.hpp"
#include "companionapi/stream_log_fixture.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/target.hpp"
#include "errcode/errcode.hpp"
#include "firmwareupdate/event.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/fakes/process_group.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "usb/sender.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::companionapi::testsupport {

// A file that is missing or cannot be opened reads as an empty string, not an error, so helpers
// such as ChildRuns work before the child has written anything.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cuts the last character, the line's newline, because ChildWrites adds one to each line it is
// given. An event that cannot be formatted gives an empty string.
inline std::string EventLineOf(const firmwareupdate::Event& e) {
  auto line = firmwareupdate::FormatEventLine(e);
  return line ? line->substr(0, line->size() - 1) : "";
}

// SetUp builds the world from the device outwards and starts the daemon last; TearDown ends jobs
// and the daemon before the hosts they talk to. Callbacks run on server and job threads while the
// test thread changes the same fields, so shared state goes through mu_. The mutex is not
// recursive: do not call Config, Saves or another locking helper while holding it.
class FirmwareApiTest : public ::testing::Test {
 protected:
  // WorkerOptions runs before cable_, wifi_ and requests_ are constructed. That works because its
  // callbacks only capture this and touch those members when called. log_ needs h_.home(), so h_
  // must stay declared before it.
  FirmwareApiTest() : h_(false, WorkerOptions()), log_(runtimepaths::DisplayStreamOutLog(h_.home())) {}

  void SetUp() override {
    sim::DeviceIdentity identity;
    identity.device_id = kSimID;
    identity.firmware = "1.0.37";
    // Verification over Cable also looks for cable-health-v1, which is not added here; without it
    // the check ends after the identity proof.
    identity.features.push_back("cable-transfer-v1");
    // Both simulators get this one state, so the cable and WiFi show the same device.
    state_ = std::make_shared<sim::DeviceState>(identity);
    auto c = sim::CableSim::Start(state_);
    // A failed assertion leaves SetUp at once, yet GoogleTest still calls TearDown, which
    // therefore has to cope with members that were not set up.
    ASSERT_TRUE(c) << c.error().Message();
    cable_ = std::move(*c);
    requests_ = sim::CableRequests::Install(*cable_);
    requests_->set_health(CableHealth("boot-1", 3, "usage"));
    wifi_ = std::make_unique<sim::WiFiSim>(sim::WiFiSimOptions{.device_id = kSimID, .device = state_});
    ASSERT_TRUE(wifi_->Start());
    wifi_->SetToken(requests_->token());
    wifi_->SetActiveThemePath("/themes/classic/theme.json");
    sender_ = usb::NewSenderWithConfig(nullptr, nullptr, std::chrono::nanoseconds(0), std::chrono::seconds(2),
                                       std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1));
    manifest_.Get("/firmware-manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = manifest_status_;
      res.set_content(manifest_body_, "application/json");
    });
    // A release host answers a file's address with a redirect to its store.
    manifest_.Get("/releases/latest/firmware-manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_redirect(manifest_location_, 302);
    });
    // The port is known only after binding, and ManifestURL is built from it. Listening blocks, so
    // it gets its own thread.
    manifest_port_ = manifest_.bind_to_any_port("127.0.0.1");
    manifest_thread_ = std::thread([this] { manifest_.listen_after_bind(); });
    // Waits up to about three seconds of real time (3000 pauses of 1 ms) for the listener; the
    // fake clock plays no part here.
    for (int i = 0; i < 3000 && !manifest_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h_.SetEnv(kFirmwareManifestURLEnv, ManifestURL());
    std::filesystem::create_directories(ChildDir());
    // The replacements have to be in place before h_.Start(), so that no request meets the
    // server's own dependencies.
    Bind();
    SetConfig(WiFiConfig());
    // Dated five minutes back on the fake clock, so the marker is older than a restart made during
    // the test.
    log_.At(h_.clock().Now() - std::chrono::seconds(300)).Marker(runtimepaths::kDefaultLaunchAgentLabel);
    h_.Start();
  }

  // Release comes first, since a job whose child is still held would keep the maintenance lock and
  // block the wait after it. The daemon stops before the manifest host and WiFi device it may
  // call. Stopping the manifest server lets its listening thread return, so the join can finish.
  void TearDown() override {
    Release();
    WaitForJobsToEnd();
    (void)h_.Stop();
    manifest_.stop();
    if (manifest_thread_.joinable()) manifest_thread_.join();
    if (wifi_) wifi_->Stop();
  }

  Options WorkerOptions() {
    Options o;
    o.DisplayStreamRunning = [] { return true; };
    // Keeps each pause and resume in order, so a test can check that they pair up.
    o.PauseDisplayStream = [this](bool paused) {
      std::lock_guard lock(mu_);
      pauses_.push_back(paused);
    };
    // A test's refresh_ replaces the default wholly: no frame is sent and no log line written
    // unless it does so itself. It is read without mu_, so set it before the job starts.
    o.RefreshDisplayStream = [this](const Context&, std::string_view target) -> Status {
      if (refresh_) return refresh_(target);
      WorkerSendsFrame(target);
      return Ok();
    };
    return o;
  }

  void Bind() {
    Server& s = h_.server();
    s.deps().executablePath = [] { return std::string(GLOWDECK_FAKE_INSTALL_UPDATE); };
    // The configuration lives in cfg_; the home directory passed in is ignored and no config file
    // is read.
    s.deps().loadConfig = [this](std::string_view) -> Result<runtimeconfig::Config> {
      std::lock_guard lock(mu_);
      return cfg_;
    };
    // Stores the configuration as given, without the Normalize that SetConfig applies, so a test
    // sees what the code really saved.
    s.deps().saveConfig = [this](std::string_view, const runtimeconfig::Config& c) -> Status {
      std::lock_guard lock(mu_);
      ++saves_;
      cfg_ = c;
      return Ok();
    };
    s.deps().fetchMacAppRelease = [](const Context&) -> Result<GithubRelease> { return Fail(NewError("offline")); };
    // Moves the fake clock instead of waiting, so polling loops with a deadline on the server
    // clock run out in almost no real time. A cancelled context is checked first and leaves the
    // clock alone.
    s.deps().sleep = [this](const Context& ctx, Duration d) -> Status {
      if (auto err = ctx.Err()) return Fail(*err);
      h_.clock().Advance(d);
      return Ok();
    };
    s.deps().readCableHealth = [this](const Context& ctx, const std::string& port, const std::string& id) {
      return h_.server().devices().ReadCableDeviceHealth(ctx, port, id);
    };
    // With the cable detached, the error carries the serial-port-not-found code, so callers can
    // tell it from other failures.
    s.deps().resolveCablePort = [this](const Context&, const std::string&, const std::string&) -> Result<std::string> {
      if (!cable_attached_) {
        return Fail(usb::WrapTransportError(errcode::kTransportSerialPortNotFound, "resolve", "",
                                            NewError("no serial port"), ""));
      }
      return cable_->path();
    };
    auto& d = s.devices();
    d.resolveCablePort = s.deps().resolveCablePort;
    d.readCableHello = [this](const Context&, const std::string& port) { return sender_->ReadHello(port); };
    d.readCableHealthRaw = [this](const Context& ctx, const std::string& p, const std::string& id) {
      return sender_->ReadHealth(ctx, p, id);
    };
    d.resetCableSender = [this] { sender_->Close(); };
    // Unlike the server's sleep above, this one leaves the fake clock where it is; retries in the
    // device manager use up no server time.
    d.sleep = [](const Context& ctx, Duration) -> Status { return ctx.Err() ? Fail(*ctx.Err()) : Ok(); };
  }

  // Both render counters are present, as UnchangedLivePicture demands. SetUp's call gives full 3,
  // partial 0 and last kind "usage" on boot "boot-1"; a test changes one argument to mimic a
  // redraw or a reboot.
  static sim::OrderedJson CableHealth(const std::string& boot_id, uint64_t full, const std::string& kind) {
    return sim::OrderedJson{{"ok", true},
                            {"uptimeMs", 1000},
                            {"system", {{"bootId", boot_id}}},
                            {"render", {{"fullCount", full}, {"partialCount", 0}, {"lastKind", kind}}}};
  }

  // The display worker after a restart: a frame to the device and its line
  // in the display stream log.
  void WorkerSendsFrame(std::string_view target) {
    // Over Cable only the log line is written and no frame reaches the simulator, so its render
    // counters stay as the test set them.
    if (target == devicemgmt::kCableTarget) {
      std::lock_guard lock(mu_);
      log_.At(h_.clock().Now()).Sent(cable_->path(), "usb", kSimID);
      return;
    }
    httplib::Client device("127.0.0.1", wifi_->port());
    auto res = device.Post("/frame", {{"X-Glowdeck-Token", requests_->token()}}, R"({"v":2,"session":12})",
                           "application/json");
    // A refused frame marks the test as failed but does not stop it; the log line is still
    // written.
    EXPECT_TRUE(res && res->status == 200);
    std::lock_guard lock(mu_);
    log_.At(h_.clock().Now()).Sent(wifi_->BaseURL(), "wifi", kSimID);
  }

  runtimeconfig::Config CableConfig() const { return SimCableConfig(requests_->token()); }
  runtimeconfig::Config WiFiConfig() const { return SimWiFiConfig(requests_->token(), wifi_->BaseURL()); }
  // Normalizes before taking the lock. This does not count in Saves(), which counts only writes
  // through saveConfig.
  void SetConfig(runtimeconfig::Config c) {
    c.Normalize();
    std::lock_guard lock(mu_);
    cfg_ = std::move(c);
  }
  runtimeconfig::Config Config() {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  // The configuration as config.json holds it, for whole comparisons.
  static std::string AsFile(runtimeconfig::Config c) {
    c.Normalize();
    return EncodeRecord(c);
  }
  int Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

  std::string ManifestURL() const {
    return "http://127.0.0.1:" + std::to_string(manifest_port_) + "/firmware-manifest.json";
  }
  std::string RedirectingManifestURL() const {
    return "http://127.0.0.1:" + std::to_string(manifest_port_) + "/releases/latest/firmware-manifest.json";
  }
  void SetManifestLocation(std::string location) {
    std::lock_guard lock(mu_);
    manifest_location_ = std::move(location);
  }
  // Replaces body and status together: leaving out the status sets it back to 200 after an earlier
  // error status.
  void SetManifest(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_body_ = std::move(body);
    manifest_status_ = status;
  }

  // ---- The install-update child ----
  std::string ChildDir() const { return h_.home() + "/fake-install-update"; }
  // Each call overwrites all three files, so nothing from an earlier call remains. Lines {"a",
  // "b"} become "a\nb\n", and an empty list leaves an empty file.
  void ChildWrites(const std::vector<std::string>& out, const std::vector<std::string>& err = {}, int exit = 0) {
    auto join = [](const std::vector<std::string>& lines) {
      std::string text;
      for (const auto& l : lines) text += l + "\n";
      return text;
    };
    std::ofstream(ChildDir() + "/stdout") << join(out);
    std::ofstream(ChildDir() + "/stderr") << join(err);
    std::ofstream(ChildDir() + "/exit") << exit;
  }
  // The file is empty, so only its presence can tell the child anything; create it before the job
  // starts.
  void Hold() { std::ofstream(ChildDir() + "/hold") << ""; }
  void Release() { std::ofstream(ChildDir() + "/release") << ""; }
  // Takes one line in the runs file as one run; no file means zero runs.
  int ChildRuns() {
    const std::string runs = ReadFileText(ChildDir() + "/runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  // Gives 0 when the pid file is missing or empty. Check for that before signalling, because
  // kill() takes 0 as the caller's own process group.
  pid_t ChildPid() { return static_cast<pid_t>(std::atoi(ReadFileText(ChildDir() + "/pid").c_str())); }
  std::vector<std::string> ChildLines(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(ChildDir() + "/" + name));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // ---- Requests ----
  std::pair<int, Json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto client = h_.Client();
    httplib::Result res = method == "GET" ? client->Get(path) : client->Post(path, body, "application/json");
    // Status 0 means that no HTTP response came back. A response whose body is not JSON keeps its
    // status and gets an empty Json.
    if (!res) return {0, Json()};
    return {res->status, ParseJSON(res->body).value_or(Json())};
  }
  // Polls the job until it leaves "installing" (bounded in real time).
  Json PollJob(const std::string& id) {
    Json job;
    // 3000 polls with 10 ms between them allow about 30 seconds. Running out fails the test but
    // still returns the last job seen.
    for (int i = 0; i < 3000; ++i) {
      auto [status, body] = Call("GET", "/v1/updates/install/status?jobId=" + id);
      EXPECT_EQ(status, 200);
      job = body["job"];
      if (job["phase"] != "installing") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job still installing: " << job.dump();
    return job;
  }
  // The job task holds the maintenance lock until it returns.
  void WaitForJobsToEnd() {
    // Taking the lock and dropping it at once is the whole wait. It has no time limit, so a held
    // child must be released first.
    std::lock_guard maintenance(h_.server().devices().deviceMaintenanceMu);
  }
  std::vector<bool> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : h_.server().setupEvents().Snapshot(h_.clock().Now()).Events) {
      // Gives stage/status/message, with /code added only when the event has one.
      out.push_back(e.Stage + "/" + e.Status + "/" + e.Message + (e.Code.empty() ? "" : "/" + e.Code));
    }
    return out;
  }
  std::string DiagnosticLogPath() const { return runtimepaths::FirmwareUpdateLog(h_.home()); }

  std::mutex mu_;
  runtimeconfig::Config cfg_;  // guarded by mu_
  int saves_ = 0;              // guarded by mu_
  std::vector<bool> pauses_;   // guarded by mu_
  std::string manifest_body_ = R"({"release":"r1","artifacts":[]})";  // guarded by mu_
  int manifest_status_ = 200;                                          // guarded by mu_
  std::string manifest_location_;                                      // guarded by mu_
  // Atomic because the test flips it while server threads resolve the port.
  std::atomic<bool> cable_attached_{true};
  std::function<Status(std::string_view target)> refresh_;
  // Members are destroyed in reverse order, so the simulators and sender below go before the
  // harness. TearDown must therefore stop it while they still exist.
  ServerHarness h_;
  StreamLogFixture log_;  // written under mu_
  std::shared_ptr<sim::DeviceState> state_;
  std::unique_ptr<sim::CableSim> cable_;
  std::shared_ptr<sim::CableRequests> requests_;
  std::unique_ptr<sim::WiFiSim> wifi_;
  std::unique_ptr<usb::Sender> sender_;
  httplib::Server manifest_;
  int manifest_port_ = 0;
  // Must be joined before destruction, since destroying a joinable std::thread ends the process.
  std::thread manifest_thread_;
};

}  // namespace glowdeck::companionapi::testsupport
