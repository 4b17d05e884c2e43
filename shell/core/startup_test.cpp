/*
 * Exercises the logon entry, the command line and the runtime check without starting the shell.
 * The entry tests write real files under a temporary folder and compare what is read back, one of
 * them with the desktop's own validator when it is installed. The command-line test runs a table
 * of argument lists through ReadCommandLine. The runtime test replaces both the companion process
 * and the HTTP transport with lambdas, and counts requests to show when the network is left alone.
 */
#include "shell/core/startup.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "childproc/childproc.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

TEST(StartupTest, AutostartEntryIsWrittenOnEveryStart) {
  testing::TempDir dir("shell-autostart");
  const std::string file = dir / "cfg/autostart/glowdeck-control-center.desktop";
  // Neither cfg nor autostart exists yet, so this also covers making the folders.
  ASSERT_TRUE(WriteAutostartEntry(dir / "cfg", "/opt/Glowdeck Control/GlowdeckControlCenter"));
  EXPECT_EQ(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Glowdeck Control Center\n"
      "Exec=\"/opt/Glowdeck Control/GlowdeckControlCenter\"\nStartupNotify=false\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *ReadFile(file));
  // A later start replaces it (the program may have moved).
  ASSERT_TRUE(WriteFileAtomic(file, "stale"));
  // Covers each character with special treatment in a quoted Exec argument except the backtick. In
  // the file the dollar sign has two backslashes before it, the backslash has become four, the
  // percent sign is doubled, and the quote has two backslashes before it.
  ASSERT_TRUE(WriteAutostartEntry(dir / "cfg", "/a/$x\\y%z\"q/GlowdeckControlCenter"));
  EXPECT_NE(std::string::npos, ReadFile(file)->find("Exec=\"/a/\\\\$x\\\\\\\\y%%z\\\\\"q/GlowdeckControlCenter\"\n"));
  // An empty configuration folder is refused instead of being joined into a path.
  EXPECT_FALSE(WriteAutostartEntry("", "/x"));
}

TEST(StartupTest, TheRewriteKeepsTheUsersOwnSwitchesAndMendsExec) {
  testing::TempDir dir("shell-autostart");
  const std::string file = dir / "cfg/autostart/glowdeck-control-center.desktop";
  struct Case {
    std::string earlier;
    std::string hidden;   // the Hidden= line wanted, "" for none
    std::string enabled;  // the X-GNOME-Autostart-enabled= value wanted
  };
  // The loop places the earlier entry itself before WriteAutostartEntry gets a chance to make the
  // folder.
  ASSERT_TRUE(MakeDirs(dir / "cfg/autostart", 0700));
  // Each earlier text pairs with the two switch lines expected after the rewrite. The second uses
  // CRLF line ends, which must not hide the switch, and the fourth shows that switches at their
  // default values add no Hidden line.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/old/GlowdeckControlCenter\nHidden=true\n", "Hidden=true\n", "true"},
      {"[Desktop Entry]\r\nExec=/old/x\r\nX-GNOME-Autostart-enabled=false\r\n", "", "false"},
      {"[Desktop Entry]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", "Hidden=true\n", "false"},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", "", "true"},
      // Only the entry's own group counts.
      {"[Desktop Entry]\nExec=/x\n[Desktop Action off]\nHidden=true\n", "", "true"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(file, c.earlier));
    ASSERT_TRUE(WriteAutostartEntry(dir / "cfg", "/new/GlowdeckControlCenter"));
    const std::string text = ReadFile(file).value_or("");
    // Comparing the whole file also proves that the old Exec line is gone and that Hidden, when
    // kept, comes last.
    EXPECT_EQ(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Glowdeck Control Center\n"
        "Exec=\"/new/GlowdeckControlCenter\"\nStartupNotify=false\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=" + c.enabled + "\n" + c.hidden,
        text)
        << c.earlier;
  }
}

TEST(StartupTest, DesktopsAcceptTheEntryWithTheUsersSwitches) {
  auto validate = childproc::LookPath("desktop-file-validate");
  // The validator is an external tool, so its absence skips the test rather than failing it.
  if (!validate) GTEST_SKIP() << "desktop-file-validate is not installed";
  testing::TempDir dir("shell-autostart");
  const std::string file = dir / "cfg/autostart/glowdeck-control-center.desktop";
  ASSERT_TRUE(MakeDirs(dir / "cfg/autostart", 0700));
  ASSERT_TRUE(WriteFileAtomic(file, "[Desktop Entry]\nHidden=true\nX-GNOME-Autostart-enabled=false\n"));
  // The space and the percent sign in the path make the validator judge the quoting and the
  // doubled %%, along with both switches kept from the earlier entry.
  ASSERT_TRUE(WriteAutostartEntry(dir / "cfg", "/opt/Glowdeck 100%/GlowdeckControlCenter"));
  // A deadline keeps a hanging validator from blocking the test run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  childproc::RunResult r = childproc::Run(ctx, {*validate, {file}, childproc::Environ()});
  cancel();
  EXPECT_FALSE(r.err) << MessageOf(r.err) << r.out << ReadFile(file).value_or("");
}

