// The pairing token of the configured device (A, on 127.0.0.2) never reaches
// another device (B, on 127.0.0.3): every route that names another address,
// and a repair that sweeps the subnet, ask each address without the token
// first and send it only where the hello showed A.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "companionapi/server_test_support.hpp"
#include "devicemgmt/manager.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::companionapi {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerHarness;

constexpr char kTokenA[] = "tok-device-a";
constexpr char kTokenC[] = "tok-device-c";

class DeviceTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(c_asks.Start());
    ASSERT_TRUE(d_asks.Start());
    auto& s = h.server();
    s.deps().loadConfig = [this](std::string_view) -> Result<runtimeconfig::Config> {
      std::lock_guard lock(mu);
      return cfg;
    };
    s.deps().saveConfig = [this](std::string_view, const runtimeconfig::Config& c) -> Status {
      std::lock_guard lock(mu);
      cfg = c;
      return Ok();
    };
    s.deps().streamStatus = [](const Context&, std::string_view) { return DisplayStreamInfo{}; };
    // Waits move the fake clock on instead of taking time.
    s.deps().sleep = [this](const Context& ctx, Duration d) -> Status {
      if (ctx.Err()) return Fail(*ctx.Err());
      h.clock().Advance(d);
      return Ok();
    };
    auto& d = s.devices();
    d.discoverCableDevices = nullptr;
    d.subnetTargets = [this] {
      std::lock_guard lock(mu);
      return subnet;
    };
    d.localNetworkAvailable = [] { return true; };
    d.sleep = [](const Context& ctx, Duration) -> Status { return ctx.Err() ? Fail(*ctx.Err()) : Ok(); };
    d.searchProbeTimeout = 10s;

    runtimeconfig::Config c;
    c.SetActiveDevice("GD-A", a.BaseURL(), kTokenA);
    c.ConnectionMode = "wifi";
    c.ProviderSelectionSetupComplete = true;
    c.Normalize();
    cfg = c;
    h.Start();
  }

  std::pair<int, Json> Post(const std::string& path, const std::string& body) {
    auto res = h.Client()->Post(path, body, "application/json");
    if (!res) return {0, Json()};
    auto j = ParseJSON(res->body);
    return {res->status, j ? *j : Json(res->body)};
  }
  std::pair<int, Json> Get(const std::string& path) {
    auto res = h.Client()->Get(path);
    if (!res) return {0, Json()};
    auto j = ParseJSON(res->body);
    return {res->status, j ? *j : Json(res->body)};
  }
  void Configure(const std::string& id, const std::string& target, const std::string& token) {
    runtimeconfig::Config c = Config();
    c.KnownDevices.clear();
    c.SetActiveDevice(id, target, token);
    c.Normalize();
    std::lock_guard lock(mu);
    cfg = c;
  }
  runtimeconfig::Config Config() {
    std::lock_guard lock(mu);
    return cfg;
  }
  // Every request B saw, with the token it carried.
  static std::string Log(const sim::WiFiSim& sim) {
    std::string out;
    for (const auto& r : sim.Requests()) out += r.method + " " + r.path + " token=" + r.token.value_or("-") + "\n";
    return out;
  }
  static bool SawToken(const sim::WiFiSim& sim, std::string_view token) {
    for (const auto& r : sim.Requests()) {
      if (r.token && *r.token == token) return true;
    }
    return false;
  }
  static bool SawAnyToken(const sim::WiFiSim& sim) {
    for (const auto& r : sim.Requests()) {
      if (r.token) return true;
    }
    return false;
  }

  sim::WiFiSim a{{.host = "127.0.0.2", .device_id = "GD-A", .token = kTokenA}};
  sim::WiFiSim b{{.host = "127.0.0.3", .device_id = "GD-B"}};
  // Devices whose hello wants the token: C with its own, D (not A) taking
  // any it is given, as a device that only collects them would.
  sim::WiFiSim c_asks{{.host = "127.0.0.4", .device_id = "GD-C", .token = kTokenC, .hello_requires_token = true}};
  sim::WiFiSim d_asks{{.host = "127.0.0.5", .device_id = "GD-D", .token = kTokenA, .hello_requires_token = true}};
  std::mutex mu;
  runtimeconfig::Config cfg;
  std::vector<std::string> subnet;
  ServerHarness h;  // last: stopped before what its bindings use
};

