/*
 * Exercises the marker files that limit background updates: whether a launch attempt is allowed,
 * whether a start counts as a relaunch after an idle update, and where the data folder lies. Times
 * are passed in as numbers around one fixed moment, so no case depends on the real clock. Each
 * table row works in its own temporary folder, which keeps one row's marker out of the next.
 */
#include "shell/core/update_markers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

using glowdeck::testing::ScopedEnv;
using glowdeck::testing::TempDir;

constexpr uint64_t kMarkerNow = 1'800'000'000;

std::string ReadOr(const std::string& path, std::string missing = "<missing>") {
  auto text = ReadFile(path);
  return text ? *text : missing;
}

TEST(UpdateMarkersTest, LaunchAttemptFollowsTheDailyRule) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    bool want;
  };
  // A marker is the version, a newline and the Unix seconds of the attempt: at(kMarkerNow - 100)
  // gives "1.0.67\n1799999900".
  const auto at = [](uint64_t t, std::string_view v = "1.0.67") { return fmt::format("{}\n{}", v, t); };
  // The limit is sharp: 86399 s after an attempt still refuses, 86400 s allows. A marker that
  // can't be read as version and time permits the attempt, as do a future time and another
  // version. The overflow row is 2^64, one more than a uint64_t holds.
  const Case cases[] = {
      {"no marker", std::nullopt, true},
      {"same version 100 s ago", at(kMarkerNow - 100), false},
      {"same version now", at(kMarkerNow), false},
      {"86399 s ago", at(kMarkerNow - 86399), false},
      {"86400 s ago", at(kMarkerNow - 86400), true},
      {"a future time", at(kMarkerNow + 1), true},
      {"another version", at(kMarkerNow - 100, "1.0.66"), true},
      {"no newline", std::string("1.0.67"), true},
      {"not a number", std::string("1.0.67\nsoon"), true},
      {"a plus sign", fmt::format("1.0.67\n+{}", kMarkerNow - 100), false},
      {"a lone plus", std::string("1.0.67\n+"), true},
      {"a minus sign", fmt::format("1.0.67\n-{}", kMarkerNow - 100), true},
      {"overflow", std::string("1.0.67\n18446744073709551616"), true},
      {"blanks, blank lines and CRs", fmt::format(" \r\n 1.0.67 \r\n\r\n\t{} \r\n", kMarkerNow - 100), false},
      {"not UTF-8", std::string("1.0.67\xff\n") + std::to_string(kMarkerNow - 100), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("glowdeck-markers");
    const std::string path = dir / (std::string("data/glowdeck.control-center/") + kLaunchAttemptMarker);
    if (c.before) {
      ASSERT_TRUE(WriteMarker(path, *c.before));
    }
    EXPECT_EQ(c.want, NoteLaunchUpdateAttempt(path, "1.0.67", kMarkerNow));
    // A refusal leaves the file as it was; an attempt rewrites it whole.
    EXPECT_EQ(c.want ? fmt::format("1.0.67\n{}", kMarkerNow) : *c.before, ReadOr(path));
  }
}

TEST(UpdateMarkersTest, AFailedWriteRefusesTheAttempt) {
  TempDir dir("glowdeck-markers");
  // The marker's parent is a file: the folder cannot be made.
  ASSERT_TRUE(WriteFilePlain(dir / "blocked", "x"));
  // A marker that is absent would by itself permit the attempt, so the false here comes from the
  // write that failed.
  EXPECT_FALSE(NoteLaunchUpdateAttempt(dir / "blocked/launch-update-attempt.txt", "1.0.67", kMarkerNow));
}

TEST(UpdateMarkersTest, RelaunchMarkerCountsWithinNineHundredSeconds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> marker;
    bool want;
    // Whether the file survives the call. With the argument given, a readable marker is used up
    // even when it is stale or not a number; without the exact argument, or when its bytes are not
    // text, it stays.
    bool marker_left;
  };
  const std::vector<std::string> with_arg{"/opt/GlowdeckControlCenter", "--after-idle-update"};
  const std::vector<std::string> without_arg{"/opt/GlowdeckControlCenter"};
  const Case cases[] = {
      {"899 s", with_arg, std::to_string(kMarkerNow - 899), true, false},
      {"now", with_arg, std::to_string(kMarkerNow), true, false},
      {"900 s", with_arg, std::to_string(kMarkerNow - 900), false, false},
      {"future", with_arg, std::to_string(kMarkerNow + 5), false, false},
      {"not a number", with_arg, std::string("soon"), false, false},
      {"blanks and plus", with_arg, fmt::format("\r\n +{} \n", kMarkerNow - 10), true, false},
      {"argument without marker", with_arg, std::nullopt, false, false},
      {"marker without argument", without_arg, std::to_string(kMarkerNow - 10), false, true},
      {"marker that is not text", with_arg, std::to_string(kMarkerNow - 10) + "\xff", false, true},
      {"argument must match exactly", {"x", "--after-idle-update=1"}, std::to_string(kMarkerNow - 10), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("glowdeck-markers");
    const std::string path = dir / kIdleRelaunchMarker;
    if (c.marker) {
      ASSERT_TRUE(WriteMarker(path, *c.marker));
    }
    EXPECT_EQ(c.want, StartedAfterIdleUpdate(c.args, Result<std::string>(dir.path()), kMarkerNow));
    EXPECT_EQ(c.marker_left, FileExists(path));
  }
  // Without a data folder there is no marker to confirm the argument, so the argument alone does
  // not count.
  EXPECT_FALSE(StartedAfterIdleUpdate(with_arg, Fail(NewError("$HOME is not defined")), kMarkerNow));
}

TEST(UpdateMarkersTest, DataFolderFollowsXdgDataHome) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ("/srv/data/glowdeck.control-center", AppDataDir().value());
  }
  // A relative XDG_DATA_HOME is ignored, and the folder falls back to .local/share under HOME.
  ScopedEnv data("XDG_DATA_HOME", "relative");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ("/home/u/.local/share/glowdeck.control-center", AppDataDir().value());
}

}  // namespace
}  // namespace glowdeck::shell
