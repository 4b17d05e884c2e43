/*
 * Checks how the client is found, asked for its version and run, using small shell scripts and a
 * fake client in a fresh folder for each fixture test. The fixture clears the module's environment
 * variables, points HOME and the XDG folders into that folder, and saves the process-wide hooks so
 * that TearDown can put them back. Tests then either replace a hook with a lambda that counts its
 * runs, or start real processes and read the fake's call log to see how often and with what it was
 * started. File ages are set by hand, because a version answer is cached only for a client file
 * that has not just changed. Environment and hooks are shared by the whole process, so these tests
 * cannot run in parallel threads of one process.
 */
#include "tallymeter/command_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "childproc/childproc.hpp"
#include "tallymeter/settings_file.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/process_group.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::tallymeter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using glowdeck::testing::FakeTallymeterCall;
using glowdeck::testing::FakeTallymeterScenario;
using glowdeck::testing::ReadFakeTallymeterLog;

// Sets access and modification time to now minus age, so a negative age puts the file in the
// future. The stamp tests rest on this: 10 s counts as settled, 1 s as still settling.
void Touch(const std::string& path, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec ts[2] = {{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)},
                    {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  // A fatal assertion leaves only this helper, not the test that called it; the test goes on with
  // the failure recorded.
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, 0));
}

void WriteScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  // The mode given at creation is cut by the umask and ignored for a file that already exists, so
  // the chmod afterwards is what makes the permission bits exact.
  ASSERT_TRUE(WriteFilePlain(path, "#!/bin/sh\n" + body + "\n", mode).has_value());
  ::chmod(path.c_str(), mode);
}

using glowdeck::testing::GroupGone;
using glowdeck::testing::RunUntilChildPrinted;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("gd-cli");
    root_ = folder_->path();
    // Values from the developer's own shell would change which client is found and how long it may
    // run, so each test starts with these unset and sets what it needs.
    for (const char* var : {kPinnedVersionEnv, kBinEnv, kTimeoutEnv, kWebTimeoutEnv, kUsageModeEnv, kConfigEnv,
                            glowdeck::testing::kFakeTallymeterScenarioEnv}) {
      ::unsetenv(var);
    }
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/home/.local/share").c_str(), 1);
    ASSERT_TRUE(MakeDirs(root_ + "/home").has_value());
    log_ = root_ + "/calls.log";
    ::setenv(glowdeck::testing::kFakeTallymeterLogEnv, log_.c_str(), 1);
    // The copy is taken before the timeout is widened on the next line, so TearDown brings back
    // the original limit as well as the original runners.
    saved_hooks_ = Hooks();
    Hooks().version_timeout = 60s;  // the fake client on a busy machine under a sanitizer
    if (const char* path = ::getenv("PATH")) saved_path_ = path;
  }
  void TearDown() override {
    // Stubbed hooks may hold pointers to locals of the test body, which are gone by now, so they
    // must not outlive the test.
    Hooks() = saved_hooks_;
    // A test that searched its own PATH must not leave the next one without
    // the system's tools.
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    folder_.reset();
  }

  // Reads the whole log again on each call, so counts add up over a test. A test in which the fake
  // never ran expects an empty list here, not an error.
  std::vector<FakeTallymeterCall> Calls() {
    auto calls = ReadFakeTallymeterLog(log_);
    EXPECT_TRUE(calls.has_value());
    return calls.value_or(std::vector<FakeTallymeterCall>{});
  }

  // A client script that hands over to the fake, so its file state is the
  // test's to set.
  std::string FakeClientWrapper(const std::string& name) {
    std::string path = root_ + "/" + name;
    // exec replaces the shell, so the fake runs under the same process id, and "$@" passes the
    // arguments on unsplit. The version cache sees this script's size and time, not those of the
    // fake behind it.
    WriteScript(path, "exec '" + glowdeck::testing::FakeTallymeterPath() + "' \"$@\"");
    return path;
  }

  // Answers "--version" with a fixed text and counts the runs.
  void StubVersion(std::string text, int* runs) {
    // The text is copied into the lambda but the counter is only pointed to, so runs must live as
    // long as the hook may be called.
    Hooks().version = [text, runs](const Context&, Duration, const std::string&, const std::vector<std::string>& args) {
      ++*runs;
      EXPECT_EQ(std::vector<std::string>{"--version"}, args);
      return CommandOutcome{text, std::nullopt};
    };
  }

  // Optional so that the folder is made in SetUp and given up in TearDown, not when the fixture
  // object is constructed and destroyed.
  std::optional<glowdeck::testing::TempDir> folder_;
  std::string root_, log_;
  CommandHooks saved_hooks_;
  // Empty when PATH was not set at all; TearDown then leaves the variable alone.
  std::optional<std::string> saved_path_;
};

