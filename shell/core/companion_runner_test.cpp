/*
 * Runs real shell scripts in place of the companion and compares the resulting text word for word.
 * The fixture points own_executable at a name in a temporary folder, so RunCompanionCli finds
 * whatever script Companion wrote beside it. Tests about limits and refusals replace run instead,
 * to see what would have been started without starting it.
 */
#include "shell/core/companion_runner.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/files.hpp"
#include "testing/fakes/process_group.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

// A shell folder with the shell's executable name in it; the companion is a
// script written beside it when a test wants one.
class RunnerTest : public ::testing::Test {
 protected:
  // Mode 0755 makes the script executable, so the runner starts it directly as it would the real
  // program.
  void Companion(const std::string& body) {
    const std::string path = dir_ / "tallymeter-display";
    ASSERT_TRUE(WriteFilePlain(path, "#!/bin/sh\n" + body + "\n", 0755));
  }
  // The executable named here is never created; only its folder matters to CompanionPath.
  CompanionRunner Runner() {
    CompanionRunner r;
    r.own_executable = [this]() -> Result<std::string> { return dir_ / "GlowdeckControlCenter"; };
    return r;
  }
  // Puts success and failure into one string, so a case that ends the wrong way shows up as a
  // plain text difference.
  static std::string Text(const Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error().Message(); }

  testing::TempDir dir_{"shell-runner"};
};

// Each row runs one script through the whole path, from arguments to final text. Together they fix
// the trimming, the replacement of invalid bytes, the choice between the two output streams, and
// the wording for exit codes and signals.
TEST_F(RunnerTest, OutcomeTexts) {
  const struct {
    const char* name;
    const char* script;  // nullptr: no companion at all
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"missing program", nullptr, {"version", "--short"}, ""},
      {"CRLF", "printf '1.0.66\\r\\n'", {"version", "--short"}, "ok: 1.0.66"},
      {"exit 1", "echo 'error: boom' >&2; echo out; exit 1", {"service", "start", "--label", "x"},
       "error: tallymeter-display service start --label x failed (exit code: 1): error: boom"},
      {"blank stderr", "printf ' \\t\\n' >&2; echo 'the message'; exit 3", {"version", "--short"},
       "error: tallymeter-display version --short failed (exit code: 3): the message"},
      {"two lines of stderr kept", "printf 'error code=x\\nerror: rerun setup\\n' >&2; exit 1", {"service", "start"},
       "error: tallymeter-display service start failed (exit code: 1): error code=x\nerror: rerun setup"},
      {"invalid UTF-8 out", "printf 'a\\377b\\n'", {"version", "--short"}, "ok: a\xEF\xBF\xBD" "b"},
      {"invalid UTF-8 err", "printf '\\376x' >&2; exit 2", {"version", "--short"},
       "error: tallymeter-display version --short failed (exit code: 2): \xEF\xBF\xBDx"},
      {"signal", "kill -TERM $$", {"version", "--short"},
       "error: tallymeter-display version --short failed (signal: SIGTERM): "},
      {"arguments unchanged", "printf '%s|' \"$@\"", {"a b", "$HOME", "'q'"}, "ok: a b|$HOME|'q'|"},
      {"stdin is empty", "cat; echo end", {"x"}, "ok: end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "tallymeter-display").c_str());
    // The script of the previous row was unlinked just above, so a row without one really finds no
    // program.
    if (c.script) Companion(c.script);
    const std::string got = Text(Runner().RunCompanionCli(c.args));
    // This text contains the temporary folder's path, which is not known when the table is built,
    // so it is put together here.
    if (c.script == nullptr) {
      EXPECT_EQ("error: could not run tallymeter-display version --short: fork/exec " + (dir_ / "tallymeter-display") +
                    ": no such file or directory",
                got);
    } else {
      EXPECT_EQ(c.want, got);
    }
  }
}

// The code must come from a line of standard error that starts with the prefix once trimmed. The
// third row prints such a line to standard output and gets no code; the last has it indented, on
// the second line, and gets "a/b".
TEST_F(RunnerTest, AFailureKeepsTheCodeItsReportNamed) {
  const struct {
    const char* script;
    std::string code;
  } cases[] = {
      {"printf 'error code=service/no-user-manager\\nerror: x\\nrecovery: y\\n' >&2; exit 1",
       "service/no-user-manager"},
      {"printf 'error: x\\n' >&2; exit 1", ""},
      {"echo 'error code=on/stdout'; exit 1", ""},
      {"printf 'error: x\\n  error code=a/b  \\n' >&2; exit 1", "a/b"},
  };
  for (const auto& c : cases) {
    Companion(c.script);
    auto r = Runner().RunCompanionCli({"service", "install"});
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(c.code, CompanionErrorCode(r.error())) << c.script;
  }
  // An error that is no CompanionFailure yields an empty code, the same as a failure that named
  // none.
  EXPECT_EQ("", CompanionErrorCode(NewError("x")));
}

