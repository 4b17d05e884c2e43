// The connection choice against the simulated Glowdeck (cable and WiFi
// sharing one device): the configuration before and after (config.json
// compared whole), the cable requests that went out, and the waits for the
// cable counted on the server clock.
#include <gtest/gtest.h>

#include "companionapi/device_sim_test_support.hpp"
#include "companionapi/devices/device_routes.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::kSimID;

class ConnectionModeTest : public testsupport::DeviceSimFixture {
 protected:
  void SetUp() override {
    // The simulated device answers on loopback; a loaded machine must not
    // turn a slow answer into an absent device.
    h.server().deviceRoutes().knownWiFiProbeTimeout = std::chrono::seconds(10);
    // Each pause of a cable wait moves the server clock on; the cable may
    // come back after a given number of them.
    h.server().deps().sleep = [this](const Context& ctx, Duration d) -> Status {
      if (ctx.Err()) return Fail(*ctx.Err());
      h.clock().Advance(d);
      if (++sleeps == reattach_after) cable_attached = true;
      return Ok();
    };
    DeviceSimFixture::SetUp();
    original = state->identity();
  }

  std::pair<int, Json> Choose(std::string_view mode) {
    return Post("/v1/setup/connection-mode", Json{{"mode", mode}}.dump());
  }
  // The modes of the switch requests sent over the cable so far.
  std::vector<std::string> Switches() {
    std::vector<std::string> modes;
    for (const auto& r : requests->Requests("set-connection-mode")) modes.push_back(r.value("mode", ""));
    return modes;
  }
  int64_t Now() { return UnixSeconds(h.clock().Now()); }
  // The configuration of a move to WiFi that began `age` seconds ago.
  runtimeconfig::Config Pending(const runtimeconfig::Config& from, int64_t age) {
    runtimeconfig::Config c = from;
    c.ConnectionMode.clear();
    c.CableAutoBindDisabled = true;
    c.WiFiTransitionStartedAt = Now() - age;
    return c;
  }

  std::atomic<int> sleeps{0};
  std::atomic<int> reattach_after{-1};
  sim::DeviceIdentity original;
};

void RunningWiFi(sim::DeviceIdentity& d) {
  d.connection_mode = "wifi";
  d.network_mode = "station";
}