TEST(LooseVersion, Parsing) {
  struct Case {
    const char* text;
    const char* want;  // text form, or the error
  } cases[] = {
      {"tallymeter-cli v0.44.1 (build 7)", "0.44.1"},
      {"Tallymeter 1.0", "1.0"},
      {"1.2.0", "1.2"},
      {"  v0.23.0\n", "0.23"},
      {"0.27.0", "0.27"},
      {"release 2.10.3-beta", "2.10.3"},
      {"no version here", "invalid version \"no version here\""},
      {"7", "invalid version \"7\""},
      {"99999999999999999999.1", "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      // Only a whole word counts: no letters or digits glued to either end.
      {"x1.2", "invalid version \"x1.2\""},
      {"1.2a", "invalid version \"1.2a\""},
      {"v1.2", "1.2"},
      {"1.2.0.9", "1.2"},
      {"0.0.1", "0.0.1"},
  };
  for (const auto& c : cases) {
    auto v = ParseLooseVersion(c.text);
    EXPECT_EQ(c.want, v ? v->String() : v.error().Message()) << c.text;
  }
  // Parts compare as numbers from major to patch: 0.9.9 is below 0.10 because 9 < 10, although as
  // text it would sort after it. A missing patch equals zero.
  EXPECT_LT(*ParseLooseVersion("0.22.9"), *ParseLooseVersion("0.23"));
  EXPECT_EQ(*ParseLooseVersion("0.27.0"), *ParseLooseVersion("0.27"));
  EXPECT_LT(*ParseLooseVersion("0.9.9"), *ParseLooseVersion("0.10"));
  // Extraction gives no value where parsing gives an error, and it searches past the first line of
  // the output.
  EXPECT_FALSE(ExtractLooseVersion("tallymeter-cli (dev build)").has_value());
  EXPECT_EQ("0.44.1", ExtractLooseVersion("warning: x\ntallymeter-cli v0.44.1")->String());
}

// Runs the whole check for each row, from the printed text to the error wording. An empty feature
// selects the short message, and output without a version gives the "could not determine" error
// instead of counting as too old.
TEST_F(CommandLineTest, MinimumVersionChecks) {
  struct Case {
    const char* printed;
    const char* minimum;
    const char* feature;
    const char* error;  // "" for success
  } cases[] = {
      {"tallymeter-cli 0.22.9", "0.23", "", "Tallymeter 0.22.9 is too old; need >= 0.23"},
      {"tallymeter-cli 0.23", "0.23", "", ""},
      {"tallymeter-cli 0.27.0", "0.27.0", "", ""},
      {"tallymeter-cli 0.26.12", "0.27.0", "", "Tallymeter 0.26.12 is too old; need >= 0.27.0"},
      {"tallymeter-cli 0.43.2", "0.44.0", "dashboard snapshot API",
       "Tallymeter 0.43.2 is too old for the dashboard snapshot API; need >= 0.44.0"},
      {"tallymeter-cli 1.0", "0.44.0", "dashboard snapshot API", ""},
      {"tallymeter-cli (dev)", "0.23", "", "could not determine Tallymeter version from /missing/cli --version"},
      // Each part of the version on both sides of the minimum.
      {"tallymeter-cli 0.23.1", "0.23", "", ""},
      {"tallymeter-cli 0.22.99", "0.23", "", "Tallymeter 0.22.99 is too old; need >= 0.23"},
      {"tallymeter-cli 0.44.0", "0.44.0", "dashboard snapshot API", ""},
      {"tallymeter-cli 0.9.99", "0.23", "", "Tallymeter 0.9.99 is too old; need >= 0.23"},
      {"tallymeter-cli 1.0.0", "0.99.99", "", ""},
  };
  for (const auto& c : cases) {
    int runs = 0;
    StubVersion(c.printed, &runs);
    // A path that does not exist gives no stamp, so nothing is cached.
    auto s = CheckMinimumVersion(Context::Background(), "/missing/cli", c.minimum, c.feature);
    EXPECT_EQ(c.error, s ? std::string() : s.error().Message()) << c.printed;
    // Exactly one run per row shows that the answer of the row before was not reused, though the
    // path is the same each time.
    EXPECT_EQ(1, runs);
  }
  // Two blanks count as an empty path, which has an error of its own instead of the "could not
  // determine" one.
  EXPECT_EQ("Tallymeter binary path is empty", ReportedVersion(Context::Background(), "  ", 2s).error().Message());
}

TEST_F(CommandLineTest, FailedVersionRunHidesItsError) {
  // The output holds a perfectly good version, but the run failed, so the text must not be used.
  // The caller sees the general message and not "exit status 1".
  Hooks().version = [](const Context&, Duration, const std::string&, const std::vector<std::string>&) {
    return CommandOutcome{"tallymeter-cli 0.44.1", NewError("exit status 1")};
  };
  auto v = InstalledVersion(Context::Background(), "/missing/cli");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ("could not determine Tallymeter version from /missing/cli --version", v.error().Message());

  // A settled client whose run failed once (too slow, say) is asked again,
  // not held as unknown or too old.
  const std::string cli = root_ + "/tallymeter-cli";
  WriteScript(cli, "exit 0");
  // Ten seconds makes the file old enough for its answer to be cached. Without this the second
  // question would be asked anyway and the test would prove nothing about failed runs.
  Touch(cli, 10s);
  int runs = 0;
  Hooks().version = [&runs](const Context&, Duration, const std::string&, const std::vector<std::string>&) {
    if (++runs == 1) return CommandOutcome{"", NewError("signal: killed")};
    return CommandOutcome{"tallymeter-cli 0.44.1", std::nullopt};
  };
  EXPECT_FALSE(InstalledVersion(Context::Background(), cli).has_value());
  EXPECT_EQ("0.44.1", InstalledVersion(Context::Background(), cli).value_or("not asked again"));
  // One failed run plus one good run: the failure was not stored under the client's stamp.
  EXPECT_EQ(2, runs);
}

// Counts real runs through the fake's log: three questions cost one run, a changed client one
// more, and two questions to a freshly touched file two more, which makes 1, 2 and then 4 calls.
TEST_F(CommandLineTest, VersionIsCachedPerEngineStamp) {
  FakeTallymeterScenario().Version("tallymeter-cli v0.44.1 (build 7)\n").WriteTo(root_ + "/scenario.json").value();
  ::setenv(glowdeck::testing::kFakeTallymeterScenarioEnv, (root_ + "/scenario.json").c_str(), 1);
  const std::string cli = FakeClientWrapper("tallymeter-cli");
  Touch(cli, 10s);

  for (int i = 0; i < 3; ++i) EXPECT_EQ("0.44.1", InstalledVersion(Context::Background(), cli).value());
  EXPECT_EQ(1u, Calls().size()) << "a settled client is asked once";

  // A new build of the client (other size) is asked again, once.
  ASSERT_TRUE(WriteFilePlain(cli, ReadFile(cli).value() + "# rebuilt\n", 0755).has_value());
  // Writing the file made it new again, so it is aged once more; otherwise both of the following
  // calls would start the client and the count would be 3.
  Touch(cli, 10s);
  for (int i = 0; i < 2; ++i) EXPECT_EQ("0.44.1", InstalledVersion(Context::Background(), cli).value());
  EXPECT_EQ(2u, Calls().size());

  // A client file still settling is asked on every call.
  Touch(cli, 1s);
  // At one second old the file could still change without a visible difference in its stamp, so
  // neither call may store or reuse an answer.
  for (int i = 0; i < 2; ++i) EXPECT_EQ("0.44.1", InstalledVersion(Context::Background(), cli).value());
  EXPECT_EQ(4u, Calls().size());
  for (const auto& call : Calls()) EXPECT_EQ(std::vector<std::string>{"--version"}, call.argv);
}

TEST_F(CommandLineTest, EngineStampNamesFileState) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  ASSERT_TRUE(WriteFilePlain(a, "12345").has_value());
  ASSERT_TRUE(WriteFilePlain(b, "").has_value());
  Touch(a, 10s);
  Touch(b, 10s);
  // The times are read back from the file system instead of being computed, since it may store
  // them more coarsely than they were set.
  struct stat sa, sb;
  ::stat(a.c_str(), &sa);
  ::stat(b.c_str(), &sb);
  auto ns = [](const struct stat& st) {
    return std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  };
  using namespace std::string_literals;
  // Each file adds its path, size and modification time in nanoseconds, each closed by a NUL, in
  // the order given. The s suffix is needed: a plain literal would end at the NUL. An empty file
  // is valid and has size 0.
  EXPECT_EQ(a + "\0"s + "5\0"s + ns(sa) + "\0"s + b + "\0"s + "0\0"s + ns(sb) + "\0"s, EngineStamp({a, b}));
  // One missing file empties the stamp for the whole set, and so does one with a time in the
  // future, even though the other file is fine.
  EXPECT_EQ("", EngineStamp({a, root_ + "/missing"}));
  Touch(b, -5s);  // in the future
  EXPECT_EQ("", EngineStamp({a, b}));
}

