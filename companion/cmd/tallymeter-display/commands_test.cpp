/*
 * Runs whole command lines through Dispatch with string streams in place of the terminal, and
 * checks exit status, output and error text together. Further tests call the error report, the
 * path helpers and the failure note directly. The pinned command tests work in a temporary home
 * folder, so the log they read holds only what they caused. Several expectations spell out exact
 * text, so a changed message, table row or version number has to be changed here too.
 */
#include "commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/files.hpp"
#include "buildinfo/buildinfo.hpp"
#include "command_error.hpp"
#include "pinned.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::cli {
namespace {

struct CliOutcome {
  int status;
  std::string out;
  std::string err;
};

// Io holds references, so both streams live here until the strings are copied out. With empty args
// Dispatch looks at the test binary's own path and uses this argv0 only when that cannot be read.
CliOutcome Dispatched(const Args& args) {
  std::ostringstream out, err;
  Io io{out, err};
  const int status = Dispatch(args, io, "/usr/bin/tallymeter-display");
  return {status, out.str(), err.str()};
}

TEST(CommandTableTest, HoldsEveryCommandWordInOrder) {
  // The comparison covers order as well as content, so a new row in kCommands needs its word at
  // the same position here.
  const std::vector<std::string_view> want = {
      "api",         "daemon",         "setup",      "doctor",         "health",
      "service",     "version",        "open-control-center", "net-probe", "theme-validate",
      "theme-apply", "theme-pack",     "prepare-tallymeter",  "validate-tallymeter", "upgrade",
      "install-update", "rollback",    "restore-known-good"};
  EXPECT_EQ(want, CommandWords());
}

TEST(CommandTableTest, NoOrAnUnknownWordPrintsTheUsageWithStatusTwo) {
  // "Version" and "API" differ from real words only in case, which pins the exact lookup. The
  // option after "bogus" shows that further arguments do not change the outcome.
  for (const Args& args : {Args{}, Args{"Version"}, Args{"API"}, Args{"bogus", "--short"}}) {
    const CliOutcome run = Dispatched(args);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(UsageText(), run.out);
    EXPECT_EQ("", run.err);
  }
  const std::string usage = UsageText();
  EXPECT_TRUE(usage.starts_with("tallymeter-display commands:\n  tallymeter-display api [--addr 127.0.0.1:47832]"));
  // One heading plus 18 forms. theme-pack takes three of them, while the two tallymeter commands
  // have none although Dispatch runs them.
  EXPECT_EQ(19, std::count(usage.begin(), usage.end(), '\n'));
  EXPECT_EQ(std::string::npos, usage.find("tallymeter-display prepare-tallymeter"));
}

TEST(CommandErrorTest, PrintsCodeErrorAndRecoveryLines) {
  const Error cause = NewError("missing required --spec path");
  struct Case {
    Error err;
    std::string want;
  };
  // In order: the code's default sentence; a blank op with a hint that gets trimmed; a code
  // without a default, so no recovery line; a message that already contains "recovery:"; a wrapped
  // error whose code and hint are still found; and a plain error with no code at all.
  const Case cases[] = {
      {NewCommandError("theme-spec/load", errcode::kProtocolThemeSpecInvalid, cause),
       "error code=protocol/theme-spec-invalid\nerror: theme-spec/load: missing required --spec path\nrecovery: " +
           errcode::DefaultRecovery(errcode::kProtocolThemeSpecInvalid) + "\n"},
      {NewCommandError(" \t", errcode::kProtocolThemeSpecInvalid, cause, "  fix the spec  "),
       "error code=protocol/theme-spec-invalid\nerror: missing required --spec path\nrecovery: fix the spec\n"},
      {NewCommandError("op", "area/no-default", cause), "error code=area/no-default\nerror: op: missing required --spec path\n"},
      {NewCommandError("op", errcode::kProtocolThemeSpecInvalid, NewError("bad; recovery: do x")),
       "error code=protocol/theme-spec-invalid\nerror: op: bad; recovery: do x\n"},
      {Wrap("outer", NewCommandError("op", errcode::kRuntimeSerialWrite, cause, "hint")),
       "error code=runtime/serial-write\nerror: outer: op: missing required --spec path\nrecovery: hint\n"},
      {cause, "error: missing required --spec path\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, ErrorReport(c.err));
  // Holds because Causes() hands out the wrapped error, so a search of the chain reaches it.
  EXPECT_TRUE(Is(cases[0].err, cause));
}

TEST(CommandHelpersTest, RecoveryHintsPathsAndAppBundles) {
  EXPECT_EQ("second", AppendRecoveryHint("  ", " second "));
  EXPECT_EQ("first", AppendRecoveryHint("first", ""));
  EXPECT_EQ("first; second", AppendRecoveryHint(" first", "second "));

  auto blank = ResolvePathFromCwd("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ("empty path", blank.error().Message());
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  // The blanks go first, then the path is joined to the working folder and cleaned, so "a/.."
  // cancels out and only "b" is left.
  EXPECT_EQ(std::string(cwd) + "/b", ResolvePathFromCwd(" a/../b ").value());
  EXPECT_EQ("/x/y", ResolvePathFromCwd("/x//z/../y/").value());

  testing::TempDir dir("cli");
  ASSERT_TRUE(WriteFilePlain(dir / "f", "x"));
  EXPECT_TRUE(FileExistsNotDir(dir / "f"));
  // The folder exists but is turned down by its type; the missing name below fails in stat itself.
  EXPECT_FALSE(FileExistsNotDir(dir.path()));
  EXPECT_FALSE(FileExistsNotDir(dir / "none"));

  EXPECT_TRUE(LaunchedFromAppBundle("/Applications/Glowdeck.app/Contents/MacOS/tallymeter-display"));
  EXPECT_TRUE(LaunchedFromAppBundle("C:\\Apps\\Glowdeck.app\\Contents\\MacOS\\tallymeter-display"));
  EXPECT_TRUE(LaunchedFromAppBundle("/A.app/Contents/x/../MacOS/t"));
  EXPECT_FALSE(LaunchedFromAppBundle("/usr/bin/tallymeter-display"));
}

TEST(VersionCommandTest, ThreeForms) {
  const CliOutcome text = Dispatched({"version"});
  EXPECT_EQ(0, text.status);
  // The commit differs between builds, so only the text around it is compared. The version number
  // is fixed here and has to move with the build's.
  EXPECT_TRUE(text.out.starts_with("tallymeter-display companion 1.0.66\ncommit: ")) << text.out;
  EXPECT_NE(std::string::npos,
            text.out.find("\ndate: unknown\ncompatibility:\n"
                          "  - v2-usb-first: companion 1.0.0..2.0.0 firmware 1.0.0..2.0.0 protocol=2\n"
                          "  - v1-stable: companion 1.0.0..2.0.0 firmware 1.0.0..2.0.0 protocol=1\n"))
      << text.out;
  // With both options given, the short form wins over JSON.
  EXPECT_EQ("1.0.66\n", Dispatched({"version", "--json", "--short"}).out);
  const CliOutcome json = Dispatched({"version", "-json"});
  EXPECT_TRUE(json.out.starts_with("{\n  \"version\": \"1.0.66\",\n  \"commit\": \"")) << json.out;
  EXPECT_TRUE(json.out.ends_with("\n}\n"));
  EXPECT_EQ("0.0.0", buildinfo::ShownVersion("  "));
}

TEST(VersionCommandTest, AnUnknownOptionFailsWithTheParserMessage) {
  const CliOutcome run = Dispatched({"version", "--bogus"});
  EXPECT_EQ(1, run.status);
  // The parser prints its message and the usage itself, and Dispatch then prints the returned
  // error, so the same sentence stands at the start and at the end.
  EXPECT_TRUE(run.err.starts_with("flag provided but not defined: -bogus\nUsage of version:\n")) << run.err;
  EXPECT_TRUE(run.err.ends_with("error: flag provided but not defined: -bogus\n")) << run.err;
  EXPECT_EQ("", run.out);
}

class PinnedCommandTest : public ::testing::Test {
 protected:
  // Has to be declared before home_, whose initializer reads this folder's path; members are built
  // in order of declaration.
  testing::TempDir dir_{"cli"};
  testing::ScopedEnv home_{"HOME", dir_.path()};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(PinnedCommandTest, FailuresOnThisPlatformAreNotedInTheEngineCheckLog) {
  const CliOutcome validate = Dispatched({"validate-tallymeter", "--app", "X"});
  EXPECT_EQ(1, validate.status);
  EXPECT_EQ("error: pinned CLI validation is not supported on this platform\n", validate.err);
  const CliOutcome prepare = Dispatched({"prepare-tallymeter", "--archive", "a.tar.gz", "--reuse-running"});
  EXPECT_EQ("error: pinned CLI staging is not supported on this platform\n", prepare.err);

  const std::string log_path = dir_ / ".config/tallymeter-display/logs/engine-check.log";
  EXPECT_EQ(log_path, EngineCheckLogPath());
  const std::string log = ReadFile(log_path).value_or("");
  const auto lines = std::count(log.begin(), log.end(), '\n');
  ASSERT_EQ(2, lines) << log;
  EXPECT_NE(std::string::npos, log.find("Z engine check failed: pinned CLI validation is not supported on this platform\n"));
  // A stamp such as "2026-01-01T00:00:00Z" is 20 characters long, so the text after it starts at
  // offset 20. Fractions of a second would push it further.
  EXPECT_EQ(20u, log.find(" engine check failed"));  // whole-second UTC stamp
  struct stat st {};
  ASSERT_EQ(0, ::stat(log_path.c_str(), &st));
  // The mask drops the file type bits, leaving the permissions: the owner alone may read and write
  // the log, and below, enter its folder.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((dir_ / ".config/tallymeter-display/logs").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  const CliOutcome bad = Dispatched({"validate-tallymeter", "--nope"});
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of pinned-tallymeter:\n"));
  EXPECT_EQ(log, ReadFile(log_path).value_or("")) << "an option error is not an engine check failure";
}

TEST_F(PinnedCommandTest, NoteIsStampedInWholeSeconds) {
  // 999 milliseconds past the second must be cut off, not rounded up to 00:00:01.
  NotePinnedFailure(NewError("boom"), {}, FromUnix(1767225600, 999'000'000));
  EXPECT_EQ("2026-01-01T00:00:00Z engine check failed: boom\n", ReadFile(EngineCheckLogPath()).value_or(""));
}

}  // namespace
}  // namespace glowdeck::cli
