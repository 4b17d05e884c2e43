/*
 * Exercises RunRollbackWith against a fixture whose dependencies are lambdas that record each step
 * as text and fail on demand. A test sets state_ and the error strings, calls Rollback with
 * command-line arguments, then compares the recorded order, the printed text or the error report.
 * The snapshot and firmware image are real files in a temporary folder, while stopping, copying,
 * restoring and restarting only leave entries in events_. The cases cover the companion half,
 * refusals before the service is stopped, the restart after a failure, and the arguments handed to
 * the firmware restore.
 */
#include "rollback.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::cli {
namespace {

// Rollback over recording doubles: what ran, in order, and the lines printed.
class RollbackTest : public ::testing::Test {
 protected:
  RollbackTest() {
    (void)MakeDirs(dir_ / "lkg");
    (void)MakeDirs(dir_ / "backups");
    (void)WriteFilePlain(snapshot(), "old program", 0755);
    // The blanks around the path are deliberate: the expected copy event holds the bare path, so
    // rollback has to trim what the release state recorded.
    state_.LastKnownGood.CompanionBinary = " " + snapshot() + " ";
    deps_.resolvePort = [](const std::string& port) -> Result<std::string> {
      if (port.empty()) return Fail(NewError("an explicit serial port is required for recovery"));
      return port;
    };
    deps_.homeDir = [this]() -> Result<std::string> { return dir_ / "home"; };
    // The lambdas capture the fixture, not its values, so a test can change state_ or an error
    // string after construction and the next Rollback call sees it.
    deps_.loadReleaseState = [this](std::string_view) -> Result<firmwareupdate::ReleaseState> { return state_; };
    deps_.stopService = [this](std::string_view) { return Step("stop", stop_error_); };
    deps_.restartService = [this](std::string_view) { return Step("restart", restart_error_); };
    deps_.copyFile = [this](const std::string& source, const std::string& destination, mode_t mode) {
      // The mode is printed in octal, so 0755 appears as "755" at the end of the copy event.
      return Step(fmt::format("copy {} -> {} {:o}", source, destination, mode), copy_error_);
    };
    deps_.restoreKnownGood = [this](const Args& args, Io&) {
      return Step(fmt::format("restore {}", fmt::join(args, " ")), restore_error_);
    };
  }
  // Records the step before deciding its result, so a step that fails still shows up in events_.
  // An empty error string means success.
  Status Step(std::string what, const std::string& error) {
    events_.push_back(std::move(what));
    if (!error.empty()) return Fail(NewError(error));
    return Ok();
  }
  std::string snapshot() const { return dir_ / "lkg/tallymeter-display"; }
  std::string installed() const { return dir_ / "home/.config/tallymeter-display/bin/tallymeter-display"; }
  // The error lines as the program prints them, or "ok".
  std::string Rollback(Args args) {
    Io io{out_, err_};
    Status st = RunRollbackWith(args, io, deps_);
    return st ? "ok" : ErrorReport(st.error());
  }

