// The sign-in plan, the browser address rule and the real openers (with
// stand-in programs on PATH).
#include "providers/signin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::providers {
namespace {

using glowdeck::testing::ScopedEnv;
using glowdeck::testing::TempDir;

// One row of the plan table. onPath and existing stand in for the machine's PATH and file system,
// so a result never depends on what is installed where the test runs. A want of nullopt means that
// no plan exists at all.
struct PlanCase {
  const char* name;
  std::string provider;
  std::string home;
  // A missing name means the search found nothing; a name mapped to "" is a search that answered
  // with an empty path.
  std::map<std::string, std::string> onPath;  // name -> found path
  std::set<std::string> existing;
  std::optional<SignInPlan> want;
};

TEST(SignInPlanTest, FirstMatchWins) {
  // Several rows carry a decoy. LoginOnPath also has a copy under home, yet the PATH hit wins.
  // SystemWideLoginWithoutHome lists /.local/bin/codex, which joining an empty home to a relative
  // candidate could produce. AppUnderHome has cursor on PATH, which must not turn into a login.
  const std::vector<PlanCase> cases = {
      {"LoginOnPath", "codex", "/home/u", {{"codex", "/opt/tools/codex"}}, {"/home/u/.local/bin/codex"},
       SignInPlan{"cli_login", "/opt/tools/codex", {"login"}, ""}},
      {"NameIsNormalised", " Codex ", "/home/u", {{"codex", "/opt/tools/codex"}}, {},
       SignInPlan{"cli_login", "/opt/tools/codex", {"login"}, ""}},
      {"EmptyPathSearchResultDoesNotCount", "claude", "/home/u", {{"claude", ""}}, {"/home/u/.local/bin/claude"},
       SignInPlan{"cli_login", "/home/u/.local/bin/claude", {"auth", "login"}, ""}},
      {"SystemWideLoginWithoutHome", "codex", "", {}, {"/usr/local/bin/codex", "/.local/bin/codex"},
       SignInPlan{"cli_login", "/usr/local/bin/codex", {"login"}, ""}},
      {"AppUnderHome", "cursor", "/home/u", {{"cursor", "/usr/bin/cursor-cli"}},
       {"/home/u/Applications/cursor.AppImage"}, SignInPlan{"app", "/home/u/Applications/cursor.AppImage", {}, ""}},
      {"DownloadPageWhenNothingIsInstalled", "cursor", "/home/u", {}, {},
       SignInPlan{"download", "", {}, "https://cursor.com/download"}},
      {"LoginMissingFallsToDownload", "claude", "/home/u", {}, {},
       SignInPlan{"download", "", {}, "https://docs.anthropic.com/en/docs/claude-code/setup"}},
      {"NoRow", "gemini", "/home/u", {{"gemini", "/usr/bin/gemini"}}, {}, std::nullopt},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto look = [&](std::string_view name) -> std::optional<std::string> {
      // The map's default comparator takes no string_view, hence the std::string built for the
      // lookup.
      auto it = c.onPath.find(std::string(name));
      if (it == c.onPath.end()) return std::nullopt;
      return it->second;
    };
    auto exists = [&](const std::string& p) { return c.existing.contains(p); };
    EXPECT_EQ(PlanProviderSignIn(c.provider, c.home, look, exists), c.want);
  }
  // Relative candidates are joined to home, absolute ones stay as they are, and the result is
  // cleaned: a/../b under /h becomes /h/b. Order is kept.
  EXPECT_EQ(SignInCandidates("/h", {".local/bin/x", "/abs/y", "a/../b"}),
            (std::vector<std::string>{"/h/.local/bin/x", "/abs/y", "/h/b"}));
  // With a blank home the relative candidates are dropped, not resolved against some other folder.
  EXPECT_EQ(SignInCandidates(" ", {".local/bin/x", "/abs/y"}), (std::vector<std::string>{"/abs/y"}));
}

TEST(BrowserURLTest, OnlyPlainHTTPSAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://claude.ai/login?next=%2Fcode", true},
      {"HTTPS://Auth.Example.com/sign-in", true},
      {"https://[2001:db8::1]:8443/x", true},
      {"http://claude.ai/login", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:opaque-text", false},
      {"https:///no-host", false},
      {"https://user:pw@claude.ai/login", false},
      {"https://@claude.ai/login", false},
      {"https://claude.ai/a b", false},
      {"https://claude.ai/\x1b[31m", false},
      {"https://claude.ai/\n", false},
      {"/usr/bin/xterm", false},
      {"-e https://claude.ai", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    EXPECT_EQ(CheckBrowserURL(url).has_value(), ok) << url;
  }
}

// Stand-in programs in a folder of their own, first on PATH.
class OpenersTest : public ::testing::Test {
 protected:
  void Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.path() + "/" + name;
    ASSERT_TRUE(WriteFilePlain(path, "#!/bin/sh\n" + body + "\n", 0755));
  }
  // The file a stand-in writes when it ran; waits a bounded time, since
  // started programs are not waited for.
  std::string Written(const std::string& name) {
    const std::string path = dir_.path() + "/" + name;
    // At most 500 rounds of 20 ms, about 10 seconds. The trailing newline marks a finished write;
    // a file that is still empty or partly written is read again.
    for (int i = 0; i < 500; ++i) {
      if (auto text = ReadFile(path); text && text->ends_with("\n")) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  // Must stay declared before path_, whose initialiser reads dir_.path().
  TempDir dir_{"glowdeck-signin"};
  ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
};

TEST_F(OpenersTest, OpenURLHandsTheAddressToXdgOpen) {
  Script("xdg-open", "printf '%s|%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened\"");
  ASSERT_TRUE(OpenURL("https://cursor.com/download"));
  EXPECT_EQ(Written("opened"), "1|https://cursor.com/download\n");

  // Refused addresses never reach the opener.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://a b"}) {
    auto st = OpenURL(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Message().starts_with("refusing to open the address: ")) << st.error().Message();
  }

  // The exit status can only appear in the message if OpenURL collects the result of an opener
  // that ends at once.
  Script("xdg-open", "exit 4");
  auto failed = OpenURL("https://cursor.com/download");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "xdg-open: exit status 4");
}

TEST_F(OpenersTest, ProgramsStartWithTheirArgumentsAndAreNotWaitedFor) {
  // Arguments arrive as given: no shell ever reads them.
  Script("login", "printf '%s,' \"$@\" > \"$(dirname \"$0\")/login.args\"; echo >> \"$(dirname \"$0\")/login.args\"");
  // printf repeats its format for each argument, so three arguments give three comma-ended pieces,
  // and the echo adds the newline Written waits for. A shell in between would have split at the
  // semicolon and expanded $HOME.
  ASSERT_TRUE(StartCLILogin(dir_.path() + "/login", {"auth", "login; rm -rf ~", "$HOME"}));
  EXPECT_EQ(Written("login.args"), "auth,login; rm -rf ~,$HOME,\n");

  Script("app", "echo \"$#\" > \"$(dirname \"$0\")/app.args\"");
  ASSERT_TRUE(OpenApp(dir_.path() + "/app"));
  EXPECT_EQ(Written("app.args"), "0\n");

  // A program that cannot be started is still reported to the caller, although running ones are
  // not waited for.
  EXPECT_FALSE(StartCLILogin(dir_.path() + "/missing", {"login"}));
  EXPECT_FALSE(OpenApp(dir_.path() + "/missing"));
}

TEST_F(OpenersTest, PathSearchIgnoresTheWorkingFolder) {
  Script("codex", "exit 0");
  EXPECT_EQ(LookPathOutsideWorkingFolder("codex"), dir_.path() + "/codex");
  // The same folder named relative to the working folder does not count.
  auto cwd = std::filesystem::current_path().string();
  auto rel = filepath::Rel(cwd, dir_.path());
  ASSERT_TRUE(rel);
  // PATH now holds this one relative entry, so no other folder can supply codex and only the form
  // of the entry differs from the search above.
  ScopedEnv relative("PATH", *rel);
  EXPECT_EQ(LookPathOutsideWorkingFolder("codex"), std::nullopt);
  // A folder counts as existing too.
  EXPECT_TRUE(FileExists(dir_.path()));
  EXPECT_FALSE(FileExists(dir_.path() + "/nothing"));
}

}  // namespace
}  // namespace glowdeck::providers