// An empty stamp never finds anything, and an answer is returned only for the stamp it was stored
// under. The second argument of Load limits the age, with zero meaning no limit: after 10 s the
// answer still loads with 0s but not with 5s.
TEST(EngineAnswer, LoadStoreAndForget) {
  glowdeck::testing::FakeClock clock;
  EngineAnswer<std::string> answer(clock);
  EXPECT_FALSE(answer.Load("", 0s).second);
  answer.Store("s1", "inventory");
  EXPECT_EQ(std::make_pair(std::string("inventory"), true), answer.Load("s1", 0s));
  EXPECT_FALSE(answer.Load("s2", 0s).second);
  clock.Advance(10s);
  EXPECT_TRUE(answer.Load("s1", 0s).second);
  EXPECT_FALSE(answer.Load("s1", 5s).second);

  // A read that started before a forget must not put its answer back.
  uint64_t token = answer.Forgets();
  // Storing under an empty stamp is the forget itself: it raises the counter by one. The token
  // taken before it no longer matches, so "stale" is dropped, while a store with the current count
  // goes through.
  answer.Store("", "");
  EXPECT_EQ(token + 1, answer.Forgets());
  answer.StoreUnlessForgotten(token, "s1", "stale");
  EXPECT_FALSE(answer.Load("s1", 0s).second);
  answer.StoreUnlessForgotten(answer.Forgets(), "s3", "fresh");
  EXPECT_EQ(std::make_pair(std::string("fresh"), true), answer.Load("s3", 0s));
}

