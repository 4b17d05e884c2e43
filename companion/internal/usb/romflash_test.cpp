#include "usb/romflash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "errcode/errcode.hpp"
#include "testing/esp_rom_sim/esp_rom_sim.hpp"
#include "testing/esp_rom_sim/memory_port.hpp"
#include "testing/esp_rom_sim/rom_loader.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "usb/slip.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::usb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kSimChip[] = "00db1754c0db0a50";  // the model's default registers

// An app image of n bytes whose data is full of 0xC0 and 0xDB, so every
// block needs escaping on the wire.
std::string AppImage(size_t n) {
  std::string image(n, '\0');
  for (size_t i = 0; i < n; ++i) image[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
  if (n > 0) image[0] = '\xE9';
  return image;
}

// The image as the flash must hold it: whole blocks, the tail 0xFF.
std::string Padded(std::string image) {
  size_t blocks = (image.size() + kROMFlashBlockSize - 1) / kROMFlashBlockSize;
  image.resize(blocks * kROMFlashBlockSize, '\xFF');
  return image;
}

size_t Count(const std::string& log, std::string_view token) {
  size_t n = 0;
  for (size_t at = log.find(token); at != std::string::npos; at = log.find(token, at + 1)) ++n;
  return n;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// What the option callbacks saw.
struct Calls {
  std::mutex mu;
  std::vector<int> progress;
  std::vector<std::string> chips;
  int erase_started = 0;

  ROMFlashOptions Options() {
    ROMFlashOptions o;
    o.Progress = [this](int p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    };
    o.EraseStarted = [this] {
      std::lock_guard lock(mu);
      ++erase_started;
    };
    return o;
  }
};

// The flasher against the simulated loader on an in-memory port; every wait
// runs on the fake clock.
class MemoryFlash : public ::testing::Test {
 protected:
  MemoryFlash()
      : model_(std::make_shared<sim::RomLoaderModel>()),
        port_(std::make_shared<sim::RomMemoryPort>(model_, &clock_)),
        flasher_(port_->Flasher()) {}

  Status Flash(std::string_view image, const ROMFlashOptions& options = {},
               const Context& ctx = Context::Background()) {
    start_ = clock_.Now();
    return flasher_.Flash(ctx, "/dev/ttyUSB-rom", image, options);
  }
  Duration Elapsed() const { return clock_.Now() - start_; }

  testing::FakeClock clock_;
  std::shared_ptr<sim::RomLoaderModel> model_;
  std::shared_ptr<sim::RomMemoryPort> port_;
  ROMFlasher flasher_;
  Time start_;
};

TEST(ROMProtocolTest, ChecksumIsEFXorEveryDataByte) {
  struct Case {
    std::string data;
    uint32_t sum;
  } cases[] = {
      {"", 0xEF},
      {"\xEF", 0x00},
      {std::string("\x01\x02", 2), 0xEC},
      {std::string(1024, '\xFF'), 0xEF},  // an even count of equal bytes cancels
      {std::string(1023, '\xFF') + '\x10', 0xEF ^ 0xFF ^ 0x10},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sum, ROMChecksum(c.data)) << c.data.size() << " bytes";
}

TEST(ROMProtocolTest, EraseSizeFollowsTheLoadersSectorRule) {
  struct Case {
    size_t length;
    uint32_t erase;
  } cases[] = {
      {1, 4096},               // 1 sector
      {4096, 4096},            // exactly 1 sector
      {4097, 4096},            // 2 sectors announce 1
      {3 * 4096, 8192},        // 3 sectors announce 2
      {20 * 4096, 10 * 4096},  // 20 sectors announce 10
      {31 * 4096, 16 * 4096},  // just under twice the head
      {32 * 4096, 16 * 4096},  // twice the head: sectors - 16
      {100 * 4096, 344064},    // 84 sectors
      {1048576, 240 * 4096},   // the largest image
  };
  for (const Case& c : cases) EXPECT_EQ(c.erase, ROMEraseSize(c.length)) << c.length;
}

TEST(ROMProtocolTest, CommandPacketLayout) {
  std::string sync = ROMCommandPacket(kROMSync, ROMSyncPayload(), 0);
  EXPECT_EQ(std::string("\x00\x08\x24\x00\x00\x00\x00\x00\x07\x07\x12\x20", 12) + std::string(32, '\x55'), sync);
  std::string data = ROMCommandPacket(kROMFlashData, ROMWords({1024, 258, 0, 0}), 0xAB);
  EXPECT_EQ(std::string("\x00\x03\x10\x00\xAB\x00\x00\x00"
                        "\x00\x04\x00\x00\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                        24),
            data);
}

TEST_F(MemoryFlash, RefusesWhatIsNotAnAppImageWithoutOpeningThePort) {
  std::string wrong_magic = AppImage(2048);
  wrong_magic[0] = '\xEA';
  for (const std::string& image : {std::string(), wrong_magic, AppImage(kMaxESP8266AppImageBytes + 1)}) {
    auto st = Flash(image);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrNotESP8266AppImage())) << st.error().Message();
    EXPECT_EQ("firmware is not an ESP8266 app image", st.error().Message());
  }
  EXPECT_EQ(0, port_->opens());
}

TEST_F(MemoryFlash, LargestImageArrivesWholeWithProgressInTens) {
  std::string image = AppImage(kMaxESP8266AppImageBytes);
  Calls calls;
  auto st = Flash(image, calls.Options());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(image, model_->flash());
  // The loader took its 30 s to erase the MiB before it answered, and the
  // flasher waited for it.
  EXPECT_GE(Elapsed(), seconds(30));
  ASSERT_EQ(1u, model_->begins().size());
  EXPECT_EQ(983040u, model_->begins()[0].erase_size);
  EXPECT_EQ(1024u, model_->begins()[0].blocks);
  EXPECT_EQ((std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}), calls.progress);
  EXPECT_EQ(0u, model_->bad_checksums());
}

