/*
 * Runs the release state functions on real files in a temporary home folder and compares exact
 * bytes, permission bits, error texts and directory listings. The fixture controls XDG_CONFIG_HOME
 * so that the state root falls under that home, and supplies a fake clock so that stamps and
 * update times are predictable. Small shell scripts play the companion program, which lets version
 * detection and snapshots start a real child process. Several tests list a folder afterwards,
 * because a forgotten temporary file or a wrongly removed snapshot shows up only there.
 */
#include "firmwareupdate/release_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::firmwareupdate {
namespace {

class ReleaseStateTest : public ::testing::Test {
 protected:
  // Spelled out by hand instead of asking the code under test, so a change of the on-disk layout
  // makes these tests fail.
  std::string Root() const { return home_.path() + "/.config/tallymeter-display"; }
  std::string Path() const { return Root() + "/release-state.json"; }
  void WriteState(std::string_view text) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(MakeDirs(Root()));
    ASSERT_TRUE(WriteFilePlain(Path(), text));
  }
  // A program that answers `version --short` as the script says.
  std::string Program(std::string_view name, std::string_view body) {
    const std::string path = home_.Join(name);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(WriteFilePlain(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755));
    return path;
  }
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    // The mask drops the file type bits, leaving the permissions.
    return st.st_mode & 0777;
  }

  testing::TempDir home_{"releasestate"};
  // A value from the developer's own environment would move the state root away from the path
  // Root() builds.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  // Midnight of 2026-01-01 UTC plus 9 h 5 min, so 09:05:00. The extra 0.7 s shows that stamps and
  // update times drop the fraction.
  testing::StepClock clock_{FromUnix(1767225600 + 9 * 3600 + 5 * 60, 700000000)};
};

TEST_F(ReleaseStateTest, MissingOrEmptyFileIsTheDefault) {
  ReleaseState want;
  want.SchemaVersion = 1;
  auto missing = LoadReleaseState(home_.path());
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(want, *missing);
  WriteState("");
  EXPECT_EQ(want, *LoadReleaseState(home_.path()));
  // A record with schema 0 comes back as schema 1 with its other fields intact.
  WriteState(R"({"schemaVersion":0,"lastUpgrade":{"firmwareVersion":"1.0.41","port":"/dev/ttyUSB0"}})");
  auto old = LoadReleaseState(home_.path());
  ASSERT_TRUE(old);
  EXPECT_EQ(1, old->SchemaVersion);
  EXPECT_EQ("1.0.41", old->LastUpgrade.FirmwareVersion);
  EXPECT_EQ("/dev/ttyUSB0", old->LastUpgrade.Port);
}

TEST_F(ReleaseStateTest, FileThatDoesNotParseFails) {
  // Valid JSON of the wrong kind: the failure comes from matching the record type, not from the
  // syntax.
  WriteState("[]");
  auto got = LoadReleaseState(home_.path());
  ASSERT_FALSE(got);
  EXPECT_EQ("parse " + Path() + ": json: cannot unmarshal array into value of type releaseState",
            got.error().Message());
  WriteState(R"({"schemaVersion":"1"})");
  EXPECT_THAT(LoadReleaseState(home_.path()).error().Message(), ::testing::StartsWith("parse " + Path() + ": json: "));
  // Loading must not repair or overwrite a file it cannot use, since the old text may still be
  // wanted.
  EXPECT_EQ(R"({"schemaVersion":"1"})", *ReadFile(Path())) << "never replaced";
}

TEST_F(ReleaseStateTest, SaveWritesTwoSpaceJSONAndLeavesTheCallersRecord) {
  const ReleaseState blank;
  ASSERT_TRUE(SaveReleaseState(home_.path(), blank, clock_));
  // The two nested records appear as {} because they are always written, while their own blank
  // fields are left out.
  EXPECT_EQ(
      "{\n"
      "  \"schemaVersion\": 1,\n"
      "  \"updatedAtUtc\": \"2026-01-01T09:05:00Z\",\n"
      "  \"lastKnownGood\": {},\n"
      "  \"lastUpgrade\": {}\n"
      "}\n",
      *ReadFile(Path()));
  EXPECT_EQ(0644u, Mode(Path()));
  EXPECT_EQ(ReleaseState{}, blank);

  ReleaseState full;
  full.SchemaVersion = 1;
  full.UpdatedAtUTC = "2026-01-31T09:05:00Z";
  // The values follow the order of the struct's fields, so reordering those would silently change
  // what this test stores.
  full.LastKnownGood = {"/r/bin", "1.0.65", "/b/fw.bin", "/b/fw.json", "esp8266_smalltv_st7789", "2026-01-31T09:04:00Z"};
  full.LastUpgrade = {"1.0.66", "1.0.41", "esp8266_smalltv_st7789", "/dev/ttyUSB0", "", "2026-01-31T09:05:00Z"};
  ASSERT_TRUE(SaveReleaseState(home_.path(), full, clock_));
  // deviceBoard is blank and therefore not written; equality shows that an absent field reads back
  // as blank.
  EXPECT_EQ(full, *LoadReleaseState(home_.path()));
  EXPECT_THAT(*ReadFile(Path()), ::testing::HasSubstr("\"lastUpgrade\": {\n    \"companionVersion\": \"1.0.66\",\n"));
  EXPECT_THAT(*ReadFile(Path()), ::testing::Not(::testing::HasSubstr("deviceBoard")));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Root())) names.push_back(e.path().filename().string());
  // A leftover temporary would appear as a second name here.
  EXPECT_EQ(std::vector<std::string>{"release-state.json"}, names);
}