TEST_F(CommandLineTest, RunnerTimeoutKillsTheGroup) {
  const std::string script = root_ + "/slow";
  // The grandchild keeps stdout open; the run must not wait for it.
  WriteScript(script, "echo $$\nsleep 1000 &\nsleep 1000");
  // The timeout comes in as a parameter, because a busy machine may need longer than 300 ms before
  // the script prints its process id.
  const std::string out = RunUntilChildPrinted(300ms, [&](std::chrono::milliseconds timeout) {
    auto f = std::async(std::launch::async,
                        [&] { return RunUsageCommand(Context::Background(), timeout, script, {"usage"}); });
    // The extra 20 s is slack for a slow machine. A hang has to abort, because the destructor of a
    // future from std::async waits for its task, and leaving the test normally would hang too.
    if (f.wait_for(timeout + 20s) != std::future_status::ready) {
      ADD_FAILURE() << "the run hung";
      std::abort();
    }
    CommandOutcome run = f.get();
    EXPECT_TRUE(run.err.has_value() && run.err->Message() == "context deadline exceeded");
    return run.out;
  });
  ASSERT_FALSE(out.empty()) << "the script never started";
  // The output is the shell's own process id, used here as the group id, so the child must lead
  // its own group. The check covers the background sleep as well, which killing the shell alone
  // would leave running.
  EXPECT_TRUE(GroupGone(std::stoi(out)));
}

