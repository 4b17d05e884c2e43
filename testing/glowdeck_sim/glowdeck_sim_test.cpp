// The simulator itself: the extension point for requests, the shared device
// state, and the stand-alone program as end-to-end scripts run it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "usb/sender.hpp"

// Passed to posix_spawn below so that the simulator program inherits the test's environment.
extern char** environ;

namespace glowdeck::sim {
namespace {

using namespace std::chrono_literals;

// Writes a request through a real port and collects the reply lines.
std::vector<std::string> Exchange(const std::string& path, std::string_view request, size_t replies) {
  // A port that does not open is recorded as a failure and gives an empty list, so the caller's
  // comparison fails as well instead of dereferencing a missing port.
  auto port = usb::OpenSerialPort(path, usb::OpenMode());
  EXPECT_TRUE(port);
  if (!port) return {};
  EXPECT_TRUE(usb::WriteWithTimeout(*port, request, 1s));
  std::vector<std::string> lines;
  // Blank lines are dropped and do not count towards replies, so the callback asks to stop only
  // once that many lines with content have arrived.
  auto r = usb::ReadPortLinesUntil(*port, 2s, nullptr, false, [&](std::string_view line) {
    if (!line.empty()) lines.emplace_back(line);
    return lines.size() >= replies;
  });
  EXPECT_TRUE(r);
  (void)(*port)->Close();
  return lines;
}

TEST(CableSim, RequestsGoToTheirHandlersAndUnknownOnesGetAnError) {
  auto device = CableSim::Start();
  ASSERT_TRUE(device);
  (*device)->Handle("health", [](CableSim& sim, const nlohmann::json& request) {
    // Ordered JSON keeps keys in insertion order, which the exact string comparison below relies
    // on.
    nlohmann::ordered_json reply;
    reply["kind"] = "health";
    reply["deviceId"] = request.value("deviceId", "");
    reply["health"] = {{"framesDrawn", 3}};
    sim.WriteLine(reply.dump());
  });

  EXPECT_EQ(std::vector<std::string>{R"({"kind":"health","deviceId":"gd-sim-0001","health":{"framesDrawn":3}})"},
            Exchange((*device)->path(), "{\"kind\":\"request\",\"op\":\"health\",\"deviceId\":\"gd-sim-0001\"}\n", 1));
  // Only "health" was registered in this test, so "pair" takes the path for unknown requests.
  EXPECT_EQ(std::vector<std::string>{R"({"kind":"error","code":"unsupported-request","message":"unknown op pair"})"},
            Exchange((*device)->path(), "{\"kind\":\"request\",\"op\":\"pair\"}\n", 1));
  // Both requests are logged, whether or not a handler took them, but neither is stored as a
  // display frame.
  EXPECT_EQ(2u, (*device)->ReceivedLines().size());
  EXPECT_TRUE((*device)->state()->Frames().empty());
}

TEST(CableSim, StateIsSharedAndHelloFollowsIt) {
  auto state = std::make_shared<DeviceState>();
  auto device = CableSim::Start(state);
  ASSERT_TRUE(device);
  // Another link (a WiFi simulator) changes the device; the cable sees it.
  state->UpdateIdentity([](DeviceIdentity& id) {
    // network_mode stays empty, so the hello's networkMode falls back to this value; that is why
    // both expectations below see "wifi".
    id.connection_mode = "wifi";
    id.active_transport = "wifi";
  });
  auto sender = usb::NewSenderWithConfig(nullptr, nullptr, 0ns, 3s, 0ns, -1ns);
  auto hello = sender->ReadHello((*device)->path());
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ("wifi", hello->Capabilities.Transport.Mode);
  EXPECT_EQ("wifi", hello->NetworkMode);

  // The fixed line replaces the whole generated hello, so none of the identity set above appears
  // in the next one.
  state->set_hello_override(R"({"kind":"hello","board":"other-board","deviceId":"x"})");
  hello = sender->ReadHello((*device)->path());
  ASSERT_TRUE(hello);
  EXPECT_EQ("other-board", hello->Board);
}

// A board on current firmware (glowdeck-sim --pairing --render-health): the
// hello says paired only after the token was handed out, and health counts
// what the device drew.
TEST(CableRequests, PairingAndRenderHealthFollowTheDevice) {
  // The other fields keep their defaults, which is where the "gd-sim-0001" in the expected replies
  // comes from.
  auto state = std::make_shared<DeviceState>(DeviceIdentity{.pairing = true});
  auto device = CableSim::Start(state);
  ASSERT_TRUE(device);
  auto requests = CableRequests::Install(**device);
  requests->set_report_render(true);
  const std::string path = (*device)->path();
  // Gives nullopt when the hello fails or has no auth block, so a missing block cannot pass for
  // "not paired". Each call reads a new hello, which lets the same check run before and after the
  // pair request.
  auto paired = [&]() -> std::optional<bool> {
    auto sender = usb::NewSenderWithConfig(nullptr, nullptr, 0ns, 3s, 0ns, -1ns);
    auto hello = sender->ReadHello(path);
    sender->Close();
    EXPECT_TRUE(hello) << hello.error().Message();
    if (!hello || !hello->Capabilities.Auth) return std::nullopt;
    return hello->Capabilities.Auth->Paired;
  };
  EXPECT_EQ(std::optional<bool>(false), paired());
  EXPECT_EQ(std::vector<std::string>{R"({"kind":"pairing","status":"paired","deviceId":"gd-sim-0001",)"
                                     R"("token":"sim-pairing-token-0123456789abcdef"})"},
            Exchange(path, "{\"kind\":\"request\",\"op\":\"pair\",\"deviceId\":\"gd-sim-0001\"}\n", 1));
  EXPECT_EQ(std::optional<bool>(true), paired());

  const std::string health = "{\"kind\":\"request\",\"op\":\"health\",\"deviceId\":\"gd-sim-0001\"}\n";
  // Taken before any frame is sent, so the counts are 0 and lastKind is "boot"; this is the
  // baseline for the second health request.
  EXPECT_EQ(std::vector<std::string>{R"({"kind":"health","deviceId":"gd-sim-0001","health":{"uptimeMs":123456,)"
                                     R"("heapFree":21000,"framesDrawn":0,"ok":true,"render":{"fullCount":0,)"
                                     R"("partialCount":0,"lastKind":"boot"}}})"},
            Exchange(path, health, 1));
  auto port = usb::OpenSerialPort(path, usb::OpenMode());
  ASSERT_TRUE(port);
  ASSERT_TRUE(usb::WriteWithTimeout(*port, "{\"v\":2,\"provider\":\"codex\",\"session\":42}\n", 1s));
  (void)(*port)->Close();
  // Nothing is read back after the frame is written, so the test waits on the shared state; asking
  // for health earlier could race with the frame being taken.
  ASSERT_TRUE(state->WaitForFrames(1, 5000ms));
  const std::vector<std::string> after = Exchange(path, health, 1);
  ASSERT_EQ(1u, after.size());
  // Only the render block is compared: the single frame moves fullCount from 0 to 1 and lastKind
  // from "boot" to "usage".
  EXPECT_NE(std::string::npos, after[0].find(R"("render":{"fullCount":1,"partialCount":0,"lastKind":"usage"})"))
      << after[0];
}

#ifdef GLOWDECK_SIM_PROGRAM
TEST(GlowdeckSimProgram, PrintsItsPortAndAnswersUntilTerminated) {
  int out[2];
  // Close-on-exec keeps the two original pipe descriptors out of the child. The copy made on
  // descriptor 1 below does not carry the flag, so the child's standard output still reaches the
  // pipe.
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {GLOWDECK_SIM_PROGRAM, "--device-id", "gd-e2e", "--noise", "boot> ", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, ::posix_spawn(&pid, GLOWDECK_SIM_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ));
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string first_line;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Reads one byte at a time up to the line feed. The 50 ms poll lets the loop recheck its 5 s
  // deadline even when the program prints nothing.
  while (first_line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    // The parent has closed its own write end, so a child that exits early shows up here as end of
    // file (0 bytes) and ends the loop before the deadline.
    if (::read(out[0], &c, 1) != 1) break;
    first_line.push_back(c);
  }
  ::close(out[0]);
  ASSERT_FALSE(first_line.empty());
  std::string path = first_line.substr(0, first_line.find('\n'));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(0u, path.rfind("/dev/pts/", 0)) << path;

  auto sender = usb::NewSenderWithConfig(nullptr, nullptr, 0ns, 3s, 0ns, -1ns);
  // The program was started with --noise "boot> ", so the sender has to find the hello behind that
  // text on the same line.
  auto hello = sender->ReadHello(path);
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ("gd-e2e", hello->DeviceID);
  sender->Close();

  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  int status = 0;
  pid_t done = 0;
  // Polls up to 100 times with 20 ms pauses, about 2 s in all; the program checks for signals in
  // 100 ms ticks, so a normal exit fits well within that.
  for (int i = 0; i < 100 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) ::usleep(20000);
  // Kills a program that is still running, so that a failed test does not leave it behind.
  if (done != pid) ::kill(pid, SIGKILL);
  ASSERT_EQ(pid, done) << "glowdeck-sim did not end on SIGTERM";
  // True only for a normal exit. Death from SIGTERM itself would fail here, so this shows that the
  // program took the signal and returned from main.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}
#endif

}  // namespace
}  // namespace glowdeck::sim
