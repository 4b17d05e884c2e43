// Select, repair and pair against the simulated Glowdeck on WiFi.
#include <gtest/gtest.h>

#include <thread>

#include "companionapi/device_sim_test_support.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::kSimID;

class DeviceRepairTest : public testsupport::DeviceSimFixture {};

TEST_F(DeviceRepairTest, ForcedRepairPairsStoresTheDeviceAndAnswersWithoutWaitingForTheStream) {
  runtimeconfig::Config before;
  before.ConnectionModeChoiceRequired = true;
  before.CableAutoBindDisabled = true;
  SetConfig(before);
  wifi->SetToken("");  // not paired yet
  const std::string body = R"({"target":")" + wifi->BaseURL() + R"(","expectedDeviceId":"gd-sim-1","forcePair":true})";
  auto [status, answer] = Post("/v1/device/repair", body);
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(kSimID, answer["device"]["deviceId"]);
  EXPECT_EQ(true, answer["device"]["active"]);
  EXPECT_EQ(wifi->BaseURL(), answer["device"]["target"]);
  EXPECT_NE("", answer["device"].value("lastSeenAt", ""));

  runtimeconfig::Config after;
  after.ConnectionMode = "wifi";
  after.DeviceTarget = wifi->BaseURL();
  after.DeviceToken = wifi->Token();
  after.DeviceID = kSimID;
  after.DeviceTransports = {"usb", "wifi"};
  after.KnownDevices = {{kSimID, wifi->BaseURL(), wifi->Token()}};
  EXPECT_NE("", wifi->Token());
  after.ProviderSelectionSetupComplete = false;
  EXPECT_EQ(AsFile(after), AsFile(Config()));
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ("device_pair", events.back().Stage);
  EXPECT_EQ(0, wakes);
}

TEST_F(DeviceRepairTest, TwoIdenticalRepairsShareOneRunAndAFailureWakesTheStream) {
  SetConfig(WiFiConfig());
  // The device answers every pairing with 403; its first hello comes
  // slowly enough for the second request to join the first.
  wifi->AddFault({.method = "GET", .path = "/hello", .kind = sim::FaultKind::kDelay, .times = 1,
                  .delay = std::chrono::milliseconds(300)});
  wifi->AddFault({.method = "POST", .path = "/api/pair", .times = -1, .status = 403, .body = "no"});
  const std::string body = R"({"target":")" + wifi->BaseURL() + R"(","forcePair":true})";
  wifi->SetToken("");  // no token is tried before pairing
  runtimeconfig::Config c = WiFiConfig();
  c.DeviceToken.clear();
  c.KnownDevices = {{kSimID, wifi->BaseURL(), ""}};
  SetConfig(c);
  std::pair<int, Json> first, second;
  std::thread a([&] { first = Post("/v1/device/repair", body); });
  ASSERT_TRUE(wifi->WaitInFlight(1));
  std::thread b([&] { second = Post("/v1/device/repair", body); });
  a.join();
  b.join();
  EXPECT_EQ(409, first.first);
  EXPECT_EQ(first.second, second.second);
  EXPECT_EQ("connect_failed", first.second["error"]["code"]);
  size_t pairs = 0;
  for (const auto& r : wifi->Requests()) pairs += r.path == "/api/pair";
  EXPECT_EQ(1u, pairs);  // one run; pairing stops at the refusal
  EXPECT_EQ(1, wakes);
  EXPECT_EQ(AsFile(c), AsFile(Config()));
}

