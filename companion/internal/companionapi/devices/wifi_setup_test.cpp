// WiFi details and the network scan over the cable, against the simulated
// Glowdeck: the configuration before and after (config.json compared
// whole), what reached the device, and that the password goes nowhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "companionapi/device_sim_test_support.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::kSimID;

// Adds a request body builder and a dump of the home directory to the shared fixture, which
// supplies the simulated device, its recorded requests and the running server.
class WiFiSetupTest : public testsupport::DeviceSimFixture {
 protected:
  std::string Body(std::string_view ssid, std::string_view password) {
    return Json{{"ssid", ssid}, {"password", password}}.dump();
  }
  // Every file the runtime wrote under its home, concatenated.
  std::string HomeFiles() {
    std::string all;
    // The walk covers the whole tree and not just config.json, so a password written to a log or a
    // side file would be found too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(h.home())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
};

TEST_F(WiFiSetupTest, WiFiDetailsConfigTransitions) {
  const std::string token = requests->token();
  // Expected start times are compared to the second, so the fixture's clock has to show this same
  // second throughout the cases.
  const int64_t now = UnixSeconds(h.clock().Now());
  const std::string remembered = "http://192.0.2.4";

  // Cable mode, remembered with a WiFi address: the move starts with it.
  runtimeconfig::Config known = CableConfig();
  known.KnownDevices = {{kSimID, remembered, token}};
  runtimeconfig::Config known_pending = known;
  // The pending state is spelled out by hand instead of calling BeginWiFiTransition, so a change
  // in what that function records shows up as a difference here.
  known_pending.ConnectionMode.clear();
  known_pending.CableAutoBindDisabled = true;
  known_pending.WiFiTransitionStartedAt = now;
  known_pending.DeviceTarget = remembered;

  // Cable mode, never on WiFi: no address yet, the token stays.
  runtimeconfig::Config plain = CableConfig();
  runtimeconfig::Config plain_pending = plain;
  plain_pending.ConnectionMode.clear();
  plain_pending.CableAutoBindDisabled = true;
  plain_pending.WiFiTransitionStartedAt = now;

  // Details sent again while the move is pending start it afresh.
  runtimeconfig::Config stale = known_pending;
  // Ten minutes earlier than now, so the two outcomes can be told apart: an accepted retry must
  // show now, and a rejected one must bring back now - 600.
  stale.WiFiTransitionStartedAt = now - 600;

  struct Case {
    const char* name;
    runtimeconfig::Config before;
    // nullopt leaves the simulator unscripted, so it accepts the details.
    std::optional<std::string> refusal;  // the device's error code for configure-wifi
    int status;
    runtimeconfig::Config after;
  };
  const Case cases[] = {
      {"known address", known, std::nullopt, 202, known_pending},
      {"no address", plain, std::nullopt, 202, plain_pending},
      {"pending again", stale, std::nullopt, 202, known_pending},
      // A refusal restores the earlier configuration exactly.
      {"rejected", known, "wifi-configuration-rejected", 502, known},
      {"rejected while pending", stale, "wifi-configuration-rejected", 502, stale},
      // Any other failure may have reached the device: the move stays.
      {"failed", known, "busy", 502, known_pending},
  };
  // Taken before the first request, since accepted details move the simulated device off its cable
  // identity. Each case puts this copy back.
  const sim::DeviceIdentity original = state->identity();
  for (const auto& c : cases) {
    SetConfig(c.before);
    state->set_identity(original);  // back on the cable in cable mode
    // Cleared for each case so that a refusal scripted for one cannot answer the next.
    requests->ClearScripts();
    if (c.refusal) requests->AddScript("configure-wifi", {.code = *c.refusal, .message = "no"});
    auto [status, body] = Post("/v1/setup/wifi", Body("Home Net", "pw"));
    EXPECT_EQ(c.status, status) << c.name << " " << last_body;
    // The rejected and failed cases share a status and an error code. Only this comparison shows
    // that the first undid the move and the second kept it.
    EXPECT_EQ(AsFile(c.after), AsFile(Config())) << c.name;
    if (status == 502) {
      EXPECT_EQ("wifi_configuration_failed", body["error"]["code"]) << c.name;
    }
  }
  // Refused requests are recorded as well, so the six cases must give six entries: each attempt is
  // sent exactly once, with no retry.
  EXPECT_EQ(std::size(cases), requests->Requests("configure-wifi").size());
}

TEST_F(WiFiSetupTest, WiFiDetailsAnswerAndWhereThePasswordGoes) {
  SetConfig(CableConfig());
  const sim::DeviceIdentity original = state->identity();
  // Read before the request, because the answer describes the device as it said hello on the
  // cable, before it moved.
  const Json capabilities = state->HelloJson()["capabilities"];
  const std::string password = "  Secr3t-Passw0rd-xyz ";
  auto [status, body] = Post("/v1/setup/wifi", Body(" Home Net ", password));
  ASSERT_EQ(202, status) << last_body;
  const Json want = {{"ok", true},
                     {"connectionMode", "wifi"},
                     {"status", "waiting_for_wifi"},
                     {"device",
                      {{"target", "cable://glowdeck"},
                       {"deviceId", kSimID},
                       {"connected", false},
                       {"paired", true},
                       {"ready", false},
                       {"active", true},
                       {"capabilities", capabilities},
                       {"legacyCableAnswered", false}}}};
  // The whole object is compared, so an extra field in the answer fails the test as surely as a
  // missing one.
  EXPECT_EQ(want, body);

  auto sent = requests->Requests("configure-wifi");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("Home Net", sent[0]["ssid"]);
  EXPECT_EQ(password, sent[0]["password"]);  // as typed, spaces and all

  // A refused attempt neither: nothing but the device sees the password.
  state->set_identity(original);
  requests->AddScript("configure-wifi", {.code = "wifi-configuration-rejected", .message = "bad password"});
  // last_body holds just the latest answer, so each one is appended before the next request
  // replaces it.
  std::string answers = last_body;
  EXPECT_EQ(502, Post("/v1/setup/wifi", Body("Home Net", password)).first);
  answers += last_body;
  // The password has 22 bytes and the padding adds 60, giving 82. That is over the limit of 64, so
  // this attempt is refused before the device is asked.
  EXPECT_EQ(400, Post("/v1/setup/wifi", Body("Home Net", password + std::string(60, 'x'))).first);
  answers += last_body;
  EXPECT_EQ(200, Get("/v1/setup/events").first);
  answers += last_body;
  // A middle part of the password without its outer spaces, so a trimmed copy or one cut short
  // after this part is still found.
  const std::string secret = "Secr3t-Passw0rd";
  EXPECT_EQ(std::string::npos, answers.find(secret));
  EXPECT_EQ(std::string::npos, HomeFiles().find(secret));
  EXPECT_EQ(std::string::npos, EncodeRecord(Config()).find(secret));
  for (const auto& e : Events()) EXPECT_EQ(std::string::npos, EncodeRecord(e).find(secret));
  // Shows that the attempts did leave events, so the loop above had something to search.
  EXPECT_EQ("wifi_setup", Events().back().Stage);
}

TEST_F(WiFiSetupTest, WiFiDetailsRefusals) {
  // Exactly at both limits. The handler refuses only what is greater, so these must pass and one
  // more byte must not.
  const std::string ok_ssid(32, 's'), ok_password(64, 'p');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
  };
  // An empty code marks a row that is accepted. There are two of them, and the count of sent
  // requests below depends on that.
  const Case checks[] = {
      {"longest name and password", Body(ok_ssid, ok_password), 202, ""},
      {"empty password", Body("Home", ""), 202, ""},
      {"name too long", Body(ok_ssid + "s", ""), 400, "wifi_credentials_too_long"},
      // Bytes, not characters: 11 three-byte characters.
      {"name too long in bytes", Body("\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", ""), 400,
       "wifi_credentials_too_long"},
      {"password too long", Body("Home", ok_password + "p"), 400, "wifi_credentials_too_long"},
      {"blank name", Body("   ", "pw"), 400, "wifi_name_required"},
      {"no body", "", 400, "invalid_json"},
  };
  const sim::DeviceIdentity original = state->identity();
  for (const auto& c : checks) {
    SetConfig(CableConfig());
    state->set_identity(original);
    auto [status, body] = Post("/v1/setup/wifi", c.body);
    EXPECT_EQ(c.status, status) << c.name << " " << last_body;
    if (!c.code.empty()) {
      EXPECT_EQ(Json(c.code), body["error"]["code"]) << c.name;
    }
  }
  // Requests arrive in table order: first the longest password, then the empty one. The rows
  // answered with 400 must not have reached the device.
  auto sent = requests->Requests("configure-wifi");
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(ok_password, sent[0]["password"]);
  EXPECT_EQ("", sent[1]["password"]);
  EXPECT_EQ(405, Get("/v1/setup/wifi").first);

