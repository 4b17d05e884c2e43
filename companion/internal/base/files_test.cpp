#include "base/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/fakes/temp_dir.hpp"

namespace glowdeck {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_TRUE(MakeDirs((dir_ / "a" / "b").string(), 0700));
  }
  testing::TempDir tmp_{"gd-files"};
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

// Backdates a file's change time, as if its writer was killed long ago.
void Age(const std::string& path, std::chrono::seconds by) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
}

TEST_F(FilesTest, AtomicWriteRemovesStaleTemporariesOfItsOwnFileOnly) {
  const std::string dir = (dir_ / "a").string();
  const std::string path = dir + "/config.json";
  ASSERT_TRUE(WriteFilePlain(dir + "/.config.json.tmp-Ab12Cd", "killed"));
  Age(dir + "/.config.json.tmp-Ab12Cd", std::chrono::minutes(5));
  ASSERT_TRUE(WriteFilePlain(dir + "/.config.json.tmp-Fresh1", "in flight elsewhere"));
  ASSERT_TRUE(WriteFilePlain(dir + "/.other.json.tmp-Ab12Cd", "not ours"));
  Age(dir + "/.other.json.tmp-Ab12Cd", std::chrono::minutes(5));

  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  EXPECT_FALSE(FileExists(dir + "/.config.json.tmp-Ab12Cd"));
  EXPECT_TRUE(FileExists(dir + "/.config.json.tmp-Fresh1")) << "a recent temporary may belong to a live save";
  EXPECT_TRUE(FileExists(dir + "/.other.json.tmp-Ab12Cd"));
  EXPECT_EQ("new", *ReadFile(path));

  // Through the fixed name, a leftover is written over and renamed away.
  ASSERT_TRUE(WriteFilePlain(path + ".tmp", "killed half-way"));
  ASSERT_TRUE(WriteFileAtomic(path, "fixed", {.mode = 0600, .fixed_temp = true}));
  EXPECT_FALSE(FileExists(path + ".tmp"));
  EXPECT_EQ("fixed", *ReadFile(path));
}

TEST_F(FilesTest, TemporaryPathRemovesOnlyOldTemporariesOfThatForm) {
  const std::string dir = (dir_ / "a").string();
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool stays;
  } entries[] = {
      {"glowdeck.bin.tmp-1765000000000000000", std::chrono::hours(2), false},
      {"firmware-manifest.json.tmp-17", std::chrono::hours(1), false},
      {"config.json.tmp-1765000000000000001", std::chrono::minutes(59), true},  // may be a live write
      {"notes.tmp-draft", std::chrono::hours(2), true},                         // not digits
      {".tmp-123", std::chrono::hours(2), true},                                // no name
      {"glowdeck.bin.tmp-", std::chrono::hours(2), true},
      {"glowdeck.bin", std::chrono::hours(2), true},
  };
  for (const Entry& e : entries) {
    ASSERT_TRUE(WriteFilePlain(dir + "/" + e.name, "x"));
    Age(dir + "/" + e.name, e.age);
  }
  // A folder of that form is no temporary file.
  ASSERT_TRUE(MakeDirs(dir + "/old.tmp-42"));
  Age(dir + "/old.tmp-42", std::chrono::hours(2));

  EXPECT_EQ(dir + "/glowdeck.bin.tmp-1767225600000000042",
            TemporaryPathFor(dir + "/glowdeck.bin", FromUnix(1767225600, 42)));
  for (const Entry& e : entries) EXPECT_EQ(e.stays, FileExists(dir + "/" + e.name)) << e.name;
  EXPECT_TRUE(FileExists(dir + "/old.tmp-42"));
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
