/*
 * Drives the real manager against a fake systemctl, a shell script in a temporary home that comes
 * first on PATH. The script appends its arguments to a "calls" file, answers show from a "show"
 * file and fails with the text of a "fail" file, so a test steers it by writing those files and
 * then checks the exact command lines. The tests outside the fixture need no fake: they read
 * generated ExecStart text back through a small parser, give a whole unit to systemd-analyze where
 * that is installed, and check the diagnostic text.
 */
#include "service/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "service/systemd_unit.hpp"
#include "service/task_config.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::service {
namespace {

constexpr char kLabel[] = "glowdeck.control-center.runtime";

// systemd's reading of one ExecStart= value: quoted words, C escapes, then
// "%%" and "$$" as one character each.
std::vector<std::string> ParseExecStart(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  // Takes either case: OR-ing 0x20 lowers a letter, so 'A' becomes 'a' and gives 10.
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    EXPECT_EQ('"', line[i]) << line.substr(i);
    std::string raw;
    // The first pass undoes quoting and C escapes only. Percent and dollar signs stay doubled in
    // raw until the second pass below.
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\') {
        raw += line[i];
      } else if (line[++i] == 'x') {
        // Exactly two digits belong to the escape. In "line\x0abreak" the value is 0*16+10, a
        // newline, and the following 'b' stays text although it is a hex digit too.
        raw += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
        i += 2;
      } else {
        raw += line[i];
      }
    }
    ++i;
    std::string word;
    // "50%%" keeps the first '%' and skips its twin, giving "50%". A single '%' or '$' fails the
    // test, because systemd would expand it as a specifier or a variable.
    for (size_t k = 0; k < raw.size(); ++k) {
      word += raw[k];
      if ((raw[k] == '%' || raw[k] == '$') && k + 1 < raw.size() && raw[k + 1] == raw[k]) ++k;
      else EXPECT_TRUE(raw[k] != '%' && raw[k] != '$') << "unescaped " << raw;
    }
    words.push_back(word);
  }
  return words;
}

// Holds the temporary home, the environment and the helpers. Member order matters: exe_ and path_
// are built from home_, so home_ must be declared before them.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(home_ / "bin", 0700));
    // The call is logged before the script can fail, so a failing command still shows up in
    // Calls(). A missing "show" file prints nothing, since cat's complaint is discarded, and the
    // failure text goes to standard error with exit status 1.
    ASSERT_TRUE(WriteFilePlain(home_ / "bin/systemctl",
                               "#!/bin/sh\n"
                               "echo \"$*\" >> '" + home_ / "calls" + "'\n"
                               "case \"$*\" in *' show '*) cat '" + home_ / "show" + "' 2>/dev/null;; esac\n"
                               "if [ -f '" + home_ / "fail" + "' ]; then cat '" + home_ / "fail" + "' >&2; exit 1; fi\n",
                               0755));
  }

  std::unique_ptr<Manager> Make() { return New(kLabel, home_.path(), true); }
  void Configure(std::vector<std::string> args = {"daemon", "--interval", "30s"}) {
    ASSERT_TRUE(WriteTaskConfig(home_.path(), kLabel, exe_, args));
  }
  // Reading also deletes the log, so each check sees just the commands run since the previous one.
  // No log at all reads as "", meaning systemctl was not run.
  std::string Calls() {
    std::string calls = ReadFile(home_ / "calls").value_or("");
    ::unlink((home_ / "calls").c_str());
    return calls;
  }
  std::string UnitFile() const { return home_ / ".config/systemd/user/glowdeck.control-center.runtime.service"; }

  testing::TempDir home_{"service"};
  // Only a path: tests that need the executable create it themselves. The space in the folder name
  // makes the unit text depend on correct quoting.
  std::string exe_ = home_ / "app dir/tallymeter-display";
  // The system folders stay on PATH behind the fake because its script needs cat.
  testing::ScopedEnv path_{"PATH", home_ / "bin:/usr/bin:/bin"};
  // With the variable unset the config folder falls back to ".config" under the home, which is
  // where UnitFile() looks.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  Context ctx_ = Context::Background();
};

