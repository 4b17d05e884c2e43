/*
 * Checks the endpoint file on a real temporary folder used as the home: its location, exact text
 * and permissions, the origins read back from it, and who may remove it. The pids are plain
 * numbers compared with the stored one, so no such process needs to exist.
 */
#include "daemonhost/runtime_endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::daemonhost {
namespace {

class RuntimeEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    // Only computes the path; the file does not exist until a test writes it.
    path_ = RuntimeEndpointPath(home_);
  }

  glowdeck::testing::TempDir dir_{"gd-endpoint"};
  std::string home_;
  std::string path_;
};

TEST_F(RuntimeEndpointTest, FallbackPortIsPublishedFirstAndPrivately) {
  EXPECT_EQ(home_ + "/.config/tallymeter-display/run/runtime-endpoint.json", path_);
  ASSERT_TRUE(WriteRuntimeEndpoint(path_, "http://127.0.0.1:51234", 4242));
  EXPECT_EQ(R"({"origin":"http://127.0.0.1:51234","pid":4242})", ReadFile(path_).value_or(""));
  struct stat st{};
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((home_ + "/.config/tallymeter-display/run").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ((std::vector<std::string>{"http://127.0.0.1:51234", "http://127.0.0.1:47832"}),
            RuntimeHealthOrigins(home_));
}

TEST_F(RuntimeEndpointTest, UselessFilesGiveOnlyTheDefaultOrigin) {
  const std::vector<std::string> only_default{"http://127.0.0.1:47832"};
  EXPECT_EQ(only_default, RuntimeHealthOrigins(home_));  // no file
  // Publishes a usable origin first, which also creates the folder; the loop then replaces the
  // file with useless texts.
  ASSERT_TRUE(WriteRuntimeEndpoint(path_, "http://127.0.0.1:1", 1));
  // In order: the default itself, a blank origin, no JSON at all, and an origin of the wrong type.
  for (const char* text : {R"({"origin":"http://127.0.0.1:47832","pid":7})", R"({"origin":"  ","pid":7})",
                           "not json", R"({"origin":5})"}) {
    ASSERT_TRUE(WriteFileAtomic(path_, text));
    EXPECT_EQ(only_default, RuntimeHealthOrigins(home_)) << text;
  }
}

TEST_F(RuntimeEndpointTest, RemovedOnlyByTheProcessItNames) {
  ASSERT_TRUE(WriteRuntimeEndpoint(path_, "http://127.0.0.1:51234", 4242));
  RemoveRuntimeEndpoint(path_, 4243);
  EXPECT_TRUE(FileExists(path_));
  RemoveRuntimeEndpoint(path_, 4242);
  EXPECT_FALSE(FileExists(path_));
  // A file that does not parse is left alone.
  ASSERT_TRUE(WriteFileAtomic(path_, "{"));
  RemoveRuntimeEndpoint(path_, 4242);
  EXPECT_TRUE(FileExists(path_));
}

}  // namespace
}  // namespace glowdeck::daemonhost
