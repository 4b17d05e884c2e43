/*
 * Exercises the simulated device over real loopback HTTP and checks both what it answers and the
 * state it exposes in-process. In most tests a WiFiSim is started first, because its ports and
 * base URL are used from then on; Send then posts or fetches, and accessors such as Frames or
 * FirmwareUploads show what the device kept. Tests that restart the device poll with
 * HelloAfterReboot before looking again. The last test runs the stand-alone program in a child
 * process instead and learns its address from the child's standard output.
 */
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::sim {
namespace {

using namespace std::chrono_literals;

// An empty content_type or token leaves that header out, which is how the 401 cases are made. A
// transport failure is recorded as a test failure and gives back a default Response, so callers
// can read status without checking first.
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
  // The same body is accepted with the token on the next request, so only the missing token can
  // explain this 401.
  EXPECT_EQ(401, Send("POST", sim.BaseURL() + "/api/settings", "api=1&b=40", form).status);
  // In form encoding a plus is a space, so ss arrives as " saver.gif " and the expected path shows
  // it trimmed.
  auto res = Send("POST", sim.BaseURL() + "/api/settings", "api=1&b=40&sb=1&sbr=5&ss=+saver.gif+&st=15", form, "t");
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ(
      R"({"ok":true,"settings":{"display":{"brightnessPercent":40},"standby":{"enabled":true,"timeoutMinutes":15,"brightnessPercent":5,"screensaverPath":"saver.gif"}}})",
      res.body);
  EXPECT_EQ(40, sim.BrightnessPercent());
  // The token is present here; what differs from the accepted request is the missing api=1.
  EXPECT_EQ(400, Send("POST", sim.BaseURL() + "/api/settings", "b=40", form, "t").status);

  // Hello reports this id as GD-SIM-0001, so the 200 below also shows that letter case does not
  // matter.
  const std::string confirm = R"({"deviceId":"gd-sim-0001"})";
  // Nothing is pending yet, so even the right id is a conflict.
  EXPECT_EQ(409, Send("POST", sim.BaseURL() + "/api/connection-mode/confirm", confirm, "application/json", "t").status);
  sim.SetPendingWiFiTransition(true);
  EXPECT_TRUE(sim.Hello().Capabilities.Transport.TransitionPending);
  // A wrong id must not use up the pending transition: the right id still gets its 200 afterwards.
  EXPECT_EQ(409, Send("POST", sim.BaseURL() + "/api/connection-mode/confirm", R"({"deviceId":"other"})",
                      "application/json", "t")
                     .status);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/api/connection-mode/confirm", confirm, "application/json", "t").status);
  EXPECT_FALSE(sim.Hello().Capabilities.Transport.TransitionPending);
}

TEST(WiFiSim, FramesAdvanceTheRenderCounters) {
  WiFiSim sim;
  ASSERT_TRUE(sim.Start());
  // The asset must be stored before it is activated; an unknown path gets 404, as "missing" does
  // below.
  sim.PutAsset("themes/t.json", "{}");
  EXPECT_EQ(400, Send("POST", sim.BaseURL() + "/frame", "not json", "application/json").status);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/frame", "{}", "application/json").status);
  EXPECT_EQ(200,
            Send("POST", sim.BaseURL() + "/theme/active", R"({"path":"themes/t.json"})", "application/json").status);
  EXPECT_EQ(404, Send("POST", sim.BaseURL() + "/theme/active", R"({"path":"missing"})", "application/json").status);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/frame", "{}", "application/json").status);
  // Spaces inside brackets are valid JSON, so these 2002 bytes are refused for their size and not
  // their syntax.
  EXPECT_EQ(413, Send("POST", sim.BaseURL() + "/frame", "[" + std::string(2000, ' ') + "]", "application/json").status);
  auto health = ParseJSON(Send("GET", sim.BaseURL() + "/health").body);
  ASSERT_TRUE(health);
  // One full and one partial render match the two stored frames; the bodies answered with 400 and
  // 413 must leave no trace in these numbers.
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
  // The id changes after Start, so hello has to read the shared state on each request and not a
  // copy made at start.
  device->UpdateIdentity([](DeviceIdentity& id) { id.device_id = "gd-both"; });
  auto hello = ParseJSON(Send("GET", sim.BaseURL() + "/hello").body);
  ASSERT_TRUE(hello);
  EXPECT_EQ("gd-both", (*hello)["deviceId"]);
  EXPECT_EQ("gd-both", sim.Hello().DeviceID);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/frame", R"({"v":2})", "application/json").status);
  EXPECT_EQ(std::vector<std::string>{R"({"v":2})"}, device->Frames());
}

// Polls (bounded) until the restarted device answers hello.
std::optional<Json> HelloAfterReboot(const std::string& base) {
  // Failed attempts are expected during a restart, so this uses the client directly; Send would
  // turn each of them into a test failure.
  httpclient::Client client;
  client.timeout = 2s;
  // The pauses alone add up to 200 x 25 ms = 5 s, and the attempts take their own time on top.
  for (int i = 0; i < 200; ++i) {
    httpclient::Request req;
    req.url = base + "/hello";
    if (auto res = client.Do(req); res && res->status == 200) {
      if (auto j = ParseJSON(res->body)) return *j;
    }
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

TEST(WiFiSim, FirmwareUploadRestartsIntoTheNextFirmware) {
  WiFiSim sim({.firmware = "1.0.40", .token = "t", .reboot_delay = 200ms, .next_firmware = "1.0.41"});
  ASSERT_TRUE(sim.Start());
  // Taken before the upload, because the restart replaces it.
  const std::string boot = sim.BootID();
  // The first byte is outside ASCII, so the exact match below shows that the image travels as raw
  // bytes. The hex escape ends at "i"; a following digit or letter from a to f would be read as
  // part of it.
  auto form = httpclient::BuildMultipart({{"firmware", "fw.bin", "", "\xE9image"}});
  // Both refused uploads come before the accepted one, since that one starts the restart, and the
  // list checked below must hold it alone.
  EXPECT_EQ(401, Send("POST", sim.BaseURL() + "/update/firmware", form.body, form.content_type).status);
  auto wrong_part = httpclient::BuildMultipart({{"file", "fw.bin", "", "\xE9image"}});
  EXPECT_EQ(400, Send("POST", sim.BaseURL() + "/update/firmware", wrong_part.body, wrong_part.content_type, "t").status);
  EXPECT_EQ(200, Send("POST", sim.BaseURL() + "/update/firmware", form.body, form.content_type, "t").status);
  EXPECT_EQ(std::vector<std::string>{"\xE9image"}, sim.FirmwareUploads());
  // Read this before polling hello, which adds newer requests to the log.
  EXPECT_EQ("fw.bin", sim.Requests().back().file_name);

  // Then the new firmware, the same id and a new boot id.
  auto hello = HelloAfterReboot(sim.BaseURL());
  ASSERT_TRUE(hello);
  EXPECT_EQ("1.0.41", (*hello)["firmware"]);
  EXPECT_EQ("GD-SIM-0001", (*hello)["deviceId"]);
  auto health = ParseJSON(Send("GET", sim.BaseURL() + "/health").body);
  ASSERT_TRUE(health);
  EXPECT_NE(boot, (*health)["system"]["bootId"].get<std::string>());
  EXPECT_EQ(sim.BootID(), (*health)["system"]["bootId"].get<std::string>());
  EXPECT_TRUE((*health)["display"]["themeSpec"].contains("active"));
}

TEST(WiFiSim, HeldRequestsWaitForTheirRelease) {
  WiFiSim sim;
  ASSERT_TRUE(sim.Start());
  // Two uses cover the two hellos started below; the path keeps the rule away from /health.
  sim.AddFault({.method = "GET", .path = "/hello", .kind = FaultKind::kHold, .times = 2});
  // The async policy gives each request its own thread. A deferred one would not be sent until
  // get(), and WaitHeld would never see it. The futures are declared after sim, so they are
  // destroyed, and waited for, before it.
  auto first = std::async(std::launch::async, [&] { return Send("GET", sim.BaseURL() + "/hello").status; });
  auto second = std::async(std::launch::async, [&] { return Send("GET", sim.BaseURL() + "/hello").status; });
  ASSERT_TRUE(sim.WaitHeld(2));
  // Other routes still answer while the hellos are held.
  EXPECT_EQ(200, Send("GET", sim.BaseURL() + "/health").status);
  // A zero wait only polls: timeout means the request is still unanswered.
  EXPECT_EQ(std::future_status::timeout, first.wait_for(0s));
  sim.ReleaseHeld();
  EXPECT_EQ(200, first.get());
  EXPECT_EQ(200, second.get());
  // The rule was used up: the next hello is not held.
  EXPECT_EQ(200, Send("GET", sim.BaseURL() + "/hello").status);
  EXPECT_FALSE(sim.WaitHeld(1, 0ms));
}

TEST(WiFiSim, RawUploadPortAndCableOnlyDevices) {
  WiFiSim raw({.firmware = "1.0.36", .reboot_delay = 0ms, .next_firmware = "1.0.41", .raw_upload = true});
  ASSERT_TRUE(raw.Start());
  ASSERT_GT(raw.raw_port(), 0);
  EXPECT_NE(raw.port(), raw.raw_port());
  // The raw port takes the image as the whole body, without a multipart wrapper.
  auto res = Send("POST", fmt::format("http://127.0.0.1:{}/update/firmware.raw", raw.raw_port()), "\xE9raw",
                  "application/octet-stream");
  EXPECT_EQ(200, res.status);
  EXPECT_EQ(std::vector<std::string>{"\xE9raw"}, raw.FirmwareUploads());
  auto hello = HelloAfterReboot(raw.BaseURL());
  ASSERT_TRUE(hello);
  EXPECT_EQ("1.0.41", (*hello)["firmware"]);

  // A device inside its restart answers nothing.
  WiFiSim slow({.reboot_delay = 60s});
  ASSERT_TRUE(slow.Start());
  auto slow_form = httpclient::BuildMultipart({{"firmware", "fw.bin", "", "\xE9"}});
  EXPECT_EQ(200, Send("POST", slow.BaseURL() + "/update/firmware", slow_form.body, slow_form.content_type).status);
  // The 60 s delay far outlasts the probe's 2 s timeout, so the device is still down when asked.
  EXPECT_TRUE(slow.Rebooting());
  httpclient::Client client;
  client.timeout = 2s;
  httpclient::Request probe;
  probe.url = slow.BaseURL() + "/hello";
  EXPECT_FALSE(client.Do(probe));

  WiFiSim closed;
  ASSERT_TRUE(closed.Start());
  // Without raw_upload no second port is opened, and 0 stands for that.
  EXPECT_EQ(0, closed.raw_port());
  WiFiSim cable_only({.cable_only_updates = true});
  ASSERT_TRUE(cable_only.Start());
  auto form = httpclient::BuildMultipart({{"firmware", "fw.bin", "", "\xE9"}});
  // The route answers as if it did not exist, and the image is neither kept nor followed by a
  // restart.
  EXPECT_EQ(404, Send("POST", cable_only.BaseURL() + "/update/firmware", form.body, form.content_type).status);
  EXPECT_TRUE(cable_only.FirmwareUploads().empty());
  EXPECT_FALSE(cable_only.Rebooting());
}

TEST(WiFiSim, APortAnotherListenerHoldsIsSeenAsTaken) {
  WiFiSim first({.raw_upload = true});
  // The table below copies the port numbers of first, so it has to be listening by then.
  ASSERT_TRUE(first.Start());
  // A second device on either of its ports must not start and share them.
  struct Case {
    const char* name;
    WiFiSimOptions options;
  } cases[] = {
      {"the HTTP port", {.port = first.port()}},
      {"the raw upload port", {.raw_upload = true, .raw_port = first.raw_port()}},
  };
  // The second case leaves the HTTP port at its default, so only the raw port can clash.
  for (const Case& c : cases) {
    WiFiSim second(c.options);
    EXPECT_FALSE(second.Start()) << c.name;
  }
}

TEST(WiFiSim, StandAloneProgramServesUntilSignalled) {
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output becomes the pipe, so the parent can read the address line.
    dup2(out[1], 1);
    close(out[0]);
    // Port 0 lets the kernel choose. The argument list is variadic, so its end needs a real null
    // pointer, hence the cast.
    execl(GLOWDECK_WIFI_SIM_PROGRAM, GLOWDECK_WIFI_SIM_PROGRAM, "--listen", "127.0.0.1:0", "--device-id", "GD-CLI",
          "--cable-pairing-only", static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early ends the read loop instead of
  // blocking it.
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
  // WIFEXITED is false for a process killed by the signal, so the program must catch SIGTERM and
  // return 0 by itself.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace glowdeck::sim
