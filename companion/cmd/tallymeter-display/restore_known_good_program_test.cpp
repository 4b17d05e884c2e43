// `tallymeter-display restore-known-good` as users run it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "firmware_program_fixture.hpp"

namespace glowdeck::cli {
namespace {

// Each test starts with one backup and a manifest beside it, so a run without --image has an image
// to find. The content is a dummy, as the tests look at how the script was called and not at what
// it writes.
class RestoreKnownGoodProgramTest : public FirmwareProgramTest {
 protected:
  RestoreKnownGoodProgramTest() {
    (void)MakeDirs(root() + "/backups", 0755);
    (void)WriteFilePlain(image(), "flash");
    (void)WriteFilePlain(image() + ".manifest", "{}");
  }
  std::string image() const { return root() + "/backups/weather_backup_20261201.bin"; }
};

// Each case spoils one input and expects the exact stderr, an empty script log and no systemctl
// call, which pins these checks ahead of the service pause.
TEST_F(RestoreKnownGoodProgramTest, RefusalsBeforeTheScriptRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string no_tool;
    std::string err;
    bool service_touched;
  } cases[] = {
      {{"--port", port(), "--baud", "0"}, "", "error: invalid --baud: 0\n", false},
      {{},
       "",
       "error code=transport/serial-port-not-found\nerror: resolve serial port: transport/serial-port-not-found "
       "(resolve-explicit-port): an explicit serial port is required for recovery\nrecovery: Pass the exact "
       "recovery port from `ls /dev/cu.usb*`.\n",
       false},
      {{"--port", port(), "--script-path", dir_ / "nowhere.sh"}, "",
       "error: restore script not found: " + (dir_ / "nowhere.sh") + "\n", false},
      {{"--port", port()}, "pio",
       "error: platformio CLI not found in PATH (needed by restore script): exec: \"pio\": executable file not "
       "found in $PATH\n",
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"restore-known-good"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The pio case stands last: NoTool is called inside the loop and nothing here takes it back
    // for a later case.
    if (!c.no_tool.empty()) NoTool(c.no_tool);
    const ProgramOutcome o = RunProgramToEnd(TALLYMETER_DISPLAY_BIN, args, Env(), std::chrono::seconds(60));
    EXPECT_EQ(1, o.status) << c.err;
    EXPECT_EQ(c.err, o.err);
    EXPECT_EQ("", Log("restore.log")) << c.err;
    EXPECT_EQ(c.service_touched, !SystemctlCalls().empty()) << c.err;
  }
}

// The first run sets the baud and skips verification, the second takes the defaults, so both forms
// of the script's environment are compared in full.
TEST_F(RestoreKnownGoodProgramTest, RunsTheScriptInItsFolderWithTheRestoreSettings) {
  // An inherited MANIFEST must not reach a run that skips verification.
  const ProgramOutcome skipped = Run({"restore-known-good", "--port", port(), "--skip-verify", "--baud", "115200"},
                                     {"MANIFEST=/elsewhere.manifest"});
  ASSERT_EQ(0, skipped.status) << skipped.err;
  // The restoring... line is the script's own, so its place after the summary shows that the
  // output was forwarded in order.
  EXPECT_EQ("restore script: " + restore_script() + "\nrestore image: " + image() +
                "\nmanifest verification: skipped (--skip-verify)\nserial port: " + port() +
                "\nbaud: 115200\nrestoring...\n",
            skipped.out);
  // The inherited MANIFEST is gone and none took its place, since the resolved manifest path is
  // empty in this run.
  EXPECT_EQ("argv=" + port() + " " + image() + "\npwd=" + root() + "/scripts\nBAUD=115200\nSKIP_VERIFY=1\n"
            "MANIFEST=unset\n",
            Log("restore.log"));
  ExpectPausedAndResumed();
  EXPECT_EQ(port() + "\n", Log("lsof.log")) << "the port was checked for holders";

  const ProgramOutcome verified = Run({"restore-known-good", "--port", port()});
  ASSERT_EQ(0, verified.status) << verified.err;
  EXPECT_NE(std::string::npos, verified.out.find("\nmanifest: " + image() + ".manifest\n")) << verified.out;
  // Without --baud the default 460800 applies, and without --manifest the path is the image's with
  // .manifest added.
  EXPECT_EQ("argv=" + port() + " " + image() + "\npwd=" + root() + "/scripts\nBAUD=460800\nSKIP_VERIFY=0\n"
            "MANIFEST=" + image() + ".manifest\n",
            Log("restore.log"));
}

// Two failures after the pause: the script exits with 3, then a port holder ends the run before
// the script. Both have to end with the service resumed.
TEST_F(RestoreKnownGoodProgramTest, AFailingScriptOrABusyPortFailsAndTheServiceComesBack) {
  const ProgramOutcome failed = Run({"restore-known-good", "--port", port()}, {"FAKE_RESTORE_EXIT=3"});
  EXPECT_EQ(1, failed.status);
  // The script's own stderr comes first, then the wrapped exit status.
  EXPECT_EQ("restore note\nerror: restore-known-good failed: exit status 3\n", failed.err);
  EXPECT_TRUE(failed.out.ends_with("baud: 460800\nrestoring...\n")) << failed.out;
  ExpectPausedAndResumed();

  ::unlink((dir_ / "systemctl.log").c_str());
  ::unlink((dir_ / "restore.log").c_str());
  // Both logs were deleted just above, so the checks below see the busy run alone. The holder text
  // written here comes back in the error under the port name.
  ASSERT_TRUE(WriteFilePlain(dir_ / "holders", "COMMAND   PID USER\ndaemon  4242 me"));
  const ProgramOutcome busy = Run({"restore-known-good", "--port", port()});
  EXPECT_EQ(1, busy.status);
  EXPECT_EQ("error: serial port is busy: " + port() + "\nCOMMAND   PID USER\ndaemon  4242 me\n", busy.err);
  EXPECT_EQ("", Log("restore.log")) << "the script never ran";
  ExpectPausedAndResumed();
}

}  // namespace
}  // namespace glowdeck::cli
