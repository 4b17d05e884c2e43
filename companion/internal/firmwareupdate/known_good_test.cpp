/*
 * Drives the lookups of the recovery commands against real files in a temporary folder, so order
 * of preference, file times and folder checks are tested as they occur on disk. The fixture holds
 * one set of places that a test may change before it calls a lookup. Files are then added step by
 * step, and each new one has to change the answer in the expected way. Nothing is deleted between
 * the steps of a test, so their order matters.
 */
#include "firmwareupdate/known_good.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::firmwareupdate {
namespace {

// Only the working folder exists at the start, and repository_root stays "" until a test sets it.
class KnownGoodTest : public ::testing::Test {
 protected:
  KnownGoodTest() {
    places_.support_dir = dir_ / "root";
    places_.program_path = dir_ / "install/bin/tallymeter-display";
    places_.cwd = dir_ / "work";
    (void)MakeDirs(places_.cwd);
  }
  // A file changed at the given Unix second.
  std::string File(std::string_view rel, int64_t mtime = 1'700'000'000) {
    // The folder is everything before the last slash, so "a/dir.bin/inside" also creates a folder
    // named dir.bin.
    const std::string path = dir_ / rel;
    (void)MakeDirs(path.substr(0, path.rfind('/')));
    EXPECT_TRUE(WriteFilePlain(path, "x"));
    // The time is set by hand because files written in quick succession could otherwise tie or
    // depend on the speed of the disk.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    return path;
  }
  // Gives the path or the error message as one string, so a test compares both outcomes in the
  // same way.
  std::string Image(std::vector<std::string> dirs) {
    auto image = ResolveRestoreImage(places_, "", dirs);
    return image ? *image : image.error().Message();
  }