// The flash reads back as the image, the erased rest of its last sector,
// and the old data after it: the erase announced must make the loader erase
// exactly the image's sectors, no fewer (the writes would land on old data)
// and no more (data after the image would be lost).
TEST_F(MemoryFlash, FlashHoldsTheImageAndKeepsWhatLiesBeyondIt) {
  // Sector counts the announced size can express exactly (an odd count
  // under two blocks makes the loader erase one sector more).
  for (size_t sectors : {2, 20, 32, 100, 256}) {
    auto model = std::make_shared<sim::RomLoaderModel>();
    auto port = std::make_shared<sim::RomMemoryPort>(model, &clock_);
    const std::string image = AppImage(std::min(sectors * 4096 - 1000, kMaxESP8266AppImageBytes));
    auto st = port->Flasher().Flash(Context::Background(), "/dev/x", image, {});
    ASSERT_TRUE(st) << sectors << " sectors: " << st.error().Message();

    std::string want = sim::RomFactoryFlash(sim::kRomDefaultFlashBytes);
    want.replace(0, sectors * 4096, std::string(sectors * 4096, '\xFF'));
    want.replace(0, image.size(), image);
    const std::string chip = model->chip();
    ASSERT_EQ(want.size(), chip.size());
    EXPECT_TRUE(chip == want) << sectors << " sectors: the flash differs from the image and the old data around it";
  }
}

// The loader erases whole sectors, and one more for an odd count under two
// blocks: the wait for its answer must cover that, not just the image's
// own length.
TEST_F(MemoryFlash, WaitForTheEraseCoversEveryErasedSector) {
  for (size_t length : {31 * 4096 - 100, 1048576 - 1000}) {
    auto model = std::make_shared<sim::RomLoaderModel>();
    auto port = std::make_shared<sim::RomMemoryPort>(model, &clock_);
    const std::string image = AppImage(length);
    auto st = port->Flasher().Flash(Context::Background(), "/dev/x", image, {});
    ASSERT_TRUE(st) << length << ": " << st.error().Message();
    EXPECT_EQ(Padded(image), model->flash()) << length;
    EXPECT_EQ(1u, model->begins().size()) << length;
  }
}