TEST_F(ServiceManagerTest, StatusOfNothingIsNotLoadedWithoutAnError) {
  StatusResult r = Make()->Status(ctx_);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.status.Enabled);
  EXPECT_EQ("not-loaded", r.status.State);
  EXPECT_EQ("", Calls());
  // With nothing installed, Stop and Uninstall succeed without running systemctl, so both can be
  // repeated. Start is the one that must fail.
  EXPECT_TRUE(Make()->Stop(ctx_, true));
  EXPECT_TRUE(Make()->Uninstall(ctx_));
  EXPECT_EQ("", Calls());
  auto start = Make()->Start(ctx_);
  ASSERT_FALSE(start);
  EXPECT_EQ("scheduled task: Task not installed; rerun setup", start.error().Message());
}

TEST_F(ServiceManagerTest, CallSequencesOfEachOperation) {
  ASSERT_TRUE(MakeDirs(home_ / "app dir", 0755));
  ASSERT_TRUE(WriteFilePlain(exe_, "#!/bin/sh\n", 0755));
  Configure();
  const std::string unit = "glowdeck.control-center.runtime.service";
  ASSERT_TRUE(Make()->Install(ctx_));
  // The reload comes before enable so that systemd has read the new unit file by then. Install
  // does not start the service.
  EXPECT_EQ("--user daemon-reload\n--user enable " + unit + "\n", Calls());
  const std::string text = ReadFile(UnitFile()).value_or("");
  EXPECT_NE(std::string::npos, text.find("\nExecStart=\"" + exe_ + "\" \"daemon\" \"--interval\" \"30s\"\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\nKillMode=control-group\n"));
  EXPECT_NE(std::string::npos, text.find("\nWorkingDirectory=" + home_ / "app dir" + "\n"));

  ASSERT_TRUE(Make()->Start(ctx_));
  // Start enables again, which undoes an earlier Stop with disable, and uses restart so that a
  // daemon already running is replaced.
  EXPECT_EQ("--user enable " + unit + "\n--user restart " + unit + "\n", Calls());
  ASSERT_TRUE(Make()->Stop(ctx_, false));
  EXPECT_EQ("--user stop " + unit + "\n", Calls());
  ASSERT_TRUE(Make()->Stop(ctx_, true));
  // Disabling comes first and stopping second; the plain Stop above leaves the unit enabled for
  // the next logon.
  EXPECT_EQ("--user disable " + unit + "\n--user stop " + unit + "\n", Calls());
  ASSERT_TRUE(WriteFilePlain(home_ / "show", "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n"));
  StatusResult s = Make()->Status(ctx_);
  EXPECT_EQ("--user show " + unit + " --property=LoadState,ActiveState,UnitFileState\n", Calls());
  EXPECT_EQ("running", s.status.State);
  ASSERT_TRUE(Make()->Uninstall(ctx_));
  // The closing reload lets systemd forget the unit, whose file is gone by the time Uninstall
  // returns.
  EXPECT_EQ("--user disable " + unit + "\n--user stop " + unit + "\n--user daemon-reload\n", Calls());
  EXPECT_FALSE(FileExists(UnitFile()));
}

// Walks through the refusals in turn. Each must come before systemctl is run and before a unit
// file is left behind, as the last two checks confirm.
TEST_F(ServiceManagerTest, InstallRefusesAConfigurationItCannotRun) {
  auto none = Make()->Install(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("read installed task configuration (rerun setup): open ")) << none.error().Message();
  // The executable does not exist in this test either, so getting this message shows that the
  // arguments are checked before the file.
  Configure({"api", "--addr", "x"});
  EXPECT_EQ("scheduled task requires an installed .exe and daemon arguments", Make()->Install(ctx_).error().Message());
  Configure({});
  EXPECT_EQ("scheduled task requires an installed .exe and daemon arguments", Make()->Install(ctx_).error().Message());
  Configure();
  EXPECT_EQ("installed companion executable unavailable: " + exe_, Make()->Install(ctx_).error().Message());
  EXPECT_EQ("", Calls());
  EXPECT_FALSE(FileExists(UnitFile()));
}

