// The built daemon in a private HOME, its configured Glowdeck (A) simulated
// on 127.0.0.2 with a pairing token and a second Glowdeck (B) on 127.0.0.3:
// the Control Center's select, discover, device and pair requests naming B
// never hand B the token that belongs to A.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "childproc/childproc.hpp"
#include "httpclient/client.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "testing/fake_tallymeter/fake_serve.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/free_port.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;
using glowdeck::testing::FreeLoopbackPort;

constexpr char kTokenA[] = "tok-program-a";
constexpr char kTokenC[] = "tok-program-c";

struct Answer {
  int status = 0;
  Json body;
};

class DeviceTokenProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(home(), 0700));
    ASSERT_TRUE(glowdeck::testing::OneProviderScenario().WriteTo(dir_ / "scenario.json"));
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
    ASSERT_TRUE(c_.Start());
    ASSERT_TRUE(p_.Start());
    p_.AddFault({.method = "POST",
                 .path = "/api/pair",
                 .times = -1,
                 .status = 200,
                 .body = R"({"ok":true,"token":"abc\r\nX-Evil: injected"})"});
    runtimeconfig::Config c;
    Configure(c);
    c.ConnectionMode = "wifi";
    c.ProviderSelectionSetupComplete = true;
    ASSERT_TRUE(runtimeconfig::Save(home(), c));

    const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    std::vector<std::string> env{"HOME=" + home(),
                                 "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share",
                                 "PATH=/usr/bin:/bin",
                                 "LANG=C",
                                 "GLOWDECK_DISABLE_LAN_SCAN=1",
                                 "TALLYMETER_BIN=" + glowdeck::testing::FakeTallymeterPath(),
                                 "FAKE_TALLYMETER_SCENARIO=" + (dir_ / "scenario.json"),
                                 "FAKE_TALLYMETER_LOG=" + (dir_ / "calls.log"),
                                 "DAEMON_ERR=" + (dir_ / "daemon.err")};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    childproc::Command cmd{"/bin/sh",
                           {"-c", "exec \"$0\" daemon \"$@\" 2>>\"$DAEMON_ERR\"", TALLYMETER_DISPLAY_BIN, "--transport",
                            "wifi", "--interval", "1h", "--api-addr", addr, "--api-fallback"},
                           std::move(env)};
    auto p = childproc::Process::Start(Context::Background(), cmd);
    ASSERT_TRUE(p) << p.error().Message();
    daemon_ = std::move(*p);
    origin_ = "http://" + addr;
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
      up = Call("GET", "/v1/runtime-health").status == 200;
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << ReadFile(dir_ / "daemon.err").value_or("");
  }

  void TearDown() override {
    if (!daemon_) return;
    ::kill(daemon_->pid(), SIGTERM);
    auto done = std::async(std::launch::async, [&] { return daemon_->Wait(); });
    if (done.wait_for(60s) != std::future_status::ready) {
      (void)daemon_->Kill();
      done.wait();
      ADD_FAILURE() << "the daemon did not stop on SIGTERM";
    }
  }

  // The configured device: A at its own address unless a test says else.
  virtual void Configure(runtimeconfig::Config& c) { c.SetActiveDevice("GD-A", a_.BaseURL(), kTokenA); }

  std::string home() const { return dir_ / "home"; }

  Answer Call(const std::string& method, const std::string& path, std::string body = "") {
    httpclient::Client client;
    client.timeout = 120s;
    httpclient::Request req;
    req.method = method;
    req.url = origin_ + path;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto res = client.Do(std::move(req));
    if (!res) return {};
    auto j = ParseJSON(res->body);
    return {res->status, j ? *j : Json(res->body)};
  }

  // B's requests, one line each, for failure messages.
  std::string LogB() const {
    std::string out;
    for (const auto& r : b_.Requests()) out += r.method + " " + r.path + " token=" + r.token.value_or("-") + "\n";
    return out;
  }
  bool BSawAnyToken() const {
    for (const auto& r : b_.Requests()) {
      if (r.token) return true;
    }
    return false;
  }
  static std::string Log(const sim::WiFiSim& sim) {
    std::string out;
    for (const auto& r : sim.Requests()) out += r.method + " " + r.path + " token=" + r.token.value_or("-") + "\n";
    return out;
  }
  bool BSawTokenOfA() const {
    for (const auto& r : b_.Requests()) {
      if (r.token && *r.token == kTokenA) return true;
    }
    return false;
  }
  runtimeconfig::Config Saved() {
    auto c = runtimeconfig::Load(home());
    EXPECT_TRUE(c);
    return c.value_or(runtimeconfig::Config{});
  }

  glowdeck::testing::TempDir dir_{"gd-device-token"};
  sim::WiFiSim a_{{.host = "127.0.0.2", .device_id = "GD-A", .token = kTokenA}};
  sim::WiFiSim b_{{.host = "127.0.0.3", .device_id = "GD-B"}};
  // C wants its token on hello too; P hands out a token that would break a
  // request head.
  sim::WiFiSim c_{{.host = "127.0.0.4", .device_id = "GD-C", .token = kTokenC, .hello_requires_token = true}};
  sim::WiFiSim p_{{.host = "127.0.0.5", .device_id = "GD-P"}};
  std::unique_ptr<childproc::Process> daemon_;
  std::string origin_;
};