TEST_F(MemoryFlash, ShortImageIsPaddedAndTheBoardRestarted) {
  std::string image = AppImage(1500);
  Calls calls;
  ASSERT_TRUE(Flash(image, calls.Options()));

  // Two blocks, the second holding 476 image bytes and 548 bytes of 0xFF.
  EXPECT_EQ(Padded(image), model_->flash());
  EXPECT_EQ(std::string(548, '\xFF'), model_->flash().substr(1500));
  ASSERT_EQ(1u, model_->begins().size());
  const sim::RomFlashBegin begin = model_->begins()[0];
  EXPECT_EQ(4096u, begin.erase_size);
  EXPECT_EQ(2u, begin.blocks);
  EXPECT_EQ(1024u, begin.block_size);
  EXPECT_EQ(0u, begin.offset);
  EXPECT_EQ((std::vector<int>{50, 100}), calls.progress);
  EXPECT_EQ(1, calls.erase_started);
  EXPECT_EQ(0u, model_->bad_checksums());
  EXPECT_EQ(0u, model_->flash_ends());  // restarted by a reset pulse instead

  // Into the loader (reset held, strap low), then the reset into the app;
  // the port is closed afterwards.
  std::string lines = port_->LineLog();
  EXPECT_EQ(0u, lines.rfind("D0 R1 D1 R0 D0", 0)) << lines;
  EXPECT_TRUE(EndsWith(lines, "D0 D0 R1 R0")) << lines;
  EXPECT_EQ(milliseconds(100 + 50 + 100), port_->slept());
  EXPECT_TRUE(port_->closed());
}

TEST_F(MemoryFlash, ThreeBlocksReportThirtySixtyHundred) {
  Calls calls;
  ASSERT_TRUE(Flash(AppImage(3 * 1024), calls.Options()));
  EXPECT_EQ((std::vector<int>{30, 60, 100}), calls.progress);
}

TEST_F(MemoryFlash, OpensAtTheRescueSpeedWithTheLinesOff) {
  struct Case {
    int baud;
    int want;
  } cases[] = {{0, 230400}, {-1, 230400}, {115200, 115200}};
  for (const Case& c : cases) {
    ROMFlashOptions options;
    options.Baud = c.baud;
    ASSERT_TRUE(Flash(AppImage(100), options));
    SerialMode mode = port_->opened_mode();
    EXPECT_EQ(c.want, mode.baud_rate) << c.baud;
    EXPECT_EQ(8, mode.data_bits);
    EXPECT_EQ(std::optional<bool>(false), mode.initial_dtr);
    EXPECT_EQ(std::optional<bool>(false), mode.initial_rts);
    EXPECT_EQ("/dev/ttyUSB-rom", port_->opened_path());
  }
}

TEST_F(MemoryFlash, AnswersArrivingOddlyStillDecode) {
  struct Case {
    const char* name;
    sim::RomFaults faults;
  } cases[] = {
      {"one byte per read", {.split_reply_bytes = 1}},
      {"stale SYNC answers in front", {.stale_sync_before_reply = true}},
      {"spoiled frames in front", {.bad_escape_before_reply = true}},
  };
  for (const Case& c : cases) {
    auto model = std::make_shared<sim::RomLoaderModel>();
    model->set_faults(c.faults);
    auto port = std::make_shared<sim::RomMemoryPort>(model, &clock_);
    Calls calls;
    ROMFlashOptions options = calls.Options();
    options.ChipIdentified = [&](const std::string& chip) {
      calls.chips.push_back(chip);
      return Ok();
    };
    std::string image = AppImage(2500);
    auto st = port->Flasher().Flash(Context::Background(), "/dev/x", image, options);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(Padded(image), model->flash()) << c.name;
    EXPECT_EQ(std::vector<std::string>{kSimChip}, calls.chips) << c.name;
  }
}

