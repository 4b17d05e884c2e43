// The routes that end in a render proof, against the simulated Glowdeck:
// POST /v1/device/reload-display and a repair that keeps its pairing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "companionapi/device_render_fixture.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::DeviceRenderTest;
using testsupport::kCheckedDeviceID;
using testsupport::Ordered;

// The full path of a good reload: one request to the worker, one new partial render on the
// simulated screen, and a verification kept under the device's base URL.
TEST_F(DeviceRenderTest, ProvenRenderAnswersTheReadyDevice) {
  SetUpDevice();
  // Only the difference counts, because the simulator's counter may not be at zero once the device
  // is set up.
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
  EXPECT_TRUE(harness_.server().displayVerifications().Has(sim_.BaseURL()));
}

// A proven render covers later send errors for 120 seconds. The same error, logged 10 seconds
// after the reload, is looked at from both sides of that limit: hidden at 100 seconds, shown at
// 121.
TEST_F(DeviceRenderTest, VerifiedRenderVouchesForLostResponsesFor120Seconds) {
  SetUpDevice();
  // The comma makes Reload() run before status_ is read; as two separate arguments their order
  // would not be fixed.
  ASSERT_EQ((Reload(), status_), 200);
  const Time reloaded = harness_.clock().Now();
  // The worker then loses the device's answers, while it still draws.
  log_.At(reloaded + std::chrono::seconds(10)).CycleError("code=runtime/send op=send-line");

  // The send error is 90 seconds old here and no newer frame was logged by the test, so the
  // healthy stream can only come from the verification.
  harness_.clock().Set(reloaded + std::chrono::seconds(100));
  Ordered device = StatusAnswer()["device"];
  EXPECT_EQ(device["ready"], true);
  EXPECT_EQ(device["connectionState"], "ready");
  EXPECT_EQ(device["stream"]["healthy"], true);
  EXPECT_EQ(device["stream"]["detail"], "Glowdeck confirmed a freshly rendered image.");

  // One second past the limit the verification no longer counts, and the logged error decides both
  // readiness and the error code.
  harness_.clock().Set(reloaded + std::chrono::seconds(121));
  device = StatusAnswer()["device"];
  EXPECT_EQ(device["ready"], false);
  EXPECT_EQ(device["stream"]["errorCode"], "display_send_failed");
}

// The device is set up with an empty token. The refusal must come before the baseline, hence no
// health read, and before the stream start, hence no refresh.
TEST_F(DeviceRenderTest, BlankTokenIsRefusedBeforeAnyRead) {
  SetUpDevice("");
  const Ordered body = Reload();
  EXPECT_EQ(status_, 403);
  // The whole body is compared as text, so an added field or a changed key order fails too.
  EXPECT_EQ(body.dump(),
            R"({"ok":false,"error":{"code":"pairing_required","message":"Glowdeck pairing is required before )"
            R"(reloading the image.","nextAction":"Pair Glowdeck, then retry."}})");
  EXPECT_EQ(HealthReads(), 0);
  EXPECT_EQ(refreshes_, 0);
}

// The worker reports that it has no providers while the setup status says that a sign-in is
// needed. Together they must end the request with 409 after the baseline, without entering the
// render wait.
TEST_F(DeviceRenderTest, ProviderSetupAnswers409WithoutWaitingForARender) {
  SetUpDevice();
  // The user must sign in: the stream wait stops at the first probe.
  harness_.server().deps().providerSetupForStatus = [] {
    tallymeter::ProviderSetup setup;
    setup.Status = "setup_required";
    setup.Engine.Status = "ready";
    // Spaces and capitals are deliberate: the status has to be recognised in spite of them.
    setup.Providers.push_back(tallymeter::ProviderReadiness{.ID = "claude", .Status = " Auth_Required "});
    return setup;
  };
  refresh_ = [this](const Context&, std::string_view) {
    // Stamped with the fake clock's present time, so the entry is not older than the moment the
    // route noted before it started the stream.
    log_.At(harness_.clock().Now()).CycleError("code=runtime/no-providers op=select");
    return Ok();
  };
  const Ordered body = Reload();
  EXPECT_EQ(status_, 409);
  EXPECT_EQ(body["error"]["code"], "provider_setup_required");
  EXPECT_EQ(body["error"]["message"], "Glowdeck is connected, but AI usage is not ready yet.");
  EXPECT_EQ(body["error"]["nextAction"], "Finish AI setup in the Mac App, then press Reload image again.");
  EXPECT_EQ(HealthReads(), 1);  // the baseline only
  // No sleep means that the stream wait ended at its first look instead of running towards its 30
  // seconds.
  EXPECT_EQ(sleeps_, 0);
}

