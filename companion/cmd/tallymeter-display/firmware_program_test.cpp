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
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "childproc/childproc.hpp"
#include "httpclient/client.hpp"
#include "httpserve/library_tables.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/free_port.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;

constexpr char kFwToken[] = "tok fw/e2e";
constexpr char kFwBoard[] = "esp32-lilygo-t-display-s3";

struct FwReply {
  int status = 0;
  Json body;
};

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

class FirmwareProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(home(), 0700));
    ASSERT_TRUE(glowdeck::testing::FakeTallymeterScenario()
                    .Version("tallymeter-cli v0.44.1")
                    .Inventory({{"claude", "Claude", true}})
                    .WriteTo(dir_ / "scenario.json"));
    manifest_.Get("/firmware-manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = manifest_status_;
      res.set_content(manifest_body_, "application/json");
    });
    manifest_port_ = manifest_.bind_to_any_port("127.0.0.1");
    httpserve::MakeLibraryTables();
    manifest_thread_ = std::thread([this] { manifest_.listen_after_bind(); });
    while (!manifest_.is_running()) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(device_.Start());
  }

  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(0, Terminate());
    }
    manifest_.stop();
    manifest_thread_.join();
    device_.Stop();
  }

  std::string home() const { return dir_ / "home"; }
  std::string root() const { return home() + "/.config/tallymeter-display"; }
  std::string ManifestURL() const {
    return "http://127.0.0.1:" + std::to_string(manifest_port_) + "/firmware-manifest.json";
  }
  void SetManifest(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_body_ = std::move(body);
    manifest_status_ = status;
  }

  [[nodiscard]] Status SaveWiFiConfig(const std::string& token) {
    runtimeconfig::Config c;
    c.ConnectionMode = "wifi";
    c.DeviceTarget = device_.BaseURL();
    c.DeviceToken = token;
    c.DeviceID = "GD-SIM-0001";
    return runtimeconfig::Save(home(), c);
  }

  void StartDaemon(const std::string& manifest_url) {
    std::vector<std::string> env{"HOME=" + home(),
                                 "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share",
                                 "PATH=/usr/bin:/bin",
                                 "LANG=C",
                                 "TALLYMETER_BIN=" + glowdeck::testing::FakeTallymeterPath(),
                                 "FAKE_TALLYMETER_SCENARIO=" + (dir_ / "scenario.json"),
                                 "FAKE_TALLYMETER_LOG=" + (dir_ / "calls.log"),
                                 "TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL=" + manifest_url};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const std::string addr = "127.0.0.1:" + std::to_string(glowdeck::testing::FreeLoopbackPort());
    childproc::Command cmd{"/bin/sh",
                           {"-c", "exec \"$0\" daemon \"$@\" 2>>\"$DAEMON_ERR\"", TALLYMETER_DISPLAY_BIN,
                            "--transport", "wifi", "--interval", "1h", "--api-addr", addr},
                           env};
    cmd.env.push_back("DAEMON_ERR=" + (dir_ / "daemon.err"));
    auto p = childproc::Process::Start(Context::Background(), cmd);
    ASSERT_TRUE(p) << p.error().Message();
    daemon_ = std::move(*p);
    origin_ = "http://" + addr;
    for (int i = 0; i < 3000 && FwSend("GET", origin_ + "/v1/runtime-health").status != 200; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(FwSend("GET", origin_ + "/v1/runtime-health").status, 200) << ReadFile(dir_ / "daemon.err").value_or("");
  }

  int Terminate() {
    ::kill(daemon_->pid(), SIGTERM);
    auto done = std::async(std::launch::async, [&] { return daemon_->Wait(); });
    if (done.wait_for(60s) != std::future_status::ready) {
      (void)daemon_->Kill();
      done.wait();
      return -1;
    }
    auto err = done.get();
    return err ? 1 : 0;
  }

  FwReply Call(const std::string& method, const std::string& path, std::string body = "") {
    return FwSend(method, origin_ + path, std::move(body));
  }

  glowdeck::testing::TempDir dir_{"gd-fw-daemon"};
  sim::WiFiSim device_{{.firmware = "1.0.35", .token = kFwToken}};
  std::mutex mu_;
  std::string manifest_body_;  // guarded by mu_
  int manifest_status_ = 200;  // guarded by mu_
  httplib::Server manifest_;
  int manifest_port_ = 0;
  std::thread manifest_thread_;
  std::unique_ptr<childproc::Process> daemon_;
  std::string origin_;
};