TEST_F(MemoryFlash, RejectedBlocksAreSentAgainUpToThreeTimes) {
  model_->set_faults({.reject_block = {{1, 2}}});
  std::string image = AppImage(3 * 1024);
  ASSERT_TRUE(Flash(image));
  EXPECT_EQ(image, model_->flash());
  EXPECT_EQ(3, model_->block_sends()[1]);
  EXPECT_EQ(1, model_->block_sends()[2]);
  EXPECT_EQ(1u, model_->begins().size());
}

TEST_F(MemoryFlash, ABlockRejectedThreeTimesFailsThePass) {
  model_->set_faults({.reject_block = {{1, sim::kRejectAlways}}});
  Calls calls;
  auto st = Flash(AppImage(3 * 1024), calls.Options());
  ASSERT_FALSE(st);
  EXPECT_EQ("write flash block 2 of 3: ROM loader rejected command 0x03 (error 0x05)", st.error().Message());
  EXPECT_TRUE(Is(st.error(), ErrROMLoaderRejectedCommand()));
  EXPECT_FALSE(Is(st.error(), ErrStoppedBeforeFlashErase()));
  // Three passes of three sends; each pass began the flash again.
  EXPECT_EQ(9, model_->block_sends()[1]);
  EXPECT_EQ(3u, model_->begins().size());
  EXPECT_EQ(3, calls.erase_started);
  // No reset into the application after a failure.
  EXPECT_TRUE(EndsWith(port_->LineLog(), "D1 R0 D0")) << port_->LineLog();
  EXPECT_TRUE(port_->closed());
}

TEST_F(MemoryFlash, FailuresOfTheFlashSteps) {
  struct Case {
    const char* name;
    sim::RomFaults faults;
    std::string message;
    int erase_started;
  } cases[] = {
      {"flash begin rejected",
       {.reject_flash_begin = true},
       "erase flash: ROM loader rejected command 0x02 (error 0x05)",
       0},
      {"flash begin unanswered", {.silent_flash_begin = true}, "erase flash: ROM loader response timeout", 0},
      // A timeout is not a rejection: no second send within the pass.
      {"block unanswered", {.silent_blocks = {0}}, "write flash block 1 of 2: ROM loader response timeout", 3},
  };
  for (const Case& c : cases) {
    auto model = std::make_shared<sim::RomLoaderModel>();
    model->set_faults(c.faults);
    auto port = std::make_shared<sim::RomMemoryPort>(model, &clock_);
    Calls calls;
    auto st = port->Flasher().Flash(Context::Background(), "/dev/x", AppImage(2000), calls.Options());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(c.message, st.error().Message()) << c.name;
    EXPECT_EQ(c.erase_started, calls.erase_started) << c.name;
    EXPECT_EQ(3u, model->Count(kROMFlashBegin)) << c.name;
    if (!c.faults.silent_blocks.empty()) {
      EXPECT_EQ(3, model->block_sends()[0]) << c.name;
    }
  }
}

TEST_F(MemoryFlash, SilentBoardGivesUpAfterThreePassesOfSevenAttempts) {
  model_->set_faults({.silent = true});
  Calls calls;
  auto st = Flash(AppImage(4096), calls.Options());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrGlowdeckDidNotEnterROMLoader()));
  EXPECT_EQ("Glowdeck did not enter the ESP8266 ROM loader", st.error().Message());
  EXPECT_EQ(105u, model_->Count(kROMSync));  // 3 passes x 7 attempts x 5
  EXPECT_EQ(105u, model_->requests().size());
  EXPECT_EQ(21u, Count(port_->LineLog(), "D1"));
  // Holds alternate 50 and 550 ms after a 100 ms reset: 3 x (7 x 100 +
  // 4 x 50 + 3 x 550).
  EXPECT_EQ(milliseconds(7650), port_->slept());
  // Plus 105 SYNC waits of 100 ms: about 18 s in all, never more.
  EXPECT_GE(Elapsed(), milliseconds(18150));
  EXPECT_LE(Elapsed(), milliseconds(18500));
  EXPECT_EQ(0, calls.erase_started);
  EXPECT_TRUE(port_->closed());
}

