/*
 * Tests the cache against real files in a temporary home, using small theme archives built in
 * memory. Pack supplies an archive whose assets cover the text and base64 choices, and the fixture
 * lists, reads and re-dates what lands on disk. The cases check the exact record written, the file
 * modes, which revisions survive pruning, and the spec hash. Modification times are set by hand
 * where order matters, so results do not depend on how fast the test runs.
 */
#include "companionapi/themes/theme_render_pack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "companionapi/control_center.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/zip_builder/zip_builder.hpp"

namespace glowdeck::companionapi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr std::string_view kSprite = "TMI1\n3 1\n1\n#000000\n3a\n";
constexpr std::string_view kAnimation = "TMA1\n3 1 1 0\n1\n#000000\n3a\n";

// A live pack whose spec is stored at /themes/u/<spec_file>; spec_tail is
// appended to the spec file's bytes.
std::string Pack(std::string_view spec_file, std::string_view theme_id = "aurora", std::string_view spec_tail = "",
                 std::string_view spec_override = "") {
  std::string spec = fmt::format(
      R"({{"v":1,"id":"{}","rev":3,"p":[{{"t":"sp","a":"/themes/u/a.tmi","w":3,"h":1}}]}})", theme_id);
  if (!spec_override.empty()) spec = spec_override;
  spec += spec_tail;
  // The blanks around the name, the spec path and one content type are deliberate, as the expected
  // record has them trimmed. The four assets each take another route: a.TMI is text by its
  // upper-case extension with no type given, b.bin is base64, c.dat is text by its type alone, and
  // d.tma is text by extension despite a binary type.
  const std::string manifest = fmt::format(
      R"({{"kind":"glowdeck-theme-pack","schemaVersion":1,"id":"aurora-pack","name":"  Aurora  ","usage":"live",)"
      R"("themeSpec":{{"path":" /themes/u/{} ","file":"theme.json"}},)"
      R"("assets":[{{"path":"/themes/u/a.tmi","file":"assets/a.TMI"}},)"
      R"({{"path":"/themes/u/b.bin","file":"b.bin","contentType":"image/x-raw"}},)"
      R"({{"path":"/themes/u/c.txt","file":"c.dat","contentType":" Text/Plain "}},)"
      R"({{"path":"/themes/u/d.tma","file":"anim/d.tma","contentType":"application/octet-stream"}}]}})",
      spec_file);
  // The explicit length 3 keeps the bytes of b.bin whole, since a plain literal would end at its
  // leading zero byte.
  return testing::MakeZip({{"manifest.json", manifest},
                           {"theme.json", spec},
                           {"assets/a.TMI", std::string(kSprite)},
                           {"b.bin", std::string("\x00\x01\xff", 3)},
                           {"c.dat", "hello"},
                           {"anim/d.tma", std::string(kAnimation)}});
}

class ThemeRenderPackTest : public ::testing::Test {
 protected:
  std::string Dir() const { return ThemeRenderPackRevisionDir(home_.path(), "aurora"); }
  // Directory order is unspecified, so names are sorted before they are compared; subfolders are
  // listed too.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  Json Latest() const {
    auto data = ReadFile(ThemeRenderPackPath(home_.path(), "aurora"));
    EXPECT_TRUE(data);
    return ParseJSON(data ? *data : "").value_or(Json());
  }
  // Sets the file's time to a fixed base minus seconds_ago, so equal ages
  // give equal times.
  void Age(const std::string& path, int seconds_ago) const {
    fs::last_write_time(path, base_ - std::chrono::seconds(seconds_ago));
  }
  glowdeck::testing::TempDir home_;
  // Taken once for each test, so that ages given in separate calls are measured from the same
  // instant.
  const fs::file_time_type base_ = fs::file_time_type::clock::now();
};

TEST_F(ThemeRenderPackTest, WritesLatestAndRevisionWithTheRecordTheReaderAccepts) {
  const std::string pack = Pack("r01.json");
  ASSERT_TRUE(PersistThemeRenderPack(home_.path(), pack));

  auto latest = ReadFile(ThemeRenderPackPath(home_.path(), "aurora"));
  auto revision = ReadFile(Dir() + "/r01.json");
  ASSERT_TRUE(latest && revision);
  EXPECT_EQ(*latest, *revision);
  const std::string spec = R"({"v":1,"id":"aurora","rev":3,"p":[{"t":"sp","a":"/themes/u/a.tmi","w":3,"h":1}]})";
  // Compares the whole text, which also pins the key order and the sorting of assets by path. The
  // bytes 00 01 ff become "AAH/", and dump() gives the sprite and animation as quoted strings with
  // their newlines escaped.
  EXPECT_EQ(*latest,
            fmt::format(R"({{"ok":true,"themeId":"aurora","name":"Aurora","spec":{},"specPath":"/themes/u/r01.json",)"
                        R"("specHash":"{}","assets":{{)"
                        R"("/themes/u/a.tmi":{{"contentType":"application/octet-stream","data":{},"encoding":"text"}},)"
                        R"("/themes/u/b.bin":{{"contentType":"image/x-raw","data":"AAH/","encoding":"base64"}},)"
                        R"("/themes/u/c.txt":{{"contentType":"Text/Plain","data":"hello","encoding":"text"}},)"
                        R"("/themes/u/d.tma":{{"contentType":"application/octet-stream","data":{},"encoding":"text"}}}}}})",
                        spec, ThemeRenderPackSpecHash(spec), Json(std::string(kSprite)).dump(),
                        Json(std::string(kAnimation)).dump()));
  // What the preview route serves: the latest by id and the revision by file.
  EXPECT_TRUE(ThemeRenderPackMatches(*latest, "r01.json", ThemeRenderPackSpecHash(spec)));
}