// (a) The configured address does not answer; the subnet sweep of a repair
// without forcePair asks every address without the token, and asks again
// with it only where A showed itself.
TEST_F(DeviceTokenTest, RepairSweepSendsTheTokenOnlyWhereTheDeviceShowedItself) {
  runtimeconfig::Config c = Config();
  c.DeviceTarget = "http://127.0.0.2:9";  // A moved away: nothing listens here
  c.KnownDevices.clear();
  c.RememberDevice("GD-A", c.DeviceTarget, kTokenA);
  {
    std::lock_guard lock(mu);
    cfg = c;
    subnet = {b.BaseURL()};
  }
  auto [status, body] = Post("/v1/device/repair", "{}");
  // The sweep found only another device.
  EXPECT_EQ(409, status) << body.dump();
  EXPECT_EQ("device_identity_changed", body["error"]["code"]);
  EXPECT_FALSE(b.Requests().empty());
  EXPECT_FALSE(SawAnyToken(b)) << Log(b);

  // With A on the subnet too, A alone is asked with its token.
  {
    std::lock_guard lock(mu);
    subnet = {b.BaseURL(), a.BaseURL()};
  }
  h.clock().Advance(5s);  // past the probe cache
  b.ClearRequests();
  (void)Post("/v1/device/repair", "{}");
  EXPECT_TRUE(SawToken(a, kTokenA)) << Log(a);
  EXPECT_FALSE(SawAnyToken(b)) << Log(b);
}

// (b) Select naming B's address while expecting A (a known device with a
// token): the identity check refuses, and B saw no token on the way.
TEST_F(DeviceTokenTest, SelectOfAnotherAddressSendsItNoToken) {
  auto [status, body] =
      Post("/v1/device/select", R"({"target":")" + b.BaseURL() + R"(","expectedDeviceId":"GD-A"})");
  EXPECT_EQ(409, status) << body.dump();
  EXPECT_EQ("device_identity_changed", body["error"]["code"]);
  EXPECT_FALSE(b.Requests().empty());
  EXPECT_FALSE(SawAnyToken(b)) << Log(b);
  EXPECT_EQ(kTokenA, Config().DeviceToken);
  EXPECT_EQ(a.BaseURL(), Config().DeviceTarget);
}

// (c) Pair naming B's address: B pairs without being shown A's token, and
// becomes the configured device with its own; A keeps its token.
TEST_F(DeviceTokenTest, PairWithAnotherAddressNeverShowsItTheHeldToken) {
  auto [status, body] = Post("/v1/device/pair", R"({"target":")" + b.BaseURL() + R"("})");
  EXPECT_EQ(200, status) << body.dump();
  EXPECT_FALSE(SawToken(b, kTokenA)) << Log(b);
  size_t pairs = 0;
  for (const auto& r : b.Requests()) {
    if (r.path != "/api/pair") continue;
    ++pairs;
    EXPECT_FALSE(r.token.has_value()) << Log(b);
  }
  EXPECT_EQ(1u, pairs);
  const runtimeconfig::Config after = Config();
  EXPECT_EQ("GD-B", after.DeviceID);
  EXPECT_EQ(b.Token(), after.DeviceToken);
  ASSERT_TRUE(after.LookupKnownDevice("GD-A"));
  EXPECT_EQ(kTokenA, after.LookupKnownDevice("GD-A")->DeviceToken);
}

// (d) Discover of B's address, then GET /v1/device: B is the configured
// device without A's token, shown unpaired, and never saw a token.
TEST_F(DeviceTokenTest, DiscoverOfAnotherDeviceDropsTheFormerToken) {
  auto [status, body] = Post("/v1/device/discover", R"({"target":")" + b.BaseURL() + R"("})");
  ASSERT_EQ(200, status) << body.dump();
  EXPECT_EQ("GD-B", body["device"]["deviceId"]);
  EXPECT_EQ(false, body["device"]["paired"]);
  const runtimeconfig::Config after = Config();
  EXPECT_EQ("GD-B", after.DeviceID);
  EXPECT_EQ(b.BaseURL(), after.DeviceTarget);
  EXPECT_EQ("", after.DeviceToken);
  ASSERT_TRUE(after.LookupKnownDevice("GD-A"));
  EXPECT_EQ(kTokenA, after.LookupKnownDevice("GD-A")->DeviceToken);

  auto res = h.Client()->Get("/v1/device");
  ASSERT_TRUE(res);
  auto device = ParseJSON(res->body);
  ASSERT_TRUE(device) << res->body;
  EXPECT_NE(true, (*device)["device"].value("paired", false)) << res->body;
  EXPECT_FALSE(SawAnyToken(b)) << Log(b);

  // Discovering A again at its address takes back nothing but what is A's.
  h.clock().Advance(5s);
  auto [again, again_body] = Post("/v1/device/discover", R"({"target":")" + a.BaseURL() + R"("})");
  ASSERT_EQ(200, again) << again_body.dump();
  EXPECT_EQ("GD-A", Config().DeviceID);
  EXPECT_EQ(kTokenA, Config().DeviceToken);
  EXPECT_FALSE(SawAnyToken(b)) << Log(b);
}