// The 60 s timeout is far beyond the 100 ms cancel, so the run can only end early through the
// caller, and the reason must be "canceled" and not "deadline exceeded".
TEST_F(CommandLineTest, RunnerCallerCancel) {
  const std::string script = root_ + "/slow";
  WriteScript(script, "exec sleep 1000");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  CommandOutcome run = RunUsageCommand(ctx, 60s, script, {});
  // Joined before the assertions, because a fatal one returns at once and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_TRUE(run.err.has_value());
  EXPECT_EQ("context canceled", run.err->Message());
}

TEST_F(CommandLineTest, RunnerKeepsStderrOutOfTheMessage) {
  const std::string script = root_ + "/failing";
  // Writes over 200000 bytes to stderr, with a marked line at each end, then prints to stdout and
  // fails. A runner that did not keep reading stderr would block the script on a full pipe.
  WriteScript(script,
              "echo 'Authorization: Bearer sk-live-secret' >&2\n"
              "head -c 200000 /dev/zero | tr '\\0' x >&2\n"
              "echo 'Login expired' >&2\n"
              "echo '{\"partial\":true}'\nexit 4");
  CommandOutcome run = RunUsageCommand(Context::Background(), 20s, script, {"usage", "--json"});
  ASSERT_TRUE(run.err.has_value());
  // The message holds the exit status alone, so text from stderr cannot slip into places that
  // print errors. It can be read only by asking for the ExitError, as below.
  EXPECT_EQ("exit status 4", run.err->Message());
  EXPECT_EQ("{\"partial\":true}\n", run.out);
  const auto* exit = As<childproc::ExitError>(*run.err);
  ASSERT_NE(nullptr, exit);
  EXPECT_TRUE(exit->stderr_text().starts_with("Authorization: Bearer sk-live-secret\n"));
  EXPECT_TRUE(exit->stderr_text().ends_with("Login expired\n"));
  // The two kept ends of 32 KiB make 65536 bytes, so this bound leaves room for a short joint
  // between them but not for the 200000 bytes in the middle.
  EXPECT_LT(exit->stderr_text().size(), 70000u);
}

TEST_F(CommandLineTest, ChildGetsExactlyOneConfigEntryNamingTheBootstrappedFile) {
  ::setenv(kConfigEnv, "/somewhere/else/settings.json", 1);
  // The companion's own environment names another file, which must be replaced and not joined by a
  // second entry. The home folder is new, so the settings file read below was written by this very
  // run.
  CommandOutcome run = RunUsageCommand(Context::Background(), 20s, glowdeck::testing::FakeTallymeterPath(),
                                       {"--version"});
  ASSERT_FALSE(run.err.has_value()) << run.err->Message();
  auto calls = Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(1, calls[0].config_entries);
  EXPECT_EQ(SettingsPath(), calls[0].config.value_or(""));
  EXPECT_EQ(std::string(kBootstrapSettings), ReadFile(SettingsPath()).value());

  // The entry is the last one, whatever the companion's environment held.
  run = RunUsageCommand(Context::Background(), 20s, "/usr/bin/env", {"-0"});
  ASSERT_FALSE(run.err.has_value());
  std::vector<std::string> entries;
  std::string_view rest = run.out;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    entries.emplace_back(rest.substr(0, nul));
    // The last entry also ends in a NUL, so nothing is left after it; the npos branch keeps the
    // loop finite if that NUL is absent.
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ("TALLYMETER_CONFIG=" + SettingsPath(), entries.back());
}

