/*
 * Runs the task configuration functions on real files in a temporary home, with the config folder
 * and label variables unset so that the caller's environment cannot change paths or labels. The
 * tests cover the exact bytes and permissions written, the errors of a missing or malformed file,
 * and the order in which RuntimeLabel picks a label.
 */
#include "service/task_config.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::service {
namespace {

class TaskConfigTest : public ::testing::Test {
 protected:
  testing::TempDir home_{"service"};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv label_{"TALLYMETER_DISPLAY_STREAM_LAUNCH_AGENT_LABEL", std::nullopt};
};

TEST_F(TaskConfigTest, WritesOneCompactOwnerOnlyObjectAndReadsItBack) {
  const std::vector<std::string> args = {"daemon", "--interval", "30s", "--app-version", "1 \"2\" <3>"};
  auto path = WriteTaskConfig(home_.path(), kShellRuntimeLabel, "/opt/glow deck/tallymeter-display", args);
  ASSERT_TRUE(path) << path.error().Message();
  const std::string dir = home_ / ".config/tallymeter-display/service";
  EXPECT_EQ(dir + "/glowdeck.control-center.runtime.json", *path);
  EXPECT_EQ(
      R"({"Executable":"/opt/glow deck/tallymeter-display","Arguments":["daemon","--interval","30s","--app-version","1 \"2\" \u003c3\u003e"]})",
      ReadFile(*path).value());
  struct stat st {};
  ASSERT_EQ(0, ::stat(path->c_str(), &st));
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir), {}));  // no temporary file left

  auto back = ReadTaskConfig(home_.path(), kShellRuntimeLabel);
  ASSERT_TRUE(back);
  EXPECT_EQ("/opt/glow deck/tallymeter-display", back->Executable);
  EXPECT_EQ(args, back->Arguments);
}

TEST_F(TaskConfigTest, ReadFailuresComeBackUnchanged) {
  auto missing = ReadTaskConfig(home_.path(), kDefaultLabel);
  ASSERT_FALSE(missing);
  // The not-found cause must stay recognisable to callers.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  ASSERT_TRUE(WriteTaskConfig(home_.path(), kDefaultLabel, "/x", {"daemon"}));
  // Valid JSON with a number where the path string belongs, so the failure comes from decoding and
  // not from parsing.
  ASSERT_TRUE(WriteFilePlain(TaskConfigPath(home_.path(), kDefaultLabel), R"({"Executable":5})"));
  EXPECT_FALSE(ReadTaskConfig(home_.path(), kDefaultLabel));
}

TEST_F(TaskConfigTest, RuntimeLabelPrefersTheVariableThenTheShellsConfiguration) {
  // The steps build on each other: no file, then the default label's file, then both files, where
  // the shell's label wins.
  EXPECT_EQ(kDefaultLabel, RuntimeLabel(home_.path()));
  ASSERT_TRUE(WriteTaskConfig(home_.path(), kDefaultLabel, "/x", {"daemon"}));
  EXPECT_EQ(kDefaultLabel, RuntimeLabel(home_.path()));
  ASSERT_TRUE(WriteTaskConfig(home_.path(), kShellRuntimeLabel, "/x", {"daemon"}));
  {
    // A blank variable must not hide the configurations; the inner scope ends this override before
    // the next one is set.
    testing::ScopedEnv blank("TALLYMETER_DISPLAY_STREAM_LAUNCH_AGENT_LABEL", "   ");
    EXPECT_EQ(kShellRuntimeLabel, RuntimeLabel(home_.path()));
  }
  testing::ScopedEnv set("TALLYMETER_DISPLAY_STREAM_LAUNCH_AGENT_LABEL", " my.label ");
  EXPECT_EQ("my.label", RuntimeLabel(home_.path()));
}

}  // namespace
}  // namespace glowdeck::service