TEST_F(DeviceTokenProgramTest, RequestsNamingAnotherDeviceNeverHandItTheToken) {
  const std::string b = b_.BaseURL();

  // Select B's address while expecting A: refused, B saw no token.
  Answer select = Call("POST", "/v1/device/select", R"({"target":")" + b + R"(","expectedDeviceId":"GD-A"})");
  EXPECT_EQ(409, select.status) << select.body.dump();
  EXPECT_EQ("device_identity_changed", select.body["error"]["code"]);
  EXPECT_FALSE(BSawAnyToken()) << LogB();

  // Discover B, then read the device: B is shown unpaired and saw no token.
  Answer discover = Call("POST", "/v1/device/discover", R"({"target":")" + b + R"("})");
  ASSERT_EQ(200, discover.status) << discover.body.dump();
  EXPECT_EQ(false, discover.body["device"]["paired"]);
  Answer device = Call("GET", "/v1/device");
  EXPECT_EQ(200, device.status) << device.body.dump();
  EXPECT_EQ("GD-B", device.body["device"]["deviceId"]);
  EXPECT_EQ(false, device.body["device"]["paired"]);
  EXPECT_FALSE(BSawAnyToken()) << LogB();
  runtimeconfig::Config saved = Saved();
  EXPECT_EQ("GD-B", saved.DeviceID);
  EXPECT_EQ("", saved.DeviceToken);
  ASSERT_TRUE(saved.LookupKnownDevice("GD-A"));
  EXPECT_EQ(kTokenA, saved.LookupKnownDevice("GD-A")->DeviceToken);

  // Put A back as the configured device, then pair with B by its address:
  // the pairing requests carry no token, and B gets only its own.
  ASSERT_EQ(200, Call("POST", "/v1/device/discover", R"({"target":")" + a_.BaseURL() + R"("})").status);
  EXPECT_EQ(kTokenA, Saved().DeviceToken);
  Answer pair = Call("POST", "/v1/device/pair", R"({"target":")" + b + R"("})");
  EXPECT_EQ(200, pair.status) << pair.body.dump();
  EXPECT_FALSE(BSawTokenOfA()) << LogB();
  for (const auto& r : b_.Requests()) {
    if (r.path == "/api/pair") {
      EXPECT_FALSE(r.token.has_value()) << LogB();
    }
  }
  saved = Saved();
  EXPECT_EQ("GD-B", saved.DeviceID);
  EXPECT_EQ(b_.Token(), saved.DeviceToken);
  EXPECT_NE("", saved.DeviceToken);
  EXPECT_EQ(kTokenA, saved.LookupKnownDevice("GD-A")->DeviceToken);
}