TEST(StartupTest, HelpAndUnknownOptionsEndBeforeTheShellStarts) {
  struct Case {
    std::vector<std::string> args;
    bool run;
    int exit_code;
    bool help_out;  // the usage on standard output
    std::string err_start;
  };
  // The rows with --bogus show the order of the two passes: alone it ends with status 2, but
  // followed by --help it gives the usage and status 0. The last row shows that a valid link does
  // not excuse an unknown option after it.
  const Case cases[] = {
      {{"GlowdeckControlCenter"}, true, 0, false, ""},
      {{"GlowdeckControlCenter", "glowdeck://install-theme/token-fire"}, true, 0, false, ""},
      {{"GlowdeckControlCenter", "--after-idle-update"}, true, 0, false, ""},
      {{"GlowdeckControlCenter", "--help"}, false, 0, true, ""},
      {{"GlowdeckControlCenter", "-h"}, false, 0, true, ""},
      {{"GlowdeckControlCenter", "--bogus", "--help"}, false, 0, true, ""},
      {{"GlowdeckControlCenter", "--bogus"}, false, 2, false, "unknown option --bogus\nUsage: "},
      {{"GlowdeckControlCenter", "--after-idle-update=1"}, false, 2, false, "unknown option --after-idle-update=1\n"},
      {{"GlowdeckControlCenter", "glowdeck://install-theme/x", "-v"}, false, 2, false, "unknown option -v\n"},
  };
  for (const Case& c : cases) {
    const CommandLineVerdict v = ReadCommandLine(c.args);
    const std::string shown = c.args.back();
    EXPECT_EQ(c.run, v.run) << shown;
    EXPECT_EQ(c.exit_code, v.exit_code) << shown;
    EXPECT_EQ(c.help_out ? ShellUsageText() : "", v.out) << shown;
    // An empty err_start matches any text, so the next check is what proves that nothing was
    // written to the error text in those rows.
    EXPECT_TRUE(v.err.starts_with(c.err_start)) << shown << ": " << v.err;
    EXPECT_EQ(c.err_start.empty(), v.err.empty()) << shown;
  }
  // What the help must name.
  const std::string usage = ShellUsageText();
  EXPECT_NE(std::string::npos, usage.find("--after-idle-update")) << usage;
  EXPECT_NE(std::string::npos, usage.find("glowdeck://install-theme/")) << usage;
}

TEST(StartupTest, CheckRuntimeAsksTheCompanionThenTheRuntime) {
  int requests = 0;
  // The transport lambda captures this by reference, so changing it later changes the version the
  // runtime reports without building a new client.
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
  // Sets the folder in which the companion is looked for; the run double below expects its path
  // beside this executable.
  runner.own_executable = []() -> Result<std::string> { return std::string("/opt/shell/GlowdeckControlCenter"); };
  runner.run = [](const Context&, const childproc::Command& cmd) {
    EXPECT_EQ("/opt/shell/tallymeter-display", cmd.path);
    // The output ends in CRLF while the runtime reports a bare 2.0.1, so the first check passes
    // only if the line end is stripped before the comparison.
    return childproc::RunResult{"2.0.1\r\n", std::nullopt};
  };
  EXPECT_TRUE(CheckRuntime(runner, origin, client));
  // The companion still says 2.0.1, so an otherwise identical health answer must now fail on the
  // version alone.
  answer_version = "2.0.0";
  EXPECT_FALSE(CheckRuntime(runner, origin, client));
  // One request for each check so far: the mismatch was found from an answer, not before asking.
  EXPECT_EQ(2, requests);
  // A companion that cannot run: false, and no request at all.
  runner.run = [](const Context&, const childproc::Command&) {
    return childproc::RunResult{"", NewError("fork/exec /opt/shell/tallymeter-display: no such file or directory")};
  };
  EXPECT_FALSE(CheckRuntime(runner, origin, client));
  // The count has not moved, which shows that the failed companion call ended the check before the
  // transport was used.
  EXPECT_EQ(2, requests);
}

}  // namespace
}  // namespace glowdeck::shell