  // States that cannot take WiFi details by cable change nothing.
  runtimeconfig::Config no_device = CableConfig();
  no_device.DeviceID.clear();
  no_device.KnownDevices.clear();
  runtimeconfig::Config wifi_only = CableConfig();
  struct State {
    const char* name;
    runtimeconfig::Config before;
    // Changes the simulated device for this row; nullptr leaves it in its original cable state.
    std::function<void(sim::DeviceIdentity&)> device;
    int status;
    std::string code;
  };
  // The first two rows fail on the configuration before the device is asked. The other two have a
  // usable configuration and fail on what the device says in its hello.
  const State states[] = {
      {"committed WiFi", WiFiConfig(), nullptr, 409, "cable_setup_required"},
      {"no device", no_device, nullptr, 409, "cable_setup_required"},
      {"device without WiFi", CableConfig(), [](sim::DeviceIdentity& d) { d.supported_transports = {"usb"}; }, 409,
       "connection_mode_unsupported"},
      {"device running WiFi", CableConfig(),
       [](sim::DeviceIdentity& d) {
         d.connection_mode = "wifi";
         d.network_mode = "station";
       },
       409, "cable_identity_unavailable"},
  };
  for (const auto& c : states) {
    SetConfig(c.before);
    state->set_identity(original);
    if (c.device) state->UpdateIdentity(c.device);
    auto [status, body] = Post("/v1/setup/wifi", Body("Home", "pw"));
    EXPECT_EQ(c.status, status) << c.name << " " << last_body;
    EXPECT_EQ(Json(c.code), body["error"]["code"]) << c.name;
    // Each of these refusals comes before the handler's configuration update, so the file must
    // match the starting state exactly.
    EXPECT_EQ(AsFile(c.before), AsFile(Config())) << c.name;
  }
  // Still the two from the first table: none of the refused states sent anything.
  EXPECT_EQ(2u, requests->Requests("configure-wifi").size());