// Covers both folder levels and both files, because the latest file and its revision lie in
// different folders.
TEST_F(ThemeRenderPackTest, ModesAreOwnerOnly) {
  ASSERT_TRUE(PersistThemeRenderPack(home_.path(), Pack("r01.json")));
  struct stat st{};
  for (const std::string& dir : {runtimepaths::Path(home_.path(), "theme-render-packs"), Dir()}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  for (const std::string& file : {ThemeRenderPackPath(home_.path(), "aurora"), Dir() + "/r01.json"}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // No temporary is left beside the files.
  EXPECT_THAT(Files(), ElementsAreArray({"r01.json"}));
}

TEST_F(ThemeRenderPackTest, ThirteenRevisionsLeaveTheTwelveNewest) {
  // Stray entries that are not revisions stay untouched and uncounted.
  ASSERT_TRUE(MakeDirs(Dir() + "/sub.json", 0700));
  ASSERT_TRUE(WriteFilePlain(Dir() + "/notes.txt", "x"));
  for (int i = 1; i <= 13; ++i) {
    const std::string name = fmt::format("r{:02}.json", i);
    ASSERT_TRUE(PersistThemeRenderPack(home_.path(), Pack(name)));
    // The date is set after the install, so each prune sees the new file with its real time and
    // the earlier ones with fixed ages. r01 is 99 seconds old and r12 is 88 when r13 arrives,
    // which makes r01 the one removed.
    Age(Dir() + "/" + name, 100 - i);  // later revisions are newer
  }
  std::vector<std::string> want = {"notes.txt"};
  for (int i = 2; i <= 13; ++i) want.push_back(fmt::format("r{:02}.json", i));
  // Appended last because Files() sorts and "sub.json" comes after the "r" names, just as
  // "notes.txt" comes before them.
  want.push_back("sub.json");
  EXPECT_THAT(Files(), ElementsAreArray(want));
  EXPECT_EQ(Latest()["specPath"], "/themes/u/r13.json");
}

TEST_F(ThemeRenderPackTest, PruneKeepsTheWrittenRevisionEvenWhenOldest) {
  ASSERT_TRUE(MakeDirs(Dir(), 0700));
  for (int i = 1; i <= 13; ++i) {
    const std::string path = fmt::format("{}/r{:02}.json", Dir(), i);
    ASSERT_TRUE(WriteFilePlain(path, "{}"));
    // r07 is the oldest; r01 and r02 share a time, where the greater name
    // stays.
    Age(path, i == 7 ? 1000 : i <= 2 ? 99 : 100 - i);
  }
  // The order becomes r07 as the kept file, then r13 down to r03 without r07, then r02 and r01.
  // That puts r01 at index 12, so it alone goes; by age alone r07 would have been the one lost.
  ASSERT_TRUE(PruneThemeRenderPackRevisions(home_.path(), "aurora", Dir() + "/r07.json"));
  std::vector<std::string> want;
  for (int i = 2; i <= 13; ++i) want.push_back(fmt::format("r{:02}.json", i));
  EXPECT_THAT(Files(), ElementsAreArray(want));
}

// PersistThemeRenderPack writes the revision before it prunes, so this state is reached here by
// calling the prune directly in a fresh home.
TEST_F(ThemeRenderPackTest, PruneOfAMissingFolderFails) {
  auto st = PruneThemeRenderPackRevisions(home_.path(), "aurora", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("no such file or directory"));
}

TEST(ThemeRenderPackHash, IsFnv1aOfTheTrimmedSpec) {
  EXPECT_EQ(ThemeRenderPackSpecHash(""), "811c9dc5");  // the offset basis
  // One byte is enough to tell FNV-1a, which applies xor before the multiplication, from FNV-1,
  // which does it the other way round.
  EXPECT_EQ(ThemeRenderPackSpecHash("a"), "e40c292c");
  // Blanks are dropped at both ends, so the hash does not depend on white space around the spec.
  EXPECT_EQ(ThemeRenderPackSpecHash("{\"v\":1}"), ThemeRenderPackSpecHash(" \t{\"v\":1}\n\n"));
}

// Needs no fixture, as building a pack works in memory and touches no files. The path check also
// shows that the blanks in the manifest's spec path are gone.
TEST(ThemeRenderPackBuild, HashIgnoresATrailingNewlineOfTheSpecFile) {
  auto plain = BuildThemeRenderPack(Pack("r01.json"));
  auto newline = BuildThemeRenderPack(Pack("r01.json", "aurora", "\n"));
  ASSERT_TRUE(plain && newline);
  EXPECT_EQ(plain->SpecHash, newline->SpecHash);
  EXPECT_EQ(plain->SpecPath, "/themes/u/r01.json");
}

TEST_F(ThemeRenderPackTest, ABrokenArchiveWritesNothing) {
  EXPECT_FALSE(PersistThemeRenderPack(home_.path(), "not a zip"));
  // Even the parent folder is absent, because loading the archive fails before any folder is made.
  EXPECT_FALSE(fs::exists(runtimepaths::Path(home_.path(), "theme-render-packs")));
}

}  // namespace
}  // namespace glowdeck::companionapi