TEST_F(ConnectionModeTest, ConnectionChoiceConfigTransitions) {
  const std::string token = requests->token();
  const std::string remembered = "http://192.0.2.4";
  runtimeconfig::Config cable = CableConfig();
  runtimeconfig::Config cable_known = CableConfig();
  cable_known.DeviceTarget = remembered;
  cable_known.KnownDevices = {{kSimID, remembered, token}};
  runtimeconfig::Config with_legacy = cable_known;
  with_legacy.LegacyWiFiDeviceID = kSimID;
  runtimeconfig::Config committed = WiFiConfig();
  runtimeconfig::Config committed_on_cable = committed;
  committed_on_cable.ConnectionMode = "cable";
  runtimeconfig::Config setup_on_cable = cable_known;
  setup_on_cable.DeviceTarget.clear();  // the remembered address stays known

  struct Case {
    const char* name;
    runtimeconfig::Config before;
    std::function<void(sim::DeviceIdentity&)> device;
    std::string refusal;  // the device's error code for the switch
    std::string mode;
    int status;
    std::string answer;  // the answer's status, or its error code
    runtimeconfig::Config after;
    std::vector<std::string> switches;
    size_t confirms = 0;
  };
  const Case cases[] = {
      {"cable to WiFi with an address", cable_known, nullptr, "", "wifi", 202, "waiting_for_wifi",
       Pending(cable_known, 0), {"wifi"}},
      {"cable to WiFi without details", cable, nullptr, "", "wifi", 200, "wifi_credentials_required", cable, {}},
      {"WiFi setup mode on the cable", cable_known,
       [](sim::DeviceIdentity& d) {
         d.connection_mode = "wifi";
         d.network_mode = "setup";
       },
       "", "wifi", 200, "wifi_credentials_required", setup_on_cable, {}},
      {"already running WiFi", cable, RunningWiFi, "", "wifi", 202, "waiting_for_wifi", Pending(cable, 0), {}},
      {"legacy WiFi-only", cable, [](sim::DeviceIdentity& d) { d.connection_mode = "legacy-wifi-only"; }, "", "wifi",
       202, "waiting_for_wifi", Pending(cable, 0), {}},
      {"cable while on cable", with_legacy, nullptr, "", "cable", 200, "selected", cable_known, {}},
      {"cable after committed WiFi", committed, RunningWiFi, "", "cable", 200, "selected", committed_on_cable,
       {"cable"}, 1},
      // Past the recent window the device is switched without waiting;
      // its hello still names the move to WiFi, so nothing is confirmed.
      {"cable after an old pending move", Pending(cable_known, 60),
       [](sim::DeviceIdentity& d) {
         RunningWiFi(d);
         d.transition_pending = true;
         d.transition_from = "usb";
         d.transition_to = "wifi";
       },
       "", "cable", 200, "selected", cable_known, {"cable"}},
      // A refused switch puts everything back (the legacy mark was cleared
      // before it); any other failure keeps the move pending.
      {"WiFi switch refused", with_legacy, nullptr, "connection-mode-rejected", "wifi", 502,
       "connection_mode_switch_failed", cable_known, {"wifi"}},
      {"WiFi switch failed", cable_known, nullptr, "busy", "wifi", 502, "connection_mode_switch_failed",
       Pending(cable_known, 0), {"wifi"}},
      {"device without WiFi", cable, [](sim::DeviceIdentity& d) { d.supported_transports = {"usb"}; }, "", "wifi", 409,
       "connection_mode_unsupported", cable, {}},
  };
  for (const auto& c : cases) {
    SetConfig(c.before);
    state->set_identity(original);
    if (c.device) state->UpdateIdentity(c.device);
    requests->ClearScripts();
    if (!c.refusal.empty()) requests->AddScript("set-connection-mode", {.code = c.refusal, .message = "no"});
    const size_t switches_before = Switches().size();
    const size_t confirms_before = requests->Requests("confirm-connection-mode").size();
    auto [status, body] = Choose(c.mode);
    EXPECT_EQ(c.status, status) << c.name << " " << last_body;
    EXPECT_EQ(Json(c.answer), status < 400 ? body["status"] : body["error"]["code"]) << c.name;
    EXPECT_EQ(AsFile(c.after), AsFile(Config())) << c.name;
    auto sent = Switches();
    EXPECT_EQ(c.switches, std::vector<std::string>(sent.begin() + switches_before, sent.end())) << c.name;
    EXPECT_EQ(c.confirms, requests->Requests("confirm-connection-mode").size() - confirms_before) << c.name;
  }
  EXPECT_EQ(0, sleeps);
  EXPECT_TRUE(requests->Requests("pair").empty());
}

