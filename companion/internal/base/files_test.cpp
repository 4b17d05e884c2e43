#include "base/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace glowdeck {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("gd-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(MakeDirs((dir_ / "a" / "b").string(), 0700));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  const std::string path = (dir_ / "a" / "config.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one", {.mode = 0600, .sync_dir = true}));
  ASSERT_TRUE(WriteFileAtomic(path, "two", {.mode = 0600}));
  EXPECT_EQ("two", *ReadFile(path));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "a")) ++entries;
  EXPECT_EQ(2u, entries);  // config.json and b
}

TEST_F(FilesTest, ErrorsNameOperationPathAndMatchSentinels) {
  const std::string missing = (dir_ / "missing.json").string();
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ("open " + missing + ": no such file or directory", r.error().Message());
  EXPECT_TRUE(Is(Wrap("load config", r.error()), ErrNotExist()));
  EXPECT_FALSE(Is(r.error(), ErrPermission()));
  auto w = WriteFileAtomic((dir_ / "nodir" / "x").string(), "x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrNotExist()));
}

TEST_F(FilesTest, WriteAllWritesEverythingAndNamesThePathOnFailure) {
  const std::string path = (dir_ / "big").string();
  const std::string data(1 << 20, 'x');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WriteAll(fd, data, path));
  ::close(fd);
  auto back = ReadFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(data, *back);

  int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  auto w = WriteAll(ro, "x", path);
  ::close(ro);
  ASSERT_FALSE(w);
  EXPECT_EQ("write " + path + ": bad file descriptor", w.error().Message());
}

}  // namespace
}  // namespace glowdeck