TEST_F(ServiceManagerTest, StatusMapsTheUnitsStates) {
  ASSERT_TRUE(MakeDirs(home_ / ".config/systemd/user", 0700));
  // The content is irrelevant, but the file must exist: with nothing installed Status answers
  // "not-loaded" without asking systemctl.
  ASSERT_TRUE(WriteFilePlain(UnitFile(), "[Unit]\n"));
  struct Case {
    std::string show;
    bool enabled;
    std::string state;
    std::string error;
  };
  // ActiveState decides first and enablement only refines an idle unit: inactive and disabled
  // gives "disabled", while active and disabled is still "running". An unfamiliar ActiveState is
  // "unknown" without an error; a missing one is "unknown" with an error.
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", true, "running", ""},
      {"LoadState=loaded\nActiveState=activating\nUnitFileState=enabled\n", true, "queued", ""},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n", true, "stopped", ""},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=enabled\n", true, "stopped", ""},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n", false, "disabled", ""},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=disabled\n", false, "running", ""},
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", false, "not-loaded", ""},
      {"LoadState=loaded\nActiveState=maintenance\nUnitFileState=enabled\n", true, "unknown", ""},
      {"LoadState=loaded\n", false, "unknown", "scheduled task status missing state"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFilePlain(home_ / "show", c.show));
    StatusResult r = Make()->Status(ctx_);
    EXPECT_EQ(c.enabled, r.status.Enabled) << c.show;
    EXPECT_EQ(c.state, r.status.State) << c.show;
    // Raw keeps the output untrimmed, with its final newline.
    EXPECT_EQ(c.show, r.status.Raw);
    EXPECT_EQ(c.error, MessageOf(r.err)) << c.show;
    EXPECT_EQ("", r.status.PID);
  }
}

// A refusal by a working service manager must stay an ordinary exit failure. Treating it as a
// missing manager would give the user the wrong recovery advice.
TEST_F(ServiceManagerTest, AFailingSystemctlIsReportedWithItsOutput) {
  ASSERT_TRUE(MakeDirs(home_ / ".config/systemd/user", 0700));
  ASSERT_TRUE(WriteFilePlain(UnitFile(), "[Unit]\n"));
  ASSERT_TRUE(WriteFilePlain(home_ / "fail", "Failed to stop x.service: Access denied\n"));
  StatusResult r = Make()->Status(ctx_);
  EXPECT_EQ("unknown", r.status.State);
  // The message carries the trimmed output, while Raw below keeps its newline.
  EXPECT_EQ("scheduled task: exit status 1 (Failed to stop x.service: Access denied)", MessageOf(r.err));
  EXPECT_EQ("Failed to stop x.service: Access denied\n", r.status.Raw);
  auto stop = Make()->Stop(ctx_, false);
  ASSERT_FALSE(stop);
  EXPECT_EQ("scheduled task: exit status 1 (Failed to stop x.service: Access denied)", stop.error().Message());
  EXPECT_TRUE(As<childproc::ExitError>(stop.error()));
  EXPECT_FALSE(As<NoUserManagerError>(stop.error()));
}

// What systemctl --user says when no per-user manager answers, from each
// operation: the typed error, still carrying the program's exit.
TEST_F(ServiceManagerTest, AMissingUserManagerIsItsOwnError) {
  // Install needs the configuration and the executable to get as far as systemctl. The unit file
  // is there because Stop and Status succeed without calling it when nothing is installed.
  ASSERT_TRUE(MakeDirs(home_ / "app dir", 0755));
  ASSERT_TRUE(WriteFilePlain(exe_, "#!/bin/sh\n", 0755));
  Configure();
  ASSERT_TRUE(MakeDirs(home_ / ".config/systemd/user", 0700));
  ASSERT_TRUE(WriteFilePlain(UnitFile(), "[Unit]\n"));
  for (const std::string said : {"Failed to connect to bus: No medium found",
                                 "Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined",
                                 "Reload daemon failed: Process org.freedesktop.systemd1 exited with status 1"}) {
    ASSERT_TRUE(WriteFilePlain(home_ / "fail", said + "\n"));
    // The errors are gathered first so that one set of checks covers all four operations for each
    // wording.
    std::vector<Error> errors;
    errors.push_back(Make()->Install(ctx_).error());
    errors.push_back(Make()->Start(ctx_).error());
    errors.push_back(Make()->Stop(ctx_, true).error());
    errors.push_back(*Make()->Status(ctx_).err);
    for (const Error& e : errors) {
      EXPECT_TRUE(As<NoUserManagerError>(e)) << e.Message();
      // The exit error must remain reachable as a cause beneath the typed one.
      EXPECT_TRUE(As<childproc::ExitError>(e)) << e.Message();
      EXPECT_EQ("no per-user service manager is running (systemctl --user: " + said + ")", e.Message());
    }
  }
}