TEST_F(ConnectionModeTest, CableToWiFiIsConfirmedByStatusAndComesBackToCable) {
  runtimeconfig::Config before = CableConfig();
  before.DeviceTarget = wifi->BaseURL();
  before.KnownDevices = {{kSimID, wifi->BaseURL(), requests->token()}};
  SetConfig(before);
  auto [status, body] = Choose("wifi");
  ASSERT_EQ(202, status) << last_body;
  EXPECT_EQ((Json{{"target", "cable://glowdeck"},
                  {"deviceId", kSimID},
                  {"connected", false},
                  {"paired", true},
                  {"ready", false},
                  {"active", true},
                  {"legacyCableAnswered", false}}),
            body["device"]);
  EXPECT_TRUE(Config().WiFiTransitionPending());
  EXPECT_TRUE(state->identity().transition_pending);

  // The status route sees the device on WiFi, confirms the move there and
  // commits WiFi mode.
  ASSERT_EQ(200, Get("/v1/status").first) << last_body;
  size_t confirms = 0;
  for (const auto& r : wifi->Requests()) {
    if (r.path != "/api/connection-mode/confirm") continue;
    ++confirms;
    EXPECT_EQ(requests->token(), r.token.value_or(""));
  }
  EXPECT_EQ(1u, confirms);
  EXPECT_FALSE(state->identity().transition_pending);
  runtimeconfig::Config on_wifi = before;
  on_wifi.ConnectionMode = "wifi";
  EXPECT_EQ(AsFile(on_wifi), AsFile(Config()));

  // Back to the cable: switched, awaited in cable mode, confirmed there.
  std::tie(status, body) = Choose("cable");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ("selected", body["status"]);
  EXPECT_EQ("cable://glowdeck", body["device"]["target"]);
  EXPECT_EQ(true, body["device"]["paired"]);
  EXPECT_EQ(AsFile(before), AsFile(Config()));  // the WiFi address is remembered
  EXPECT_EQ((std::vector<std::string>{"wifi", "cable"}), Switches());
  EXPECT_EQ(1u, requests->Requests("confirm-connection-mode").size());
  EXPECT_EQ("cable", state->identity().connection_mode);
  EXPECT_FALSE(state->identity().transition_pending);
  EXPECT_EQ(0, sleeps);
  EXPECT_GE(wakes, 1);
  EXPECT_EQ("Connection choice saved.", Events().back().Message);
}

TEST_F(ConnectionModeTest, ReturnToCableWaitsForARecentMove) {
  const runtimeconfig::Config base = CableConfig();
  auto moving = [](sim::DeviceIdentity& d) {
    RunningWiFi(d);
    d.transition_pending = true;
    d.transition_from = "usb";
    d.transition_to = "wifi";
  };
  struct Case {
    const char* name;
    int64_t age;
    int reattach;  // pauses before the cable answers again; -1 never
    int status;
    int pauses;
  };
  const Case cases[] = {
      {"comes back", 30, 6, 200, 6},
      // 55 s of pauses 500 ms apart, then the cable error.
      {"never comes back", 30, -1, 409, 110},
      {"too old to wait for", 60, -1, 409, 0},
  };
  for (const auto& c : cases) {
    SetConfig(Pending(base, c.age));
    state->set_identity(original);
    state->UpdateIdentity(moving);
    cable_attached = false;
    reattach_after = c.reattach < 0 ? -1 : sleeps + c.reattach;
    const int sleeps_before = sleeps;
    auto [status, body] = Choose("cable");
    EXPECT_EQ(c.status, status) << c.name << " " << last_body;
    EXPECT_EQ(c.pauses, sleeps - sleeps_before) << c.name;
    if (status == 409) {
      EXPECT_EQ("cable_device_not_found", body["error"]["code"]) << c.name;
    } else {
      EXPECT_EQ(AsFile(base), AsFile(Config())) << c.name;
    }
  }
  cable_attached = true;
}

// The wall clock set back an hour while the cable wait runs neither
// stretches nor ends it: the 55 s are counted on the monotonic clock.
TEST_F(ConnectionModeTest, CableWaitIgnoresTheWallClockBeingSetBack) {
  std::atomic<int64_t> steady_ms{0};
  std::atomic<int> pauses{0};
  h.server().deps().steadyNow = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms.load()));
  };
  h.server().deps().sleep = [&](const Context& ctx, Duration d) -> Status {
    if (ctx.Err()) return Fail(*ctx.Err());
    if (++pauses == 1) h.clock().Set(h.clock().Now() - std::chrono::hours(1));
    h.clock().Advance(d);
    steady_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return Ok();
  };
  SetConfig(Pending(CableConfig(), 30));
  state->UpdateIdentity([](sim::DeviceIdentity& d) {
    RunningWiFi(d);
    d.transition_pending = true;
    d.transition_from = "usb";
    d.transition_to = "wifi";
  });
  cable_attached = false;
  auto [status, body] = Choose("cable");
  EXPECT_EQ(409, status) << last_body;
  EXPECT_EQ("cable_device_not_found", body["error"]["code"]);
  EXPECT_EQ(110, pauses.load());
  cable_attached = true;
}