  // WiFi setup mode on the cable takes the details.
  SetConfig(CableConfig());
  state->UpdateIdentity([](sim::DeviceIdentity& d) {
    d.connection_mode = "wifi";
    // The connection mode is the same as in the refused row above. Only the network mode differs:
    // "station" is turned away and "setup" is accepted.
    d.network_mode = "setup";
  });
  EXPECT_EQ(202, Post("/v1/setup/wifi", Body("Home", "pw")).first) << last_body;
  state->set_identity(original);

  std::atomic<bool> updating{true};
  // Simulates an update being installed. Configuration and device are both fit for the move here,
  // so the refusal can come only from the maintenance gate.
  h.server().busyGate().firmwareUpdateInstalling = [&] { return updating.load(); };
  SetConfig(CableConfig());
  auto [status, body] = Post("/v1/setup/wifi", Body("Home", "pw"));
  EXPECT_EQ(409, status);
  EXPECT_EQ("firmware_update_in_progress", body["error"]["code"]);
  // This sentence is the one HandleSetupWiFi hands to BeginDeviceMaintenance; the scan route
  // passes its own wording.
  EXPECT_EQ("Wait for the update to finish, then try again.", body["error"]["nextAction"]);
  updating = false;
}

TEST_F(WiFiSetupTest, NetworkScan) {
  // Neither sorted by name nor by signal, and with one name twice at different strengths, so any
  // sorting or merging on the way would change the result.
  const nlohmann::ordered_json networks = nlohmann::ordered_json::array(
      {{{"ssid", "Zeta"}, {"rssi", -70}, {"encrypted", true}},
       {{"ssid", "Alpha"}, {"rssi", -40}, {"encrypted", false}},
       {{"ssid", "Zeta"}, {"rssi", -80}, {"encrypted", true}}});
  requests->set_networks(networks);
  SetConfig(CableConfig());
  auto [status, body] = Post("/v1/setup/wifi-networks");
  ASSERT_EQ(200, status) << last_body;
  // In the device's order, duplicates included.
  EXPECT_EQ((Json{{"ok", true}, {"networks", Json::parse(networks.dump())}}), body);

  // A pending move may scan again; WiFi mode may not.
  runtimeconfig::Config pending = CableConfig();
  // No start time is set here: a cleared mode with automatic binding disabled is expected to count
  // as pending by itself.
  pending.ConnectionMode.clear();
  pending.CableAutoBindDisabled = true;
  SetConfig(pending);
  EXPECT_EQ(200, Post("/v1/setup/wifi-networks").first) << last_body;
  SetConfig(WiFiConfig());
  std::tie(status, body) = Post("/v1/setup/wifi-networks");
  EXPECT_EQ(409, status);
  EXPECT_EQ("cable_setup_required", body["error"]["code"]);
  EXPECT_EQ("Connect Glowdeck by Cable before scanning WiFi networks in the app.", body["error"]["nextAction"]);

  SetConfig(CableConfig());
  requests->AddScript("scan-wifi", {.code = "busy", .message = "radio off"});
  std::tie(status, body) = Post("/v1/setup/wifi-networks");
  EXPECT_EQ(502, status);
  EXPECT_EQ("wifi_scan_failed", body["error"]["code"]);
  EXPECT_EQ(405, Get("/v1/setup/wifi-networks").first);
  // A failed scan must leave the configuration as it was set before it; scanning only reads it.
  EXPECT_EQ(AsFile(CableConfig()), AsFile(Config()));
}

}  // namespace
}  // namespace glowdeck::companionapi
