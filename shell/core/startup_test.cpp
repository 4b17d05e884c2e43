#include "shell/core/startup.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

TEST(StartupTest, AutostartEntryIsWrittenOnEveryStart) {
  testing::TempDir dir("shell-autostart");
  const std::string file = dir / "cfg/autostart/glowdeck-control-center.desktop";
  ASSERT_TRUE(WriteAutostartEntry(dir / "cfg", "/opt/Glowdeck Control/GlowdeckControlCenter"));
  EXPECT_EQ(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Glowdeck Control Center\n"
      "Exec=\"/opt/Glowdeck Control/GlowdeckControlCenter\"\nStartupNotify=false\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *ReadFile(file));
  // A later start replaces it (the program may have moved).
  ASSERT_TRUE(WriteFileAtomic(file, "stale"));
  ASSERT_TRUE(WriteAutostartEntry(dir / "cfg", "/a/$x\\y%z\"q/GlowdeckControlCenter"));
  EXPECT_NE(std::string::npos, ReadFile(file)->find("Exec=\"/a/\\\\$x\\\\\\\\y%%z\\\\\"q/GlowdeckControlCenter\"\n"));
  EXPECT_FALSE(WriteAutostartEntry("", "/x"));
}

TEST(StartupTest, CheckRuntimeAsksTheCompanionThenTheRuntime) {
  int requests = 0;
  std::string answer_version = "2.0.1";
  auto client = NewHealthClient([&](const httpclient::Request& req) -> Result<httpclient::Response> {
    ++requests;
    EXPECT_EQ("http://127.0.0.1:50001/v1/runtime-health", req.url);
    httpclient::Response resp;
    resp.status = 200;
    resp.body = R"({"ok":true,"companion":{"version":")" + answer_version +
                R"(","app":{"version":"1.0.66","build":"40011006844","installedInApplications":true},)"
                R"("runtime":{"listenerOwner":"glowdeck.control-center.runtime"}}})";
    return resp;
  });
  const Url origin = *ParseUrl("http://127.0.0.1:50001");
  CompanionRunner runner;
  runner.own_executable = []() -> Result<std::string> { return std::string("/opt/shell/GlowdeckControlCenter"); };
  runner.run = [](const Context&, const childproc::Command& cmd) {
    EXPECT_EQ("/opt/shell/tallymeter-display", cmd.path);
    return childproc::RunResult{"2.0.1\r\n", std::nullopt};
  };
  EXPECT_TRUE(CheckRuntime(runner, origin, client));
  answer_version = "2.0.0";
  EXPECT_FALSE(CheckRuntime(runner, origin, client));
  EXPECT_EQ(2, requests);
  // A companion that cannot run: false, and no request at all.
  runner.run = [](const Context&, const childproc::Command&) {
    return childproc::RunResult{"", NewError("fork/exec /opt/shell/tallymeter-display: no such file or directory")};
  };
  EXPECT_FALSE(CheckRuntime(runner, origin, client));
  EXPECT_EQ(2, requests);
}

}  // namespace
}  // namespace glowdeck::shell