TEST_F(ConnectionModeTest, WiFiChoiceWithoutADevice) {
  runtimeconfig::Config choice;
  choice.CableAutoBindDisabled = true;
  choice.ConnectionModeChoiceRequired = true;
  runtimeconfig::Config waiting;
  waiting.ConnectionMode = "wifi";
  waiting.CableAutoBindDisabled = true;
  cable_attached = false;

  // Nothing on the cable and no remembered WiFi device with a token (one
  // without a token is never asked).
  runtimeconfig::Config tokenless = choice;
  tokenless.KnownDevices = {{kSimID, wifi->BaseURL(), ""}};
  runtimeconfig::Config tokenless_after = waiting;
  tokenless_after.KnownDevices = tokenless.KnownDevices;
  for (const auto& [before, after] : {std::pair{choice, waiting}, std::pair{tokenless, tokenless_after}}) {
    SetConfig(before);
    wifi->ClearRequests();
    auto [status, body] = Choose("wifi");
    ASSERT_EQ(202, status) << last_body;
    EXPECT_EQ((Json{{"ok", true}, {"connectionMode", "wifi"}, {"status", "waiting_for_wifi"}}), body);
    EXPECT_EQ(AsFile(after), AsFile(Config()));
    EXPECT_TRUE(wifi->Requests().empty());
  }

  // One remembered device answers on WiFi as itself: it is selected.
  runtimeconfig::Config remembered = choice;
  remembered.KnownDevices = {{kSimID, wifi->BaseURL(), requests->token()}};
  SetConfig(remembered);
  state->UpdateIdentity(RunningWiFi);
  auto [status, body] = Choose("wifi");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ("selected", body["status"]);
  EXPECT_EQ(kSimID, body["device"]["deviceId"]);
  EXPECT_EQ(wifi->BaseURL(), body["device"]["target"]);
  EXPECT_EQ(true, body["device"]["active"]);
  runtimeconfig::Config selected = remembered;
  selected.ConnectionMode = "wifi";
  selected.CableAutoBindDisabled = false;
  selected.ConnectionModeChoiceRequired = false;
  selected.DeviceID = kSimID;
  selected.DeviceTarget = wifi->BaseURL();
  selected.DeviceToken = requests->token();
  selected.DeviceTransports = {"usb", "wifi"};
  selected.ProviderSelectionSetupComplete = false;
  EXPECT_EQ(AsFile(selected), AsFile(Config()));
  EXPECT_EQ(1, wakes);

  // Two remembered devices answer: the user has to pick by cable.
  sim::WiFiSim other(sim::WiFiSimOptions{.device_id = "GD-SIM-2", .token = "other-token-0123456789"});
  ASSERT_TRUE(other.Start());
  runtimeconfig::Config two = remembered;
  two.KnownDevices.push_back({"GD-SIM-2", other.BaseURL(), "other-token-0123456789"});
  SetConfig(two);
  h.clock().Advance(std::chrono::seconds(5));  // past the hello probe cache
  std::tie(status, body) = Choose("wifi");
  EXPECT_EQ(409, status) << last_body;
  EXPECT_EQ("multiple_devices_found", body["error"]["code"]);
  EXPECT_EQ(AsFile(two), AsFile(Config()));
  other.Stop();

  // Two displays on the cable: the cable answer, not a WiFi search.
  cable_attached = true;
  second_cable_device = true;
  SetConfig(choice);
  std::tie(status, body) = Choose("wifi");
  EXPECT_EQ(409, status);
  EXPECT_EQ("multiple_cable_devices", body["error"]["code"]);
  EXPECT_EQ(AsFile(choice), AsFile(Config()));
  second_cable_device = false;
}

