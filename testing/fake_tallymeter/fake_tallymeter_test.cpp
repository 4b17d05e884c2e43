/*
 * Runs the built fake client as a real child process and checks its output, exit status, call log
 * and settings edits against scenarios written to a temporary folder. The one-shot tests go
 * through Call(), which writes the scenario, runs the program to its end and returns the result,
 * so state passes from one call to the next only through the settings file and log in that folder.
 * The server test starts the program in the background instead and speaks raw TCP to it, because
 * it has to see the connection being closed.
 */
#include "testing/fake_tallymeter/fake_tallymeter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "childproc/childproc.hpp"
#include "testing/fake_tallymeter/fake_serve.hpp"
#include "testing/fakes/free_port.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::testing {
namespace {

class FakeTallymeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    settings_ = root_ + "/settings.json";
  }

  // Rewrites scenario.json each time, so a test can change scenarios midway while calls.log and
  // settings.json carry on. A failed write is recorded without stopping the test, and the program
  // still runs.
  childproc::RunResult Call(const FakeTallymeterScenario& scenario, std::vector<std::string> args) {
    EXPECT_TRUE(scenario.WriteTo(root_ + "/scenario.json").has_value());
    childproc::Command cmd{.path = FakeTallymeterPath(),
                           .args = std::move(args),
                           .env = {std::string(kFakeTallymeterScenarioEnv) + "=" + root_ + "/scenario.json",
                                   std::string(kFakeTallymeterLogEnv) + "=" + root_ + "/calls.log",
                                   "TALLYMETER_CONFIG=" + settings_}};
    return childproc::Run(Context::Background(), cmd);
  }

  TempDir tmp_{"gd-fake-tm"};
  std::string root_, settings_;
};

TEST_F(FakeTallymeterTest, InventoryFormsFollowTheSettingsFile) {
  FakeTallymeterScenario s;
  s.Inventory({{.id = "codex", .label = "Codex", .default_enabled = true}, {.id = "gemini", .label = ""}},
              InventoryForm::kText)
      .EnabledFromSettings();
  // "keep" is a member the fake knows nothing about; it is there to show that a switch leaves
  // other settings alone.
  ASSERT_TRUE(WriteFilePlain(settings_, R"({"enabled_providers":["gemini"],"keep":1})").has_value());
  // Codex is enabled by default in FakeProvider, yet prints as disabled: the settings list, which
  // names only gemini, overrides the scenario's own flag.
  EXPECT_EQ("codex: disabled default (Codex)\ngemini: enabled ()\n", Call(s, {"config", "providers"}).out);

  auto r = Call(s, {"config", "enable", "codex"});
  ASSERT_FALSE(r.err.has_value());
  // The new id goes to the end of the list, and "keep" stays in its place after it because the
  // rewrite preserves member order.
  EXPECT_EQ("{\"enabled_providers\":[\"gemini\",\"codex\"],\"keep\":1}\n", ReadFile(settings_).value());
  EXPECT_EQ("codex: enabled default (Codex)\ngemini: enabled ()\n", Call(s, {"config", "providers"}).out);

  FakeTallymeterScenario plain;
  plain.Inventory({{.id = "codex", .label = "Codex", .enabled = false}});
  // The keys are in alphabetical order because the program builds this list with nlohmann::json,
  // which sorts object members.
  EXPECT_EQ(R"([{"defaultEnabled":false,"displayName":"Codex","enabled":false,"provider":"codex"}])"
            "\n",
            Call(plain, {"config", "providers"}).out);

  auto calls = ReadFakeTallymeterLog(root_ + "/calls.log").value();
  // Two text listings, one enable and one JSON listing. Both scenarios share a log, so the enable
  // is at index 1.
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ((std::vector<std::string>{"config", "enable", "codex"}), calls[1].argv);
  EXPECT_EQ(settings_, calls[1].config.value_or(""));
  EXPECT_EQ(1, calls[1].config_entries);
}

TEST_F(FakeTallymeterTest, RepliesWithNoiseStderrAndExitCodes) {
  FakeTallymeterScenario s;
  s.Usage("codex", {.stdout_text = "[{\"provider\":\"codex\"}]", .noise = "INFO warming up\n"})
      .Usage("*", {.stderr_text = "Login expired", .stderr_bytes = 10, .exit_code = 3})
      .Command("cost", {.stdout_text = "{}"});
  auto r = Call(s, {"usage", "--json", "--provider", "codex", "--web-timeout", "3"});
  ASSERT_FALSE(r.err.has_value());
  EXPECT_EQ("INFO warming up\n[{\"provider\":\"codex\"}]", r.out);

  r = Call(s, {"usage", "--json", "--provider", "gemini"});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ("exit status 3", r.err->Message());
  // The ten filler bytes are the letter "e" and follow the scripted text directly, with no
  // separator.
  EXPECT_EQ("Login expiredeeeeeeeeee", As<childproc::ExitError>(*r.err)->stderr_text());

  EXPECT_EQ("{}", Call(s, {"cost", "--json"}).out);
  // The scenario scripts no reply for this argument, so it reaches the program's final fallback,
  // which exits with 64.
  EXPECT_EQ("exit status 64", Call(s, {"frobnicate"}).err->Message());
}

// A connection to 127.0.0.1:port, tried until something listens (30 s at
// most); -1 when nothing did.
int ConnectWhenListening(int port) {
  // 3000 tries with 10 ms between them make up the 30 s.
  for (int i = 0; i < 3000; ++i) {
    // Each try takes a new socket, since POSIX leaves the state of a socket unspecified after a
    // failed connect.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    ::usleep(10000);
  }
  return -1;
}

// The double's server leaves no idle connection behind for its HTTP library
// to wake up for: it answers a keep-alive request and closes the connection.
TEST_F(FakeTallymeterTest, ServeClosesEachConnectionOnceItHasAnswered) {
  FakeTallymeterScenario s;
  s.Serve(FakeServe{});
  ASSERT_TRUE(s.WriteTo(root_ + "/scenario.json").has_value());
  const int port = FreeLoopbackPort();
  ASSERT_NE(0, port);
  childproc::Command cmd{.path = FakeTallymeterPath(),
                         .args = {"serve", "--host", "127.0.0.1", "--port", std::to_string(port)},
                         .env = {std::string(kFakeTallymeterScenarioEnv) + "=" + root_ + "/scenario.json",
                                 std::string(kFakeServeLogEnv) + "=" + root_ + "/serve.log"}};
  auto serve = childproc::Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(serve.has_value());
  const int fd = ConnectWhenListening(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  std::string answer;
  bool closed = false;
  // The bound only keeps a regression from hanging the test.
  for (int waits = 0; waits < 200 && !closed; ++waits) {
    pollfd p{fd, POLLIN, 0};
    // A timeout just uses up one of the 200 waits of 100 ms, so the loop gives up after about 20
    // s.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close by the server and a negative result is an error such as a reset;
    // both end the wait as closed.
    if (n <= 0) {
      closed = true;
    } else {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(std::string::npos, answer.find("Connection: close\r\n")) << answer;
  EXPECT_TRUE(closed) << "the idle connection was kept open";
}

}  // namespace
}  // namespace glowdeck::testing