// Each case breaks one step of the reload, in the order the route takes them: baseline, stream
// start, render wait, readiness check. The code is the same for all four, so the texts tell which
// step answered.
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
         // The only case that fails in the stream start itself, which is why its advice differs
         // from that of the other three.
         t.refresh_ = [](const Context&, std::string_view) -> glowdeck::Status {
           return Fail(NewError("worker stopped"));
         };
       },
       "Could not reload the Glowdeck image.", "Keep Glowdeck powered on, then retry."},
      {"device never draws the frame",
       [](DeviceRenderTest& t) {
         // The log claims a frame but none is sent. The stream looks fresh, yet the device's
         // health never moves past the baseline, so the render wait fails.
         t.refresh_ = [&t](const Context&, std::string_view) {
           t.LogFrame();
           return Ok();
         };
       },
       "Could not reload the Glowdeck image.", again},
      {"drawn, but the stream never confirms it",
       [](DeviceRenderTest& t) {
         // The reverse: the frame is sent and drawn but not logged. The render wait succeeds, and
         // the request fails only at the last check, on a device that is not ready.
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
    // All cases share one fixture, so the faults of the case before are removed and the worker is
    // given a working default. The arrange step then replaces just what it wants broken.
    t.sim_.ClearFaults();
    t.refresh_ = [&t](const Context&, std::string_view) {
      t.SendFrame();
      t.LogFrame();
      return Ok();
    };
    // A port of 0 means that the server has not been started yet, so the device is set up in the
    // first round only.
    if (harness_.port() == 0) SetUpDevice();
    // Moves past the log entries of the previous case, which would otherwise bear the same time as
    // this one's start.
    harness_.clock().Advance(std::chrono::seconds(1));
    c.arrange(t);
    const Ordered body = Reload();
    EXPECT_EQ(status_, 502);
    EXPECT_EQ(body["error"]["code"], "display_reload_failed");
    EXPECT_EQ(body["error"]["message"], c.message);
    EXPECT_EQ(body["error"]["nextAction"], c.next_action);
    // The route clears the verification early, and a failed reload must not leave a new one
    // behind.
    EXPECT_FALSE(harness_.server().displayVerifications().Has(sim_.BaseURL()));
  }
}

// A repair that keeps the stored pairing stores the device only after the
// worker's fresh frame has shown on the screen.
TEST_F(DeviceRenderTest, RepairWithTheStoredTokenStoresTheDeviceAfterAFreshRender) {
  SetUpDevice();
  // Kept to show that this repair does write the configuration, in contrast to the failing repairs
  // tested below.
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
  EXPECT_TRUE(harness_.server().displayVerifications().Has(sim_.BaseURL()));
  // The stored token is reused, so the device must not receive a pairing request at any point.
  for (const auto& r : sim_.Requests()) EXPECT_NE(r.path, "/api/pair");

  const std::string after = ConfigFile();
  EXPECT_NE(after, before);
  const Ordered saved = Ordered::parse(after);
  // Exactly one entry: the repaired device is remembered once, under the same base URL that
  // becomes the configured target.
  ASSERT_EQ(saved["knownDevices"].size(), 1u) << after;
  EXPECT_EQ(saved["knownDevices"][0]["target"], sim_.BaseURL());
  EXPECT_EQ(saved["deviceTarget"], sim_.BaseURL());
}

// Six ways a repair can miss its proof. The codes separate a stream that did not start or stayed
// silent from a render that was not proven, and both from a device that rejects the token.
// Whatever the code, the configuration file must stay the same to the byte.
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
         // Here the worker refuses at once; the later case in which it accepts but sends nothing
         // must give the same code.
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
           // The 401 in the worker's log line sets this case apart: it becomes a 409 about the
           // connection, not a 502 about the stream.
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
    // Taken after the setup and the arrange step, so any difference found below was made by the
    // repair.
    const std::string before = ConfigFile();
    const Ordered body = Repair();
    EXPECT_EQ(status_, c.status) << body.dump();
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_EQ(ConfigFile(), before);
    EXPECT_FALSE(harness_.server().displayVerifications().Has(sim_.BaseURL()));
  }
}

TEST_F(DeviceRenderTest, NoConfiguredDeviceIsNotFoundAndOnlyPostIsServed) {
  // The server is started without SetUpDevice(), so there is no configured device to reload and
  // the identity check answers 404. The GET gets 405 in spite of that, as the method is checked
  // first.
  harness_.Start();
  Ordered body = Reload();
  EXPECT_EQ(status_, 404);
  EXPECT_EQ(body["error"]["code"], "device_not_found");
  EXPECT_EQ(harness_.Call("GET", "/v1/device/reload-display").status, 405);
}

}  // namespace
}  // namespace glowdeck::companionapi
