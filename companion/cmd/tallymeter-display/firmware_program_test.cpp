// The built daemon's firmware routes as the Control Center uses them: a
// private HOME, loopback only, the simulated Glowdeck on WiFi and a
// manifest host on loopback named by the environment.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "childproc/childproc.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "httpclient/client.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/fake_tallymeter/fake_serve.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/free_port.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "testing/httplib_server/library_tables.hpp"
#include "writerlock/writerlock.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;

// The space and the slash are characters that URL encoding changes, so the token is not one that
// passes through an address unaltered.
constexpr char kFwToken[] = "tok fw/e2e";
// OfferRelease writes this name into its manifest, and the release check queries pass it as the
// board.
constexpr char kFwBoard[] = "esp32-lilygo-t-display-s3";
// The stored theme the device shows before and after an update.
constexpr char kFwThemePath[] = "/themes/classic/theme.json";

// Status 0 means that no HTTP answer arrived. The polling loops rely on this to treat a refused
// connection as "not ready yet".
struct FwReply {
  int status = 0;
  Json body;
};

// A transport failure gives status 0 and an empty body. A body that is not JSON keeps its real
// status but yields a null value.
FwReply FwSend(const std::string& method, const std::string& url, std::string body = "") {
  httpclient::Client client;
  client.timeout = 30s;
  httpclient::Request req;
  req.method = method;
  req.url = url;
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  auto res = client.Do(std::move(req));
  if (!res) return {};
  return {res->status, ParseJSON(res->body).value_or(Json())};
}

