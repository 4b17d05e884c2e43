// Setup reset and factory reset against the simulated Glowdeck: the
// configuration before and after (config.json compared whole), the answers
// and what reached the device.
#include <gtest/gtest.h>

#include "companionapi/device_sim_test_support.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::kSimID;

class SetupResetTest : public testsupport::DeviceSimFixture {};

// A provider choice that differs from the default, so a test can tell that the reset removed it.
runtimeconfig::ProviderDisplayConfig Fixed() { return {"fixed", {"codex"}}; }

// Four starting configurations and the one each must become. All end with automatic cable binding
// off, a connection choice required and the provider selection open; they differ in the connection
// mode and in what is remembered of the device.
TEST_F(SetupResetTest, SetupResetConfigTransitions) {
  const std::string token = requests->token();
  struct Case {
    const char* name;
    runtimeconfig::Config before;
    runtimeconfig::Config after;
  };
  runtimeconfig::Config cable = CableConfig();
  cable.ProviderDisplay = Fixed();
  // A second remembered device, which the reset must leave untouched.
  cable.KnownDevices.push_back({"GD-OTHER", "http://192.0.2.7", "other-token"});
  runtimeconfig::Config cable_after;
  cable_after.ConnectionMode = "cable";
  // The bound device stays remembered with its token, so it need not be paired from scratch, but
  // without a target, as it was bound over the cable.
  cable_after.KnownDevices = {{kSimID, "", token}, {"GD-OTHER", "http://192.0.2.7", "other-token"}};
  cable_after.CableAutoBindDisabled = true;
  cable_after.ConnectionModeChoiceRequired = true;
  cable_after.ProviderSelectionSetupComplete = false;

  runtimeconfig::Config wifi_bound = WiFiConfig();
  // Derived from the cable result, so only the differences are written out: the mode, and a single
  // remembered device that keeps its WiFi address.
  runtimeconfig::Config wifi_after = cable_after;
  wifi_after.ConnectionMode = "wifi";
  wifi_after.KnownDevices = {{kSimID, wifi->BaseURL(), token}};

  // A pending move to WiFi loses its remembered target, keeps its token.
  runtimeconfig::Config pending = WiFiConfig();
  // No mode, no automatic binding and a start time make up the pending move. The expected result
  // carries no start time, so the reset must clear that as well.
  pending.ConnectionMode.clear();
  pending.CableAutoBindDisabled = true;
  pending.WiFiTransitionStartedAt = 1700000000;
  runtimeconfig::Config pending_after = cable_after;
  pending_after.ConnectionMode.clear();
  pending_after.KnownDevices = {{kSimID, "", token}};

  // Even with no device to forget the reset is not a no-op: the three flags are still set.
  runtimeconfig::Config empty_after;
  empty_after.CableAutoBindDisabled = true;
  empty_after.ConnectionModeChoiceRequired = true;
  empty_after.ProviderSelectionSetupComplete = false;

  const Case cases[] = {
      {"cable", cable, cable_after},
      {"wifi", wifi_bound, wifi_after},
      {"pending", pending, pending_after},
      {"empty", runtimeconfig::Config{}, empty_after},
  };
  for (const auto& c : cases) {
    // Replaces the whole configuration, so nothing the previous case saved leaks into this one.
    SetConfig(c.before);
    auto [status, body] = Post("/v1/setup/reset");
    ASSERT_EQ(200, status) << c.name << " " << last_body;
    // Compared in file form, so a field that is left over or lost anywhere in the configuration
    // shows up.
    EXPECT_EQ(AsFile(c.after), AsFile(Config())) << c.name;
  }
}

TEST_F(SetupResetTest, SetupResetAnswersTheCableDeviceAsAChoiceAndStartsANewSession) {
  SetConfig(CableConfig());
  // Recorded only to be wiped: after the reset the list must hold a single event, the one that
  // opens the new session.
  h.server().RecordSetupEvent({.Stage = "device_search", .Status = "succeeded", .Message = "Found 1 Glowdeck."});
  auto [status, body] = Post("/v1/setup/reset");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(true, body["ok"]);
  EXPECT_TRUE(body["companion"].is_object());
  EXPECT_EQ(kSimID, body["device"]["deviceId"]);
  EXPECT_EQ("esp32-lilygo-t-display-s3", body["device"]["board"]);
  EXPECT_EQ("1.4.0", body["device"]["firmware"]);
  EXPECT_EQ("usb", body["device"]["capabilities"]["transport"]["active"]);
  // The file still says "cable" after such a reset, but the answer leaves out target and mode,
  // because the user is about to choose again.
  EXPECT_FALSE(body["device"].contains("target"));
  EXPECT_FALSE(body.contains("connectionMode"));
  EXPECT_EQ(true, body["connectionModeChoiceRequired"]);
  EXPECT_TRUE(body["providerSetup"].is_object());
  EXPECT_EQ((Json{{"providerSelectionRequired", true}, {"providerSelectionComplete", false}}), body["setup"]);
  for (const char* absent : {"themeInstall", "firmwareUpdate", "systemBusy"}) EXPECT_FALSE(body.contains(absent));
  // The cable sender is reset once per request, after the configuration was saved.
  EXPECT_EQ(1, sender_resets);

  auto events = Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("setup_reset", events[0].Stage);
  EXPECT_EQ("started", events[0].Status);
  EXPECT_EQ("New setup session started.", events[0].Message);
  auto latest = h.server().timelineStore().Latest("setup_reset");
  ASSERT_TRUE(latest);
  EXPECT_EQ("started", latest->State);

  // No device on the cable: the transports held before stand in for the
  // capabilities.
  cable_attached = false;
  // Bound again on purpose: the first reset forgot the transports, and without them there would be
  // nothing to fall back on.
  SetConfig(CableConfig());
  std::tie(status, body) = Post("/v1/setup/reset");
  ASSERT_EQ(200, status) << last_body;
  // Compared as a whole, so an "active" entry would fail the test: with no device attached, no
  // transport is in use.
  EXPECT_EQ((Json{{"supported", {"usb", "wifi"}}}), body["device"]["capabilities"]["transport"]) << last_body;
  EXPECT_FALSE(body["device"].contains("deviceId"));
}