  testing::TempDir dir_{"rollback"};
  // With XDG_CONFIG_HOME unset the install path falls back to .config under the home folder, which
  // is what installed() spells out. A value from the developer's own environment would break that
  // match.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  firmwareupdate::ReleaseState state_;
  RollbackDeps deps_;
  std::vector<std::string> events_;
  std::string stop_error_, restart_error_, copy_error_, restore_error_;
  std::ostringstream out_, err_;
};

TEST_F(RollbackTest, CompanionHalfStopsCopiesAndRestarts) {
  EXPECT_EQ("ok", Rollback({"--skip-firmware"}));
  EXPECT_EQ((std::vector<std::string>{"stop", "copy " + snapshot() + " -> " + installed() + " 755", "restart"}),
            events_);
  EXPECT_EQ("rollback companion: restored " + snapshot() + " -> " + installed() + "\nrollback complete\n",
            out_.str());
}

TEST_F(RollbackTest, RefusalsBeforeTheServiceIsTouched) {
  // Names a snapshot path that was never written, to tell "nothing recorded" apart from "recorded
  // but gone"; the two carry different error codes.
  firmwareupdate::ReleaseState missing_file;
  missing_file.LastKnownGood.CompanionBinary = dir_ / "gone";
  struct Case {
    Args args;
    firmwareupdate::ReleaseState state;
    std::string want;
  } cases[] = {
      {{"--skip-companion", "--skip-firmware"},
       state_,
       "error: rollback requested with --skip-companion and --skip-firmware; nothing to do\n"},
      {{},
       state_,
       "error code=rollback/firmware-restore\nerror: resolve-port: an explicit serial port is required for "
       "recovery\nrecovery: "},
      {{"--skip-firmware"},
       {},
       "error code=rollback/missing-known-good\nerror: rollback-companion: no last-known-good companion snapshot in "
       "release state\nrecovery: "},
      {{"--skip-firmware"},
       missing_file,
       "error code=rollback/companion-restore\nerror: rollback-companion: known-good companion snapshot missing: " +
           (dir_ / "gone") + "\nrecovery: "},
  };
  for (const Case& c : cases) {
    // Each row holds its own copy of the state, so overwriting state_ here does not disturb the
    // rows that were built from it.
    state_ = c.state;
    EXPECT_TRUE(Rollback(c.args).starts_with(c.want)) << Rollback(c.args);
    // An empty event list proves the refusal came first: even the stop would have left an entry.
    EXPECT_TRUE(events_.empty()) << c.want << ": " << fmt::format("{}", fmt::join(events_, ", "));
  }
}

TEST_F(RollbackTest, AFailureAfterTheStopRestartsTheServiceAndJoinsARestartFailure) {
  struct Case {
    std::string name;
    // Points at the fixture string that makes one step fail; null means that only the restart
    // fails.
    std::string* error;
    bool restart_fails;
    std::string want_text;  // the "error:" lines
    std::string want_code;
  } cases[] = {
      {"stop", &stop_error_, false, "error: stop-background-service: no bus\n", "rollback/launchagent-restart"},
      {"copy", &copy_error_, false, "error: rollback-companion: no bus\n", "rollback/companion-restore"},
      {"copy", &copy_error_, true,
       "error: rollback-companion: no bus\nrestart-background-service: no bus either\n", "rollback/companion-restore"},
      {"restore", &restore_error_, true,
       "error: rollback-firmware: no bus\nrestart-background-service: no bus either\n",
       "rollback/firmware-restore"},
      {"final restart", nullptr, true, "error: restart-launchagent: no bus either\n", "rollback/launchagent-restart"},
  };
  for (const Case& c : cases) {
    // Clears what the row before it set, so exactly one step fails per row, plus the restart where
    // restart_fails is true.
    stop_error_ = copy_error_ = restore_error_ = "";
    if (c.error) *c.error = "no bus";
    restart_error_ = c.restart_fails ? "no bus either" : "";
    events_.clear();
    const std::string report = Rollback({"--port", "/dev/ttyUSB0"});
    // Takes the first line with its newline, such as "error code=rollback/companion-restore", so
    // the code must match in full and not just as a prefix.
    EXPECT_EQ("error code=" + c.want_code + "\n", report.substr(0, report.find('\n') + 1)) << c.name;
    EXPECT_NE(std::string::npos, report.find(c.want_text)) << c.name << "\n" << report;
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(events_.empty()) << c.name;
    EXPECT_EQ("restart", events_.back()) << c.name;
    // In the "final restart" row the restart itself fails, and it still may not be tried a second
    // time.
    EXPECT_EQ(1, std::count(events_.begin(), events_.end(), "restart")) << c.name;
  }
}

TEST_F(RollbackTest, FirmwareHalfRunsRestoreWithTheRecordedOrGivenInputs) {
  const std::string image = dir_ / "backups/known.bin";
  // The image has to exist on disk, or rollback would take the backup path tested further down.
  // The manifest is not created, yet its path is still expected in the arguments.
  ASSERT_TRUE(WriteFilePlain(image, "flash"));
  state_.LastKnownGood.FirmwareImage = image;
  state_.LastKnownGood.FirmwareManifest = image + ".manifest";
  EXPECT_EQ("ok", Rollback({"--skip-companion", "--port", "/dev/ttyUSB0", "--script-path", " /s.sh ",
                            "--backup-dir", "/a", "--backup-dir", "/b", "--skip-verify"}));
  EXPECT_EQ((std::vector<std::string>{"stop",
                                      "restore --port /dev/ttyUSB0 --image " + image + " --manifest " + image +
                                          ".manifest --script-path /s.sh --backup-dir /a --backup-dir /b "
                                          "--skip-verify",
                                      "restart"}),
            events_);
  EXPECT_EQ("rollback complete\n", out_.str());

  // A deleted image falls back to the newest backup.
  ASSERT_EQ(0, ::unlink(image.c_str()));
  // Events and output pile up across calls, so both are emptied before the second run in this
  // test.
  events_.clear();
  out_.str("");
  EXPECT_EQ("ok", Rollback({"--port", "/dev/ttyUSB0"}));
  // Neither --image nor --manifest is passed on now, although state_ still names both.
  EXPECT_EQ((std::vector<std::string>{"stop", "copy " + snapshot() + " -> " + installed() + " 755",
                                      "restore --port /dev/ttyUSB0", "restart"}),
            events_);
  EXPECT_NE(std::string::npos,
            out_.str().find("rollback firmware: known-good state image missing (" + image +
                            "); falling back to backup discovery\n"))
      << out_.str();
}

}  // namespace
}  // namespace glowdeck::cli
