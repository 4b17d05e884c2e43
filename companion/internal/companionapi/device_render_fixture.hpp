// A test fixture: the daemon's API in front of a simulated Glowdeck on WiFi,
// for the render proofs and the routes that end in one.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/stream_log_fixture.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::companionapi::testsupport {

using Ordered = nlohmann::ordered_json;

inline constexpr char kCheckedDeviceID[] = "GD-SIM-0001";
inline constexpr char kCheckedToken[] = "tok-1";

// The daemon's API (over loopback HTTP, or its methods called directly) in
// front of a simulated Glowdeck on WiFi. The display worker is played by the
// test: asked for a fresh frame, it sends one to the device and logs it,
// unless a test says otherwise.
// Every wait of the API advances the fake clock instead of sleeping.
class DeviceRenderTest : public ::testing::Test {
 public:
  DeviceRenderTest() : harness_(true, WorkerOptions()), log_(runtimepaths::DisplayStreamOutLog(harness_.home())) {
    Server& s = harness_.server();
    s.deps().fetchMacAppRelease = [](const Context&) -> Result<GithubRelease> { return Fail(NewError("offline")); };
    s.deps().sleep = [this](const Context& ctx, Duration d) -> glowdeck::Status {
      if (auto err = ctx.Err()) return Fail(*err);
      ++sleeps_;
      harness_.clock().Advance(d);
      if (on_sleep_) on_sleep_();
      return Ok();
    };
    refresh_ = [this](const Context&, std::string_view) {
      SendFrame();
      LogFrame();
      return Ok();
    };
  }
  ~DeviceRenderTest() override {
    (void)harness_.Stop();
    sim_.Stop();
  }

  Options WorkerOptions() {
    Options o;
    o.DisplayStreamRunning = [] { return true; };
    o.RefreshDisplayStream = [this](const Context& ctx, std::string_view target) {
      ++refreshes_;
      return refresh_(ctx, target);
    };
    return o;
  }

  // A device drawing with a theme spec, configured with token, and a worker
  // that started a while ago.
  void SetUpDevice(std::string_view token = kCheckedToken) {
    ASSERT_TRUE(sim_.Start());
    sim_.PutAsset("/themes/gauge.json", R"({"v":1})");
    httplib::Client device("127.0.0.1", sim_.port());
    ASSERT_EQ(device.Post("/theme/active", Auth(), R"({"path":"/themes/gauge.json"})", "application/json")->status,
              200);
    SendFrame();
    const std::string path = runtimepaths::Path(harness_.home(), "config.json");
    ASSERT_TRUE(MakeDirs(filepath::Dir(path), 0700));
    ASSERT_TRUE(WriteFileAtomic(
        path, fmt::format(R"({{"connectionMode":"wifi","deviceTarget":"{}","deviceToken":"{}","deviceId":"{}"}})",
                          sim_.BaseURL(), token, kCheckedDeviceID)));
    log_.At(harness_.clock().Now() - std::chrono::seconds(300)).Marker(runtimepaths::kDefaultLaunchAgentLabel);
    sim_.ClearRequests();
  }
  static httplib::Headers Auth() { return {{"X-Glowdeck-Token", kCheckedToken}}; }
  void SendFrame() {
    httplib::Client device("127.0.0.1", sim_.port());
    auto res = device.Post("/frame", Auth(), R"({"v":1,"session":1,"weekly":2})", "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }
  void LogFrame() { log_.At(harness_.clock().Now()).Sent(sim_.BaseURL(), "wifi", kCheckedDeviceID); }

  Ordered Reload() {
    if (harness_.port() == 0) harness_.Start();
    auto res = harness_.Client()->Post("/v1/device/reload-display", "", "application/json");
    EXPECT_TRUE(res);
    if (!res) return Ordered();
    status_ = res->status;
    return Ordered::parse(res->body);
  }
  Ordered Repair() {
    if (harness_.port() == 0) harness_.Start();
    const std::string body = fmt::format(R"({{"target":"{}"}})", sim_.BaseURL());
    auto res = harness_.Client()->Post("/v1/device/repair", body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return Ordered();
    status_ = res->status;
    return Ordered::parse(res->body);
  }
  std::string ConfigFile() {
    return ReadFile(runtimepaths::Path(harness_.home(), "config.json")).value_or("<unreadable>");
  }
  Ordered StatusAnswer() {
    auto res = harness_.Client()->Get("/v1/status");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Ordered::parse(res->body) : Ordered();
  }
  int HealthReads() {
    int n = 0;
    for (const auto& r : sim_.Requests()) n += r.path == "/health";
    return n;
  }

  std::function<glowdeck::Status(const Context&, std::string_view)> refresh_;
  std::atomic<int> refreshes_{0};
  std::atomic<int> sleeps_{0};
  std::function<void()> on_sleep_;
  ServerHarness harness_;
  StreamLogFixture log_;
  sim::WiFiSim sim_{sim::WiFiSimOptions{.device_id = kCheckedDeviceID, .token = kCheckedToken}};
  int status_ = 0;
};

}  // namespace glowdeck::companionapi::testsupport