// SetUp starts the manifest host and the simulated device but not the daemon. A test first
// prepares the manifest, the saved configuration and the usage scenario, then calls StartDaemon,
// and talks to it through Call. TearDown stops whatever was started.
class FirmwareProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(home(), 0700));
    // A baseline scenario for tests that do not care about usage; ServeUsage later overwrites the
    // same file.
    ASSERT_TRUE(glowdeck::testing::FakeTallymeterScenario()
                    .Version("tallymeter-cli v0.44.1")
                    .Inventory({{"claude", "Claude", true}})
                    .WriteTo(dir_ / "scenario.json"));
    manifest_.Get("/firmware-manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The handlers run on the server's threads while the test replaces the answers, hence the
      // lock here and in the setters.
      std::lock_guard lock(mu_);
      res.status = manifest_status_;
      res.set_content(manifest_body_, "application/json");
    });
    manifest_.Get("/images/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The captured part of the path is the asset name, the same key that OfferRelease stores the
      // image under.
      auto it = images_.find(req.matches[1].str());
      if (it == images_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding before the thread starts makes the port known at once, so ManifestURL is valid as
    // soon as SetUp returns.
    manifest_port_ = manifest_.bind_to_any_port("127.0.0.1");
    httplib_server::MakeLibraryTables();
    // The wait that follows keeps tests from running before the server does, and keeps TearDown's
    // stop from overtaking the start of this thread.
    manifest_thread_ = std::thread([this] { manifest_.listen_after_bind(); });
    while (!manifest_.is_running()) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(device_.Start());
  }

  void TearDown() override {
    // The daemon goes first, while the hosts it may still be talking to are up. Every test that
    // started one thereby also checks that SIGTERM ends it without an error.
    if (daemon_) {
      EXPECT_EQ(0, Terminate());
    }
    // Stopping makes the listening call return; without that the join below would block.
    manifest_.stop();
    manifest_thread_.join();
    device_.Stop();
  }

  std::string home() const { return dir_ / "home"; }
  std::string root() const { return home() + "/.config/tallymeter-display"; }
  std::string ManifestURL() const {
    return "http://127.0.0.1:" + std::to_string(manifest_port_) + "/firmware-manifest.json";
  }
  // Body and status change under one lock, so a request never sees the new body with the old
  // status.
  void SetManifest(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_body_ = std::move(body);
    manifest_status_ = status;
  }

  // The usage tool answers for one provider that is on, so the display
  // worker has frames to send.
  void ServeUsage() {
    // Must run before StartDaemon in the tests that wait for frames, as they do not rewrite the
    // scenario afterwards.
    ASSERT_TRUE(glowdeck::testing::OneProviderScenario().EnabledFromSettings().WriteTo(dir_ / "scenario.json"));
    ASSERT_TRUE(MakeDirs(home() + "/.config/Tallymeter", 0700));
    ASSERT_TRUE(WriteFilePlain(home() + "/.config/Tallymeter/settings.json", R"({"enabled_providers":["claude"]})"
                                                                             "\n"));
  }

  // A release of firmware for the simulated board with its image served
  // beside the manifest.
  void OfferRelease(const std::string& firmware, const std::string& image) {
    const std::string asset = "glowdeck-" + firmware + ".bin";
    {
      // The inner scope releases mu_ before SetManifest locks it again; a std::mutex locked twice
      // by one thread would deadlock. Storing the image first also means the manifest never names
      // a file that is not there yet.
      std::lock_guard lock(mu_);
      images_[asset] = image;
    }
    // For "1.0.37" the release and firmware version read v1.0.37 and the asset is
    // glowdeck-1.0.37.bin. The digest is taken from the very bytes being served, so the download
    // matches it. The job result is expected without the leading v.
    SetManifest(fmt::format(R"({{"schemaVersion":1,"release":"v{0}","artifacts":[{{"board":"{1}",)"
                            R"("firmwareVersion":"v{0}","asset":"{2}","firmwareUrl":"http://127.0.0.1:{3}/images/{2}",)"
                            R"("sha256":"{4}"}}]}})",
                            firmware, kFwBoard, asset, manifest_port_, firmwareupdate::SHA256Hex(image)));
  }

  // An empty token stores a device that is known but not paired, which the refusal test uses.
  [[nodiscard]] Status SaveWiFiConfig(const std::string& token) {
    runtimeconfig::Config c;
    c.ConnectionMode = "wifi";
    c.DeviceTarget = device_.BaseURL();
    c.DeviceToken = token;
    c.DeviceID = "GD-SIM-0001";
    return runtimeconfig::Save(home(), c);
  }

  // The interval defaults to one hour for tests that do not watch periodic frames; the one that
  // waits for drawing to resume passes 1s.
  void StartDaemon(const std::string& manifest_url, const std::string& interval = "1h") {
    // The daemon's whole environment: private directories, the fake usage tool with its scenario
    // and call log, and the manifest address. Apart from the sanitizer options below, nothing is
    // taken from the test process.
    std::vector<std::string> env{"HOME=" + home(),
                                 "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share",
                                 "PATH=/usr/bin:/bin",
                                 "LANG=C",
                                 "GLOWDECK_DISABLE_LAN_SCAN=1",
                                 "TALLYMETER_BIN=" + glowdeck::testing::FakeTallymeterPath(),
                                 "FAKE_TALLYMETER_SCENARIO=" + (dir_ / "scenario.json"),
                                 "FAKE_TALLYMETER_LOG=" + (dir_ / "calls.log"),
                                 "TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL=" + manifest_url};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const std::string addr = "127.0.0.1:" + std::to_string(glowdeck::testing::FreeLoopbackPort());
    // The shell is there only to send stderr to a file. In sh -c the first extra word becomes $0,
    // here the program, and the rest become "$@". Because of exec the daemon replaces the shell
    // and keeps its process id, so the SIGTERM in Terminate reaches the daemon itself.
    childproc::Command cmd{"/bin/sh",
                           {"-c", "exec \"$0\" daemon \"$@\" 2>>\"$DAEMON_ERR\"", TALLYMETER_DISPLAY_BIN,
                            "--transport", "wifi", "--interval", interval, "--api-addr", addr},
                           env};
    // The log path travels as a variable, so the script needs no quoting for it. It is added to
    // cmd.env because the command already holds its own copy of env.
    cmd.env.push_back("DAEMON_ERR=" + (dir_ / "daemon.err"));
    auto p = childproc::Process::Start(Context::Background(), cmd);
    ASSERT_TRUE(p) << p.error().Message();
    daemon_ = std::move(*p);
    origin_ = "http://" + addr;
    // Up to 3000 waits of 20 ms, so about a minute of sleeping plus the time of the requests.
    for (int i = 0; i < 3000 && FwSend("GET", origin_ + "/v1/runtime-health").status != 200; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    // Asked once more to tell a ready daemon from an exhausted loop. A fatal failure here leaves
    // only this helper, not the calling test.
    ASSERT_EQ(FwSend("GET", origin_ + "/v1/runtime-health").status, 200) << ReadFile(dir_ / "daemon.err").value_or("");
  }

  // Returns 0 for an exit without error, 1 when waiting reports an error, and -1 when the daemon
  // had to be killed.
  int Terminate() {
    ::kill(daemon_->pid(), SIGTERM);
    // Wait is called without a time limit, so it runs on another thread and the limit is applied
    // to the future.
    auto done = std::async(std::launch::async, [&] { return daemon_->Wait(); });
    if (done.wait_for(60s) != std::future_status::ready) {
      (void)daemon_->Kill();
      // The thread still uses daemon_, so it has to finish before this function returns; the kill
      // above is what lets it.
      done.wait();
      return -1;
    }
    auto err = done.get();
    return err ? 1 : 0;
  }

  FwReply Call(const std::string& method, const std::string& path, std::string body = "") {
    return FwSend(method, origin_ + path, std::move(body));
  }

  // The job's record once it left "installing" (polled, bounded).
  Json WaitForJobEnd(const std::string& id) {
    Json job;
    // At most 9000 waits of 20 ms, about three minutes. When they run out, the last record is
    // returned still "installing", and the caller's phase check fails with it.
    for (int i = 0; i < 9000; ++i) {
      job = Call("GET", "/v1/updates/install/status?jobId=" + id).body["job"];
      if (job.value("phase", "") != "installing") break;
      std::this_thread::sleep_for(20ms);
    }
    return job;
  }

  // What the daemon and the job wrote, for failure messages.
  std::string Trail() const {
    return ReadFile(dir_ / "daemon.err").value_or("") + ReadFile(root() + "/logs/firmware-update.log").value_or("");
  }

  // Whether another process holds the display writer lock.
  bool WriterLockHeldElsewhere() const {
    // Tries to take the lock itself. Only a LockedError counts as held; another failure, such as
    // an unusable path, gives false.
    auto lock = writerlock::AcquireAt(runtimepaths::DisplayWriterLock(home()));
    return !lock && As<writerlock::LockedError>(lock.error()) != nullptr;
  }

  glowdeck::testing::TempDir dir_{"gd-fw-daemon"};
  // Starts on 1.0.35, below the 1.0.37 that the update tests offer, so an update is due.
  sim::WiFiSim device_{{.firmware = "1.0.35", .token = kFwToken}};
  std::mutex mu_;
  std::string manifest_body_;  // guarded by mu_
  std::map<std::string, std::string> images_;  // by asset name, guarded by mu_
  int manifest_status_ = 200;  // guarded by mu_
  httplib::Server manifest_;
  int manifest_port_ = 0;
  std::thread manifest_thread_;
  // Null in a test that never got a daemon running, which is why TearDown checks it.
  std::unique_ptr<childproc::Process> daemon_;
  std::string origin_;
};

// One daemon answers every case while the manifest is changed underneath it, so no case may depend
// on an earlier answer.
TEST_F(FirmwareProgramTest, ReleaseCheckAnswersOfTheRunningDaemon) {
  ASSERT_TRUE(SaveWiFiConfig(kFwToken));
  StartDaemon(ManifestURL());
  // The blanks around the message are deliberate: the expected text is "Sharper clock.", so the
  // daemon has to trim it.
  const std::string manifest =
      R"({"release":"r37","artifacts":[{"board":"esp32-lilygo-t-display-s3","firmwareVersion":"1.0.37",)"
      R"("message":"  Sharper clock.  "}]})";
  const std::string query = std::string("/v1/updates/latest?board=") + kFwBoard + "&firmware=";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int manifest_status;
    std::string status;
    std::string message;
  } cases[] = {
      {"update available", query + "1.0.35", manifest, 200, "update_available", "Sharper clock."},
      {"current", query + "1.0.37", manifest, 200, "current", "Firmware is up to date."},
      {"invalid installed version", query + "abc", manifest, 200, "check_failed",
       "Installed firmware version \"abc\" is not a valid version."},
      {"missing device info", "/v1/updates/latest?firmware=1.0.35", manifest, 200, "missing_device_info",
       "Glowdeck update info is not available yet."},
      {"no board release", "/v1/updates/latest?board=other&firmware=1.0.35", manifest, 200, "no_board_release",
       "No update is available for this Glowdeck."},
      {"manifest 404", query + "1.0.35", "gone", 404, "check_failed", "Firmware check failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case relies on a new fetch: with the earlier manifest still in use, 1.0.35 would be
    // answered with update_available instead of check_failed.
    SetManifest(c.body, c.manifest_status);
    const FwReply r = Call("GET", c.path);
    // A failed check is still an HTTP success; the outcome is carried in the status field of the
    // body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.value("status", ""), c.status) << r.body.dump();
    EXPECT_EQ(r.body.value("message", ""), c.message);
    // A missing field reads as false, so only the first case needs the daemon to send it.
    EXPECT_EQ(r.body.value("updateAvailable", false), c.status == "update_available");
  }
  const FwReply post = Call("POST", "/v1/updates/latest");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body["ok"], false);
  EXPECT_EQ(post.body["error"]["code"], "method_not_allowed");
}

