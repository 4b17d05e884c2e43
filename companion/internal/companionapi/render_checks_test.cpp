#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/stream_log_fixture.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::ServerHarness;
using Ordered = nlohmann::ordered_json;

constexpr char kCheckedDeviceID[] = "GD-SIM-0001";
constexpr char kCheckedToken[] = "tok-1";

// The daemon's API (over loopback HTTP, or its methods called directly) in
// front of a simulated Glowdeck on WiFi. The display worker is played by the test: asked for a fresh frame,
// it sends one to the device and logs it, unless a test says otherwise.
// Every wait of the API advances the fake clock instead of sleeping.
class DeviceRenderTest : public ::testing::Test {
 public:
  DeviceRenderTest() : harness_(true, WorkerOptions()), log_(runtimepaths::DisplayStreamOutLog(harness_.home())) {
    Server& s = harness_.server();
    s.deps.fetchMacAppRelease = [](const Context&) -> Result<GithubRelease> { return Fail(NewError("offline")); };
    s.deps.sleep = [this](const Context& ctx, Duration d) -> glowdeck::Status {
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

TEST_F(DeviceRenderTest, ProvenRenderAnswersTheReadyDevice) {
  SetUpDevice();
  const uint64_t partial_before = sim_.PartialRenders();
  const Ordered body = Reload();
  ASSERT_EQ(status_, 200) << body.dump();
  EXPECT_EQ(body["ok"], true);
  const Ordered& device = body["device"];
  EXPECT_EQ(device["deviceId"], kCheckedDeviceID);
  EXPECT_EQ(device["ready"], true);
  EXPECT_EQ(device["active"], true);
  EXPECT_EQ(device["stream"]["healthy"], true);
  EXPECT_EQ(device["health"]["renderKind"], "theme_spec_frame");
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(sim_.PartialRenders(), partial_before + 1);
  EXPECT_TRUE(harness_.server().displayVerifications.Has(sim_.BaseURL()));
}

TEST_F(DeviceRenderTest, VerifiedRenderVouchesForLostResponsesFor120Seconds) {
  SetUpDevice();
  ASSERT_EQ((Reload(), status_), 200);
  const Time reloaded = harness_.clock().Now();
  // The worker then loses the device's answers, while it still draws.
  log_.At(reloaded + std::chrono::seconds(10)).CycleError("code=runtime/send op=send-line");

  harness_.clock().Set(reloaded + std::chrono::seconds(100));
  Ordered device = StatusAnswer()["device"];
  EXPECT_EQ(device["ready"], true);
  EXPECT_EQ(device["connectionState"], "ready");
  EXPECT_EQ(device["stream"]["healthy"], true);
  EXPECT_EQ(device["stream"]["detail"], "Glowdeck confirmed a freshly rendered image.");

  harness_.clock().Set(reloaded + std::chrono::seconds(121));
  device = StatusAnswer()["device"];
  EXPECT_EQ(device["ready"], false);
  EXPECT_EQ(device["stream"]["errorCode"], "display_send_failed");
}

TEST_F(DeviceRenderTest, BlankTokenIsRefusedBeforeAnyRead) {
  SetUpDevice("");
  const Ordered body = Reload();
  EXPECT_EQ(status_, 403);
  EXPECT_EQ(body.dump(),
            R"({"ok":false,"error":{"code":"pairing_required","message":"Glowdeck pairing is required before )"
            R"(reloading the image.","nextAction":"Pair Glowdeck, then retry."}})");
  EXPECT_EQ(HealthReads(), 0);
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(DeviceRenderTest, ProviderSetupAnswers409WithoutWaitingForARender) {
  SetUpDevice();
  // The user must sign in: the stream wait stops at the first probe.
  harness_.server().deps.providerSetupForStatus = [] {
    tallymeter::ProviderSetup setup;
    setup.Status = "setup_required";
    setup.Engine.Status = "ready";
    setup.Providers.push_back(tallymeter::ProviderReadiness{.ID = "claude", .Status = " Auth_Required "});
    return setup;
  };
  refresh_ = [this](const Context&, std::string_view) {
    log_.At(harness_.clock().Now()).CycleError("code=runtime/no-providers op=select");
    return Ok();
  };
  const Ordered body = Reload();
  EXPECT_EQ(status_, 409);
  EXPECT_EQ(body["error"]["code"], "provider_setup_required");
  EXPECT_EQ(body["error"]["message"], "Glowdeck is connected, but AI usage is not ready yet.");
  EXPECT_EQ(body["error"]["nextAction"], "Finish AI setup in the Mac App, then press Reload image again.");
  EXPECT_EQ(HealthReads(), 1);  // the baseline only
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(DeviceRenderTest, FailuresAnswer502WithTheirOwnTexts) {
  struct Case {
    std::string name;
    std::function<void(DeviceRenderTest&)> arrange;
    std::string message;
    std::string next_action;
  };
  const std::string again = "Keep Glowdeck powered on, then press Reload image again.";
  const std::vector<Case> cases = {
      {"health unreadable",
       [](DeviceRenderTest& t) {
         t.sim_.AddFault(
             sim::FaultRule{.method = "GET", .path = "/health", .kind = sim::FaultKind::kStatus, .times = -1});
       },
       "Could not read the current Glowdeck screen state.", again},
      {"worker refuses",
       [](DeviceRenderTest& t) {
         t.refresh_ = [](const Context&, std::string_view) -> glowdeck::Status {
           return Fail(NewError("worker stopped"));
         };
       },
       "Could not reload the Glowdeck image.", "Keep Glowdeck powered on, then retry."},
      {"device never draws the frame",
       [](DeviceRenderTest& t) {
         t.refresh_ = [&t](const Context&, std::string_view) {
           t.LogFrame();
           return Ok();
         };
       },
       "Could not reload the Glowdeck image.", again},
      {"drawn, but the stream never confirms it",
       [](DeviceRenderTest& t) {
         t.refresh_ = [&t](const Context&, std::string_view) {
           t.SendFrame();
           return Ok();
         };
       },
       "Glowdeck did not render a fresh image.", again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRenderTest& t = *this;
    t.sim_.ClearFaults();
    t.refresh_ = [&t](const Context&, std::string_view) {
      t.SendFrame();
      t.LogFrame();
      return Ok();
    };
    if (harness_.port() == 0) SetUpDevice();
    harness_.clock().Advance(std::chrono::seconds(1));
    c.arrange(t);
    const Ordered body = Reload();
    EXPECT_EQ(status_, 502);
    EXPECT_EQ(body["error"]["code"], "display_reload_failed");
    EXPECT_EQ(body["error"]["message"], c.message);
    EXPECT_EQ(body["error"]["nextAction"], c.next_action);
    EXPECT_FALSE(harness_.server().displayVerifications.Has(sim_.BaseURL()));
  }
}

// A repair that keeps the stored pairing stores the device only after the
// worker's fresh frame has shown on the screen.
TEST_F(DeviceRenderTest, RepairWithTheStoredTokenStoresTheDeviceAfterAFreshRender) {
  SetUpDevice();
  const std::string before = ConfigFile();
  const Ordered body = Repair();
  ASSERT_EQ(status_, 200) << body.dump();
  const Ordered& device = body["device"];
  EXPECT_EQ(device["deviceId"], kCheckedDeviceID);
  EXPECT_EQ(device["ready"], true);
  EXPECT_EQ(device["active"], true);
  EXPECT_EQ(device["connectionState"], "ready");
  EXPECT_EQ(device["stream"]["healthy"], true);
  EXPECT_EQ(device["health"]["renderKind"], "theme_spec_frame");
  EXPECT_EQ(refreshes_, 1);
  EXPECT_TRUE(harness_.server().displayVerifications.Has(sim_.BaseURL()));
  for (const auto& r : sim_.Requests()) EXPECT_NE(r.path, "/api/pair");

  const std::string after = ConfigFile();
  EXPECT_NE(after, before);
  const Ordered saved = Ordered::parse(after);
  ASSERT_EQ(saved["knownDevices"].size(), 1u) << after;
  EXPECT_EQ(saved["knownDevices"][0]["target"], sim_.BaseURL());
  EXPECT_EQ(saved["deviceTarget"], sim_.BaseURL());
}

TEST_F(DeviceRenderTest, RepairWithoutAProvenRenderStoresNothing) {
  struct Case {
    std::string name;
    std::function<void(DeviceRenderTest&)> arrange;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"health unreadable",
       [](DeviceRenderTest& t) {
         t.sim_.AddFault(
             sim::FaultRule{.method = "GET", .path = "/health", .kind = sim::FaultKind::kStatus, .times = -1});
       },
       502, "display_render_repair_failed"},
      {"worker refuses",
       [](DeviceRenderTest& t) {
         t.refresh_ = [](const Context&, std::string_view) -> glowdeck::Status {
           return Fail(NewError("worker stopped"));
         };
       },
       502, "display_stream_repair_failed"},
      {"frame logged but never drawn",
       [](DeviceRenderTest& t) {
         t.refresh_ = [&t](const Context&, std::string_view) {
           t.LogFrame();
           return Ok();
         };
       },
       502, "display_render_repair_failed"},
      {"drawn, but the stream never confirms it",
       [](DeviceRenderTest& t) {
         t.refresh_ = [&t](const Context&, std::string_view) {
           t.SendFrame();
           return Ok();
         };
       },
       502, "display_render_repair_failed"},
      {"the worker sends nothing",
       [](DeviceRenderTest& t) { t.refresh_ = [](const Context&, std::string_view) { return Ok(); }; }, 502,
       "display_stream_repair_failed"},
      {"the device refuses the worker's token",
       [](DeviceRenderTest& t) {
         t.refresh_ = [&t](const Context&, std::string_view) {
           t.log_.At(t.harness_.clock().Now()).CycleError("code=runtime/send op=send-line status=401");
           return Ok();
         };
       },
       409, "connect_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRenderTest& t = *this;
    t.sim_.ClearFaults();
    if (harness_.port() == 0) SetUpDevice();
    harness_.clock().Advance(std::chrono::seconds(10));  // past the hello probe cache
    c.arrange(t);
    const std::string before = ConfigFile();
    const Ordered body = Repair();
    EXPECT_EQ(status_, c.status) << body.dump();
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_EQ(ConfigFile(), before);
    EXPECT_FALSE(harness_.server().displayVerifications.Has(sim_.BaseURL()));
  }
}

TEST_F(DeviceRenderTest, NoConfiguredDeviceIsNotFoundAndOnlyPostIsServed) {
  harness_.Start();
  Ordered body = Reload();
  EXPECT_EQ(status_, 404);
  EXPECT_EQ(body["error"]["code"], "device_not_found");
  EXPECT_EQ(harness_.Call("GET", "/v1/device/reload-display").status, 405);
}

// A health answer with these counters and last render kind, drawing the
// active theme spec.
std::string HealthBody(uint64_t full, uint64_t partial, std::string_view kind, bool spec_active = true) {
  return fmt::format(
      R"({{"ok":true,"display":{{"activeTheme":"gauge","themeSpec":{{"active":{},"path":" /themes/gauge.json ",)"
      R"("renderOk":true}}}},"render":{{"fullCount":{},"partialCount":{},"lastKind":"{}"}}}})",
      spec_active, full, partial, kind);
}

DeviceHealth Current(bool spec_active = true) {
  DeviceHealth h;
  h.OK = true;
  h.Display.ThemeSpec = devicemgmt::DeviceHealthThemeSpec{.Active = spec_active, .Path = " /themes/gauge.json "};
  h.Display.ThemeSpec.RenderOk = true;
  h.Render = devicemgmt::DeviceHealthRender{5, 9, "clock"};
  return h;
}

TEST_F(DeviceRenderTest, ThemeReactivationWantsAFullUsageRender) {
  SetUpDevice();
  harness_.Start();
  Server& s = harness_.server();
  const DisplayStreamInfo healthy{
      .Healthy = true, .Running = true, .Target = sim_.BaseURL(), .LastTarget = sim_.BaseURL()};
  auto reactivate = [&](const DeviceHealth& current, const DisplayStreamInfo* stream = nullptr) {
    sim_.ClearRequests();
    return s.ReactivateCurrentThemeAndWaitForFullRender(Context::Background(), sim_.BaseURL(), kCheckedToken, current, stream);
  };
  auto activations = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : sim_.Requests()) {
      if (r.path == "/theme/active") bodies.push_back(r.body);
    }
    return bodies;
  };

  // The worker draws once the device was told to: a full render of the spec.
  on_sleep_ = [this] {
    on_sleep_ = nullptr;
    SendFrame();
  };
  const uint64_t full_before = sim_.FullRenders();
  DeviceHealth drawn = Current();
  drawn.Render = devicemgmt::DeviceHealthRender{full_before, sim_.PartialRenders(), "theme_spec_frame"};
  RenderWaitResult r = reactivate(drawn);
  EXPECT_FALSE(r.err.has_value()) << r.err->Message();
  EXPECT_EQ(r.health.Render.LastKind, "theme_spec_usage");
  EXPECT_EQ(sim_.FullRenders(), full_before + 1);
  EXPECT_EQ(activations(), (std::vector<std::string>{R"({"path":"/themes/gauge.json"})"}));

  struct Case {
    std::string name;
    DeviceHealth current;
    std::vector<sim::FaultRule> faults;
    const DisplayStreamInfo* stream;
    std::string error;  // "" for success
    bool activated;
  };
  auto health_is = [](std::string body) {
    return sim::FaultRule{.method = "GET", .path = "/health", .times = -1, .status = 200, .body = std::move(body)};
  };
  const std::vector<Case> cases = {
      {"no active spec", Current(false), {}, nullptr, "active Glowdeck theme path is unavailable", false},
      {"device refuses",
       Current(),
       {sim::FaultRule{.method = "POST", .path = "/theme/active", .status = 500, .body = R"({"error":"busy"})"}},
       nullptr,
       R"(reactivate current Glowdeck theme: device status=500 body="{\"error\":\"busy\"}")",
       true},
      {"device does not confirm",
       Current(),
       {sim::FaultRule{.method = "POST", .path = "/theme/active", .status = 200, .body = R"({"ok":false})"}},
       nullptr,
       "Glowdeck did not confirm current theme reactivation",
       true},
      {"a partial render is no full render",
       Current(),
       {health_is(HealthBody(5, 10, "theme_spec_frame"))},
       nullptr,
       "Glowdeck did not confirm a full display render: lastKind=theme_spec_frame",
       true},
      {"nothing drawn",
       Current(),
       {health_is(HealthBody(5, 9, "usage"))},
       nullptr,
       "display render not ready: render counters did not advance",
       true},
      {"overlay over a healthy stream", Current(), {health_is(HealthBody(5, 10, "reset"))}, &healthy, "", true},
      {"overlay without a stream",
       Current(),
       {health_is(HealthBody(5, 10, "reset"))},
       nullptr,
       "display render not ready: lastKind=reset",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    for (const auto& f : c.faults) sim_.AddFault(f);
    r = reactivate(c.current, c.stream);
    EXPECT_EQ(r.err ? r.err->Message() : "", c.error);
    EXPECT_EQ(activations().size(), c.activated ? 1u : 0u);
  }
}

TEST_F(DeviceRenderTest, CableRenderWaitReadsHealthOverTheCable) {
  Server& s = harness_.server();
  std::vector<std::pair<std::string, std::string>> reads;
  std::vector<DeviceHealth> readings = {Current(), Current()};
  readings[1].Render = devicemgmt::DeviceHealthRender{6, 9, "theme_spec_usage"};
  s.deps.readCableHealth = [&](const std::string& port, const std::string& id) -> Result<DeviceHealth> {
    reads.emplace_back(port, id);
    return readings[std::min(reads.size(), readings.size()) - 1];
  };
  RenderWaitResult r =
      s.WaitForVerifiedCableDisplayRender(Context::Background(), "/dev/ttyACM0", "gd-1", Current(), nullptr);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.health.Render.FullCount, 6u);
  EXPECT_EQ(reads,
            (std::vector<std::pair<std::string, std::string>>{{"/dev/ttyACM0", "gd-1"}, {"/dev/ttyACM0", "gd-1"}}));
  EXPECT_EQ(sleeps_, 1);

  // An overlay proves usage only over a healthy stream to the cable device.
  readings = {Current()};
  readings[0].Render = devicemgmt::DeviceHealthRender{5, 10, "update_notice"};
  reads.clear();
  const DisplayStreamInfo cable{
      .Healthy = true, .Running = true, .Target = "cable://glowdeck", .LastTarget = "cable://glowdeck"};
  r = s.WaitForVerifiedCableDisplayRender(Context::Background(), "/dev/ttyACM0", "gd-1", Current(), &cable);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_TRUE(r.health.UsageOverlayProof);
}

TEST_F(DeviceRenderTest, FreshStreamWaitsStopOnPairingOnlyWhenAsked) {
  SetUpDevice();
  Server& s = harness_.server();
  const Time since = harness_.clock().Now();
  log_.At(since).CycleError("code=runtime/send op=send-line status=401");

  DisplayStreamInfo up_to =
      s.WaitForFreshDisplayStreamUpTo(Context::Background(), sim_.BaseURL(), since, std::chrono::seconds(30));
  EXPECT_EQ(up_to.ErrorCode, "device_pairing_required");
  EXPECT_EQ(sleeps_, 0);

  // After pairing the old refusal is expected to linger: keep waiting.
  DisplayStreamInfo after_pair =
      s.WaitForFreshDisplayStreamAfterPair(Context::Background(), sim_.BaseURL(), since, std::chrono::seconds(30));
  EXPECT_EQ(after_pair.ErrorCode, "device_pairing_required");
  EXPECT_EQ(sleeps_, 61);

  // A frame sent before since does not count; one sent after it does.
  sleeps_ = 0;
  const Time later = harness_.clock().Now();
  on_sleep_ = [this] {
    on_sleep_ = nullptr;
    LogFrame();
  };
  DisplayStreamInfo fresh =
      s.WaitForFreshDisplayStreamUpTo(Context::Background(), sim_.BaseURL(), later, std::chrono::seconds(30));
  EXPECT_TRUE(fresh.Healthy);
  EXPECT_EQ(sleeps_, 1);
}

TEST(ProviderSetupNeedsCustomerActionTest, Table) {
  auto setup = [](std::string status, std::string engine, std::vector<std::string> providers) {
    tallymeter::ProviderSetup s;
    s.Status = std::move(status);
    s.Engine.Status = std::move(engine);
    for (auto& p : providers) s.Providers.push_back(tallymeter::ProviderReadiness{.Status = std::move(p)});
    return s;
  };
  struct Case {
    tallymeter::ProviderSetup setup;
    bool needs;
  };
  const std::vector<Case> cases = {
      {setup("", "auth_required", {}), false},
      {setup(" Ready ", "auth_required", {}), false},
      {setup("checking", "", {"not_configured"}), false},
      {setup("setup_required", " ENGINE_INCOMPATIBLE ", {}), true},
      {setup("setup_required", "ready", {"ready", "browser_sign_in_required"}), true},
      {setup("setup_required", "ready", {"permission_required"}), true},
      {setup("setup_required", "ready", {"unsupported", "config_error"}), true},
      {setup("setup_required", "ready", {"ready", "usage_unavailable"}), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ProviderSetupNeedsCustomerAction(cases[i].setup), cases[i].needs) << i;
  }
}

}  // namespace
}  // namespace glowdeck::companionapi