  testing::TempDir dir_{"knowngood"};
  KnownGoodPlaces places_;
};

TEST_F(KnownGoodTest, ScriptComesFromTheRuntimeThenTheProgramsFolderThenItsCheckout) {
  const std::string missing =
      "restore script not found; run `tallymeter-display setup` first or pass --script-path "
      "/path/to/esp8266-restore.sh";
  EXPECT_EQ(missing, ResolveRestoreScriptPath(places_, "").error().Message());

  // A script in a tree above the working folder is never taken.
  places_.cwd = dir_ / "tree/work";
  // Both marker files are there, so this tree would count as a checkout if the search ever started
  // from the working folder.
  File("tree/scripts/esp8266-restore.sh");
  File("tree/companion/CMakeLists.txt");
  EXPECT_EQ(missing, ResolveRestoreScriptPath(places_, "").error().Message());
  EXPECT_EQ("", FindRepositoryRootFrom(dir_ / "install/bin")) << "the program does not lie in a checkout";

  File("checkout/scripts/esp8266-restore.sh");
  File("checkout/companion/CMakeLists.txt");
  // From companion/build the upward walk passes companion, which lacks the markers, and stops at
  // checkout. The program folder's parent is checkout/companion, which has no script yet, so the
  // checkout's own script is the answer.
  places_.program_path = dir_ / "checkout/companion/build/tallymeter-display";
  places_.repository_root = FindRepositoryRootFrom(dir_ / "checkout/companion/build");
  EXPECT_EQ(dir_ / "checkout", places_.repository_root);
  EXPECT_EQ(dir_ / "checkout/scripts/esp8266-restore.sh", ResolveRestoreScriptPath(places_, "").value_or("?"));

  // From here each new script ranks above those already present. They stay on disk, so the changed
  // answer proves the order and not mere existence.
  const std::string beside = File("checkout/companion/scripts/esp8266-restore.sh");
  EXPECT_EQ(beside, ResolveRestoreScriptPath(places_, "").value_or("?"));
  const std::string runtime = File("root/scripts/esp8266-restore.sh");
  EXPECT_EQ(runtime, ResolveRestoreScriptPath(places_, "").value_or("?"));

  // An explicit path is relative to the working folder and must be a file.
  File("tree/work/mine.sh");
  // The blanks around the name are trimmed, and the explicit file wins although the runtime root
  // now has a script too.
  EXPECT_EQ(dir_ / "tree/work/mine.sh", ResolveRestoreScriptPath(places_, " mine.sh ").value_or("?"));
  EXPECT_EQ("restore script not found: " + (dir_ / "root/scripts"),
            ResolveRestoreScriptPath(places_, dir_ / "root/scripts").error().Message());
}

TEST_F(KnownGoodTest, BackupFoldersKeepTheirFirstPlaceAndNeverTheWorkingFolder) {
  places_.repository_root = dir_ / "repo";
  // Three given folders and four standard ones make seven. "mine/" equals "mine" and root/backups
  // comes up twice, which leaves five. Apart from the working folder none of them exists, so a
  // missing folder is no error here.
  auto dirs = ResolveBackupSearchDirs(places_, {"mine", dir_ / "root/backups", "mine/"});
  ASSERT_TRUE(dirs) << dirs.error().Message();
  EXPECT_EQ((std::vector<std::string>{dir_ / "work/mine", dir_ / "root/backups", dir_ / "root/known-good",
                                      dir_ / "repo/tmp", dir_ / "repo/known-good"}),
            *dirs);
}

TEST_F(KnownGoodTest, NewestBackupWinsAndEqualTimesGoByPath) {
  const std::string dirs_a = dir_ / "a";
  const std::string dirs_b = dir_ / "b";
  EXPECT_EQ("no known-good backup image found; pass --image <path/to/backup.bin> or add --backup-dir <dir>",
            Image({dirs_a}));

  File("a/a.bin", 1'700'000'000);
  // One day (86,400 s) newer than a.bin, so age decides here although a.bin sorts first.
  const std::string today = File("a/b.bin", 1'700'086'400);
  // The latest stamp of the files in this folder, yet its name keeps it from being taken as an
  // image.
  File("a/notes.txt", 1'800'000'000);
  File("a/dir.bin/inside", 1'800'000'000);  // a folder is no image
  EXPECT_EQ(today, Image({dirs_a}));

  // Equal times: the path that sorts first, across folders.
  File("b/a.bin", 1'700'086'400);
  // Whole paths are compared: "a/b.bin" sorts before "b/a.bin" although folder b is given first
  // and the bare file name a.bin would sort first.
  EXPECT_EQ(dir_ / "a/b.bin", Image({dirs_b, dirs_a}));
  // An hour newer than the tied images and one level down, so the search must also look inside
  // this chunk folder.
  const std::string chunks = File("b/backup_chunks_1/weather_backup_full.bin", 1'700'090'000);
  EXPECT_EQ(chunks, Image({dirs_a, dirs_b}));

  // An explicit image only has to exist.
  EXPECT_EQ(dir_ / "a/a.bin", ResolveRestoreImage(places_, dir_ / "a/a.bin", {dirs_b}).value_or("?"));
  // The relative name is reported as an absolute path, and a missing explicit image does not fall
  // back to the search.
  EXPECT_EQ("restore image not found: " + (dir_ / "work/gone.bin"),
            ResolveRestoreImage(places_, "gone.bin", {}).error().Message());
}

TEST_F(KnownGoodTest, ManifestBesideTheImage) {
  const std::string image = File("a/x.bin");
  // Files made for one case stay for the later ones, so the order of the rows counts. The row
  // without any manifest must come before those that create one, and the .manifest row runs while
  // .manifest.json still exists, which shows that .manifest is preferred.
  struct Case {
    std::vector<std::string> files;
    std::string manifest;
    bool skip;
    std::string want;
  } cases[] = {
      {{}, "", true, ""},
      {{}, "whatever", true, ""},
      {{}, "", false,
       "manifest not found for " + image + "; run backup again or pass --manifest <path> (or use --skip-verify)"},
      {{"a/x.bin.manifest.json"}, "", false, image + ".manifest.json"},
      {{"a/x.bin.manifest"}, "", false, image + ".manifest"},
      {{}, "m.json", false, "manifest not found: " + (dir_ / "work/m.json")},
      {{"work/m.json"}, "m.json", false, dir_ / "work/m.json"},
  };
  for (const Case& c : cases) {
    for (const std::string& f : c.files) File(f);
    auto got = ResolveRestoreManifestPath(places_, image, c.manifest, c.skip);
    // With skip set even a named manifest that does not exist gives "" and no error.
    EXPECT_EQ(c.want, got ? *got : got.error().Message()) << c.manifest << " skip=" << c.skip;
  }
}

TEST_F(KnownGoodTest, RefreshRecordsOnlyAnImageWithItsManifest) {
  ReleaseState state;
  state.LastKnownGood.FirmwareImage = "/old.bin";
  state.LastKnownGood.FirmwareManifest = "/old.bin.manifest";
  const std::string image = File("root/backups/weather_backup_1.bin");
  // No folders are passed, so the image is found through the runtime root's own backups folder.
  RefreshLastKnownGoodFirmware(&state, places_, {});
  EXPECT_EQ("/old.bin", state.LastKnownGood.FirmwareImage) << "no manifest: the state stays";

  File("root/backups/weather_backup_1.bin.manifest");
  RefreshLastKnownGoodFirmware(&state, places_, {});
  EXPECT_EQ(image, state.LastKnownGood.FirmwareImage);
  EXPECT_EQ(image + ".manifest", state.LastKnownGood.FirmwareManifest);
  // A null state must be accepted; the test only requires that the call returns.
  RefreshLastKnownGoodFirmware(nullptr, places_, {});
}

TEST_F(KnownGoodTest, RollbackFirmwareInputs) {
  // Only the image is created. Its manifest never exists on disk, yet the last row expects the
  // recorded manifest path back, so that path is not checked.
  const std::string recorded = File("root/backups/r.bin");
  ReleaseState with;
  with.LastKnownGood.FirmwareImage = " " + recorded + " ";
  with.LastKnownGood.FirmwareManifest = " " + recorded + ".manifest ";
  ReleaseState gone;
  // Points to a file that was never made, which is what sets fell_back. With no recorded image at
  // all, as in the row with the null state, fell_back stays false.
  gone.LastKnownGood.FirmwareImage = dir_ / "deleted.bin";
  struct Case {
    std::string image, manifest;
    const ReleaseState* state;
    RollbackFirmwareInputs want;
  } cases[] = {
      {" /x.bin ", " /x.m ", &with, {"/x.bin", "/x.m", false}},
      {"", "/m", nullptr, {"", "/m", false}},
      {"", "/m", &gone, {"", "/m", true}},
      {"", " /m ", &with, {recorded, "/m", false}},
      {"", "", &with, {recorded, recorded + ".manifest", false}},
  };
  const ReleaseState empty;
  for (const Case& c : cases) {
    // A null state in a row stands for a release state with nothing recorded.
    const RollbackFirmwareInputs got = ResolveRollbackFirmwareInputs(c.image, c.manifest, c.state ? *c.state : empty);
    EXPECT_EQ(c.want.image, got.image) << c.image;
    EXPECT_EQ(c.want.manifest, got.manifest) << c.image;
    EXPECT_EQ(c.want.fell_back, got.fell_back) << c.image;
  }
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