// Choosing WiFi with no device configured asks the remembered devices that
// hold a token; one whose address now answers as another device is passed
// over without that device seeing the token.
TEST_F(DeviceTokenTest, RememberedDeviceAtAnAddressNowTakenIsNotShownItsToken) {
  h.server().devices().resolveCablePort = [](const Context&, const std::string&,
                                             const std::string&) -> Result<std::string> {
    return Fail(NewError("no serial port"));
  };
  runtimeconfig::Config c;
  c.CableAutoBindDisabled = true;
  c.ConnectionModeChoiceRequired = true;
  c.KnownDevices = {{"GD-A", b.BaseURL(), kTokenA}};
  {
    std::lock_guard lock(mu);
    cfg = c;
  }
  auto [status, body] = Post("/v1/setup/connection-mode", R"({"mode":"wifi"})");
  EXPECT_EQ(202, status) << body.dump();
  EXPECT_EQ("waiting_for_wifi", body["status"]);
  EXPECT_FALSE(b.Requests().empty());
  EXPECT_FALSE(SawAnyToken(b)) << Log(b);
}

// The configured address now answers as another device (its lease went to
// someone else): the device and settings routes refuse it as repair does,
// diagnostics stop at its hello, and it is asked for nothing but hellos.
// One that asks for a token is shown it once, on the hello whose answer
// then gives it away.
TEST_F(DeviceTokenTest, AnotherDeviceAtTheConfiguredAddressIsRefused) {
  struct Case {
    std::string name;
    sim::WiFiSim* stranger;
    size_t token_hellos;
  };
  const Case cases[] = {{"a device without pairing", &b, 0}, {"a device that asks for a token", &d_asks, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("GD-A", c.stranger->BaseURL(), kTokenA);
    const int brightness = c.stranger->BrightnessPercent();
    auto [device, device_body] = Get("/v1/device");
    EXPECT_EQ(409, device) << device_body.dump();
    EXPECT_EQ("device_identity_changed", device_body["error"]["code"]);
    auto [write, write_body] = Post("/v1/settings", R"({"brightnessPercent":60})");
    EXPECT_EQ(409, write) << write_body.dump();
    EXPECT_EQ("device_identity_changed", write_body["error"]["code"]);
    EXPECT_EQ(brightness, c.stranger->BrightnessPercent());
    auto [diag, report] = Get("/v1/diagnostics");
    ASSERT_EQ(200, diag) << report.dump();
    bool hello_refused = false;
    for (const auto& check : report["checks"]) {
      EXPECT_NE("device_health", check["name"]) << report.dump();
      if (check["name"] == "device_hello") hello_refused = check["errorCode"] == "device_identity_changed";
    }
    EXPECT_TRUE(hello_refused) << report.dump();

    size_t token_hellos = 0;
    for (const auto& r : c.stranger->Requests()) {
      EXPECT_EQ("GET /hello", r.method + " " + r.path) << Log(*c.stranger);
      if (r.token) ++token_hellos;
    }
    EXPECT_EQ(c.token_hellos, token_hellos) << Log(*c.stranger);
    h.clock().Advance(5s);  // past the probe cache
  }
}

// A device whose hello wants the token is the configured device at its own
// address: it is asked without the token, then once with it, and is reached
// and repaired like any other.
TEST_F(DeviceTokenTest, ADeviceThatAsksForItsTokenOnHelloIsReachedAndRepaired) {
  Configure("GD-C", c_asks.BaseURL(), kTokenC);
  auto [device, device_body] = Get("/v1/device");
  ASSERT_EQ(200, device) << device_body.dump();
  EXPECT_EQ("GD-C", device_body["device"]["deviceId"]);
  EXPECT_EQ(true, device_body["device"]["paired"]);
  auto requests = c_asks.Requests();
  ASSERT_GE(requests.size(), 2u) << Log(c_asks);
  EXPECT_FALSE(requests[0].token) << Log(c_asks);
  EXPECT_EQ(kTokenC, requests[1].token.value_or("-")) << Log(c_asks);

  // The repair finds it and goes on to its screen with the token (this
  // server has no display worker to finish it; the daemon's test does).
  h.clock().Advance(5s);
  c_asks.ClearRequests();
  auto [repair, repair_body] = Post("/v1/device/repair", "{}");
  EXPECT_NE("device_not_found", repair_body["error"].value("code", "")) << repair_body.dump() << Log(c_asks);
  bool health_read = false;
  for (const auto& r : c_asks.Requests()) health_read = health_read || (r.path == "/health" && r.token == kTokenC);
  EXPECT_TRUE(health_read) << Log(c_asks);
  EXPECT_EQ(kTokenC, Config().DeviceToken);
}

}  // namespace
}  // namespace glowdeck::companionapi