TEST_F(ConnectionModeTest, CableSelectionFromTheDeviceList) {
  runtimeconfig::Config choice;
  choice.CableAutoBindDisabled = true;
  choice.ConnectionModeChoiceRequired = true;
  SetConfig(choice);
  auto [status, body] =
      Post("/v1/device/select", R"({"target":" cable://glowdeck ","expectedDeviceId":"gd-sim-1"})");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(2u, body.size());  // {ok, device}
  EXPECT_EQ(true, body["ok"]);
  EXPECT_EQ("cable://glowdeck", body["device"]["target"]);
  EXPECT_EQ(kSimID, body["device"]["deviceId"]);
  EXPECT_EQ(true, body["device"]["paired"]);  // no auth block: no token needed
  runtimeconfig::Config selected;
  selected.ConnectionMode = "cable";
  selected.DeviceID = kSimID;
  selected.DeviceTransports = {"usb", "wifi"};
  selected.KnownDevices = {{kSimID, "", ""}};
  selected.ProviderSelectionSetupComplete = false;
  EXPECT_EQ(AsFile(selected), AsFile(Config()));
  EXPECT_EQ("Glowdeck connected.", Events().back().Message);

  // A device that asks for pairing is paired over the cable.
  auto hello = state->HelloJson();
  hello["capabilities"]["auth"] = {{"paired", false}, {"tokenHeader", "X-Glowdeck-Token"}};
  state->set_hello_override(hello.dump());
  SetConfig(choice);
  std::tie(status, body) = Post("/v1/device/select", R"({"target":"cable://glowdeck"})");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(1u, requests->Requests("pair").size());
  EXPECT_EQ(true, body["device"]["paired"]);
  EXPECT_EQ(requests->token(), Config().DeviceToken);
  state->set_hello_override(std::nullopt);

  // The expected device is not on the cable.
  SetConfig(choice);
  std::tie(status, body) = Post("/v1/device/select", R"({"target":"cable://glowdeck","expectedDeviceId":"GD-X"})");
  EXPECT_EQ(409, status);
  EXPECT_EQ("cable_device_not_found", body["error"]["code"]);
  EXPECT_EQ(AsFile(choice), AsFile(Config()));
}

TEST_F(ConnectionModeTest, RouteRefusals) {
  SetConfig(CableConfig());
  for (const char* body : {R"({"mode":"USB"})", R"({})", R"({"mode":" "})"}) {
    auto [status, answer] = Post("/v1/setup/connection-mode", body);
    EXPECT_EQ(400, status) << body;
    EXPECT_EQ("connection_mode_invalid", answer["error"]["code"]) << body;
  }
  EXPECT_EQ(400, Post("/v1/setup/connection-mode", "{").first);
  EXPECT_EQ(405, Get("/v1/setup/connection-mode").first);

  // With a device configured WiFi always goes over the cable.
  cable_attached = false;
  auto [status, body] = Choose("wifi");
  EXPECT_EQ(409, status);
  EXPECT_EQ("cable_device_not_found", body["error"]["code"]);
  cable_attached = true;

  std::atomic<bool> updating{true};
  h.server().busyGate().firmwareUpdateInstalling = [&] { return updating.load(); };
  std::tie(status, body) = Choose("cable");
  EXPECT_EQ(409, status);
  EXPECT_EQ("firmware_update_in_progress", body["error"]["code"]);
  EXPECT_EQ("Wait for the update to finish, then choose the connection again.", body["error"]["nextAction"]);
  updating = false;
  EXPECT_TRUE(requests->Requests().empty());
  EXPECT_EQ(AsFile(CableConfig()), AsFile(Config()));
}

}  // namespace
}  // namespace glowdeck::companionapi