// A wrong method, a running update and an unreadable configuration, each with its own status. The
// file is compared once at the end, which covers all three.
TEST_F(SetupResetTest, SetupResetRefusals) {
  SetConfig(CableConfig());
  auto [status, body] = Call("GET", "/v1/setup/reset");
  EXPECT_EQ(405, status);
  std::atomic<bool> updating{true};
  h.server().busyGate().firmwareUpdateInstalling = [&] { return updating.load(); };
  std::tie(status, body) = Post("/v1/setup/reset");
  EXPECT_EQ(409, status);
  EXPECT_EQ("firmware_update_in_progress", body["error"]["code"]);
  EXPECT_EQ("Wait for the update to finish before setting up another Glowdeck.", body["error"]["nextAction"]);
  updating = false;
  {
    std::lock_guard lock(mu);
    // Makes the configuration update fail, which the handler answers with 500 before it resets the
    // sender or clears any state.
    load_fails = true;
  }
  std::tie(status, body) = Post("/v1/setup/reset");
  EXPECT_EQ(500, status);
  EXPECT_EQ("internal_error", body["error"]["code"]);
  {
    std::lock_guard lock(mu);
    load_fails = false;
  }
  EXPECT_EQ(AsFile(CableConfig()), AsFile(Config()));
}

// Starts from nearly the same configuration as the cable case of the setup reset. The difference
// lies in the result: the erased device is gone from the remembered ones, and only the other one
// is left.
TEST_F(SetupResetTest, FactoryResetErasesOverTheCableAndForgetsTheDevice) {
  runtimeconfig::Config before = CableConfig();
  before.ProviderDisplay = Fixed();
  before.KnownDevices.push_back({"GD-OTHER", "http://192.0.2.7", "other-token"});
  SetConfig(before);
  auto [status, body] = Post("/v1/device/factory-reset");
  ASSERT_EQ(200, status) << last_body;
  // The exact body, with its closing line break: unlike the setup reset, this answer carries no
  // device or setup block.
  EXPECT_EQ(R"({"ok":true})" "\n", last_body);
  EXPECT_EQ(1u, requests->factory_resets());

  runtimeconfig::Config after;
  after.ConnectionMode = "cable";
  after.KnownDevices = {{"GD-OTHER", "http://192.0.2.7", "other-token"}};
  after.CableAutoBindDisabled = true;
  after.ConnectionModeChoiceRequired = true;
  after.ProviderSelectionSetupComplete = false;
  EXPECT_EQ(AsFile(after), AsFile(Config()));
  EXPECT_GE(sender_resets, 1);
}

TEST_F(SetupResetTest, FactoryResetRefusals) {
  runtimeconfig::Config pending = CableConfig();
  pending.ConnectionMode.clear();
  pending.CableAutoBindDisabled = true;
  // Neither is in cable mode, the first being on WiFi and the second having no mode at all. The
  // empty request list checked afterwards proves that they were refused before anything was sent
  // to the device.
  for (const auto& c : {WiFiConfig(), pending}) {
    SetConfig(c);
    auto [status, body] = Post("/v1/device/factory-reset");
    EXPECT_EQ(409, status);
    EXPECT_EQ("factory_reset_cable_required", body["error"]["code"]);
    EXPECT_EQ("Glowdeck can only be erased over the USB cable.", body["error"]["message"]);
  }
  EXPECT_TRUE(requests->Requests().empty());

  // In WiFi setup mode on the cable the device is not in cable mode.
  SetConfig(CableConfig());
  // Now the configuration says cable but the device reports WiFi, so the refusal comes from the
  // check of the device's hello instead of the mode check.
  state->UpdateIdentity([](sim::DeviceIdentity& d) {
    d.connection_mode = "wifi";
    d.network_mode = "setup";
  });
  auto [status, body] = Post("/v1/device/factory-reset");
  EXPECT_EQ(409, status) << last_body;
  EXPECT_EQ(0u, requests->factory_resets());
  // Put back, or the next request would be stopped at the same check and not reach the erase.
  state->UpdateIdentity([](sim::DeviceIdentity& d) {
    d.connection_mode = "cable";
    d.network_mode.clear();
  });

  // A refused erase changes nothing.
  requests->AddScript("factory-reset", {.code = "busy", .message = "no"});
  std::tie(status, body) = Post("/v1/device/factory-reset");
  EXPECT_EQ(502, status);
  EXPECT_EQ("factory_reset_failed", body["error"]["code"]);
  EXPECT_EQ("Keep Glowdeck connected by the USB cable, then try again.", body["error"]["nextAction"]);
  // The handler returns on the failed erase before it updates the configuration, so the binding
  // and the remembered devices are all still there.
  EXPECT_EQ(AsFile(CableConfig()), AsFile(Config()));
}

}  // namespace
}  // namespace glowdeck::companionapi