TEST_F(MemoryFlash, BoardReachingItsLoaderLateIsFoundOnALaterAttempt) {
  // The first two attempts (five SYNCs each) go unanswered.
  model_->set_faults({.ignore_syncs = 10});
  std::string image = AppImage(1024);
  ASSERT_TRUE(Flash(image));
  EXPECT_EQ(image, model_->flash());
  EXPECT_EQ(11u, model_->Count(kROMSync));
  EXPECT_EQ(3u, Count(port_->LineLog(), "D1"));
  // 100+50, 100+550, 100+50, then the 100 ms reset into the application.
  EXPECT_EQ(milliseconds(1050), port_->slept());
}

TEST_F(MemoryFlash, ChipChecksBeforeAnyFlashBeginStopBeforeTheErase) {
  struct Case {
    const char* name;
    std::string expected_chip;
    bool refuse;
    sim::RomFaults faults;
    std::string message;
  } cases[] = {
      {"wrong chip",
       "0000000000000001",
       false,
       {},
       std::string("stopped before the flash erase: the chip is ") + kSimChip + ", expected 0000000000000001"},
      {"refused by the caller", "", true, {}, "stopped before the flash erase: rescue record: disk full"},
      {"chip id unreadable",
       kSimChip,
       false,
       {.silent_read_reg = true},
       "stopped before the flash erase: read chip identity: ROM loader response timeout"},
  };
  for (const Case& c : cases) {
    auto model = std::make_shared<sim::RomLoaderModel>();
    model->set_faults(c.faults);
    auto port = std::make_shared<sim::RomMemoryPort>(model, &clock_);
    Calls calls;
    ROMFlashOptions options = calls.Options();
    options.ExpectedChipID = c.expected_chip;
    if (c.refuse)
      options.ChipIdentified = [](const std::string&) { return Fail(NewError("rescue record: disk full")); };
    auto st = port->Flasher().Flash(Context::Background(), "/dev/x", AppImage(2000), options);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(c.message, st.error().Message()) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrStoppedBeforeFlashErase())) << c.name;
    EXPECT_EQ(0u, model->Count(kROMFlashBegin)) << c.name;
    EXPECT_EQ(0, calls.erase_started) << c.name;
  }
}

TEST_F(MemoryFlash, EveryPassIdentifiesTheSameChip) {
  model_->set_faults({.reject_block = {{0, sim::kRejectAlways}}});
  std::vector<std::string> chips;
  ROMFlashOptions options;
  options.ChipIdentified = [&](const std::string& chip) {
    chips.push_back(chip);
    return Ok();
  };
  ASSERT_FALSE(Flash(AppImage(2000), options));
  EXPECT_EQ((std::vector<std::string>{kSimChip, kSimChip, kSimChip}), chips);
}

TEST_F(MemoryFlash, AnotherChipAfterAFlashBeginIsRefusedAsPossiblyErased) {
  model_->set_faults({.reject_block = {{0, sim::kRejectAlways}}});
  // The board is swapped while the first pass writes.
  model_->OnRequest([m = model_.get()](const sim::RomRequest& r) {
    if (r.command == kROMFlashBegin) m->SetChipRegisters(0x22222222, 0x11111111);
  });
  std::vector<std::string> chips;
  ROMFlashOptions options;
  options.ChipIdentified = [&](const std::string& chip) {
    chips.push_back(chip);
    return Ok();
  };
  auto st = Flash(AppImage(2000), options);
  ASSERT_FALSE(st);
  EXPECT_EQ(std::string("chip check after an earlier flash begin, which may have erased: the chip is "
                        "1111111122222222, expected ") +
                kSimChip,
            st.error().Message());
  EXPECT_FALSE(Is(st.error(), ErrStoppedBeforeFlashErase()));
  EXPECT_EQ(std::vector<std::string>{kSimChip}, chips);
  EXPECT_EQ(1u, model_->Count(kROMFlashBegin));
}