// A pairing answer whose token holds a line break is no token: nothing is
// stored, and no request ever carries it.
TEST_F(DeviceTokenProgramTest, APairingTokenThatWouldBreakARequestHeadIsRefused) {
  Answer pair = Call("POST", "/v1/device/pair", R"({"target":")" + p_.BaseURL() + R"("})");
  EXPECT_NE(200, pair.status) << pair.body.dump();
  EXPECT_EQ("connect_failed", pair.body["error"]["code"]) << pair.body.dump();
  runtimeconfig::Config saved = Saved();
  EXPECT_EQ(kTokenA, saved.DeviceToken);
  for (const auto& d : saved.KnownDevices) EXPECT_EQ(std::string::npos, d.DeviceToken.find("X-Evil")) << d.DeviceID;
  for (const auto& r : p_.Requests()) EXPECT_FALSE(r.token) << Log(p_);
}

// The configured address now answers as another device (its lease went to
// someone else).
class StrangerAtTheConfiguredAddressTest : public DeviceTokenProgramTest {
 protected:
  void Configure(runtimeconfig::Config& c) override { c.SetActiveDevice("GD-A", b_.BaseURL(), kTokenA); }
};

TEST_F(StrangerAtTheConfiguredAddressTest, ItSeesNoTokenAndSettingsAreRefused) {
  const int brightness = b_.BrightnessPercent();
  Answer device = Call("GET", "/v1/device");
  EXPECT_EQ(409, device.status) << device.body.dump();
  EXPECT_EQ("device_identity_changed", device.body["error"]["code"]);
  Answer settings = Call("POST", "/v1/settings", R"({"brightnessPercent":60})");
  EXPECT_EQ(409, settings.status) << settings.body.dump();
  EXPECT_EQ("device_identity_changed", settings.body["error"]["code"]);
  Answer diagnostics = Call("GET", "/v1/diagnostics");
  ASSERT_EQ(200, diagnostics.status) << diagnostics.body.dump();
  bool hello_refused = false;
  for (const auto& check : diagnostics.body["checks"]) {
    if (check["name"] == "device_hello") hello_refused = check["errorCode"] == "device_identity_changed";
  }
  EXPECT_TRUE(hello_refused) << diagnostics.body.dump();
  EXPECT_EQ(brightness, b_.BrightnessPercent());
  EXPECT_FALSE(BSawAnyToken()) << LogB();
  for (const auto& r : b_.Requests()) EXPECT_NE("/api/settings", r.path) << LogB();
  EXPECT_EQ(kTokenA, Saved().DeviceToken);
}

// The configured device wants its token on hello: the display worker and
// the API reach it (asked without the token, then once with it), and a
// repair finds it.
class TokenOnHelloTest : public DeviceTokenProgramTest {
 protected:
  void Configure(runtimeconfig::Config& c) override {
    c.SetActiveDevice("GD-C", c_.BaseURL(), kTokenC);
    // It shows a stored theme, whose redraw proves a repair.
    c_.PutAsset("/themes/gauge.json", R"({"v":1})");
    c_.SetActiveThemePath("/themes/gauge.json");
  }
};

TEST_F(TokenOnHelloTest, TheDeviceIsReachedAndRepaired) {
  Answer repair = Call("POST", "/v1/device/repair", "{}");
  EXPECT_EQ(200, repair.status) << repair.body.dump() << Log(c_);
  EXPECT_EQ("GD-C", repair.body["device"]["deviceId"]);
  Answer device = Call("GET", "/v1/device");
  EXPECT_EQ(200, device.status) << device.body.dump();
  EXPECT_EQ(true, device.body["device"]["paired"]);
  // The worker's first cycle draws on it with the token.
  for (int i = 0; i < 600 && c_.Frames().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c_.Frames().empty()) << Log(c_) << ReadFile(dir_ / "daemon.err").value_or("");
  auto requests = c_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("/hello", requests[0].path);
  EXPECT_FALSE(requests[0].token) << Log(c_);
  EXPECT_EQ(kTokenC, Saved().DeviceToken);
}

}  // namespace
}  // namespace glowdeck::cli
