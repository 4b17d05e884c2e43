/*
 * Exercises the rescue marker against real files in a temporary home and pins the exact JSON, the
 * file modes, the validity window, the digest check, the chip id arithmetic and the search for a
 * moved board. The fixture gives save, load and clear one shared path inside that home; table
 * cases reuse it, so each case overwrites the file the one before it left. Times are passed in as
 * fixed instants, so no result depends on the real clock. The chip id and moved port tests touch
 * no files and replace the device with a table of hellos.
 */
#include "firmwareupdate/rescue_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::firmwareupdate {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets TZ for the test's span; localtime_r reads it only through tzset.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // TZ has to be in the environment before tzset runs, because tzset is what reads it.
    env_.emplace("TZ", zone);
    ::tzset();
  }
  // The override is dropped by hand before tzset. Left to the member's own destructor it would end
  // after this body, and tzset would load the test zone once more for the tests that follow.
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  // Optional so that the destructor can end the override ahead of its tzset call.
  std::optional<testing::ScopedEnv> env_;
};

class RescueMarkerTest : public ::testing::Test {
 protected:
  std::string Path() const { return RescueMarkerPath(home_.path()); }
  // Puts arbitrary text where the marker belongs, going around SaveRescueMarker so that broken
  // files can be made. It creates the folder first, since no save may have run. A failed ASSERT
  // leaves just this helper, and the calling test goes on.
  void WriteRaw(std::string_view json) {
    ASSERT_TRUE(MakeDirs(std::filesystem::path(Path()).parent_path().string()));
    ASSERT_TRUE(WriteFilePlain(Path(), json));
  }
  // Names come in the order the directory yields them, which is unspecified, so comparing with a
  // literal list works for a single entry. The iterator throws when the folder does not exist.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(Path()).parent_path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  testing::TempDir home_{"rescuemarker"};
  // The expected path lies under .config in the test home, so a value from the machine that runs
  // the test must not take part.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  // 2026-01-01T00:00:00Z plus 123456789 ns; the uneven fraction shows whether a round trip keeps
  // full nanosecond precision.
  const Time now_ = FromUnix(1767225600, 123456789);
};

// Sets no board, firmware, chip or port list, so a saved file shows which keys are dropped and
// which are written as null. The digest "ab" is not 64 digits long; loading accepts it all the
// same, and the window test relies on that.
RescueMarker Minimal(Time started) {
  RescueMarker m;
  m.Port = "/dev/ttyUSB0";
  m.TargetFirmware = "1.0.41";
  m.ImagePath = "/var/fw.bin";
  m.ImageSHA256 = "ab";
  m.WriteStartedAt.value = started;
  return m;
}