TEST_F(DeviceRepairTest, RefusalsOfTheRoutes) {
  SetConfig(WiFiConfig());
  // The cable target goes the WiFi way on the pair route.
  auto [status, body] = Post("/v1/device/pair", R"({"target":"cable://glowdeck"})");
  EXPECT_EQ(400, status);
  EXPECT_EQ("invalid_device_target", body["error"]["code"]);

  // Another device at the named address.
  std::tie(status, body) =
      Post("/v1/device/select", R"({"target":")" + wifi->BaseURL() + R"(","expectedDeviceId":"GD-OTHER"})");
  EXPECT_EQ(409, status);
  EXPECT_EQ("device_identity_changed", body["error"]["code"]);

  // A device still in WiFi setup mode is not found.
  state->UpdateIdentity([](sim::DeviceIdentity& d) { d.network_mode = "setup"; });
  h.clock().Advance(std::chrono::seconds(5));  // past the hello probe cache
  std::tie(status, body) = Post("/v1/device/select", R"({"target":")" + wifi->BaseURL() + R"("})");
  EXPECT_EQ(404, status);
  EXPECT_EQ("device_not_found", body["error"]["code"]);
  state->UpdateIdentity([](sim::DeviceIdentity& d) { d.network_mode.clear(); });

  // Without force and without a token: no pairing request at all.
  runtimeconfig::Config c = WiFiConfig();
  c.DeviceToken.clear();
  c.KnownDevices = {{kSimID, wifi->BaseURL(), ""}};
  SetConfig(c);
  h.clock().Advance(std::chrono::seconds(5));
  wifi->ClearRequests();
  std::tie(status, body) = Post("/v1/device/repair", R"({"target":")" + wifi->BaseURL() + R"("})");
  EXPECT_EQ(409, status);
  EXPECT_EQ("connect_failed", body["error"]["code"]);
  for (const auto& r : wifi->Requests()) EXPECT_NE("/api/pair", r.path);

  EXPECT_EQ(405, Get("/v1/device/repair").first);
  EXPECT_EQ(400, Post("/v1/device/select", "{").first);
}

// The device refuses the saved token but answers without it: the token is
// no longer its pairing, which the firmware decides how to recover.
TEST_F(DeviceRepairTest, ASavedTokenRefusedDuringTheSearchIsAPairingFailure) {
  const struct {
    const char* firmware;
    const char* code;
  } cases[] = {{"1.4.2", "connect_failed"}, {"1.0.38", "legacy_pairing_recovery_required"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware);
    state->UpdateIdentity([&](sim::DeviceIdentity& d) { d.firmware = c.firmware; });
    runtimeconfig::Config stale = WiFiConfig();
    stale.DeviceToken = "stale-token";
    stale.KnownDevices = {{kSimID, wifi->BaseURL(), "stale-token"}};
    SetConfig(stale);
    h.clock().Advance(std::chrono::seconds(5));  // past the hello probe cache
    // The hello without a token is answered, the one with it refused.
    wifi->ClearFaults();
    wifi->AddFault({.path = "/hello", .kind = sim::FaultKind::kDelay, .times = 1});
    wifi->AddFault({.path = "/hello", .kind = sim::FaultKind::kWrongToken, .times = 1});
    wifi->ClearRequests();
    auto [status, body] = Post("/v1/device/repair", R"({"target":")" + wifi->BaseURL() + R"("})");
    EXPECT_EQ(409, status) << last_body;
    EXPECT_EQ(c.code, body["error"]["code"]) << last_body;
    bool refused_token_sent = false;
    for (const auto& r : wifi->Requests()) {
      EXPECT_NE("/api/pair", r.path);
      refused_token_sent |= r.path == "/hello" && r.token == "stale-token";
    }
    EXPECT_TRUE(refused_token_sent);
    EXPECT_EQ(AsFile(stale), AsFile(Config()));
  }
}

TEST_F(DeviceRepairTest, CableRepairNeedsCableModeAndPairsOnlyWhenAsked) {
  SetConfig(WiFiConfig());
  auto [status, body] = Post("/v1/device/repair", R"({"target":"cable://glowdeck","forcePair":true})");
  EXPECT_EQ(409, status);
  EXPECT_EQ("cable_setup_required", body["error"]["code"]);

  runtimeconfig::Config c = CableConfig();
  c.DeviceToken.clear();
  c.KnownDevices = {{kSimID, "http://192.0.2.4", ""}};
  SetConfig(c);
  std::tie(status, body) = Post("/v1/device/repair", R"({"target":"cable://glowdeck"})");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_TRUE(requests->Requests("pair").empty());
  EXPECT_EQ(AsFile(c), AsFile(Config()));

  // The sim's hello has no auth block: asking to pair changes nothing.
  std::tie(status, body) = Post("/v1/device/repair", R"({"target":"cable://glowdeck","forcePair":true})");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_TRUE(requests->Requests("pair").empty());

  auto hello = state->HelloJson();
  hello["capabilities"]["auth"] = {{"paired", false}, {"tokenHeader", "X-Glowdeck-Token"}};
  state->set_hello_override(hello.dump());
  std::tie(status, body) = Post("/v1/device/repair", R"({"target":"cable://glowdeck","forcePair":true})");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(1u, requests->Requests("pair").size());
  EXPECT_EQ(true, body["device"]["paired"]);
  runtimeconfig::Config after = c;
  after.DeviceTarget = "http://192.0.2.4";
  after.DeviceToken = requests->token();
  after.CableAutoBindDisabled = false;
  after.KnownDevices = {{kSimID, "http://192.0.2.4", requests->token()}};
  EXPECT_EQ(AsFile(after), AsFile(Config()));
  EXPECT_EQ("succeeded", Events().back().Status);
}

}  // namespace
}  // namespace glowdeck::companionapi