TEST_F(FirmwareProgramTest, ReleaseCheckAnswersOfTheRunningDaemon) {
  ASSERT_TRUE(SaveWiFiConfig(kFwToken));
  StartDaemon(ManifestURL());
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
    SetManifest(c.body, c.manifest_status);
    const FwReply r = Call("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.value("status", ""), c.status) << r.body.dump();
    EXPECT_EQ(r.body.value("message", ""), c.message);
    EXPECT_EQ(r.body.value("updateAvailable", false), c.status == "update_available");
  }
  const FwReply post = Call("POST", "/v1/updates/latest");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body["ok"], false);
  EXPECT_EQ(post.body["error"]["code"], "method_not_allowed");
}

TEST_F(FirmwareProgramTest, AManifestHostThatNeverAnswersFailsTheCheckWithinItsLimit) {
  // Takes connections and never answers them.
  const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::bind(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(stalled, 16));
  ASSERT_EQ(0, ::getsockname(stalled, reinterpret_cast<sockaddr*>(&a), &len));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_stalled{stalled};
  ASSERT_TRUE(SaveWiFiConfig(kFwToken));
  StartDaemon("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/firmware-manifest.json");
  // The client gives up after 30 s; the route's own limit is 5 s.
  const FwReply r = Call("GET", std::string("/v1/updates/latest?board=") + kFwBoard + "&firmware=1.0.35");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.value("status", ""), "check_failed");
  EXPECT_EQ(r.body.value("message", ""), "Firmware check failed.");
}

TEST_F(FirmwareProgramTest, InstallRefusalsAndStatus) {
  ASSERT_TRUE(SaveWiFiConfig(""));
  StartDaemon(ManifestURL());
  FwReply r = Call("GET", "/v1/updates/install/status");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"]["code"], "missing_update_job");
  r = Call("GET", "/v1/updates/install/status?jobId=firmware-update-1-1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["code"], "update_job_not_found");

  // Not paired: refused before any job exists.
  r = Call("POST", "/v1/updates/install");
  EXPECT_EQ(r.status, 403) << r.body.dump();
  EXPECT_EQ(r.body["error"]["code"], "pairing_required");
  EXPECT_FALSE(Call("GET", "/v1/status").body.contains("firmwareUpdate"));
}

TEST_F(FirmwareProgramTest, ACableOnlyDeviceWithoutACableIsRefusedAndTheConfigurationKept) {
  ASSERT_TRUE(SaveWiFiConfig(kFwToken));
  protocol::DeviceHello hello = device_.Hello();
  hello.Capabilities.Transport.CableOnlyUpdates = true;
  device_.SetHello(hello);
  StartDaemon(ManifestURL());
  const std::string before = ReadFile(root() + "/config.json").value_or("");
  FwReply r = Call("POST", "/v1/updates/install", R"({"force":true})");
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(r.body["error"]["code"], "firmware_update_cable_required");
  EXPECT_EQ(r.body["error"]["message"], "Glowdeck installs updates only over the USB cable.");
  EXPECT_EQ(ReadFile(root() + "/config.json").value_or(""), before);
  EXPECT_TRUE(device_.FirmwareUploads().empty());
}

TEST_F(FirmwareProgramTest, ARescueWithoutAnyDeviceEndsInErrorWithItsTrail) {
  StartDaemon(ManifestURL());
  FwReply r = Call("POST", "/v1/updates/install", R"({"rescue":true})");
  ASSERT_EQ(r.status, 202) << r.body.dump();
  const std::string id = r.body["job"].value("id", "");
  ASSERT_TRUE(id.starts_with("firmware-update-"));
  Json job;
  for (int i = 0; i < 6000; ++i) {
    job = Call("GET", "/v1/updates/install/status?jobId=" + id).body["job"];
    if (job.value("phase", "") != "installing") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(job.value("phase", ""), "error") << job.dump();
  EXPECT_EQ(job.value("message", ""), "Update failed.");
  EXPECT_EQ(job.value("progress", 0), 100);
  ASSERT_TRUE(job["logs"].is_array());
  EXPECT_EQ(job["logs"].front(), "Preparing Glowdeck update.");
  EXPECT_EQ(job["logs"].back(), "Update failed.");

  const std::string log_path = root() + "/logs/firmware-update.log";
  EXPECT_NE(ReadFile(log_path).value_or("").find(" " + id + " "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() + "/logs").c_str(), &st), 0);

  std::vector<std::string> events;
  for (const auto& e : Call("GET", "/v1/setup/events").body.value("events", Json::array())) {
    if (e.value("stage", "") == "firmware_update") events.push_back(e.value("status", ""));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"started", "failed"}));
  EXPECT_EQ(Call("GET", "/v1/status").body["firmwareUpdate"].value("id", ""), id);
}

}  // namespace
}  // namespace glowdeck::cli