TEST(ServiceUnitTest, ExecStartHandsTheDaemonTheStoredWords) {
  // The words cover specifiers, variables, quotes, backslashes, control characters, an empty word
  // that must not vanish, and a non-ASCII letter whose bytes pass through unchanged. "%h%%$$" is
  // written as "%%h%%%%$$$$" and must shrink back to itself.
  const std::vector<std::string> args = {"daemon",       "--app-version", "100%",      "$HOME",     "${PATH}",
                                         "two words",    "say \"hi\"",    "back\\slash", "",         "tab\there",
                                         "line\nbreak",  "%h%%$$",        ";",          "it's",      "é"};
  const std::string exe = "/opt/glow deck%/tallymeter-display";
  const std::string line = ExecStartLine(exe, args);
  // A raw line break would end the ExecStart= setting in the middle of a word.
  EXPECT_EQ(std::string::npos, line.find('\n'));
  std::vector<std::string> want = {exe};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(want, ParseExecStart(line));
  // Pins the literal text as well, since a round trip alone would miss a mistake shared by the
  // writer and the parser.
  EXPECT_EQ(R"("/x" "daemon" "50%%" "$$HOME" "a \"b\"")", ExecStartLine("/x", {"daemon", "50%", "$HOME", "a \"b\""}));
}

TEST(ServiceUnitTest, SystemdAcceptsTheGeneratedUnit) {
  auto analyze = childproc::LookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir("service");
  // The percent sign and the space reach both ExecStart= and WorkingDirectory=, which follow
  // different escaping rules: only the first is quoted.
  const std::string exe = dir / "app 100%/tallymeter-display";
  ASSERT_TRUE(MakeDirs(dir / "app 100%", 0755));
  // The file has to exist and be executable, because verify also checks the command a unit names.
  ASSERT_TRUE(WriteFilePlain(exe, "#!/bin/sh\n", 0755));
  const std::string unit = dir / "glowdeck.control-center.runtime.service";
  ASSERT_TRUE(WriteFilePlain(unit, UnitFileText(exe, {"daemon", "--interval", "30s", "a \"b\" $c %d"})));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  childproc::RunResult r = childproc::Run(ctx, {*analyze, {"verify", unit}, childproc::Environ()});
  cancel();
  // The error may be something other than an exit, such as the time limit, and then there is no
  // captured error text to show.
  const auto* exit = r.err ? As<childproc::ExitError>(*r.err) : nullptr;
  EXPECT_FALSE(r.err) << MessageOf(r.err) << "\n" << (exit ? exit->stderr_text() : "") << r.out;
}

TEST(ServiceDiagnosticsTest, KeepsPathLinesThenStateAndPid) {
  // "  path = /a" keeps its indent, since trimming serves only the comparison. "path=no" is
  // dropped for lacking the spaces around '='.
  EXPECT_EQ("  path = /a\nstate = running\npid = 42",
            DiagnosticOutput({.Enabled = true, .State = "running", .PID = "42", .Raw = "x\n  path = /a\npath=no\n"}));
  EXPECT_EQ("state = not-loaded", DiagnosticOutput({.State = "not-loaded"}));
}

}  // namespace
}  // namespace glowdeck::service
