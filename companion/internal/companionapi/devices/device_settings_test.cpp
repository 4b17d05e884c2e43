// GET /v1/device and GET/POST /v1/settings against the simulated Glowdeck,
// over WiFi and over the cable.
#include <gtest/gtest.h>

#include "companionapi/device_sim_test_support.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::kSimID;

class DeviceSettingsTest : public testsupport::DeviceSimFixture {
 protected:
  // Returns copies in the order of the log, so back() is the latest request. Filtering by path
  // keeps hellos and health reads out of the counts.
  std::vector<sim::LoggedRequest> WiFiRequests(const std::string& path) {
    std::vector<sim::LoggedRequest> out;
    for (auto& r : wifi->Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

// Follows a change through the whole WiFi path: JSON in, form and token at the device, and the
// device's resulting settings back in the answer.
TEST_F(DeviceSettingsTest, WiFiChangeSendsTheDeviceFormWithTheToken) {
  SetConfig(WiFiConfig());
  auto [status, body] = Post(
      "/v1/settings",
      R"({"brightnessPercent":70,"standby":{"enabled":true,"timeoutMinutes":5,"brightnessPercent":20,"screensaverPath":"/themes/s/a.json"}})");
  ASSERT_EQ(200, status) << last_body;
  auto sent = WiFiRequests("/api/settings");
  ASSERT_EQ(1u, sent.size());
  // The form has no b field: the top-level 70 is not sent when standby is in the same body, and
  // the display brightness below still reads 80. The slashes of the screensaver path are
  // percent-encoded.
  EXPECT_EQ("api=1&sb=1&sbr=20&ss=%2Fthemes%2Fs%2Fa.json&st=5", sent[0].body);
  EXPECT_EQ("application/x-www-form-urlencoded", sent[0].content_type);
  EXPECT_EQ(requests->token(), sent[0].token.value_or(""));
  EXPECT_EQ("/themes/s/a.json", wifi->ScreensaverPath());
  EXPECT_EQ(true, body["ok"]);
  EXPECT_EQ(80, body["settings"]["display"]["brightnessPercent"]);
  EXPECT_EQ(5, body["settings"]["standby"]["timeoutMinutes"]);
  EXPECT_EQ(kSimID, body["device"]["deviceId"]);
  EXPECT_EQ(wifi->BaseURL(), body["device"]["target"]);
  // Health comes from the separate read after the write, so this also shows that the read took
  // place.
  EXPECT_TRUE(body["device"].contains("health"));

  std::tie(status, body) = Post("/v1/settings", R"({"display":{"brightnessPercent":55}})");
  ASSERT_EQ(200, status) << last_body;
  // The first form is still in the log, hence back(). No standby field is sent when the request
  // names none.
  EXPECT_EQ("api=1&b=55", WiFiRequests("/api/settings").back().body);
  EXPECT_EQ(55, wifi->BrightnessPercent());
  EXPECT_EQ(55, body["settings"]["display"]["brightnessPercent"]);
}

TEST_F(DeviceSettingsTest, RefusalsOfTheSettingsRoute) {
  SetConfig(WiFiConfig());
  // Each row stops at a different check or bound: 101 lies just above the range, 0 below its
  // minimum of 10, the third body fails in decoding, and PUT fails at the method check although
  // its body is valid.
  struct Case {
    std::string method, body;
    int status;
    std::string code, message, next;
  } cases[] = {
      {"POST", R"({"brightnessPercent":101})", 400, "invalid_brightness", "Brightness must be between 10 and 100.",
       "Choose a supported brightness value and retry."},
      {"POST", R"({"brightnessPercent":0})", 400, "invalid_brightness", "Brightness must be between 10 and 100.",
       "Choose a supported brightness value and retry."},
      {"POST", "not json", 400, "invalid_json", "Request body must be valid JSON.", "Send a valid JSON request."},
      {"PUT", R"({"brightnessPercent":50})", 405, "method_not_allowed", "HTTP method is not allowed.",
       "Use the documented method for this endpoint."},
  };
  for (const auto& c : cases) {
    auto [status, body] = Call(c.method, "/v1/settings", c.body);
    EXPECT_EQ(c.status, status) << c.method << " " << c.body;
    EXPECT_EQ(c.code, body["error"]["code"]) << c.body;
    EXPECT_EQ(c.message, body["error"]["message"]) << c.body;
    EXPECT_EQ(c.next, body["error"]["nextAction"]) << c.body;
  }
  // Looks only at the settings path, because a brightness refusal comes after the device has been
  // identified and other requests may be logged.
  EXPECT_TRUE(WiFiRequests("/api/settings").empty());

  // While an update runs every method is refused before anything else, a
  // PUT included.
  std::atomic<bool> updating{true};
  // The gate calls this hook when a request comes in, so clearing updating further down ends the
  // busy state without a new hook.
  h.server().busyGate().firmwareUpdateInstalling = [&] { return updating.load(); };
  // PUT is the telling case: it got 405 above and gets 409 here, which proves that the gate is
  // asked before the method check.
  for (const char* method : {"PUT", "POST", "GET"}) {
    auto [status, body] = Call(method, "/v1/settings", R"({"brightnessPercent":50})");
    EXPECT_EQ(409, status) << method;
    EXPECT_EQ("firmware_update_in_progress", body["error"]["code"]);
    EXPECT_EQ("Glowdeck update is still running.", body["error"]["message"]);
    EXPECT_EQ("Wait for the update to finish, then try again.", body["error"]["nextAction"]);
  }
  updating = false;
  // With the firmware hook off, a theme install alone must keep the route busy, and under its own
  // error code.
  EXPECT_EQ(h.server().busyGate().TryStartThemeInstall(), "");
  auto [status, body] = Post("/v1/settings", R"({"brightnessPercent":50})");
  EXPECT_EQ(409, status);
  EXPECT_EQ("theme_install_in_progress", body["error"]["code"]);
  // The install has to end here, or the faulted write below would get 409 and never reach the
  // device.
  h.server().busyGate().FinishThemeInstall();
  EXPECT_TRUE(WiFiRequests("/api/settings").empty());

  // The device refusing the form is a failed write.
  wifi->AddFault({.method = "POST", .path = "/api/settings", .status = 500});
  std::tie(status, body) = Post("/v1/settings", R"({"brightnessPercent":50})");
  // The device's own 500 is not passed on; the client sees 502 with the text for WiFi.
  EXPECT_EQ(502, status);
  EXPECT_EQ("settings_write_failed", body["error"]["code"]);
  EXPECT_EQ("Keep Glowdeck powered on and retry.", body["error"]["nextAction"]);
}

// A configured device without an address is refused by the identity guard, which both routes
// share, before any network traffic.
TEST_F(DeviceSettingsTest, WiFiWithoutTargetIsNotFoundWithoutDeviceRequests) {
  runtimeconfig::Config c = WiFiConfig();
  // Only the address goes; the rest of the WiFi config stays, so the 404 comes from the missing
  // target alone.
  c.DeviceTarget.clear();
  SetConfig(c);
  for (auto [method, path] : {std::pair{"GET", "/v1/device"}, {"GET", "/v1/settings"}, {"POST", "/v1/settings"}}) {
    auto [status, body] = Call(method, path, R"({"brightnessPercent":50})");
    EXPECT_EQ(404, status) << path;
    EXPECT_EQ("device_not_found", body["error"]["code"]);
    EXPECT_EQ("Restart Glowdeck, wait until it shows WiFi connected, then run setup again.",
              body["error"]["nextAction"]);
  }
  // Checks the whole log, so not even a hello was sent.
  EXPECT_TRUE(wifi->Requests().empty());
}

// Sets the two routes side by side: the same broken health read is a detail of the device record
// in one and a failure of the request in the other.
TEST_F(DeviceSettingsTest, WiFiDeviceReportsAFailedHealthReadInsideA200) {
  SetConfig(WiFiConfig());
  auto [status, body] = Get("/v1/device");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(true, body["device"]["active"]);
  EXPECT_EQ(true, body["device"]["health"]["ok"]);

  // The fault has to outlast one request, since both the device read and the settings read below
  // must meet it.
  wifi->AddFault({.method = "GET", .path = "/health", .times = -1, .status = 503, .body = "busy"});
  // The first GET has just read good health, which could otherwise be answered again and hide the
  // fault.
  h.clock().Advance(std::chrono::seconds(5));  // past the probe cache
  std::tie(status, body) = Get("/v1/device");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ("reconnecting", body["device"]["connectionState"]);
  EXPECT_EQ(false, body["device"]["ready"]);
  EXPECT_EQ(false, body["device"]["health"]["ok"]);
  // The default makes a missing error key fail the check just as an empty text would.
  EXPECT_NE("", body["device"]["health"].value("error", ""));

  // GET /v1/settings reads the health directly; its failure is the route's.
  std::tie(status, body) = Get("/v1/settings");
  EXPECT_EQ(502, status);
  EXPECT_EQ("settings_read_failed", body["error"]["code"]);
  EXPECT_EQ("Keep Glowdeck powered on and retry.", body["error"]["nextAction"]);
}

// Covers read, write and both failures over the cable, where the device is addressed by its port
// and the WiFi side must stay silent.
TEST_F(DeviceSettingsTest, CableReadsAndWritesThroughTheCableRequests) {
  SetConfig(CableConfig());
  auto [status, body] = Get("/v1/settings");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(80, body["settings"]["display"]["brightnessPercent"]);
  EXPECT_EQ(30, body["settings"]["standby"]["timeoutMinutes"]);
  EXPECT_EQ("cable://glowdeck", body["device"]["target"]);
  EXPECT_EQ(kSimID, body["device"]["deviceId"]);

  std::tie(status, body) = Post("/v1/settings", R"({"brightnessPercent":35})");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(35, body["settings"]["display"]["brightnessPercent"]);
  auto writes = requests->Requests("settings");
  // Reads and writes share the "settings" request type: entry 0 is the GET above and entry 1 is
  // the change.
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(35, writes[1]["settings"]["brightnessPercent"]);
  // A change of brightness alone must not carry standby values along, which could overwrite those
  // on the device.
  EXPECT_FALSE(writes[1]["settings"].contains("standby"));
  EXPECT_TRUE(wifi->Requests().empty());

  requests->AddScript("settings", {.code = "busy", .message = "no"});
  std::tie(status, body) = Post("/v1/settings", R"({"brightnessPercent":35})");
  EXPECT_EQ(502, status);
  EXPECT_EQ("settings_write_failed", body["error"]["code"]);
  EXPECT_EQ("Keep Glowdeck connected by Cable and retry.", body["error"]["nextAction"]);
  // Scripted again for the read, so that each of the two failing calls has its own busy answer.
  requests->AddScript("settings", {.code = "busy", .message = "no"});
  std::tie(status, body) = Get("/v1/settings");
  EXPECT_EQ(502, status);
  EXPECT_EQ("settings_read_failed", body["error"]["code"]);
}

// The capabilities in the hello decide everything here: the read is skipped, and both writes are
// refused without a request.
TEST_F(DeviceSettingsTest, CableDeviceWithoutBrightnessOrStandbyIsNotAsked) {
  SetConfig(CableConfig());
  // Starts from the simulator's own hello and switches off two flags, so that the capabilities
  // still count as known; unknown ones would lead to a read.
  auto hello = state->HelloJson();
  hello["capabilities"]["display"]["brightness"]["supported"] = false;
  hello["capabilities"]["standby"]["supported"] = false;
  state->set_hello_override(hello.dump());
  auto [status, body] = Get("/v1/settings");
  ASSERT_EQ(200, status) << last_body;
  // These are the defaults of an unfilled settings record, not values from the device.
  EXPECT_EQ(0, body["settings"]["display"]["brightnessPercent"]);
  EXPECT_FALSE(body["settings"].contains("standby"));
  EXPECT_TRUE(requests->Requests("settings").empty());

  std::tie(status, body) = Post("/v1/settings", R"({"brightnessPercent":50})");
  EXPECT_EQ(400, status);
  EXPECT_EQ("brightness_unsupported", body["error"]["code"]);
  // Sent apart from the brightness change, so that each unsupported setting shows its own error
  // code.
  std::tie(status, body) = Post("/v1/settings", R"({"standby":{"enabled":true}})");
  EXPECT_EQ(400, status);
  EXPECT_EQ("standby_unsupported", body["error"]["code"]);
}

// Uses the number of health requests as proof: an answer without health could also come from a
// read whose result was dropped.
TEST_F(DeviceSettingsTest, CableDeviceReadsHealthOnlyWithTheFeature) {
  SetConfig(CableConfig());
  auto [status, body] = Get("/v1/device");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ("cable://glowdeck", body["device"]["target"]);
  EXPECT_EQ(1u, requests->Requests("health").size());

  auto id = state->identity();
  std::erase(id.features, "cable-health-v1");
  state->set_identity(id);
  std::tie(status, body) = Get("/v1/device");
  ASSERT_EQ(200, status) << last_body;
  // Still the one request from the first GET, so the second GET asked for no health.
  EXPECT_EQ(1u, requests->Requests("health").size());
  EXPECT_FALSE(body["device"].contains("health"));

  // Another device on the cable is not the configured one.
  id.device_id = "GD-OTHER";
  state->set_identity(id);
  std::tie(status, body) = Get("/v1/device");
  // The refusal comes from matching the hello with the config; only the ID has changed since the
  // last successful GET.
  EXPECT_EQ(409, status);
}

}  // namespace
}  // namespace glowdeck::companionapi
