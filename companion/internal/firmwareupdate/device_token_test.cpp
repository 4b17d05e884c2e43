/*
 * Runs the token functions against a simulated WiFi device and checks the returned token, the
 * number of pairings and the configuration left on disk. The first test takes
 * EnsureFirmwareUpdateDeviceToken through stored, foreign, refused and absent tokens; the second
 * calls PairFirmwareUpdateDevice alone and checks its request and result. Each case starts its own
 * simulator, so requests don't carry over from one case to the next.
 */
#include "firmwareupdate/device_token.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::firmwareupdate {
namespace {

// Counts requests by path, so a refused pairing attempt counts too.
int DeviceTokenPairings(const sim::WiFiSim& device) {
  int n = 0;
  for (const auto& r : device.Requests()) n += r.path == "/api/pair" ? 1 : 0;
  return n;
}

// Each case saves a configuration, runs the whole token search and reads the file back, so the
// checks see what a later run would load.
TEST(DeviceToken, WhichTokenIsUsedAndWhatIsSaved) {
  struct Case {
    std::string name;
    runtimeconfig::Config config;  // "@" in a target stands for the device's address
    std::string device_token;      // what the device accepts; "" until it pairs
    int hello_refusals = 0;        // hellos answered 401 first; -1 for every one
    std::string device_id = "GD-SIM-0001";
    int want_pairings;
    std::string want_token;  // "" for a fresh pairing's token; "error: ..." for a failure
  };
  // Two cases show the limit on pairing: with "stale" stored, one 401 leads to one pairing and a
  // second hello that passes; with nothing stored, the fresh token is refused and the count stays
  // at 1. In the mismatch case the id asked for is GD-1 while the simulator reports GD-SIM-0001.
  const Case cases[] = {
      {"known device's token",
       {.KnownDevices = {{"gd-sim-0001", "http://old", "known"}}},
       "known",
       0,
       "GD-SIM-0001",
       0,
       "known"},
      {"configuration token of the same id",
       {.DeviceTarget = "http://other", .DeviceToken = "cfg", .DeviceID = "gd-sim-0001"},
       "cfg",
       0,
       "GD-SIM-0001",
       0,
       "cfg"},
      {"configuration token of another device is never sent",
       {.DeviceTarget = "@", .DeviceToken = "cfg", .DeviceID = "GD-OTHER"},
       "",
       0,
       "GD-SIM-0001",
       1,
       ""},
      {"configuration without id at the same address",
       {.DeviceTarget = "@/", .DeviceToken = "cfg"},
       "cfg",
       0,
       "GD-SIM-0001",
       0,
       "cfg"},
      {"configuration without id at another address",
       {.DeviceTarget = "http://10.0.0.9", .DeviceToken = "cfg"},
       "",
       0,
       "GD-SIM-0001",
       1,
       ""},
      {"nothing stored pairs", {}, "", 0, "GD-SIM-0001", 1, ""},
      {"stored token refused pairs once more",
       {.KnownDevices = {{"GD-SIM-0001", "", "stale"}}},
       "",
       1,
       "GD-SIM-0001",
       1,
       ""},
      {"fresh token refused is not paired again",
       {},
       "",
       -1,
       "GD-SIM-0001",
       1,
       "error: authenticate Glowdeck /hello: GET /hello returned 401 Unauthorized "
       "body=\"{\\\"ok\\\":false,\\\"error\\\":\\\"unauthorized\\\"}\""},
      {"identity mismatch",
       {.KnownDevices = {{"GD-1", "", "good"}}},
       "good",
       0,
       "GD-1",
       0,
       "error: authenticated Glowdeck identity changed before OTA: expected=\"GD-1\" got=\"GD-SIM-0001\""},
      {"no device id", {}, "good", 0, " ", 0, "error: Glowdeck /hello response did not include deviceId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home("gd-device-token");
    sim::WiFiSim device({.token = c.device_token, .hello_requires_token = true});
    ASSERT_TRUE(device.Start());
    if (c.hello_refusals != 0) {
      device.AddFault(
          {.method = "GET", .path = "/hello", .kind = sim::FaultKind::kWrongToken, .times = c.hello_refusals});
    }
    runtimeconfig::Config config = c.config;
    // The simulator's address is taken after its start, so "@" is filled in here; "@/" becomes the
    // address with a trailing slash and must still count as the same address.
    if (config.DeviceTarget.starts_with("@")) config.DeviceTarget = device.BaseURL() + config.DeviceTarget.substr(1);
    ASSERT_TRUE(runtimeconfig::Save(home.path(), config));

    testing::StepClock clock;
    FirmwareDeviceClient client;
    client.clock = &clock;
    client.print = [](std::string_view) {};
    auto token =
        EnsureFirmwareUpdateDeviceToken(client, Context::Background(), home.path(), device.BaseURL(), c.device_id);
    // Checked for failures too: a refused fresh token must show one pairing, a missing id none.
    EXPECT_EQ(c.want_pairings, DeviceTokenPairings(device));
    auto saved = runtimeconfig::Load(home.path());
    ASSERT_TRUE(saved);
    if (c.want_token.starts_with("error: ")) {
      ASSERT_FALSE(token);
      EXPECT_EQ(c.want_token, "error: " + token.error().Message());
      // A failed run must leave the saved address alone, since saving comes after the last check.
      EXPECT_EQ(config.DeviceTarget, saved->DeviceTarget);
      continue;
    }
    ASSERT_TRUE(token) << token.error().Message();
    // A fresh token isn't known in advance, so the simulator's own is the one to expect.
    EXPECT_EQ(c.want_token.empty() ? device.Token() : c.want_token, *token);
    EXPECT_EQ(device.BaseURL(), saved->DeviceTarget);
    EXPECT_EQ(*token, saved->DeviceToken);
    EXPECT_TRUE(EqualFold(saved->DeviceID, "GD-SIM-0001"));
    auto known = saved->LookupKnownDevice("GD-SIM-0001");
    ASSERT_TRUE(known);
    // The token is stored both for the active device and in the known device's entry, and the two
    // must agree.
    EXPECT_EQ(*token, known->DeviceToken);
    // The configuration's token reached the device only when it was its own.
    for (const auto& r : device.Requests()) {
      if (c.want_token != "cfg") {
        EXPECT_NE("cfg", r.token.value_or(""));
      }
    }
  }
}

TEST(DeviceToken, PairingAnswers) {
  struct Case {
    // Empty lets the simulator answer by itself; a rule replaces its answer to the pairing
    // request.
    std::optional<sim::FaultRule> fault;
    bool wifi_pairing;
    // The word "token" means the simulator's own token; the other values are error texts.
    std::string want;
  };
  // "ok":false fails although a token is there, and a token of two blanks fails although ok is
  // true. The 500 case shows the body trimmed: " busy " is quoted as "busy".
  const Case cases[] = {
      {{}, true, "token"},
      {{},
       false,
       "Glowdeck pairs only over the USB cable: connect it to this Mac, press Connect in the Mac App, then run the "
       "update again"},
      {sim::FaultRule{.path = "/api/pair", .status = 200, .body = R"({"ok":false,"token":"t"})"}, true,
       "pairing response did not include token"},
      {sim::FaultRule{.path = "/api/pair", .status = 200, .body = R"({"ok":true,"token":"  "})"}, true,
       "pairing response did not include token"},
      {sim::FaultRule{.path = "/api/pair", .status = 200, .body = R"({"ok":true,"token":"abc\r\nX-Evil: injected"})"},
       true, "pairing response did not include token"},
      {sim::FaultRule{.path = "/api/pair", .status = 500, .body = " busy "}, true,
       "POST /api/pair returned 500 Internal Server Error body=\"busy\""},
  };
  for (const Case& c : cases) {
    sim::WiFiSim device({.wifi_pairing = c.wifi_pairing});
    ASSERT_TRUE(device.Start());
    if (c.fault) device.AddFault(*c.fault);
    FirmwareDeviceClient client;
    // The added slashes check that the target is trimmed before the path is joined.
    auto token = PairFirmwareUpdateDevice(client, Context::Background(), device.BaseURL() + "//");
    EXPECT_EQ(c.want, token ? (*token == device.Token() ? "token" : *token) : token.error().Message());
    const auto requests = device.Requests();
    // A single request shows that pairing is not retried, even after a 500.
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("api=1", requests[0].body);
    EXPECT_EQ("application/x-www-form-urlencoded", requests[0].content_type);
  }
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