TEST_F(MemoryFlash, AnEndedContextStopsWithoutFurtherPasses) {
  {  // Cancelled before the call: the port is opened and closed, nothing sent.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto st = Flash(AppImage(2000), {}, ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ContextCanceled()));
    EXPECT_EQ(0u, model_->requests().size());
    EXPECT_TRUE(port_->closed());
  }
  {  // Cancelled once writing began: the context's own error, unwrapped.
    auto model = std::make_shared<sim::RomLoaderModel>();
    auto port = std::make_shared<sim::RomMemoryPort>(model, &clock_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ROMFlashOptions options;
    options.EraseStarted = cancel;
    auto st = port->Flasher().Flash(ctx, "/dev/x", AppImage(2000), options);
    ASSERT_FALSE(st);
    EXPECT_EQ("context canceled", st.error().Message());
    EXPECT_EQ(1u, model->Count(kROMFlashBegin));
    EXPECT_EQ(0u, model->Count(kROMFlashData));
  }
  {  // Cancelled after the chip check: nothing was erased yet.
    auto model = std::make_shared<sim::RomLoaderModel>();
    auto port = std::make_shared<sim::RomMemoryPort>(model, &clock_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ROMFlashOptions options;
    options.ChipIdentified = [cancel](const std::string&) {
      cancel();
      return Ok();
    };
    auto st = port->Flasher().Flash(ctx, "/dev/x", AppImage(2000), options);
    ASSERT_FALSE(st);
    EXPECT_EQ("stopped before the flash erase: context canceled", st.error().Message());
    EXPECT_TRUE(Is(st.error(), ErrStoppedBeforeFlashErase()));
    EXPECT_EQ(0u, model->Count(kROMFlashBegin));
    EXPECT_EQ(2u, model->Count(kROMReadReg));  // one pass only
  }
}

TEST_F(MemoryFlash, AWriteTheBoardNeverTakesFailsAtItsDeadline) {
  flasher_.write_timeout = milliseconds(20);
  port_->BlockWritesWhen(
      [](std::string_view frame) { return frame.size() > 2 && static_cast<uint8_t>(frame[2]) == kROMFlashData; });
  auto st = Flash(AppImage(2000));
  ASSERT_FALSE(st);
  EXPECT_EQ("write flash block 1 of 2: serial write timeout", st.error().Message());
  EXPECT_EQ(3u, model_->Count(kROMFlashBegin));
  EXPECT_TRUE(port_->closed());  // which releases the stuck writes
}

TEST(ROMFlashOpenTest, AnUnopenablePortIsATransportError) {
  auto st = FlashESP8266AppImageWithOptions(Context::Background(), "/nonexistent/glowdeck-rom", AppImage(2000), {});
  ASSERT_FALSE(st);
  const TransportError* te = As<TransportError>(st.error());
  ASSERT_NE(nullptr, te);
  EXPECT_EQ("transport/serial-open", te->code());
  EXPECT_EQ("rescue-open", te->op());
  EXPECT_EQ("/nonexistent/glowdeck-rom", te->path());
  EXPECT_EQ("Quit other apps that use the Glowdeck cable, then retry.", te->RecoveryAction());
  EXPECT_EQ(
      "transport/serial-open (rescue-open) path=/nonexistent/glowdeck-rom: open /nonexistent/glowdeck-rom: "
      "no such file or directory",
      st.error().Message());
}

// ---- The loader double itself ------------------------------------------------

// Sends one request to the model; the status and error bytes of its answer
// and how long the loader took.
struct Answer {
  uint8_t status = 0xFF;
  uint8_t error = 0xFF;
  Duration delay{};
};
Answer Ask(sim::RomLoaderModel& model, uint8_t command, std::string_view data, uint32_t checksum = 0) {
  Answer a;
  for (const sim::RomReply& reply : model.Receive(SlipEncode(ROMCommandPacket(command, data, checksum)))) {
    SlipDecoder decoder;
    for (char c : reply.bytes) {
      auto frame = decoder.Feed(static_cast<uint8_t>(c));
      if (!frame || frame->size() < 10 || static_cast<uint8_t>((*frame)[1]) != command) continue;
      a.status = static_cast<uint8_t>((*frame)[frame->size() - 2]);
      a.error = static_cast<uint8_t>((*frame)[frame->size() - 1]);
      a.delay = reply.delay;
    }
  }
  return a;
}

Answer Begin(sim::RomLoaderModel& model, uint32_t erase, uint32_t blocks, uint32_t offset = 0) {
  return Ask(model, kROMFlashBegin, ROMWords({erase, blocks, 1024, offset}));
}

Answer Block(sim::RomLoaderModel& model, uint32_t seq, const std::string& data) {
  return Ask(model, kROMFlashData, ROMWords({static_cast<uint32_t>(data.size()), seq, 0, 0}) + data,
             ROMChecksum(data));
}

// What the loader erases for a FLASH_BEGIN, seen through the flash: the
// figure the flasher announces erases exactly the image's sectors; the
// plain sector count erases a 64 KiB block's head twice over, a size of 0
// nothing at all.
TEST(RomLoaderDouble, EraseFollowsTheROMsSectorRule) {
  struct Case {
    const char* name;
    size_t sectors;  // of the image
    uint32_t announced;
    size_t erased;  // sectors
  } cases[] = {
      {"flasher's figure, 100 sectors", 100, ROMEraseSize(100 * 4096), 100},
      {"flasher's figure, 20 sectors", 20, ROMEraseSize(20 * 4096), 20},
      {"flasher's figure, 256 sectors", 256, ROMEraseSize(256 * 4096), 256},
      {"plain size, 100 sectors", 100, 100 * 4096, 116},
      {"plain size, 4 sectors", 4, 4 * 4096, 8},
      {"nothing", 100, 0, 0},
  };
  for (const Case& c : cases) {
    sim::RomLoaderModel model;
    const std::string before = model.chip();
    Answer a = Begin(model, c.announced, static_cast<uint32_t>(c.sectors * 4));
    ASSERT_EQ(0, a.status) << c.name;
    const std::string chip = model.chip();
    EXPECT_EQ(std::string(c.erased * 4096, '\xFF'), chip.substr(0, c.erased * 4096)) << c.name;
    EXPECT_TRUE(chip.substr(c.erased * 4096) == before.substr(c.erased * 4096)) << c.name;
    // About 30 s per MiB erased.
    EXPECT_EQ(Duration(seconds(30)) * static_cast<int64_t>(c.erased) / 256, a.delay) << c.name;
  }
}

std::string And(const std::string& a, const std::string& b) {
  std::string out(a);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(a[i] & b[i]);
  return out;
}

TEST(RomLoaderDouble, BlocksComeInOrderAndOnlyClearBits) {
  sim::RomLoaderModel model;
  const std::string old = model.chip().substr(0, 2048);
  const std::string data = AppImage(1024);
  const std::string ones(1024, '\xFF');

  EXPECT_EQ(sim::kRomErrorFailed, Block(model, 0, data).error);  // before any flash begin

  // Nothing erased: the block is taken, but lands on old data.
  ASSERT_EQ(0, Begin(model, 0, 1).status);
  ASSERT_EQ(0, Block(model, 0, data).status);
  EXPECT_EQ(And(old.substr(0, 1024), data), model.flash());
  EXPECT_NE(data, model.flash());
  EXPECT_EQ(sim::kRomErrorFailed, Block(model, 1, data).error);  // beyond the one block announced

  ASSERT_EQ(0, Begin(model, ROMEraseSize(8192), 2).status);
  EXPECT_EQ(std::string(8192, '\xFF'), model.chip().substr(0, 8192));
  EXPECT_EQ(sim::kRomErrorFailed, Block(model, 1, data).error);  // out of sequence
  EXPECT_EQ(0, Block(model, 0, data).status);
  EXPECT_EQ(sim::kRomErrorFailed, Block(model, 0, ones).error);  // again: out of sequence
  EXPECT_EQ(0, Block(model, 1, ones).status);
  EXPECT_EQ(3u, model.blocks_accepted());
  EXPECT_EQ(data + ones, model.flash());
}

TEST(RomLoaderDouble, MalformedRequestsAreInvalidMessagesAndWriteRegIsTaken) {
  sim::RomLoaderModel model;
  EXPECT_EQ(sim::kRomErrorInvalidMessage, Ask(model, kROMFlashBegin, ROMWords({4096, 1, 1024})).error);
  EXPECT_EQ(sim::kRomErrorInvalidMessage, Ask(model, kROMReadReg, ROMWords({kChipIDRegLow, 0})).error);
  EXPECT_EQ(sim::kRomErrorInvalidMessage, Ask(model, kROMFlashData, ROMWords({1024, 0})).error);
  EXPECT_EQ(sim::kRomErrorInvalidMessage, Ask(model, 0x7E, "").error);  // no such command
  // A length field that disagrees with the data.
  std::string packet = ROMCommandPacket(kROMReadReg, ROMWords({kChipIDRegLow}), 0);
  packet[2] = 8;
  Answer a;
  for (const sim::RomReply& r : model.Receive(SlipEncode(packet))) {
    a.error = static_cast<uint8_t>(r.bytes[r.bytes.size() - 2]);  // before the closing 0xC0
  }
  EXPECT_EQ(sim::kRomErrorInvalidMessage, a.error);
  // A block with a bad checksum.
  ASSERT_EQ(0, Begin(model, 4096, 1).status);
  EXPECT_EQ(sim::kRomErrorChecksum,
            Ask(model, kROMFlashData, ROMWords({1024, 0, 0, 0}) + std::string(1024, 'x'), 0x12).error);
  EXPECT_EQ(1u, model.bad_checksums());
  // A region beyond the end of the chip cannot be erased.
  EXPECT_EQ(sim::kRomErrorFailed, Begin(model, 4096, 1, sim::kRomDefaultFlashBytes).error);

  Answer reg = Ask(model, 0x09, ROMWords({0x60000240, 1, 0xFFFFFFFF, 0}));
  EXPECT_EQ(0, reg.status);
  EXPECT_EQ(0, reg.error);
  EXPECT_EQ(0u, model.blocks_accepted());
}

// The real flasher (platform port, real clock) against the simulated loader
// on a pseudo-terminal, with answers split, preceded by stale SYNC answers
// and by spoiled frames.
TEST(ROMFlashPtyTest, ImageArrivesWholeOverAPseudoTerminal) {
  auto model = std::make_shared<sim::RomLoaderModel>();
  model->set_faults({.stale_sync_before_reply = true, .bad_escape_before_reply = true, .split_reply_bytes = 3});
  auto sim = sim::EspRomSim::Start(model);
  ASSERT_TRUE(sim) << sim.error().Message();

  std::string image = AppImage(1500);
  Calls calls;
  ROMFlashOptions options = calls.Options();
  options.ExpectedChipID = kSimChip;
  options.ChipIdentified = [&](const std::string& chip) {
    calls.chips.push_back(chip);
    return Ok();
  };
  auto st = FlashESP8266AppImageWithOptions(Context::Background(), (*sim)->path(), image, options);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Padded(image), model->flash());
  EXPECT_EQ(0u, model->bad_checksums());
  EXPECT_EQ(std::vector<std::string>{kSimChip}, calls.chips);
  EXPECT_EQ((std::vector<int>{50, 100}), calls.progress);
  EXPECT_EQ(1, calls.erase_started);
  // The port was released: it opens again.
  EXPECT_TRUE(ProbePort((*sim)->path()));
}

}  // namespace
}  // namespace glowdeck::usb
