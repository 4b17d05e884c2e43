#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::sim {
namespace {

using namespace std::chrono_literals;

httpclient::Response Send(const std::string& method, const std::string& url, std::string body = "",
                          std::string content_type = "", std::string token = "") {
  httpclient::Client client;
  client.timeout = 5s;
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  if (!token.empty()) req.headers.Set("X-Glowdeck-Token", token);
  auto res = client.Do(req);
  EXPECT_TRUE(res) << res.error().Message();
  return res ? *res : httpclient::Response{};
}

TEST(WiFiSim, SettingsFormAndConnectionModeConfirm) {
  WiFiSim sim({.token = "t"});
  ASSERT_TRUE(sim.Start());
  const std::string form = "application/x-www-form-urlencoded";
  EXPECT_EQ(401, Send("POST", sim.BaseURL() + "/api/settings", "api=1&b=40", form).status);
  auto res = Send("POST", sim.BaseURL() + "/api/settings", "api=1&b=40&sb=1&sbr=5&ss=+saver.gif+&st=15", form, "t");
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ(
      R"({"ok":true,"settings":{"display":{"brightnessPercent":40},"standby":{"enabled":true,"timeoutMinutes":15,"brightnessPercent":5,"screensaverPath":"saver.gif"}}})",
      res.body);
  EXPECT_EQ(40, sim.BrightnessPercent());
  EXPECT_EQ(400, Send("POST", sim.BaseURL() + "/api/settings", "b=40", form, "t").status);

  const std::string confirm = R"({"deviceId":"gd-sim-0001"})";
  EXPECT_EQ(409, Send("POST", sim.BaseURL() + "/api/connection-mode/confirm", confirm, "application/json", "t").status);
  sim.SetPendingWiFiTransition(true);
  EXPECT_TRUE(sim.Hello().Capabilities.Transport.TransitionPending);
  EXPECT_EQ(409, Send("POST", sim.BaseURL() + "/api/connection-mode/confirm", R"({"deviceId":"other"})",
                      "application/json", "t")
                     .status);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/api/connection-mode/confirm", confirm, "application/json", "t").status);
  EXPECT_FALSE(sim.Hello().Capabilities.Transport.TransitionPending);
}

TEST(WiFiSim, FramesAdvanceTheRenderCounters) {
  WiFiSim sim;
  ASSERT_TRUE(sim.Start());
  sim.PutAsset("themes/t.json", "{}");
  EXPECT_EQ(400, Send("POST", sim.BaseURL() + "/frame", "not json", "application/json").status);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/frame", "{}", "application/json").status);
  EXPECT_EQ(200,
            Send("POST", sim.BaseURL() + "/theme/active", R"({"path":"themes/t.json"})", "application/json").status);
  EXPECT_EQ(404, Send("POST", sim.BaseURL() + "/theme/active", R"({"path":"missing"})", "application/json").status);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/frame", "{}", "application/json").status);
  EXPECT_EQ(413, Send("POST", sim.BaseURL() + "/frame", "[" + std::string(2000, ' ') + "]", "application/json").status);
  auto health = ParseJSON(Send("GET", sim.BaseURL() + "/health").body);
  ASSERT_TRUE(health);
  EXPECT_EQ(1, (*health)["render"]["fullCount"]);
  EXPECT_EQ(1, (*health)["render"]["partialCount"]);
  EXPECT_EQ("theme_spec_usage", (*health)["render"]["lastKind"]);
  EXPECT_EQ("themes/t.json", (*health)["display"]["themeSpec"]["path"]);
  EXPECT_EQ(2u, sim.Frames().size());
}

TEST(WiFiSim, SharesTheDeviceWithTheCableSimulator) {
  auto device = std::make_shared<DeviceState>();
  WiFiSim sim({.device = device});
  ASSERT_TRUE(sim.Start());
  device->UpdateIdentity([](DeviceIdentity& id) { id.device_id = "gd-both"; });
  auto hello = ParseJSON(Send("GET", sim.BaseURL() + "/hello").body);
  ASSERT_TRUE(hello);
  EXPECT_EQ("gd-both", (*hello)["deviceId"]);
  EXPECT_EQ("gd-both", sim.Hello().DeviceID);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/frame", R"({"v":2})", "application/json").status);
  EXPECT_EQ(std::vector<std::string>{R"({"v":2})"}, device->Frames());
}

TEST(WiFiSim, StandAloneProgramServesUntilSignalled) {
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(GLOWDECK_WIFI_SIM_PROGRAM, GLOWDECK_WIFI_SIM_PROGRAM, "--listen", "127.0.0.1:0", "--device-id", "GD-CLI",
          "--cable-pairing-only", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_TRUE(line.starts_with("listening http://127.0.0.1:")) << line;
  const std::string base = line.substr(std::string("listening ").size());
  auto hello = ParseJSON(Send("GET", base + "/hello").body);
  ASSERT_TRUE(hello);
  EXPECT_EQ("GD-CLI", (*hello)["deviceId"]);
  EXPECT_EQ(404, Send("POST", base + "/api/pair?api=1").status);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace glowdeck::sim