TEST_F(RescueMarkerTest, SavedFileIsCompactJSONInTheUpdatesFolder) {
  // POSIX counts zone offsets westward, so minus one means an hour ahead of UTC: midnight UTC plus
  // 500000000 ns is written as 01:00:00.5+01:00.
  ScopedZone zone("CET-1");  // +01:00 in winter
  RescueMarker m = Minimal(FromUnix(1767225600, 500000000));
  EXPECT_TRUE(SaveRescueMarker(home_.path(), m));
  EXPECT_EQ(home_.path() + "/.config/tallymeter-display/updates/firmware/cable-rescue-pending.json", Path());
  EXPECT_EQ(
      R"({"port":"/dev/ttyUSB0","targetFirmware":"1.0.41","imagePath":"/var/fw.bin","imageSha256":"ab",)"
      R"("ports":null,"writeStartedAt":"2026-01-01T01:00:00.5+01:00"})",
      *ReadFile(Path()));
  struct stat st {};
  ASSERT_EQ(0, ::stat(Path().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(std::filesystem::path(Path()).parent_path().c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);

  // Every field, an empty port list, and a second save over the first: no
  // temporary file stays behind.
  m.Board = "esp8266-smalltv-st7789";
  m.Firmware = "1.0.30";
  m.ChipMAC = "00db1754c0db0a50";
  // A known but empty list differs from an unknown one: it is written as [] where the first save
  // wrote null, and has to read back as empty for the final comparison.
  m.Ports = std::vector<std::string>{};
  ASSERT_TRUE(SaveRescueMarker(home_.path(), m));
  EXPECT_EQ(
      R"({"port":"/dev/ttyUSB0","board":"esp8266-smalltv-st7789","firmware":"1.0.30","targetFirmware":"1.0.41",)"
      R"("imagePath":"/var/fw.bin","imageSha256":"ab","chipMac":"00db1754c0db0a50","ports":[],)"
      R"("writeStartedAt":"2026-01-01T01:00:00.5+01:00"})",
      *ReadFile(Path()));
  EXPECT_EQ(std::vector<std::string>{"cable-rescue-pending.json"}, FolderEntries());
  // Loading at the start time itself gives an age of zero, well inside the window.
  auto back = LoadRescueMarker(home_.path(), m.WriteStartedAt.value);
  ASSERT_TRUE(back);
  EXPECT_EQ(m, *back);
}

TEST_F(RescueMarkerTest, ValidityWindowIncludesBothEnds) {
  struct Case {
    const char* name;
    Duration started_before_now;  // negative: after now
    bool valid;
  } cases[] = {
      {"now", Duration::zero(), true},
      {"exactly 14 days ago", hours(14 * 24), true},
      {"14 days and one nanosecond ago", hours(14 * 24) + nanoseconds(1), false},
      {"60 s ahead", -seconds(60), true},
      {"61 s ahead", -seconds(61), false},
      {"60 s and one nanosecond ahead", -seconds(60) - nanoseconds(1), false},
  };
  for (const Case& c : cases) {
    // Subtracting a negative age moves the start past now: -60 s gives now + 60 s, the last
    // instant still accepted.
    RescueMarker m = Minimal(now_ - c.started_before_now);
    ASSERT_TRUE(SaveRescueMarker(home_.path(), m)) << c.name;
    auto got = LoadRescueMarker(home_.path(), now_);
    EXPECT_EQ(c.valid, got.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(m, *got) << c.name;
    }
    EXPECT_TRUE(FileExists(Path())) << c.name << ": the reader deletes nothing";
  }
}

TEST_F(RescueMarkerTest, DefectiveFilesReadAsNoMarker) {
  // Holds the closing brace and a start time equal to the time used for loading, so a case built
  // with it can fail just for the defect in its own first part. The first case names the same
  // instant as 02:00 at +02:00, and also shows that a missing digest and port list do not
  // invalidate a marker.
  const std::string good_tail = R"("writeStartedAt":"2026-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    std::string json;
    bool valid;
  } cases[] = {
      {"valid, other offset", R"({"port":"COM5","targetFirmware":"1","imagePath":"/i","writeStartedAt":"2026-01-01T02:00:00+02:00"})", true},
      {"no time", R"({"port":"COM5","targetFirmware":"1","imagePath":"/i"})", false},
      {"blank port", R"({"port":"  ","targetFirmware":"1","imagePath":"/i",)" + good_tail, false},
      {"blank target", R"({"port":"COM5","targetFirmware":"\t","imagePath":"/i",)" + good_tail, false},
      {"no image", R"({"port":"COM5","targetFirmware":"1",)" + good_tail, false},
      {"bad time", R"({"port":"COM5","targetFirmware":"1","imagePath":"/i","writeStartedAt":"yesterday"})", false},
      {"wrong type", R"({"port":5,"targetFirmware":"1","imagePath":"/i",)" + good_tail, false},
      {"not an object", "[]", false},
      {"cut", R"({"port":"COM5")", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    WriteRaw(c.json);
    EXPECT_EQ(c.valid, LoadRescueMarker(home_.path(), FromUnix(1767225600)).has_value()) << c.name;
  }
  // The last case left an empty file behind; removing it makes the next load meet a path with no
  // file at all.
  ASSERT_TRUE(ClearRescueMarker(home_.path()));
  EXPECT_FALSE(LoadRescueMarker(home_.path(), FromUnix(1767225600)).has_value());
}

TEST_F(RescueMarkerTest, ClearRemovesTheFileAndIgnoresAMissingOne) {
  EXPECT_TRUE(ClearRescueMarker(home_.path()));  // nothing there, not even the folder
  ASSERT_TRUE(SaveRescueMarker(home_.path(), Minimal(now_)));
  EXPECT_TRUE(ClearRescueMarker(home_.path()));
  EXPECT_FALSE(FileExists(Path()));
  EXPECT_TRUE(ClearRescueMarker(home_.path()));
}

TEST_F(RescueMarkerTest, FailedSaveLeavesNoTemporaryFile) {
  // The final name is taken by a folder that is not empty: the rename fails.
  ASSERT_TRUE(MakeDirs(Path() + "/occupied"));
  auto st = SaveRescueMarker(home_.path(), Minimal(now_));
  ASSERT_FALSE(st);
  // The prefix shows that the save got as far as its last step, so a temporary file had existed
  // and the listing below proves its removal.
  EXPECT_TRUE(st.error().Message().starts_with("rename ")) << st.error().Message();
  EXPECT_EQ(std::vector<std::string>{"cable-rescue-pending.json"}, FolderEntries());
  EXPECT_TRUE(FileExists(Path() + "/occupied"));
}

TEST_F(RescueMarkerTest, ImageIntactComparesTheDigestInEitherCase) {
  const std::string image = home_.Join("fw.bin");
  // The byte E9 followed by a space is not valid UTF-8, so equal digests show that raw bytes are
  // hashed and nothing is converted as text.
  ASSERT_TRUE(WriteFilePlain(image, "\xE9 firmware"));
  const std::string sum = SHA256Hex("\xE9 firmware");
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path;
    std::string sha;
    bool intact;
  } cases[] = {
      {image, sum, true},
      {image, " " + upper + "\n", true},
      {image, SHA256Hex("other"), false},
      {image, "", false},
      {home_.Join("missing.bin"), sum, false},
  };
  for (const Case& c : cases) {
    RescueMarker m;
    m.ImagePath = c.path;
    m.ImageSHA256 = c.sha;
    EXPECT_EQ(c.intact, RescueImageIntact(m)) << c.path << " " << c.sha;
  }
  EXPECT_EQ(sum, *SHA256File(image));
}

// Worked through for 0123456789ABCDEF: the high word 01234567 gives 234567, the low word 89ABCDEF
// gives 89, and 0x23456789 is 591751049. The all-f case needs an unsigned 32-bit result. The sign,
// the 0x prefix and the inner blank are forms that a lenient number parser would let through.
TEST(ChipDeviceIDTest, Examples) {
  struct Case {
    const char* chip;
    std::optional<std::string> id;
  } cases[] = {
      {"0123456789ABCDEF", "591751049"},
      {"0123456789abcdef", "591751049"},
      {"00000000FF000000", "255"},
      {"ffffffffffffffff", "4294967295"},
      {"0000000000000000", "0"},
      {"00db1754c0db0a50", "3675739328"},  // the simulated loader's chip
      {"  0123456789ABCDEF\n", "591751049"},
      {"0123456789ABCDE", std::nullopt},    // 15
      {"0123456789ABCDEF0", std::nullopt},  // 17
      {"0123456789ABCDEG", std::nullopt},
      {"+123456789ABCDEF", std::nullopt},
      {"0x23456789ABCDEF", std::nullopt},
      {"01234567 9ABCDEF", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id, ChipDeviceID(c.chip)) << c.chip;
}

TEST(MovedRescuePortTest, OneSilentNewPortIsTheMovedBoard) {
  // Hellos by port: a missing entry fails.
  using Hellos = std::map<std::string, protocol::DeviceHello>;
  // Answers, but with neither id nor firmware, so it must count as a half-written board just like
  // a port that fails.
  protocol::DeviceHello blank;
  protocol::DeviceHello working;
  working.DeviceID = "42";
  working.Firmware = "1.0.41";
  protocol::DeviceHello firmware_only;
  firmware_only.Firmware = "1.0.20";
  using Ports = std::optional<std::vector<std::string>>;
  // Makes list({}) a present but empty port list, distinct from the nullopt that turns the search
  // off.
  auto list = [](std::vector<std::string> v) { return Ports(std::move(v)); };
  struct Case {
    const char* name;
    std::string marked;
    std::vector<std::string> current;
    Ports recorded;
    Hellos hellos;
    std::optional<std::string> want;
    // The ports expected to be opened, in the order of the current list. In the blanks case " com5
    // " matches the recorded COM5 and " " names no port, so neither is probed.
    std::vector<std::string> probed;
  } cases[] = {
      {"unknown port list probes nothing", "/dev/ttyUSB0", {"/dev/ttyUSB1"}, std::nullopt, {}, std::nullopt, {}},
      {"empty list: every port but the marked one", "/dev/ttyUSB0", {"/dev/ttyUSB0", "/dev/ttyUSB1"}, list({}), {}, "/dev/ttyUSB1",
       {"/dev/ttyUSB1"}},
      {"recorded ports are skipped", "/dev/ttyUSB0", {"/dev/ttyS0", "/dev/ttyUSB2"}, list({"/dev/ttyS0", "/dev/ttyUSB0"}), {},
       "/dev/ttyUSB2", {"/dev/ttyUSB2"}},
      {"case and blanks ignored", " com9", {" com5 ", "COM7", " "}, list({"COM5"}), {}, "COM7", {"COM7"}},
      {"the marked port itself in other case", "/dev/ttyUSB0", {"/DEV/TTYUSB0 ", "/dev/ttyUSB3"}, list({}), {}, "/dev/ttyUSB3",
       {"/dev/ttyUSB3"}},
      {"two failing candidates give none", "/dev/ttyUSB0", {"/dev/ttyUSB1", "/dev/ttyUSB2"}, list({}), {}, std::nullopt,
       {"/dev/ttyUSB1", "/dev/ttyUSB2"}},
      {"a blank hello counts as a candidate", "/dev/ttyUSB0", {"/dev/ttyUSB1"}, list({}), {{"/dev/ttyUSB1", blank}}, "/dev/ttyUSB1",
       {"/dev/ttyUSB1"}},
      {"a working device is not one; every port is probed", "/dev/ttyUSB0", {"/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"},
       list({}), {{"/dev/ttyUSB1", working}, {"/dev/ttyUSB3", firmware_only}}, "/dev/ttyUSB2",
       {"/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"}},
      {"firmware-only hello is a working device", "/dev/ttyUSB0", {"/dev/ttyUSB1"}, list({}), {{"/dev/ttyUSB1", firmware_only}},
       std::nullopt, {"/dev/ttyUSB1"}},
      {"nothing new", "/dev/ttyUSB0", {"/dev/ttyUSB0"}, list({"/dev/ttyUSB0"}), {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    RescueMarker m;
    m.Port = c.marked;
    m.Ports = c.recorded;
    // Recording the calls proves that excluded ports are left alone, and that the search goes on
    // after a candidate is found, which it must do to notice a second one.
    std::vector<std::string> probed;
    auto hello = [&](const std::string& port) -> Result<protocol::DeviceHello> {
      probed.push_back(port);
      auto it = c.hellos.find(port);
      if (it == c.hellos.end()) return Fail(NewError("read hello: timeout"));
      return it->second;
    };
    EXPECT_EQ(c.want, MovedRescuePort(c.current, hello, m)) << c.name;
    EXPECT_EQ(c.probed, probed) << c.name;
  }
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
