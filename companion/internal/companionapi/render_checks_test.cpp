/*
 * Checks how the server proves that a device drew a new picture, how it waits for a fresh display
 * stream, and which provider setups need the customer to act. The render and stream tests call the
 * server against a simulated device or a scripted cable reader, with a sleep hook in place of real
 * waiting. A test uses that hook to make a frame appear between two polls, and sleeps_ then tells
 * how many polls it took. Baseline and reading are compared by their render counters, so the
 * numbers in the helpers and the tables belong together.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "companionapi/device_render_fixture.hpp"
#include "companionapi/stream_status.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::DeviceRenderTest;
using testsupport::kCheckedDeviceID;
using testsupport::kCheckedToken;

// A health answer with these counters and last render kind, drawing the
// active theme spec.
std::string HealthBody(uint64_t full, uint64_t partial, std::string_view kind, bool spec_active = true) {
  // Doubled braces are literal braces to fmt, and the arguments follow the order of the JSON, not
  // of the parameters. HealthBody(5, 10, "reset") gives fullCount 5, partialCount 10 and lastKind
  // reset.
  return fmt::format(
      R"({{"ok":true,"display":{{"activeTheme":"gauge","themeSpec":{{"active":{},"path":" /themes/gauge.json ",)"
      R"("renderOk":true}}}},"render":{{"fullCount":{},"partialCount":{},"lastKind":"{}"}}}})",
      spec_active, full, partial, kind);
}

// The baseline of the tables: 5 full and 9 partial renders, last kind clock. Changing these
// counters changes which canned readings count as new. The blanks around the path are there to be
// trimmed.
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
    // Forgets earlier traffic, so activations() sees just the requests of this call.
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
  // The counters come from the simulator, since the made-up 5 and 9 of Current() would not fit its
  // real count and could pass or fail the wait for the wrong reason.
  drawn.Render = devicemgmt::DeviceHealthRender{full_before, sim_.PartialRenders(), "theme_spec_frame"};
  RenderWaitResult r = reactivate(drawn);
  EXPECT_FALSE(r.err.has_value()) << r.err->Message();
  EXPECT_EQ(r.health.Render.LastKind, "theme_spec_usage");
  EXPECT_EQ(sim_.FullRenders(), full_before + 1);
  // The path reaches the device without the blanks that Current() puts around it.
  EXPECT_EQ(activations(), (std::vector<std::string>{R"({"path":"/themes/gauge.json"})"}));

  struct Case {
    std::string name;
    DeviceHealth current;
    std::vector<sim::FaultRule> faults;
    const DisplayStreamInfo* stream;
    std::string error;  // "" for success
    // Whether the POST to /theme/active reached the device, which holds even when the device then
    // refused it.
    bool activated;
  };
  // A fixed health answer in place of the simulator's own, so the activation changes nothing in it
  // and the body alone decides the outcome against the baseline.
  auto health_is = [](std::string body) {
    return sim::FaultRule{.method = "GET", .path = "/health", .times = -1, .status = 200, .body = std::move(body)};
  };
  // From the baseline of 5 and 9, a reading of 5 and 10 passes the counter check. With
  // theme_spec_frame it then fails as no full render; with reset it passes over the healthy stream
  // and fails in the wait without one. A reading of 5 and 9 fails on the counters although its
  // kind is usage.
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
    // Drops the rules of the previous case, whose canned health would otherwise answer this one.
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
  // The first reading equals the baseline and proves nothing; the second raises the full count
  // from 5 to 6, so the wait has to poll twice.
  std::vector<DeviceHealth> readings = {Current(), Current()};
  readings[1].Render = devicemgmt::DeviceHealthRender{6, 9, "theme_spec_usage"};
  s.deps().readCableHealth = [&](const Context&, const std::string& port,
                                 const std::string& id) -> Result<DeviceHealth> {
    reads.emplace_back(port, id);
    // The read is recorded first, so read 1 takes index 0 and read 2 index 1; later reads stay on
    // the last entry. The vectors are captured by reference, which lets the second half swap the
    // readings under the same hook.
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
  // One partial render past the baseline, 9 to 10, with a kind that proves no usage by itself; the
  // stream passed below has to supply the proof.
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
  // A refused send with status 401, which the stream status reports as device_pairing_required.
  log_.At(since).CycleError("code=runtime/send op=send-line status=401");

  DisplayStreamInfo up_to =
      s.WaitForFreshDisplayStreamUpTo(Context::Background(), sim_.BaseURL(), since, std::chrono::seconds(30));
  EXPECT_EQ(up_to.ErrorCode, "device_pairing_required");
  // The refusal ends this wait at the first look, before any sleep.
  EXPECT_EQ(sleeps_, 0);

  // After pairing the old refusal is expected to linger: keep waiting.
  DisplayStreamInfo after_pair =
      s.WaitForFreshDisplayStreamAfterPair(Context::Background(), sim_.BaseURL(), since, std::chrono::seconds(30));
  EXPECT_EQ(after_pair.ErrorCode, "device_pairing_required");
  // The wait used up its 30 s and still reports the old refusal. The count follows from the limit
  // and the poll period, so it changes with either.
  EXPECT_EQ(sleeps_, 61);

  // A frame sent before since does not count; one sent after it does.
  sleeps_ = 0;
  // Read again after the long wait, so the 401 logged at since lies before the new window and
  // cannot end the next wait early.
  const Time later = harness_.clock().Now();
  on_sleep_ = [this] {
    on_sleep_ = nullptr;
    LogFrame();
  };
  DisplayStreamInfo fresh =
      s.WaitForFreshDisplayStreamUpTo(Context::Background(), sim_.BaseURL(), later, std::chrono::seconds(30));
  EXPECT_TRUE(fresh.Healthy);
  // The first look finds no frame, the hook logs one during the sleep, and the second look accepts
  // it.
  EXPECT_EQ(sleeps_, 1);
}

TEST(ProviderSetupNeedsCustomerActionTest, Table) {
  // Fills in just the three inputs the tables vary: the overall status, the engine's status and
  // one status for each provider.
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
  // An empty, ready or checking overall status answers false whatever the engine or the providers
  // say. Under setup_required one engine or provider state that needs the customer is enough,
  // while usage_unavailable beside a ready provider is not. Blanks and upper case in the engine's
  // status make no difference.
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
    // The rows have no names, so a failure prints the row's index, counted from 0.
    EXPECT_EQ(ProviderSetupNeedsCustomerAction(cases[i].setup), cases[i].needs) << i;
  }
}

}  // namespace
}  // namespace glowdeck::companionapi