// The values on either side of the highest bit fix where decimal turns into hexadecimal.
TEST(RunnerFormatTest, ExitCodesAndSignals) {
  EXPECT_EQ("exit code: 1", FormatExitCode(1));
  EXPECT_EQ("exit code: 2147483647", FormatExitCode(0x7fffffff));
  EXPECT_EQ("exit code: 0xc0000005", FormatExitCode(0xC0000005));
  EXPECT_EQ("exit code: 0x80000000", FormatExitCode(0x80000000));
  EXPECT_EQ("signal: SIGKILL", FormatSignal(9));
  EXPECT_EQ("signal: SIGTERM", FormatSignal(15));
  // The last two bytes are U+0085, a white space character outside ASCII, so trimming must work on
  // decoded characters and not on single bytes.
  EXPECT_EQ("", DecodeOutput("\r\n\t \xC2\x85"));
}

// Killing the script alone would leave its sleeping grandchild behind, so the test checks the
// whole process group after the timeout.
TEST_F(RunnerTest, HangPastTheLimitKillsTheGroupAndSaysSo) {
  // The companion starts a grandchild in its group and then waits for ever.
  Companion("sleep 600 & echo $$; wait");
  // Keeps the last message outside the callback, for the checks after it.
  std::string text;
  const std::string printed = testing::RunUntilChildPrinted(std::chrono::milliseconds(200), [&](auto limit) {
    CompanionRunner r = Runner();
    r.quick_limit = limit;
    auto got = r.RunCompanionCli({"version", "--short"});
    EXPECT_FALSE(got);
    text = got ? "" : got.error().Message();
    // The script's output follows the closing bracket of the timeout text. If the limit struck
    // before anything was printed, the "): " is absent and the callback returns an empty string.
    const auto colon = text.rfind("): ");
    return colon == std::string::npos ? std::string() : text.substr(colon + 3);
  });
  ASSERT_FALSE(printed.empty()) << text;
  EXPECT_TRUE(text.starts_with("tallymeter-display version --short failed (still running after ")) << text;
  EXPECT_NE(std::string::npos, text.find("; its process group was killed): ")) << text;
  // What the script printed is its own process ID, used here as the ID of its group.
  EXPECT_TRUE(testing::GroupGone(static_cast<pid_t>(std::stoi(printed))));
}

// The fake run starts nothing and records how much time its context has left.
TEST_F(RunnerTest, ServiceCommandsGetTheLongerLimit) {
  std::vector<std::chrono::nanoseconds> remaining;
  CompanionRunner r = Runner();
  r.run = [&](const Context& ctx, const childproc::Command&) {
    remaining.push_back(ctx.Remaining().value_or(std::chrono::nanoseconds::zero()));
    return childproc::RunResult{"ok", std::nullopt};
  };
  ASSERT_TRUE(r.RunCompanionCli({"version", "--short"}));
  ASSERT_TRUE(r.RunCompanionCli({"service", "install", "--label", "glowdeck.control-center.runtime"}));
  ASSERT_EQ(2u, remaining.size());
  // Some time passes between setting the deadline and reading it, so each value is checked against
  // a range: just under 30 seconds for the query, just under 180 for the service command.
  EXPECT_GT(remaining[0], std::chrono::seconds(25));
  EXPECT_LE(remaining[0], std::chrono::seconds(30));
  EXPECT_GT(remaining[1], std::chrono::seconds(170));
  EXPECT_LE(remaining[1], std::chrono::seconds(180));
}

// Both ways of not knowing the folder are tried: the lookup fails, or it yields a bare name
// without a parent folder. Each must fail before run is called.
TEST_F(RunnerTest, WithoutItsOwnFolderNothingIsRun) {
  // A companion on PATH and in the working folder would answer; neither is used.
  Companion("echo from-path");
  testing::ScopedEnv path("PATH", dir_.path());
  for (auto own : {std::function<Result<std::string>()>([]() -> Result<std::string> {
                     return Fail(NewError("readlink /proc/self/exe: permission denied"));
                   }),
                   std::function<Result<std::string>()>([]() -> Result<std::string> { return std::string("GlowdeckControlCenter"); })}) {
    CompanionRunner r = Runner();
    r.own_executable = own;
    bool ran = false;
    // An empty RunResult has no error and would count as success, so a wrongly started run would
    // also fail the check on got.
    r.run = [&](const Context&, const childproc::Command&) {
      ran = true;
      return childproc::RunResult{};
    };
    auto got = r.RunCompanionCli({"version", "--short"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(
        "could not run tallymeter-display version --short: cannot find the shell's own folder: "))
        << got.error().Message();
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace glowdeck::shell