TEST_F(CommandLineTest, BootstrapFailureStartsNoProcess) {
  // A regular file stands where a folder is needed, so creating the config folder below it fails
  // even for root, which permission bits would not stop.
  ASSERT_TRUE(WriteFilePlain(root_ + "/blocker", "").has_value());
  ::setenv("XDG_CONFIG_HOME", (root_ + "/blocker/config").c_str(), 1);
  CommandOutcome run = RunUsageCommand(Context::Background(), 20s, glowdeck::testing::FakeTallymeterPath(),
                                       {"--version"});
  ASSERT_TRUE(run.err.has_value());
  EXPECT_TRUE(run.err->Message().starts_with("create Tallymeter config directory: ")) << run.err->Message();
  EXPECT_TRUE(Calls().empty());
}

// The name is matched with its case, so the lowercase entry stays, and the new entry goes last
// after all old ones are removed. With a blank path the user's own choice is kept, but an entry
// holding only blanks is removed and nothing takes its place.
TEST(EnvironmentWithConfig, Table) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* path;
    Env base;
    Env want;
  } cases[] = {
      {"/cfg/settings.json", {"A=1", "TALLYMETER_CONFIG=/old", "B=2", "TALLYMETER_CONFIG="},
       {"A=1", "B=2", "TALLYMETER_CONFIG=/cfg/settings.json"}},
      {" /cfg/s.json ", {"tallymeter_config=/kept"}, {"tallymeter_config=/kept", "TALLYMETER_CONFIG=/cfg/s.json"}},
      {"", {"A=1", "TALLYMETER_CONFIG=/user/choice"}, {"A=1", "TALLYMETER_CONFIG=/user/choice"}},
      {"  ", {"A=1", "TALLYMETER_CONFIG=  ", "B=2"}, {"A=1", "B=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, EnvironmentWithConfig(c.path, c.base)) << c.path;
}

TEST_F(CommandLineTest, FindBinaryOrder) {
  const std::string beside = root_ + "/app";
  ASSERT_TRUE(MakeDirs(beside).has_value());
  WriteScript(beside + "/tallymeter-cli", "exit 0");
  // Only the folder of this path matters; the companion's executable itself is never created. PATH
  // holds the fake at the same time, so the result shows that the neighbour is preferred.
  Hooks().executable_path = [beside]() -> Result<std::string> { return beside + "/tallymeter-display"; };
  ::setenv("PATH", glowdeck::testing::FakeTallymeterDir().c_str(), 1);

  EXPECT_EQ(beside + "/tallymeter-cli", FindBinary().value());

  // TALLYMETER_BIN wins and is checked, with no further search.
  ::setenv(kBinEnv, (" " + root_ + " ").c_str(), 1);
  // A folder has execute bits but is still refused. The message shows the trimmed path, and the
  // usable client beside the companion is not taken instead.
  EXPECT_EQ("TALLYMETER_BIN is not executable: " + root_, FindBinary().error().Message());
  WriteScript(root_ + "/not-executable", "exit 0", 0644);
  ::setenv(kBinEnv, (root_ + "/not-executable").c_str(), 1);
  EXPECT_EQ("TALLYMETER_BIN is not executable: " + root_ + "/not-executable", FindBinary().error().Message());
  ::setenv(kBinEnv, glowdeck::testing::FakeTallymeterPath().c_str(), 1);
  EXPECT_EQ(glowdeck::testing::FakeTallymeterPath(), FindBinary().value());
  ::unsetenv(kBinEnv);

  // Nothing beside the companion: the search along PATH.
  Hooks().executable_path = [this]() -> Result<std::string> { return root_ + "/empty/tallymeter-display"; };
  EXPECT_EQ(glowdeck::testing::FakeTallymeterPath(), FindBinary().value());

  ::setenv("PATH", (root_ + "/empty").c_str(), 1);
  EXPECT_EQ("could not find Tallymeter CLI binary", FindBinary().error().Message());
}

TEST_F(CommandLineTest, PinnedAppManagedClient) {
  ::setenv(kPinnedVersionEnv, "1.2", 1);
  // A pinned version needs all three parts, although "1.2" is fine as a version elsewhere.
  EXPECT_EQ("GLOWDECK_TALLYMETER_PINNED_VERSION has invalid version: 1.2", FindBinary().error().Message());

  ::setenv(kPinnedVersionEnv, "1.2.3", 1);
  const std::string app = root_ + "/home/.config/tallymeter-display/Tallymeter/1.2.3/Tallymeter.app";
  const std::string client = app + "/Contents/Helpers/TallymeterCLI";
  EXPECT_EQ("app-managed Tallymeter 1.2.3 is not executable: " + client, FindBinary().error().Message());

  ASSERT_TRUE(MakeDirs(app + "/Contents/Helpers").has_value());
  // The script claims 9.9.9 on purpose, so an answer of 1.2.3 can only come from the pin.
  WriteScript(client, "echo 'tallymeter-cli 9.9.9'");
  EXPECT_EQ(client, FindBinary().value());
  int runs = 0;
  StubVersion("tallymeter-cli 9.9.9", &runs);
  // The path is trimmed before it is compared with the pinned client's. Any other path is asked as
  // usual, which is the one run counted below.
  EXPECT_EQ("1.2.3", InstalledVersion(Context::Background(), " " + client + " ").value());
  EXPECT_EQ(0, runs) << "the pinned client's version is known without asking it";
  EXPECT_EQ("9.9.9", InstalledVersion(Context::Background(), "/other/cli").value());
  EXPECT_EQ(1, runs);

  // A symbolic link as the runtime root is refused.
  const std::string root = root_ + "/home/.config/tallymeter-display";
  // The client can still be reached through the link and is still executable, so only the symbolic
  // link check can refuse it.
  fs::rename(root, root_ + "/real-root");
  fs::create_directory_symlink(root_ + "/real-root", root);
  EXPECT_EQ("app-managed Tallymeter path contains symlink: " + root, FindBinary().error().Message());
}

// The config folder lies beside HOME, not under it. FirstSymlinkInPathUnder reports a target
// outside its base, so a check that started from HOME would refuse this client without any link
// being there.
TEST_F(CommandLineTest, PinnedClientUnderAConfigFolderOutsideHome) {
  ::setenv(kPinnedVersionEnv, "1.2.3", 1);
  ::setenv("XDG_CONFIG_HOME", (root_ + "/elsewhere").c_str(), 1);
  const std::string root = root_ + "/elsewhere/tallymeter-display";
  const std::string helpers = root + "/Tallymeter/1.2.3/Tallymeter.app/Contents/Helpers";
  const std::string client = helpers + "/TallymeterCLI";
  ASSERT_TRUE(MakeDirs(helpers).has_value());
  WriteScript(client, "echo 'tallymeter-cli 9.9.9'");
  EXPECT_EQ(client, FindBinary().value());

  // The guard still holds from the runtime root.
  fs::rename(root, root_ + "/real-root");
  fs::create_directory_symlink(root_ + "/real-root", root);
  EXPECT_EQ("app-managed Tallymeter path contains symlink: " + root, FindBinary().error().Message());
}

// Paths are compared by whole components, so "/tmpx" is not under "/tmp" although the text begins
// the same. Parts that do not exist are no links and give no error.
TEST(FirstSymlinkInPathUnder, OutsideBaseIsReported) {
  EXPECT_EQ("/etc/passwd", FirstSymlinkInPathUnder("/tmp", "/etc/passwd").value());
  EXPECT_EQ("/tmpx/y", FirstSymlinkInPathUnder("/tmp", "/tmpx/y").value());
  EXPECT_EQ("", FirstSymlinkInPathUnder("/tmp", "/tmp/./no/such/thing").value());
}

// The single run is an eighth of the command timeout, held within 4 to 12 s: 300/8 = 37.5 gives
// 12, 40/8 = 5 stays, 16/8 = 2 gives 4, and 60/8 = 7.5 keeps its fraction. Unreadable, zero and
// negative values fall back to 300 s.
TEST_F(CommandLineTest, EnvironmentSettings) {
  struct TimeoutCase {
    const char* value;  // nullptr = unset
    Duration command;
    Duration single;
  } timeouts[] = {
      {nullptr, 300s, 12s}, {"", 300s, 12s},  {"0", 300s, 12s}, {"-5", 300s, 12s},
      {"abc", 300s, 12s},   {" 40 ", 40s, 5s}, {"16", 16s, 4s},  {"200", 200s, 12s},
      {"+60", 60s, 7500ms}, {"4e1", 300s, 12s},
  };
  for (const auto& c : timeouts) {
    c.value ? ::setenv(kTimeoutEnv, c.value, 1) : ::unsetenv(kTimeoutEnv);
    EXPECT_EQ(c.command, CommandTimeout()) << (c.value ? c.value : "unset");
    EXPECT_EQ(c.single, SingleProviderRunTimeout()) << (c.value ? c.value : "unset");
  }
  ::setenv(kTimeoutEnv, "16", 1);
  // With a command timeout of 16 s the shared budget is the same 16 s; with the default of 300 s
  // it is 40 s.
  EXPECT_EQ(16s, ProviderRunsBudget());
  ::unsetenv(kTimeoutEnv);
  EXPECT_EQ(40s, ProviderRunsBudget());

  struct WebCase {
    const char* value;
    int64_t want;
  } webs[] = {{nullptr, 3}, {"1", 2}, {"20", 8}, {"x", 3}, {" 5 ", 5}, {"", 3}, {"-3", 2}, {"5s", 3}};
  // A readable number is clamped and only an unreadable one gets the default: "-3" becomes 2,
  // while "5s" becomes 3.
  for (const auto& c : webs) {
    c.value ? ::setenv(kWebTimeoutEnv, c.value, 1) : ::unsetenv(kWebTimeoutEnv);
    EXPECT_EQ(c.want, ProviderScopedWebTimeoutSeconds()) << (c.value ? c.value : "unset");
  }

  struct ModeCase {
    const char* value;
    bool used;
    bool set;
  } modes[] = {{nullptr, false, false}, {" Remaining ", false, true}, {"remain", false, true},
               {"USED", true, true},    {"percent", false, false}};
  for (const auto& c : modes) {
    c.value ? ::setenv(kUsageModeEnv, c.value, 1) : ::unsetenv(kUsageModeEnv);
    EXPECT_EQ(std::make_pair(c.used, c.set), UsageBarsShowUsedFromEnv()) << (c.value ? c.value : "unset");
    // When no mode is recognised the first function returns false, but the bars still show the
    // used share, so callers must look at the second flag before trusting the first.
    EXPECT_EQ(c.set ? c.used : true, UsageBarsShowUsed());
  }
}

TEST(WithoutDeadline, OnlyAnExplicitCancelReachesIt) {
  // The parent gets a real deadline, and the wait below lasts until it has passed. The derived
  // context must then still be running, keep the parent's config path in trimmed form, and end
  // only through its own stop.
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 20ms);
  auto [ctx, stop] = WithoutDeadline(WithConfigPath(parent, " /cfg/settings.json "));
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_EQ("/cfg/settings.json", ConfigPathFromContext(ctx));
  (void)parent.Wait();
  EXPECT_FALSE(ctx.Done()) << "the parent's deadline passed through";
  stop();
  EXPECT_EQ("context canceled", ctx.Err()->Message());
  cancel_parent();

  auto [parent2, cancel2] = WithCancel(Context::Background());
  auto [ctx2, stop2] = WithoutDeadline(parent2);
  // An explicit cancel does pass through, and is already visible on the very next line.
  cancel2();
  EXPECT_EQ("context canceled", ctx2.Err()->Message());
  stop2();
  EXPECT_EQ("", ConfigPathFromContext(Context::Background()));
}

// The error names the platform and not the made-up paths, so callers get the same answer whatever
// they pass.
TEST(PinnedCLI, RefusedOnThisPlatform) {
  EXPECT_EQ("pinned CLI staging is not supported on this platform",
            PreparePinnedCLI(Context::Background(), "/x.zip", true).error().Message());
  EXPECT_EQ("pinned CLI validation is not supported on this platform",
            ValidatePinnedCLI(Context::Background(), "/x").error().Message());
}

}  // namespace
}  // namespace glowdeck::tallymeter
