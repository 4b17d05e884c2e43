/*
 * Runs the rescue flasher against a scripted flasher and checks the calls it makes, the lines it
 * prints and what is left of the marker file. The fixture replaces the ports, hello reader,
 * flasher, clock and print function with lambdas over its own members, so a test sets those
 * members, makes one call and reads the recordings. The marker itself is real and goes through a
 * file under a temporary home. One group drives the two write attempts, another the decision to
 * resume. The last test puts the real flasher in front of a simulated ROM loader on a pty.
 */
#include "firmwareupdate/rescue_flash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "errcode/errcode.hpp"
#include "testing/esp_rom_sim/esp_rom_sim.hpp"
#include "testing/esp_rom_sim/rom_loader.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::firmwareupdate {
namespace {

using std::chrono::seconds;

// The number follows from the digits: the first word 01234567 shifted left by 8 bits drops its top
// byte and gives 0x23456700, and the top byte of the second word adds 0x89. 0x23456789 is
// 591751049, the id the hello in ResumeDecisions must carry to count as the same board.
constexpr char kChip[] = "0123456789abcdef";  // device id 591751049

// Builds a repeatable image of n bytes, where n must be at least 1 because the first byte is set
// on its own.
std::string AppImage(size_t n) {
  std::string image(n, '\x5A');
  // Without the i >> 8 term the pattern would repeat every 256 bytes, since 131 * 256 is a
  // multiple of 256, and swapped or repeated blocks could go unnoticed in a comparison.
  for (size_t i = 0; i < n; ++i) image[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
  // 0xE9 is the magic byte that opens an ESP8266 application image.
  image[0] = '\xE9';
  return image;
}

// What one scripted flasher call does before it answers.
struct Attempt {
  // The two flags are independent of the error: chip without erase is a failure after the loader
  // answered but before the flash was touched.
  bool chip = false;   // the loader reports kChip
  bool erase = false;  // the flash-begin was accepted
  // The error kind: "" succeeds; "image", "open", "stopped", "timeout", "late".
  std::string fail;
};

// Turns a kind into the error the scripted flasher returns. "timeout" has no branch of its own and
// falls through to the last line, as would a misspelt kind. The tests call it again to get the
// expected message, so the texts need to stay fixed for each kind.
Error AttemptError(const std::string& kind) {
  if (kind == "image") return usb::ErrNotESP8266AppImage();
  if (kind == "open") {
    return usb::WrapTransportError(errcode::kTransportSerialOpen, "rescue-open", "/dev/ttyUSB0",
                                   NewError("open /dev/ttyUSB0: device or resource busy"), "");
  }
  if (kind == "stopped") {
    return WrapWithMessage("stopped before the flash erase: ROM loader response timeout",
                           usb::ErrStoppedBeforeFlashErase());
  }
  if (kind == "late") return NewError("write flash block 3 of 4: ROM loader response timeout");
  return NewError("ROM loader response timeout");
}

class RescueFlashTest : public ::testing::Test {
 protected:
  RescueFlashTest() {
    flasher_.clock = &clock_;
    flasher_.print = [this](std::string_view text) { out_ += text; };
    flasher_.list_ports = [this]() -> Result<std::vector<std::string>> {
      if (ports_fail_) return Fail(NewError("list serial ports: no access"));
      return ports_;
    };
    flasher_.read_hello = [this](const std::string& port) -> Result<protocol::DeviceHello> {
      hellos_asked_.push_back(port);
      auto it = hellos_.find(port);
      if (it == hellos_.end()) return Fail(NewError("read hello: timeout"));
      return it->second;
    };
    // Plays one entry of script_ for each call, in the order the callbacks are used here: chip,
    // erase, then progress or an error. What it was given is recorded before a callback runs, so
    // the recordings show the state at the start of the attempt.
    flasher_.flash = [this](const Context&, const std::string& port, std::string_view,
                            const usb::ROMFlashOptions& o) -> Status {
      // The number of recorded speeds doubles as the index into the script, so a test that runs
      // several scripts must clear bauds_ between them.
      const size_t n = bauds_.size();
      bauds_.push_back(o.Baud);
      flash_ports_.push_back(port);
      marker_while_writing_.push_back(FileExists(RescueMarkerPath(home_.path())));
      expected_chips_.push_back(o.ExpectedChipID);
      // A call past the end of the script gets a default Attempt, which succeeds without reporting
      // a chip or an erase. An unwanted extra attempt therefore shows up in bauds_, not as a
      // failure here.
      const Attempt a = n < script_.size() ? script_[n] : Attempt{};
      if (a.chip) {
        // A refusal from the chip callback ends the attempt before EraseStarted, and it is
        // reported as stopped before the erase.
        if (auto st = o.ChipIdentified(kChip); !st) return Fail(WrapWithMessage(
            "stopped before the flash erase: " + st.error().Message(), usb::ErrStoppedBeforeFlashErase()));
      }
      if (a.erase) o.EraseStarted();
      if (a.fail.empty()) {
        o.Progress(50);
        o.Progress(100);
        return Ok();
      }
      return Fail(AttemptError(a.fail));
    };
  }

  // A marker as a caller would hand it in for a first rescue: no chip, no port list and no start
  // time, so whatever a saved marker holds of these came from the run or was set by the test.
  RescueMarker Fresh() const {
    RescueMarker m;
    m.Port = "/dev/ttyUSB0";
    m.Board = "esp8266-smalltv-st7789";
    m.Firmware = "1.0.30";
    m.TargetFirmware = "1.0.41";
    m.ImagePath = image_path_;
    m.ImageSHA256 = SHA256Hex(image_);
    return m;
  }
  bool MarkerFile() const { return FileExists(RescueMarkerPath(home_.path())); }

  // The order of the members matters: image_path_ at the end is built from home_, and members are
  // initialised in the order they are declared.
  testing::TempDir home_{"rescueflash"};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  testing::StepClock clock_;
  RescueFlasher flasher_;
  std::string out_;
  std::vector<std::string> ports_{"/dev/ttyS0", "/dev/ttyUSB0"};
  bool ports_fail_ = false;
  std::map<std::string, protocol::DeviceHello> hellos_;
  std::vector<std::string> hellos_asked_;
  std::vector<Attempt> script_;
  std::vector<int> bauds_;
  std::vector<std::string> flash_ports_;
  std::vector<bool> marker_while_writing_;
  std::vector<std::string> expected_chips_;
  const std::string image_ = AppImage(3000);
  const std::string image_path_ = home_.Join("fw.bin");
};

// Each case is a script with the speeds, pauses, result and marker it must lead to. The marker
// depends on the whole run and not on the last error: "fails after the erase" ends with a port
// that would not open, which alone would remove the marker, yet it stays because the first attempt
// had begun the erase.
TEST_F(RescueFlashTest, AttemptsAndWhatBecomesOfTheMarker) {
  struct Case {
    const char* name;
    bool resume;
    std::vector<Attempt> script;
    // One entry for each expected flasher call; 0 stands for the flasher's default speed.
    std::vector<int> bauds;
    size_t pauses;
    bool ok;
    bool marker_after;
  } cases[] = {
      {"first attempt writes", false, {{.chip = true, .erase = true}}, {0}, 0, true, true},
      {"second attempt writes", false, {{.fail = "open"}, {.chip = true, .erase = true}}, {0, 115200}, 1, true, true},
      {"not an app image: one attempt", false, {{.fail = "image"}}, {0}, 0, false, false},
      {"port never opens", false, {{.fail = "open"}, {.fail = "open"}}, {0, 115200}, 1, false, false},
      {"stopped before the erase", false, {{.chip = true, .fail = "stopped"}, {.chip = true, .fail = "stopped"}},
       {0, 115200}, 1, false, false},
      {"loader never answers", false, {{.fail = "timeout"}, {.fail = "timeout"}}, {0, 115200}, 1, false, false},
      {"fails after the chip answered", false, {{.chip = true, .fail = "timeout"}, {.fail = "open"}}, {0, 115200}, 1,
       false, true},
      {"fails after the erase", false, {{.chip = true, .erase = true, .fail = "late"}, {.fail = "open"}},
       {0, 115200}, 1, false, true},
      {"resumption that wrote nothing keeps it", true, {{.fail = "open"}, {.fail = "open"}}, {0, 115200}, 1, false,
       true},
      {"resumption refused image keeps it", true, {{.fail = "image"}}, {0}, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker left by the case before would make the next fresh rescue refuse to start.
    ASSERT_TRUE(ClearRescueMarker(home_.path()));
    script_ = c.script;
    bauds_.clear();
    marker_while_writing_.clear();
    // The clock keeps its waits over all the cases, so only those added after this point belong to
    // the current one.
    const size_t waits_before = clock_.waits().size();
    RescueMarker m = Fresh();
    // A resumption starts with a marker already on disk that has a chip and a port list. The start
    // time lies an hour back, which must still count as valid.
    if (c.resume) {
      m.ChipMAC = kChip;
      m.Ports = std::vector<std::string>{"/dev/ttyUSB0"};
      m.WriteStartedAt.value = clock_.Now() - seconds(3600);
      ASSERT_TRUE(SaveRescueMarker(home_.path(), m));
    }
    auto st = flasher_.FlashCableRescueWithRetry(Context::Background(), home_.path(), image_, c.resume, m);
    EXPECT_EQ(c.ok, st.has_value()) << (st ? "" : st.error().Message());
    if (!st) {
      // With two failures the caller gets the second one, so the expected text comes from the last
      // entry of the script.
      EXPECT_EQ(AttemptError(c.script.back().fail).Message(), st.error().Message());
    }
    EXPECT_EQ(c.bauds, bauds_);
    const std::vector<Duration> waits = clock_.waits();
    EXPECT_EQ(std::vector<Duration>(c.pauses, seconds(3)),
              std::vector<Duration>(waits.begin() + static_cast<std::ptrdiff_t>(waits_before), waits.end()));
    // The marker file had to exist at the start of each attempt, the retry included.
    EXPECT_EQ(std::vector<bool>(c.bauds.size(), true), marker_while_writing_);
    EXPECT_EQ(c.marker_after, MarkerFile());
  }
}

// The first attempt meets the chip and then times out, the second one writes. Fresh() sets neither
// chip nor ports, so finding both in the file shows that the run recorded them.
TEST_F(RescueFlashTest, MarkerRecordsPortsAndChipBeforeTheErase) {
  script_ = {{.chip = true, .fail = "timeout"}, {.chip = true, .erase = true}};
  ASSERT_TRUE(flasher_.FlashCableRescueWithRetry(Context::Background(), home_.path(), image_, false, Fresh()));
  auto saved = LoadRescueMarker(home_.path(), clock_.Now());
  ASSERT_TRUE(saved);
  EXPECT_EQ(kChip, saved->ChipMAC);
  // The whole list is kept, not just the port written to, because a later search for a moved board
  // has to tell new ports from old ones.
  EXPECT_EQ(ports_, saved->Ports);
  EXPECT_EQ(FromUnix(1767225600), saved->WriteStartedAt.value);  // the start, not the retry
  EXPECT_EQ("esp8266-smalltv-st7789", saved->Board);
  // The first write accepts any chip; the retry wants the one it met.
  EXPECT_EQ((std::vector<std::string>{"", kChip}), expected_chips_);
  // A failed attempt is reported before the next one is announced, and the percentages are those
  // the scripted flasher passes to Progress.
  EXPECT_EQ(
      "Cable rescue write 1/2 at the standard baud rate\n"
      "Cable rescue write 1/2 failed: ROM loader response timeout\n"
      "Cable rescue write 2/2 at 115200 baud\n"
      "Writing firmware: 50%\n"
      "Writing firmware: 100%\n",
      out_);
}

TEST_F(RescueFlashTest, ASecondRescueWhileOneIsPendingWritesNothing) {
  RescueMarker pending = Fresh();
  // The pending marker names another port than the new rescue, so the refusal does not depend on
  // the two being the same board.
  pending.Port = "/dev/ttyUSB7";
  pending.WriteStartedAt.value = clock_.Now();
  ASSERT_TRUE(SaveRescueMarker(home_.path(), pending));
  auto st = flasher_.FlashCableRescueWithRetry(Context::Background(), home_.path(), image_, false, Fresh());
  ASSERT_FALSE(st);
  EXPECT_EQ("the Glowdeck on /dev/ttyUSB7 is left half-written; connect it by Cable and update it first",
            st.error().Message());
  EXPECT_TRUE(bauds_.empty());
  // The refused rescue must leave the file as it was, since it is the record of the board that
  // still needs help.
  EXPECT_EQ(pending, *LoadRescueMarker(home_.path(), clock_.Now()));
}

TEST_F(RescueFlashTest, MarkerThatCannotBeSavedStopsBeforeAnyWrite) {
  // Puts a directory with an entry in it where the marker file belongs. Reading it as a marker
  // fails, so nothing counts as pending, and the rename of the temporary file onto it fails as
  // well.
  ASSERT_TRUE(MakeDirs(RescueMarkerPath(home_.path()) + "/taken"));
  auto st = flasher_.FlashCableRescueWithRetry(Context::Background(), home_.path(), image_, false, Fresh());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("save the rescue marker before writing: rename "));
  EXPECT_TRUE(bauds_.empty());
}

// The context is cancelled while the first attempt runs. The failure is one that wrote nothing, so
// the marker goes, and neither the pause nor the second attempt takes place.
TEST_F(RescueFlashTest, CancelledContextEndsWithoutTheRetry) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  flasher_.flash = [&, cancel = cancel](const Context&, const std::string&, std::string_view,
                                        const usb::ROMFlashOptions& o) -> Status {
    bauds_.push_back(o.Baud);
    cancel();
    return Fail(AttemptError("open"));
  };
  ASSERT_FALSE(flasher_.FlashCableRescueWithRetry(ctx, home_.path(), image_, false, Fresh()));
  EXPECT_EQ(std::vector<int>{0}, bauds_);
  EXPECT_TRUE(clock_.waits().empty());
  EXPECT_FALSE(MarkerFile());
}

// ---- Resuming ---------------------------------------------------------------------

TEST_F(RescueFlashTest, ResumeDecisions) {
  // The image has to be on disk because the decision reads it back through the marker's path. The
  // "image changed" case alters the digest in the marker and leaves this file alone.
  ASSERT_TRUE(WriteFilePlain(image_path_, image_));
  protocol::DeviceHello same;  // the marked board back on its old firmware
  // The capitals and the trailing blank differ from the marker's board on purpose; the comparison
  // must ignore both.
  same.Board = "ESP8266-SmallTV-ST7789 ";
  same.DeviceID = "591751049";
  same.Firmware = "1.0.30";
  // Keeps the matching device id, so a different board name alone must be enough to make it
  // another device.
  protocol::DeviceHello other_board = same;
  other_board.Board = "esp32-lilygo-t-display-s3";
  protocol::DeviceHello other_id = same;
  other_id.DeviceID = "7";
  protocol::DeviceHello new_firmware_no_id = same;
  // Without an id the board name and the firmware decide, here the marker's target version instead
  // of its old one.
  new_firmware_no_id.DeviceID = "";
  new_firmware_no_id.Firmware = "1.0.41";

  struct Case {
    const char* name;
    std::vector<std::string> ports;
    std::map<std::string, protocol::DeviceHello> hellos;
    // Alters the marker before it is saved; null leaves it as built.
    std::function<void(RescueMarker&)> change;
    std::optional<std::string> resume_port;
    bool marker_after;
    std::string out;
  } cases[] = {
      {"silent board with an intact image resumes", {"/dev/ttyUSB0"}, {}, nullptr, "/dev/ttyUSB0", true,
       "Cable rescue: no Glowdeck said hello, but port /dev/ttyUSB0 holds one left half-written; resuming through "
       "its ROM loader\n"},
      {"marked board answering on old firmware is stale", {"/dev/ttyUSB0"}, {{"/dev/ttyUSB0", same}}, nullptr,
       std::nullopt, false,
       "Cable rescue: the Glowdeck on /dev/ttyUSB0 answers again (firmware 1.0.30); its marker is stale\n"},
      {"no id and the new firmware is stale too", {"/dev/ttyUSB0"}, {{"/dev/ttyUSB0", new_firmware_no_id}}, nullptr,
       std::nullopt, false,
       "Cable rescue: the Glowdeck on /dev/ttyUSB0 answers again (firmware 1.0.41); its marker is stale\n"},
      {"another board keeps the marker", {"/dev/ttyUSB0"}, {{"/dev/ttyUSB0", other_board}}, nullptr, std::nullopt,
       true,
       "Cable rescue: another Glowdeck answers on /dev/ttyUSB0 (board esp32-lilygo-t-display-s3, firmware 1.0.30); "
       "keeping the marker for the half-written one and writing nothing there\n"},
      {"another chip keeps the marker", {"/dev/ttyUSB0"}, {{"/dev/ttyUSB0", other_id}}, nullptr, std::nullopt, true,
       "Cable rescue: another Glowdeck answers on /dev/ttyUSB0 (board ESP8266-SmallTV-ST7789, firmware 1.0.30); "
       "keeping the marker for the half-written one and writing nothing there\n"},
      {"no chip recorded", {"/dev/ttyUSB0"}, {}, [](RescueMarker& m) { m.ChipMAC.clear(); }, std::nullopt, true,
       "Cable rescue: port /dev/ttyUSB0 holds a half-written Glowdeck, but its marker records no chip; nothing to "
       "resume\n"},
      {"a chip that gives no id never matches an id", {"/dev/ttyUSB0"}, {{"/dev/ttyUSB0", same}},
       [](RescueMarker& m) { m.ChipMAC = "zz"; }, std::nullopt, true,
       "Cable rescue: another Glowdeck answers on /dev/ttyUSB0 (board ESP8266-SmallTV-ST7789, firmware 1.0.30); "
       "keeping the marker for the half-written one and writing nothing there\n"},
      {"image changed", {"/dev/ttyUSB0"}, {}, [](RescueMarker& m) { m.ImageSHA256 = SHA256Hex("x"); },
       std::nullopt, true, "Cable rescue: marked image does not match its checksum, nothing to resume\n"},
      {"port gone, nothing new", {"/dev/ttyS0"}, {}, nullptr, std::nullopt, true,
       "Cable rescue: marked port /dev/ttyUSB0 is not present, nothing to resume\n"},
      {"port gone, two new silent ports", {"/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyUSB2"}, {}, nullptr, std::nullopt,
       true, "Cable rescue: marked port /dev/ttyUSB0 is not present, nothing to resume\n"},
      {"moved to the one new silent port", {"/dev/ttyS0", "/dev/ttyUSB3"}, {}, nullptr, "/dev/ttyUSB3", true,
       "Cable rescue: the Glowdeck left half-written moved from /dev/ttyUSB0 to /dev/ttyUSB3; resuming there\n"
       "Cable rescue: no Glowdeck said hello, but port /dev/ttyUSB3 holds one left half-written; resuming through "
       "its ROM loader\n"},
      {"marked port listed in other case", {" /DEV/TTYUSB0"}, {}, nullptr, "/dev/ttyUSB0", true,
       "Cable rescue: no Glowdeck said hello, but port /dev/ttyUSB0 holds one left half-written; resuming through "
       "its ROM loader\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RescueMarker m = Fresh();
    m.ChipMAC = kChip;
    // These are the ports known when the write began. In the "moved" case /dev/ttyS0 is in this
    // list and drops out, which leaves /dev/ttyUSB3 as the one new port; with /dev/ttyUSB1 and
    // /dev/ttyUSB2 both new there is no way to choose.
    m.Ports = std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"};
    m.WriteStartedAt.value = clock_.Now();
    if (c.change) c.change(m);
    ASSERT_TRUE(SaveRescueMarker(home_.path(), m));
    ports_ = c.ports;
    hellos_ = c.hellos;
    out_.clear();
    auto got = flasher_.ResumableRescueMarker(home_.path());
    EXPECT_EQ(c.resume_port, got ? std::optional<std::string>(got->Port) : std::nullopt);
    EXPECT_EQ(c.marker_after, MarkerFile());
    EXPECT_EQ(c.out, out_);
    // For a board that moved, the new port and port list exist in the returned marker alone, and
    // the caller has to pass that one on to the flasher.
    if (got && got->Port != m.Port) {
      EXPECT_EQ(c.ports, got->Ports) << "a moved board's marker lists the ports present now";
      EXPECT_EQ(m.Port, LoadRescueMarker(home_.path(), clock_.Now())->Port) << "the file is not rewritten";
    }
  }
}

// Three refusals in a row with one fixture: no marker, no port list, no image. Without a marker
// nothing is printed, because that is the ordinary state of a machine.
TEST_F(RescueFlashTest, ResumeWithoutAMarkerOrPortsOrImage) {
  EXPECT_FALSE(flasher_.ResumableRescueMarker(home_.path()));
  EXPECT_EQ("", out_);

  RescueMarker m = Fresh();
  m.ChipMAC = kChip;
  m.WriteStartedAt.value = clock_.Now();
  ASSERT_TRUE(SaveRescueMarker(home_.path(), m));
  // A listing that fails is treated like one without the marked port: it gives the same message
  // and keeps the marker.
  ports_fail_ = true;
  EXPECT_FALSE(flasher_.ResumableRescueMarker(home_.path()));
  EXPECT_EQ("Cable rescue: marked port /dev/ttyUSB0 is not present, nothing to resume\n", out_);

  ports_fail_ = false;
  out_.clear();
  EXPECT_FALSE(flasher_.ResumableRescueMarker(home_.path()));  // the image file was never written
  EXPECT_EQ("Cable rescue: marked image is gone, nothing to resume: stat " + image_path_ +
                ": no such file or directory\n",
            out_);
  EXPECT_TRUE(MarkerFile());
}

TEST_F(RescueFlashTest, ResumingOnAMovedPortSavesTheNewPortBeforeWriting) {
  RescueMarker saved = Fresh();
  saved.ChipMAC = kChip;
  saved.Ports = std::vector<std::string>{"/dev/ttyUSB0"};
  saved.WriteStartedAt.value = clock_.Now();
  ASSERT_TRUE(SaveRescueMarker(home_.path(), saved));
  // Stands for what ResumableRescueMarker returns after a move: the same board on a new port,
  // while the file still names the old one.
  RescueMarker moved = saved;
  moved.Port = "/dev/ttyUSB3";
  script_ = {{.fail = "late"}, {.fail = "late"}};
  ASSERT_FALSE(flasher_.FlashCableRescueWithRetry(Context::Background(), home_.path(), image_, true, moved));
  // The saved marker named another port, so it was kept as it was.
  EXPECT_EQ("/dev/ttyUSB0", LoadRescueMarker(home_.path(), clock_.Now())->Port);
  EXPECT_EQ((std::vector<std::string>{"/dev/ttyUSB3", "/dev/ttyUSB3"}), flash_ports_);
  // The chip is known from the interrupted write, so even the first attempt insists on it. A
  // different board plugged into the new port must not be overwritten.
  EXPECT_EQ((std::vector<std::string>{kChip, kChip}), expected_chips_);
}

TEST(RescueImageTest, MatchesAndPortListed) {
  RescueMarker m;
  // Blanks around the digest and, further down, capitals in it must not make an intact image look
  // changed.
  m.ImageSHA256 = "  " + SHA256Hex("abc") + "\n";
  EXPECT_TRUE(RescueImageMatchesMarker("abc", m));
  for (char& c : m.ImageSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(RescueImageMatchesMarker("abc", m));
  EXPECT_FALSE(RescueImageMatchesMarker("abd", m));

  EXPECT_TRUE(PortListed({"COM3", " com5 "}, "COM5"));
  EXPECT_TRUE(PortListed({"/dev/ttyUSB0"}, " /dev/ttyusb0"));
  EXPECT_FALSE(PortListed({"/dev/ttyUSB0"}, "/dev/ttyUSB1"));
  // An empty list holds no port, not even an empty name.
  EXPECT_FALSE(PortListed({}, ""));
}

// ---- The real flasher against the simulated ROM loader on a pty ------------

TEST(RescueFlashPtyTest, WritesThroughTheROMLoaderWithTheMarkerInPlace) {
  testing::TempDir home("rescuepty");
  testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  auto model = std::make_shared<sim::RomLoaderModel>();
  auto sim = sim::EspRomSim::Start(model);
  ASSERT_TRUE(sim) << sim.error().Message();
  const std::string port = (*sim)->path();
  const std::string marker_path = RescueMarkerPath(home.path());

  std::atomic<int> blocks_with_marker{0};
  std::atomic<int> blocks_without_marker{0};
  // Looks for the marker file at the moment each data block arrives. A marker saved late or
  // removed early would show in the second counter.
  model->OnRequest([&](const sim::RomRequest& r) {
    if (r.command != usb::kROMFlashData) return;
    (FileExists(marker_path) ? blocks_with_marker : blocks_without_marker)++;
  });

  RescueFlasher flasher;  // the real flasher and clock
  std::mutex mu;
  std::string out;
  flasher.print = [&](std::string_view text) {
    std::lock_guard lock(mu);
    out += text;
  };
  flasher.list_ports = [&]() -> Result<std::vector<std::string>> { return std::vector<std::string>{port}; };
  flasher.read_hello = [](const std::string&) -> Result<protocol::DeviceHello> {
    return Fail(NewError("the loader does not say hello"));
  };

  const std::string image = AppImage(2500);
  // Board and firmware stay empty, and the file named by ImagePath is never created: a fresh
  // rescue writes the image it is given and does not read it back from disk.
  RescueMarker m;
  m.Port = port;
  m.TargetFirmware = "1.0.41";
  m.ImagePath = home.Join("fw.bin");
  m.ImageSHA256 = SHA256Hex(image);
  auto st = flasher.FlashCableRescueWithRetry(Context::Background(), home.path(), image, false, m);
  ASSERT_TRUE(st) << st.error().Message();

  std::string padded = image;
  // 2500 bytes take three blocks. The last one is filled up with 0xFF, the value of erased flash,
  // so the expected contents are padded the same way.
  padded.resize(3 * usb::kROMFlashBlockSize, '\xFF');
  EXPECT_EQ(padded, model->flash());
  EXPECT_EQ(3, blocks_with_marker.load());
  EXPECT_EQ(0, blocks_without_marker.load());
  EXPECT_EQ(
      "Cable rescue write 1/2 at the standard baud rate\n"
      "Writing firmware: 30%\n"
      "Writing firmware: 60%\n"
      "Writing firmware: 100%\n",
      out);
  // The write succeeded: the marker stays, with the loader's chip, until
  // the updated board has been verified; then it is cleared.
  auto saved = LoadRescueMarker(home.path(), SystemClock().Now());
  ASSERT_TRUE(saved);
  // The test never sets ChipMAC, so this value can only have come from the loader during the run.
  EXPECT_EQ(model->ChipID(), saved->ChipMAC);
  EXPECT_EQ(std::vector<std::string>{port}, saved->Ports);
  ASSERT_TRUE(ClearRescueMarker(home.path()));
  EXPECT_FALSE(FileExists(marker_path));
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
