// `tallymeter-display rollback` as users run it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "firmware_program_fixture.hpp"

namespace glowdeck::cli {
namespace {

// The snapshot and the installed program differ in their version line, 1.0.40 against 1.0.41, so
// reading the installed file tells whether the copy happened. Both start at 0700, which lets a
// test tell a mode set to 0755 from one carried over.
class RollbackProgramTest : public FirmwareProgramTest {
 protected:
  RollbackProgramTest() {
    (void)MakeDirs(snapshot_dir(), 0755);
    (void)WriteFilePlain(snapshot_dir() + "/tallymeter-display", "#!/bin/sh\necho 1.0.40\n", 0700);
    (void)MakeDirs(root() + "/bin", 0755);
    (void)WriteFilePlain(installed(), "#!/bin/sh\necho 1.0.41\n", 0700);
  }
  std::string snapshot_dir() const { return root() + "/releases/companion-lkg/20261201T090500Z-1.0.40"; }
  std::string installed() const { return root() + "/bin/tallymeter-display"; }
  // A failed ASSERT_TRUE leaves only this helper; the test that called it goes on.
  void State(std::string_view json) { ASSERT_TRUE(WriteFilePlain(root() + "/release-state.json", json)); }
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    // The mask drops the file-type bits: a regular file with st_mode 0100755 comes out as 0755.
    return st.st_mode & 07777;
  }
};

// Both refusals come before the service stop. The first needs no release state file, as the two
// skip flags are checked before the state is loaded.
TEST_F(RollbackProgramTest, NothingToDoOrNothingKnownGood) {
  const ProgramOutcome both = Run({"rollback", "--skip-companion", "--skip-firmware"});
  EXPECT_EQ(1, both.status);
  EXPECT_EQ("error: rollback requested with --skip-companion and --skip-firmware; nothing to do\n", both.err);

  State(R"({"schemaVersion": 1, "lastKnownGood": {}, "lastUpgrade": {}})");
  // With --skip-firmware the absent --port is not looked at, so the run gets as far as the empty
  // lastKnownGood.
  const ProgramOutcome none = Run({"rollback", "--skip-firmware"});
  EXPECT_EQ(1, none.status);
  EXPECT_TRUE(none.err.starts_with("error code=rollback/missing-known-good\nerror: rollback-companion: no "
                                   "last-known-good companion snapshot in release state\nrecovery: "))
      << none.err;
  EXPECT_TRUE(SystemctlCalls().empty()) << "the service was never touched";
  EXPECT_EQ("#!/bin/sh\necho 1.0.41\n", ReadFile(installed()).value_or(""));
}

TEST_F(RollbackProgramTest, CompanionRollbackPutsTheSnapshotBackAt0755) {
  State(R"({"schemaVersion": 1, "lastKnownGood": {"companionBinary": ")" + snapshot_dir() +
        R"(/tallymeter-display", "companionVersion": "1.0.40"}, "lastUpgrade": {}})");
  const std::string before = ReadFile(root() + "/release-state.json").value_or("");
  const ProgramOutcome o = Run({"rollback", "--skip-firmware"});
  ASSERT_EQ(0, o.status) << o.err;
  EXPECT_EQ("rollback companion: restored " + snapshot_dir() + "/tallymeter-display -> " + installed() +
                "\nrollback complete\n",
            o.out);
  EXPECT_EQ("#!/bin/sh\necho 1.0.40\n", ReadFile(installed()).value_or(""));
  EXPECT_EQ(0755u, Mode(installed()));
  const std::vector<std::string> calls = SystemctlCalls();
  // Three calls are the fewest that keep calls[0], calls[1] and calls.back() apart. Further calls
  // may stand between the stop and the restart.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::string("--user disable ") + kUnit, calls[0]);
  EXPECT_EQ(std::string("--user stop ") + kUnit, calls[1]);
  EXPECT_EQ(std::string("--user restart ") + kUnit, calls.back());
  EXPECT_EQ(before, ReadFile(root() + "/release-state.json").value_or("")) << "the state is only read";
}

// The state names an image that was never written, while one backup is there to be found. The
// recorded manifest path has to be dropped along with the image, so that the script gets the
// backup's own manifest.
TEST_F(RollbackProgramTest, DeletedFirmwareImageFallsBackToTheNewestBackup) {
  (void)MakeDirs(root() + "/backups", 0755);
  const std::string backup = root() + "/backups/weather_backup_1.bin";
  ASSERT_TRUE(WriteFilePlain(backup, "flash"));
  ASSERT_TRUE(WriteFilePlain(backup + ".manifest", "{}"));
  State(R"({"schemaVersion": 1, "lastKnownGood": {"firmwareImage": ")" + (dir_ / "deleted.bin") +
        R"(", "firmwareManifest": "/deleted.bin.manifest"}, "lastUpgrade": {}})");
  const ProgramOutcome o = Run({"rollback", "--skip-companion", "--port", port()});
  ASSERT_EQ(0, o.status) << o.err;
  // One stream carries it all in order: the fallback notice from rollback, the summary from the
  // restore command, restoring... from the script, and the last line from rollback again.
  EXPECT_EQ("rollback firmware: known-good state image missing (" + (dir_ / "deleted.bin") +
                "); falling back to backup discovery\nrestore script: " + restore_script() +
                "\nrestore image: " + backup + "\nmanifest: " + backup + ".manifest\nserial port: " + port() +
                "\nbaud: 460800\nrestoring...\nrollback complete\n",
            o.out);
  EXPECT_EQ("argv=" + port() + " " + backup + "\npwd=" + root() + "/scripts\nBAUD=460800\nSKIP_VERIFY=0\n"
            "MANIFEST=" + backup + ".manifest\n",
            Log("restore.log"));
  EXPECT_EQ(port() + "\n", Log("lsof.log"));
  const std::vector<std::string> calls = SystemctlCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(std::string("--user disable ") + kUnit, calls.front()) << "stopped before the port is written";
  // With the restart as the last call, the service is brought back only after the other service
  // steps are over.
  EXPECT_EQ(std::string("--user restart ") + kUnit, calls.back());
}

}  // namespace
}  // namespace glowdeck::cli