TEST(SanitizePathTokenTest, Examples) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.0.66", "1.0.66"}, {"v1.0 beta", "v1.0_beta"}, {"a/b:c", "a_b_c"},   {"\xC3\xA9", "_"},
      {"", "unknown"},      {" \t ", "unknown"},         {"../x", ".._x"},      {"\xE6\x97\xA5\xE6\x9C\xAC-1", "__-1"},
      {" 1.0.66 ", "1.0.66"}, {"\xFF", "_"},
      // Names of the folder itself and its parent are refused; more dots are a plain name.
      {".", "error: \".\" cannot name a folder"}, {" .. ", "error: \"..\" cannot name a folder"},
      {"...", "..."},
  };
  for (const Case& c : cases) {
    auto got = SanitizePathToken(c.in);
    // Refusals are turned into text with an "error: " prefix, so one column can hold both
    // outcomes. The byte cases show one "_" per character: C3 A9 is a single two-byte character,
    // and FF is not valid UTF-8 but still counts once.
    EXPECT_EQ(c.want, got ? *got : "error: " + got.error().Message()) << c.in;
  }
}

TEST_F(ReleaseStateTest, BinaryVersionComesFromTheProgramItself) {
  // The arguments arrive as two words, not through a shell line.
  EXPECT_EQ("1.0.66", DetectBinaryVersion(Program("ok", R"([ "$#" = 2 ] && [ "$1" = version ] && [ "$2" = --short ] || exit 3
echo "1.0.66"; echo)")));
  EXPECT_EQ("unknown", DetectBinaryVersion(Program("fails", "echo 1.0.66; exit 1")));
  EXPECT_EQ("unknown", DetectBinaryVersion(Program("silent", "echo '  ' ")));
  // exec puts sleep in the shell's place, so ending the child at the two-second limit ends the
  // sleep too and leaves no grandchild running.
  EXPECT_EQ("unknown", DetectBinaryVersion(Program("slow", "exec sleep 30")));
  EXPECT_EQ("unknown", DetectBinaryVersion(home_.Join("missing")));
  // The whole string is one path. A shell would have split it at the semicolon and printed 9.9.9.
  EXPECT_EQ("unknown", DetectBinaryVersion(home_.Join("with space; echo 9.9.9")));
}

TEST_F(ReleaseStateTest, SnapshotCopiesTheInstalledProgram) {
  auto none = SnapshotInstalledCompanionBinary(home_.path(), clock_);
  ASSERT_TRUE(none);
  EXPECT_EQ("", none->path);
  ASSERT_TRUE(MakeDirs(Root() + "/bin/tallymeter-display"));  // a folder is no program
  EXPECT_EQ("", SnapshotInstalledCompanionBinary(home_.path(), clock_)->path);
  std::filesystem::remove_all(Root() + "/bin");

  ASSERT_TRUE(MakeDirs(Root() + "/bin"));
  const std::string installed = Root() + "/bin/tallymeter-display";
  // The source has mode 0700 while the copy is expected at 0755: the snapshot sets its own mode
  // and does not inherit one.
  ASSERT_TRUE(WriteFilePlain(installed, "#!/bin/sh\necho 1.0.66\n", 0700));
  auto snap = SnapshotInstalledCompanionBinary(home_.path(), clock_);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(Root() + "/releases/companion-lkg/20260101T090500Z-1.0.66/tallymeter-display", snap->path);
  EXPECT_EQ("1.0.66", snap->version);
  EXPECT_EQ(*ReadFile(installed), *ReadFile(snap->path));
  EXPECT_EQ(0755u, Mode(snap->path));

  // An injected detector shows the two forms of a version: "v2 beta/x" is returned untouched, the
  // folder gets "v2_beta_x".
  auto odd = SnapshotInstalledCompanionBinary(home_.path(), clock_, [](const std::string&) { return "v2 beta/x"; });
  ASSERT_TRUE(odd);
  EXPECT_THAT(odd->path, ::testing::EndsWith("Z-v2_beta_x/tallymeter-display"));
  EXPECT_EQ("v2 beta/x", odd->version);
}

TEST_F(ReleaseStateTest, PruningKeepsTheNewestSnapshotsAndTheKnownGoodOne) {
  const std::string lkg = Root() + "/releases/companion-lkg";
  EXPECT_TRUE(PruneCompanionSnapshots(home_.path(), "")) << "no folder yet";
  const std::vector<std::string> snapshots{"20260101T000000Z-1.0.1", "20260102T000000Z-1.0.2",
                                           "20260103T000000Z-1.0.3", "20260104T000000Z-1.0.4",
                                           "20260105T000000Z-unknown", "20260106T000000Z-1.0.6"};
  for (const std::string& name : snapshots) {
    ASSERT_TRUE(MakeDirs(lkg + "/" + name));
    ASSERT_TRUE(WriteFilePlain(lkg + "/" + name + "/tallymeter-display", name));
  }
  // Entries the snapshots never make stay whatever their age.
  ASSERT_TRUE(MakeDirs(lkg + "/kept-by-hand"));
  // The name has the snapshot shape, so only the directory check saves this file.
  ASSERT_TRUE(WriteFilePlain(lkg + "/20250101T000000Z-notes", "a file, not a snapshot"));

  // Six snapshots with the default keep of 3 make the first three removable. The second is known
  // good, so just 1.0.1 and 1.0.3 go and four remain. The "/./" in the path checks that it is
  // normalised before comparing.
  ASSERT_TRUE(PruneCompanionSnapshots(home_.path(), lkg + "/20260102T000000Z-1.0.2/./tallymeter-display"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(lkg)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"20250101T000000Z-notes", "20260102T000000Z-1.0.2", "20260104T000000Z-1.0.4",
                                      "20260105T000000Z-unknown", "20260106T000000Z-1.0.6", "kept-by-hand"}),
            left);
}

TEST_F(ReleaseStateTest, SavesRemoveTemporariesThatKilledRunsLeft) {
  auto age = [](const std::string& path, std::chrono::hours by) {
    // Backdating the modification time makes a file look abandoned without waiting.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
  };
  ASSERT_TRUE(MakeDirs(Root()));
  const std::string killed_save = Path() + ".tmp-1765000000000000000";
  const std::string killed_config = Root() + "/config.json.tmp-1765000000000000001";
  ASSERT_TRUE(WriteFilePlain(killed_save, "{"));
  ASSERT_TRUE(WriteFilePlain(killed_config, "{"));
  age(killed_save, std::chrono::hours(2));
  age(killed_config, std::chrono::hours(2));
  ASSERT_TRUE(SaveReleaseState(home_.path(), ReleaseState{}, clock_));
  EXPECT_FALSE(FileExists(killed_save));
  // Removal is not limited to the file being saved: a stale temporary of config.json in the same
  // folder goes too.
  EXPECT_FALSE(FileExists(killed_config));

  // A copy into a folder does the same there.
  const std::string bin = Root() + "/bin";
  const std::string killed_copy = bin + "/tallymeter-display.tmp-1765000000000000002";
  ASSERT_TRUE(MakeDirs(bin));
  ASSERT_TRUE(WriteFilePlain(killed_copy, "half a program"));
  age(killed_copy, std::chrono::hours(2));
  ASSERT_TRUE(WriteFilePlain(home_.Join("src"), "program"));
  ASSERT_TRUE(CopyRegularFileAtomic(home_.Join("src"), bin + "/tallymeter-display", 0755, clock_));
  EXPECT_FALSE(FileExists(killed_copy));
}

TEST_F(ReleaseStateTest, AtomicCopyLeavesTheDestinationAloneOnFailure) {
  const std::string dst = home_.Join("dst");
  ASSERT_TRUE(WriteFilePlain(dst, "old"));
  // The source is opened before a temporary is created, so a missing source cannot disturb the
  // destination.
  auto st = CopyRegularFileAtomic(home_.Join("missing"), dst, 0644, clock_);
  ASSERT_FALSE(st);
  EXPECT_EQ("open " + home_.Join("missing") + ": no such file or directory", st.error().Message());
  EXPECT_EQ("old", *ReadFile(dst));
  ASSERT_TRUE(WriteFilePlain(home_.Join("src"), "new"));
  ASSERT_TRUE(CopyRegularFileAtomic(home_.Join("src"), dst, 0600, clock_));
  EXPECT_EQ("new", *ReadFile(dst));
  // The replaced file takes the requested mode, not the one the old file had.
  EXPECT_EQ(0600u, Mode(dst));
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
