/*
 * Checks path resolution against a controlled environment: the fixture clears the variables the
 * code reads and replaces the password lookup, so results don't depend on the account running the
 * tests. Each test then sets only the inputs it needs and compares whole path strings, mostly
 * through tables of cases. One test puts the real password lookup back to exercise it against the
 * system. Since the environment and the lookup are process-wide, teardown restores both.
 */
#include "runtimepaths/runtimepaths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace glowdeck::runtimepaths {
namespace {

// The variables the fixture saves, clears and restores. One that a test sets but that is not
// listed here would leak into later tests.
const char* const kVars[] = {"HOME",           "XDG_CONFIG_HOME",     kWriterLockEnv,
                             kStreamOutLogEnv, kFirmwareUpdateLogEnv, kLaunchAgentLabelEnv};

// HomeLookup is a plain function pointer and can't carry captured state, so the fake reads its
// answer from this global, which a test may change at any moment.
std::string g_passwd_home;
std::string FakePasswdHome() { return g_passwd_home; }

// Owns the environment variables and the password lookup for each test and
// puts them back afterwards.
class RuntimePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // An unset variable is stored as nullopt and an empty one as "", so teardown can restore the
      // exact difference.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    g_passwd_home = "/pw/home";
    real_lookup_ = detail::SwapPasswdHomeLookup(&FakePasswdHome);
  }
  void TearDown() override {
    // Put back after every test, including those that already restored it themselves; swapping in
    // the same pointer twice changes nothing.
    detail::SwapPasswdHomeLookup(real_lookup_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // nullopt removes the variable, while "" leaves it set but empty. The tables use both, because
  // the code must treat them alike.
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;

 protected:
  // Protected rather than private so that a test body can reinstall the real lookup.
  detail::HomeLookup real_lookup_ = nullptr;
};

TEST_F(RuntimePathsTest, RootFollowsHomeAndConfigFolder) {
  using Opt = std::optional<std::string>;
  // Each row gives the three sources of a home or config folder, then the argument to Root and the
  // expected result. An empty passwd stands for an account without a usable home.
  const struct {
    const char* name;
    Opt env_home;
    Opt xdg;
    std::string passwd;
    std::string home_arg;
    std::string want;
  } cases[] = {
      {"default", "/u/ann", std::nullopt, "/pw/home", "", "/u/ann/.config/tallymeter-display"},
      {"home equal to the real home", "/u/ann", std::nullopt, "", "/u/ann", "/u/ann/.config/tallymeter-display"},
      {"blanks and a trailing slash", "/u/ann", std::nullopt, "", "  /u/ann/ ", "/u/ann/.config/tallymeter-display"},
      {"blank home", "/u/ann", std::nullopt, "", " \t", "/u/ann/.config/tallymeter-display"},
      {"re-rooted", "/u/ann", std::nullopt, "", "/sandbox", "/sandbox/.config/tallymeter-display"},
      {"re-rooted with blanks", "/u/ann", std::nullopt, "", " /sandbox/x/.. ", "/sandbox/.config/tallymeter-display"},
      {"xdg under home", "/u/ann", "/u/ann/cfg", "", "", "/u/ann/cfg/tallymeter-display"},
      {"xdg under home, re-rooted", "/u/ann", "/u/ann/cfg/", "", "/sandbox", "/sandbox/cfg/tallymeter-display"},
      {"xdg outside home", "/u/ann", "/etc/cfg", "", "", "/etc/cfg/tallymeter-display"},
      {"xdg outside home, re-rooted", "/u/ann", "/etc/cfg", "", "/sandbox", "/sandbox/tallymeter-display"},
      {"xdg is the parent of home", "/u/ann", "/u", "", "/sandbox", "/sandbox/tallymeter-display"},
      {"relative xdg ignored", "/u/ann", "cfg", "", "", "/u/ann/.config/tallymeter-display"},
      {"empty xdg ignored", "/u/ann", "", "", "", "/u/ann/.config/tallymeter-display"},
      {"no HOME: password entry", std::nullopt, std::nullopt, "/pw/bob", "", "/pw/bob/.config/tallymeter-display"},
      {"relative HOME: password entry", "rel", std::nullopt, "/pw/bob", "", "/pw/bob/.config/tallymeter-display"},
      {"no home at all", std::nullopt, std::nullopt, "", "", ""},
      {"no home at all, explicit home", std::nullopt, std::nullopt, "", "/sandbox", ""},
      {"no home, xdg set", std::nullopt, "/x/cfg", "", "", "/x/cfg/tallymeter-display"},
      {"no home, xdg set, explicit home", std::nullopt, "/x/cfg", "", "/sandbox", "/sandbox/tallymeter-display"},
  };
  // All three sources are set again for each row, so no row inherits a value from the one before.
  for (const auto& c : cases) {
    Set("HOME", c.env_home);
    Set("XDG_CONFIG_HOME", c.xdg);
    g_passwd_home = c.passwd;
    EXPECT_EQ(c.want, Root(c.home_arg)) << c.name;
  }
}

TEST_F(RuntimePathsTest, PathJoinsAndCleansUnderTheRoot) {
  Set("HOME", "/u/ann");
  EXPECT_EQ("/u/ann/.config/tallymeter-display/config.json", Path("", "config.json"));
  EXPECT_EQ("/u/ann/.config/tallymeter-display/run/display-writer.lock", Path("", "run", "display-writer.lock"));
  // The empty part vanishes, and the doubled slash and "./" are cleaned away.
  EXPECT_EQ("/s/.config/tallymeter-display/logs/x.log", Path("/s", "", "logs//", "./x.log"));
  // A ".." part steps back over the part before it: root/a, then root/b.
  EXPECT_EQ("/s/.config/tallymeter-display/b", Path("/s", "a", "../b"));
  EXPECT_EQ("/s/.config/tallymeter-display", Path("/s"));

  // Without a root the result stays empty instead of becoming relative.
  Set("HOME", std::nullopt);
  // With HOME unset as well, neither source gives an absolute home, so even the explicit "/s"
  // below has no config folder to be re-rooted from.
  g_passwd_home = "";
  EXPECT_EQ("", Path("", "run", "display-writer.lock"));
  EXPECT_EQ("", Path("/s", "config.json"));
}

TEST_F(RuntimePathsTest, RunAndLogPathsWithOverrides) {
  using Fn = std::string (*)(std::string_view);
  const struct {
    const char* env;
    Fn fn;
    const char* default_tail;
  } paths[] = {
      {kWriterLockEnv, &DisplayWriterLock, "run/display-writer.lock"},
      {kStreamOutLogEnv, &DisplayStreamOutLog, "logs/daemon.out.log"},
      {kFirmwareUpdateLogEnv, &FirmwareUpdateLog, "logs/firmware-update.log"},
  };
  // The same steps run for each helper, and their order matters: every block changes only some
  // variables and relies on what the earlier ones left. The resets at the top undo the previous
  // round.
  for (const auto& p : paths) {
    SCOPED_TRACE(p.env);
    Set("HOME", "/u/ann");
    Set("XDG_CONFIG_HOME", std::nullopt);
    g_passwd_home = "";
    Set(p.env, std::nullopt);
    EXPECT_EQ(std::string("/u/ann/.config/tallymeter-display/") + p.default_tail, p.fn(""));
    // The blanks around the home argument are trimmed before the path is built.
    EXPECT_EQ(std::string("/s/.config/tallymeter-display/") + p.default_tail, p.fn(" /s "));

    // A blank override counts as unset.
    Set(p.env, "  ");
    EXPECT_EQ(std::string("/u/ann/.config/tallymeter-display/") + p.default_tail, p.fn(""));

    // The override is used as given (trimmed), not joined to the root, and
    // wins even when no home can be found.
    Set(p.env, "  /tmp/custom dir/file  ");
    EXPECT_EQ("/tmp/custom dir/file", p.fn(""));
    EXPECT_EQ("/tmp/custom dir/file", p.fn("/s"));
    Set("HOME", std::nullopt);
    EXPECT_EQ("/tmp/custom dir/file", p.fn(""));

    Set(p.env, std::nullopt);
    EXPECT_EQ("", p.fn(""));
    // An explicit home still needs the config folder to be known.
    EXPECT_EQ("", p.fn("/s"));
    // The config folder is now known but there is no real home for it to lie under, so "/s" itself
    // becomes the base and the expected path has no ".config". A blank argument still gives "",
    // because these helpers ask for a home before they ask for the root.
    Set("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(std::string("/s/tallymeter-display/") + p.default_tail, p.fn("/s"));
    EXPECT_EQ("", p.fn(""));
  }
}

// The daemon and the desktop shell find the endpoint file through this rule.
TEST_F(RuntimePathsTest, RuntimeEndpointFileFollowsTheRoot) {
  Set("HOME", "/u/ann");
  EXPECT_EQ("/u/ann/.config/tallymeter-display/run/runtime-endpoint.json", RuntimeEndpointFile(""));
  // This folder lies outside /u/ann, yet is used as it is, since a blank home asks for no
  // re-rooting.
  Set("XDG_CONFIG_HOME", "/x/cfg");
  EXPECT_EQ("/x/cfg/tallymeter-display/run/runtime-endpoint.json", RuntimeEndpointFile(""));
  Set("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ("/u/ann/.config/tallymeter-display/run/runtime-endpoint.json", RuntimeEndpointFile(""));
  // No home anywhere: there is no endpoint file.
  Set("HOME", std::nullopt);
  g_passwd_home = "";
  EXPECT_EQ("", RuntimeEndpointFile(""));
}

TEST_F(RuntimePathsTest, StreamLogArchive) {
  // The newline has to go before the suffix is added, or it would end up in the middle of the
  // name.
  EXPECT_EQ("/l/daemon.out.log.1", DisplayStreamOutLogArchive(" /l/daemon.out.log\n"));
  EXPECT_EQ("", DisplayStreamOutLogArchive(""));
  EXPECT_EQ("", DisplayStreamOutLogArchive(" \t"));
}

// The marker depends on the trimmed label, not on whether the variable is set: the default label
// given with blanks still needs none. The comparison is case-sensitive, so "COM." in place of
// "com." counts as another label.
TEST_F(RuntimePathsTest, LaunchAgentLabelAndStartMarker) {
  const struct {
    std::optional<std::string> env;
    const char* label;
    bool marker;
  } cases[] = {
      {std::nullopt, "com.tallymeter-display.daemon", false},
      {"", "com.tallymeter-display.daemon", false},
      {"   ", "com.tallymeter-display.daemon", false},
      {" com.tallymeter-display.daemon ", "com.tallymeter-display.daemon", false},
      {" glowdeck.control-center.runtime ", "glowdeck.control-center.runtime", true},
      {"COM.tallymeter-display.daemon", "COM.tallymeter-display.daemon", true},
  };
  for (const auto& c : cases) {
    Set(kLaunchAgentLabelEnv, c.env);
    EXPECT_EQ(c.label, DisplayStreamLaunchAgentLabel()) << c.env.value_or("<unset>");
    EXPECT_EQ(c.marker, DisplayStreamRequiresStartMarker()) << c.env.value_or("<unset>");
  }
}

TEST_F(RuntimePathsTest, RealPasswordLookupStandsInForHome) {
  struct passwd* pw = ::getpwuid(::getuid());
  // Without an absolute home in the password database there is nothing to compare with, so the
  // test is skipped rather than failed.
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') GTEST_SKIP() << "no password entry";
  const std::string pw_dir = pw->pw_dir;
  // The fixture has already unset HOME, so from here UserHomeDir must go through the real lookup.
  detail::SwapPasswdHomeLookup(real_lookup_);
  auto home = UserHomeDir();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(pw_dir, *home);
  EXPECT_EQ(pw_dir + "/.config/tallymeter-display", Root(""));
}

TEST_F(RuntimePathsTest, HomeErrors) {
  // HOME is unset by the fixture, and a relative password entry is refused just like a relative
  // HOME. UserConfigDir then passes the failure on, as XDG_CONFIG_HOME is unset too.
  g_passwd_home = "relative/home";
  auto home = UserHomeDir();
  ASSERT_FALSE(home.has_value());
  EXPECT_EQ("$HOME is not defined", home.error().Message());
  EXPECT_FALSE(UserConfigDir().has_value());
}

}  // namespace
}  // namespace glowdeck::runtimepaths
