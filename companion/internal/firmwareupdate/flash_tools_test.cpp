/*
 * Drives the port check and the flash command against small shell scripts in a temporary
 * directory. Only the lookup hook is replaced; the run hook stays unset, so RunFlashTool really
 * starts the scripts, and exit statuses and standard error take the real path. Each script logs
 * its arguments, and the tests compare the resulting error text and that log.
 */
#include "firmwareupdate/flash_tools.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::firmwareupdate {
namespace {

class FlashToolsTest : public ::testing::Test {
 protected:
  FlashToolsTest() {
    // A tool exists for the code under test exactly when its file is in dir_, so removing the file
    // plays a program missing from PATH.
    tools_.look_path = [this](std::string_view name) -> std::optional<std::string> {
      const std::string path = dir_ / name;
      if (!FileExists(path)) return std::nullopt;
      return path;
    };
  }
  // A tool that logs its arguments one a line and then runs body.
  // The log starts afresh with each tool written.
  void Tool(std::string_view name, std::string_view body) {
    // Removing a log that is not there yet is no error, which the first tool written relies on.
    std::filesystem::remove(dir_ / "args.log");
    // A failed ASSERT leaves only this helper, so the calling test goes on. The quoted "$@" keeps
    // an argument with blanks on one log line, and mode 0755 lets the script be started.
    ASSERT_TRUE(WriteFilePlain(dir_ / name,
                               "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"" + (dir_ / "args.log") + "\"; done\n" +
                                   std::string(body) + "\n",
                               0755));
  }
  std::string Text(const Status& st) const { return st ? "ok" : st.error().Message(); }

  testing::TempDir dir_{"flashtools"};
  FlashTools tools_;
};

TEST_F(FlashToolsTest, PortHoldersFromLsof) {
  struct Case {
    std::string script;  // "" for no lsof on PATH
    std::string want;
  } cases[] = {
      {"", "ok"},
      {"exit 1", "ok"},
      {"exit 0", "ok"},
      {"echo 'COMMAND PID USER'; echo 'daemon 42 me'", "serial port is busy: /dev/ttyUSB0\nCOMMAND PID USER\ndaemon 42 me"},
      {"echo 'no such file' >&2; exit 2", "unable to check serial port holders (exit status 2): no such file"},
      {"exit 3", "unable to check serial port holders: exit status 3"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's script; with an empty script nothing replaces it, and the lookup
    // finds no lsof.
    std::filesystem::remove(dir_ / "lsof");
    if (!c.script.empty()) Tool("lsof", c.script);
    EXPECT_EQ(c.want, Text(EnsureSerialPortNotBusy(Context::Background(), " /dev/ttyUSB0 ", tools_))) << c.script;
  }
  // The log is from the last case's run. The calls pass the port with blanks around it, and none
  // may reach lsof.
  EXPECT_EQ("/dev/ttyUSB0\n", ReadFile(dir_ / "args.log").value_or("")) << "the port is lsof's only argument";
  EXPECT_EQ("serial port is empty", Text(EnsureSerialPortNotBusy(Context::Background(), " ", tools_)));
}

TEST_F(FlashToolsTest, FlashRunsEsptoolThroughPio) {
  const Context ctx = Context::Background();
  // No pio exists for these first three calls. The first two still report the environment and the
  // port, which shows that those checks come before the lookup.
  EXPECT_EQ("release firmware flashing is not implemented for env \"lilygo_t_display_s3\"",
            Text(FlashReleaseFirmwareImage(ctx, "/dev/ttyUSB0", "/i.bin", "lilygo_t_display_s3", tools_)));
  EXPECT_EQ("serial port is empty",
            Text(FlashReleaseFirmwareImage(ctx, " ", "/i.bin", "esp8266_smalltv_st7789", tools_)));
  EXPECT_EQ("PlatformIO CLI not found: exec: \"pio\": executable file not found in $PATH",
            Text(FlashReleaseFirmwareImage(ctx, "/dev/ttyUSB0", "/i.bin", "esp8266_smalltv_st7789", tools_)));

  Tool("pio", "exit 0");
  EXPECT_EQ("ok", Text(FlashReleaseFirmwareImage(ctx, "/dev/ttyUSB0", "/i.bin", " esp8266_smalltv_st7789 ", tools_)));
  EXPECT_EQ(
      "pkg\nexec\n--package\nplatformio/tool-esptoolpy\n--\nesptool.py\n--chip\nesp8266\n--port\n/dev/ttyUSB0\n"
      "--baud\n460800\nwrite_flash\n--flash_size\ndetect\n0x000000\n/i.bin\n",
      ReadFile(dir_ / "args.log").value_or(""));

  Tool("pio", "echo 'Connecting...'; echo 'A fatal error occurred' >&2; exit 2");
  // The two streams are captured apart and joined with standard output first; the line break
  // between them is the one echo wrote.
  EXPECT_EQ("exit status 2: Connecting...\nA fatal error occurred",
            Text(FlashReleaseFirmwareImage(ctx, "/dev/ttyUSB0", "/i.bin", "esp8266_smalltv_st7789", tools_)));
  Tool("pio", "exit 2");
  // With no output, the message is the bare exit status, with no trailing colon.
  EXPECT_EQ("exit status 2",
            Text(FlashReleaseFirmwareImage(ctx, "/dev/ttyUSB0", "/i.bin", "esp8266_smalltv_st7789", tools_)));
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