TEST_F(FirmwareProgramTest, AManifestHostThatNeverAnswersFailsTheCheckWithinItsLimit) {
  const glowdeck::testing::StalledLoopbackListener stalled;
  // A zero port would mean that the listener was not set up, and the check would then fail for
  // another reason than a stall.
  ASSERT_NE(0, stalled.port());
  ASSERT_TRUE(SaveWiFiConfig(kFwToken));
  StartDaemon("http://127.0.0.1:" + std::to_string(stalled.port()) + "/firmware-manifest.json");
  // The client gives up after 30 s; the route's own limit is 5 s.
  const FwReply r = Call("GET", std::string("/v1/updates/latest?board=") + kFwBoard + "&firmware=1.0.35");
  // Receiving 200 is itself the proof of timing: had the client given up first, FwSend would have
  // returned status 0.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.value("status", ""), "check_failed");
  EXPECT_EQ(r.body.value("message", ""), "Firmware check failed.");
}

TEST_F(FirmwareProgramTest, InstallRefusalsAndStatus) {
  // The device is saved with its address but no token, which the install route must treat as not
  // paired.
  ASSERT_TRUE(SaveWiFiConfig(""));
  StartDaemon(ManifestURL());
  FwReply r = Call("GET", "/v1/updates/install/status");
  // A request without a job id is malformed and gives 400, while a well-formed id that nobody
  // knows gives 404 below.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"]["code"], "missing_update_job");
  r = Call("GET", "/v1/updates/install/status?jobId=firmware-update-1-1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["code"], "update_job_not_found");

  // Not paired: refused before any job exists.
  r = Call("POST", "/v1/updates/install");
  EXPECT_EQ(r.status, 403) << r.body.dump();
  EXPECT_EQ(r.body["error"]["code"], "pairing_required");
  // The refusal must not leave a job behind, so the general status has no firmware entry at all.
  EXPECT_FALSE(Call("GET", "/v1/status").body.contains("firmwareUpdate"));
}

TEST_F(FirmwareProgramTest, ACableOnlyDeviceWithoutACableIsRefusedAndTheConfigurationKept) {
  ASSERT_TRUE(SaveWiFiConfig(kFwToken));
  protocol::DeviceHello hello = device_.Hello();
  // Only this flag changes in the device's own hello, so the refusal has to come from what the
  // device reports, not from the saved configuration.
  hello.Capabilities.Transport.CableOnlyUpdates = true;
  device_.SetHello(hello);
  StartDaemon(ManifestURL());
  // Read after the daemon has become ready, so anything it writes while starting is not mistaken
  // for an effect of the refused install.
  const std::string before = ReadFile(root() + "/config.json").value_or("");
  // Sent with force to show that forcing does not get past the cable requirement.
  FwReply r = Call("POST", "/v1/updates/install", R"({"force":true})");
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(r.body["error"]["code"], "firmware_update_cable_required");
  EXPECT_EQ(r.body["error"]["message"], "Glowdeck installs updates only over the USB cable.");
  EXPECT_EQ(ReadFile(root() + "/config.json").value_or(""), before);
  EXPECT_TRUE(device_.FirmwareUploads().empty());
}

TEST_F(FirmwareProgramTest, ARescueWithoutAnyDeviceEndsInErrorWithItsTrail) {
  // No configuration is saved before this start, so the daemon knows of no device to rescue.
  StartDaemon(ManifestURL());
  FwReply r = Call("POST", "/v1/updates/install", R"({"rescue":true})");
  // The request is accepted although no device exists; the failure appears only later, in the
  // job's record.
  ASSERT_EQ(r.status, 202) << r.body.dump();
  const std::string id = r.body["job"].value("id", "");
  ASSERT_TRUE(id.starts_with("firmware-update-"));
  const Json job = WaitForJobEnd(id);
  EXPECT_EQ(job.value("phase", ""), "error") << job.dump();
  EXPECT_EQ(job.value("message", ""), "Update failed.");
  // Progress reaches 100 on failure as well: it says that the job is over, not that it worked.
  EXPECT_EQ(job.value("progress", 0), 100);
  ASSERT_TRUE(job["logs"].is_array());
  EXPECT_EQ(job["logs"].front(), "Preparing Glowdeck update.");
  EXPECT_EQ(job["logs"].back(), "Update failed.");

  const std::string log_path = root() + "/logs/firmware-update.log";
  // The blanks around the id make sure it stands as a separate field in the log line.
  EXPECT_NE(ReadFile(log_path).value_or("").find(" " + id + " "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  // The diagnostic log must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() + "/logs").c_str(), &st), 0);

  std::vector<std::string> events;
  for (const auto& e : Call("GET", "/v1/setup/events").body.value("events", Json::array())) {
    if (e.value("stage", "") == "firmware_update") events.push_back(e.value("status", ""));
  }
  // Exactly these two, in this order: a repeated or missing event fails the comparison.
  EXPECT_EQ(events, (std::vector<std::string>{"started", "failed"}));
  // A finished job stays visible in the general status, even after an error.
  EXPECT_EQ(Call("GET", "/v1/status").body["firmwareUpdate"].value("id", ""), id);
}

// An image the device can tell apart byte by byte.
std::string FwImage() {
  std::string image(6000, '\0');
  // The product alone repeats every 256 bytes; the shifted term breaks that up. Byte 0 is 0, while
  // byte 256 is 7424 ^ 16, whose low byte is 16. A block written at the wrong place therefore
  // shows in the comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 29) ^ (i >> 4));
  return image;
}

TEST_F(FirmwareProgramTest, AWiFiUpdateWithTheRealChildEndsCompleteAndTheDisplayGoesOn) {
  const std::string image = FwImage();
  OfferRelease("1.0.37", image);
  // The version the simulator takes on after the upload. It equals the offered release, since the
  // result must list the same version as installed and as observed.
  device_.SetNextFirmware("1.0.37");
  device_.SetActiveThemePath(kFwThemePath);
  ServeUsage();
  ASSERT_TRUE(SaveWiFiConfig(kFwToken));
  // A short cycle, so frames that resume after the job are seen.
  StartDaemon(ManifestURL(), "1s");
  // Waits until the display is really being drawn, so that the update interrupts a working
  // display.
  for (int i = 0; i < 3000 && device_.Frames().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(device_.Frames().empty()) << ReadFile(dir_ / "daemon.err").value_or("");
  EXPECT_TRUE(WriterLockHeldElsewhere());

  const FwReply r = Call("POST", "/v1/updates/install");
  ASSERT_EQ(r.status, 202) << r.body.dump();
  const std::string id = r.body["job"].value("id", "");
  const Json job = WaitForJobEnd(id);
  // Counted right after the job ended, as the mark that later frames must pass.
  const size_t frames_at_end = device_.Frames().size();
  EXPECT_EQ(job.value("phase", ""), "complete") << job.dump() << Trail();
  EXPECT_EQ(job.value("message", ""), "Update complete.");
  EXPECT_EQ(job.value("outcome", ""), "updated");
  EXPECT_EQ(job.value("progress", 0), 100);
  const Json result = job.value("result", Json::object());
  EXPECT_EQ(result.value("firmware", ""), "1.0.37");
  EXPECT_EQ(result.value("observedFirmware", ""), "1.0.37");
  // Each flag stands for a separate proof in the result; a missing one reads as false and fails by
  // name.
  for (const char* flag : {"artifactValidated", "uploadAccepted", "helloVerified", "healthVerified", "streamVerified",
                           "renderVerified"}) {
    EXPECT_TRUE(result.value(flag, false)) << flag << " " << job.dump();
  }
  ASSERT_TRUE(job["logs"].is_array());
  // The record keeps a short list of at most 12 entries, while the log file read below is expected
  // to hold the child's output.
  EXPECT_LE(job["logs"].size(), 12u);
  EXPECT_EQ(job["logs"].back(), "Update complete.");

  // One upload, of the released image, and the device runs it.
  ASSERT_EQ(device_.FirmwareUploads().size(), 1u);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print 6000 binary bytes.
  EXPECT_TRUE(device_.FirmwareUploads()[0] == image);
  EXPECT_EQ(device_.Hello().Firmware, "1.0.37");
  // The child's whole trail reached the diagnostic log, without the token.
  const std::string trail = ReadFile(root() + "/logs/firmware-update.log").value_or("");
  EXPECT_NE(trail.find("Done: firmware 1.0.37 installed"), std::string::npos) << trail;
  EXPECT_EQ(trail.find(kFwToken), std::string::npos);

  // The display worker never let go of the device and draws again.
  EXPECT_TRUE(WriterLockHeldElsewhere());
  // Only frames beyond the earlier count matter, since those from before the update would satisfy
  // a plain check for any frame.
  for (int i = 0; i < 3000 && device_.Frames().size() <= frames_at_end; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(device_.Frames().size(), frames_at_end);
}

TEST_F(FirmwareProgramTest, ASecondStartWhileTheUpdateRunsJoinsIt) {
  const std::string image = FwImage();
  OfferRelease("1.0.37", image);
  device_.SetNextFirmware("1.0.37");
  device_.SetActiveThemePath(kFwThemePath);
  // The upload waits until the second start has been answered.
  device_.AddFault({.method = "POST", .path = "/update/firmware", .kind = sim::FaultKind::kHold});
  ServeUsage();
  ASSERT_TRUE(SaveWiFiConfig(kFwToken));
  StartDaemon(ManifestURL());

  const FwReply first = Call("POST", "/v1/updates/install");
  ASSERT_EQ(first.status, 202) << first.body.dump();
  const std::string id = first.body["job"].value("id", "");
  // Once a request is held the job has surely reached its upload, and the second start cannot come
  // too early.
  ASSERT_TRUE(device_.WaitHeld(1, 120s)) << ReadFile(dir_ / "daemon.err").value_or("");
  const FwReply second = Call("POST", "/v1/updates/install", R"({"force":true})");
  // Checked while the upload is still held, so it shows the lock in the middle of an update and
  // not just before or after it.
  EXPECT_TRUE(WriterLockHeldElsewhere());
  device_.ReleaseHeld();
  EXPECT_EQ(second.status, 202) << second.body.dump();
  // The same id proves that the second request joined the running job, although it asked for
  // force.
  EXPECT_EQ(second.body["job"].value("id", ""), id);
  EXPECT_EQ(second.body["job"].value("phase", ""), "installing");

  const Json job = WaitForJobEnd(id);
  EXPECT_EQ(job.value("phase", ""), "complete") << job.dump() << Trail();
  // The second start must not cause another upload, neither during the first job nor by the time
  // it has ended.
  ASSERT_EQ(device_.FirmwareUploads().size(), 1u);
  EXPECT_TRUE(device_.FirmwareUploads()[0] == image);
}

}  // namespace
}  // namespace glowdeck::cli
