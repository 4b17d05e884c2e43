/*
 * Writes an app image into an ESP8266's flash over a serial port by talking to the chip's ROM boot
 * loader, then resets the board so it runs the image. ROMFlasher::Flash checks the image, opens
 * the port and hands both to a RomLoader that lives for that one call. A pass resets into the
 * loader, syncs, checks the chip id if wanted, erases, then sends numbered blocks; a failed pass
 * starts again from the reset. Commands go through Exchange, which frames them with SLIP and picks
 * the matching reply out of ReadFrame's stream. The order matters, because Connect also sets the
 * read timeout that ReadFrame's deadline checks depend on.
 */
#include "usb/romflash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "errcode/errcode.hpp"
#include "usb/slip.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::usb {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kPasses = 3;
constexpr int kConnectAttempts = 7;
constexpr int kSyncsPerAttempt = 5;
// Counts the first send too, so a rejected block is repeated at most twice within a pass.
constexpr int kBlockSends = 3;

// Kept well below the command timeouts so ReadFrame gets back to its deadline check often: a 100
// ms sync wait spans about five reads.
constexpr Duration kLoaderReadTimeout = milliseconds(20);
constexpr Duration kSyncTimeout = milliseconds(100);
constexpr Duration kCommandTimeout = seconds(3);
constexpr Duration kRomCloseTimeout = milliseconds(200);
constexpr Duration kResetHold = milliseconds(100);
// Attempts alternate a short and a long hold of the boot strap after the
// reset: boards differ in how long it must stay low.
constexpr Duration kEnterDelayShort = milliseconds(50);
constexpr Duration kEnterDelayLong = milliseconds(550);
// Erasing takes about 30 s per MiB.
constexpr int64_t kEraseNanosPerMiB = 30'000'000'000;
constexpr size_t kMiB = 1048576;
constexpr size_t kSectorSize = 4096;
constexpr size_t kSectorsPerBlock = 16;  // a 64 KiB erase block
constexpr size_t kRomReadChunk = 256;

constexpr uint8_t kDirectionRequest = 0x00;
constexpr uint8_t kDirectionResponse = 0x01;
constexpr size_t kHeaderSize = 8;

constexpr char kRecoveryRescueOpen[] = "Quit other apps that use the Glowdeck cable, then retry.";

// Plain char may be signed; without the cast a byte such as 0xC0 could turn negative and spoil
// comparisons and shifts.
uint8_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Bytes are widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a
// signed int. There is no bounds check: the caller must ensure that at + 3 lies inside s.
uint32_t Le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(Byte(s, at)) | static_cast<uint32_t>(Byte(s, at + 1)) << 8 |
         static_cast<uint32_t>(Byte(s, at + 2)) << 16 | static_cast<uint32_t>(Byte(s, at + 3)) << 24;
}

void SleepRealTime(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

// The cause survives only as message text; the error being wrapped is ErrStoppedBeforeFlashErase,
// so that is the one to test for.
Error StoppedBeforeErase(const Error& cause) {
  return WrapWithMessage(fmt::format("{}: {}", ErrStoppedBeforeFlashErase().Message(), cause.Message()),
                         ErrStoppedBeforeFlashErase());
}

// One call's conversation with the boot loader. The flash-begun flag and the
// learned chip id carry over between passes of the call.
class RomLoader {
 public:
  // Keeps references to env and options, so both must outlive the loader. The expected chip id is
  // copied because CheckChip may fill it in later.
  RomLoader(SerialPortPtr port, const ROMFlasher& env, const ROMFlashOptions& options)
      : port_(std::move(port)), env_(env), options_(options), expected_chip_(options.ExpectedChipID) {}

  Status FlashAndBoot(const Context& ctx, std::string_view image) {
    std::optional<Error> last;
    for (int pass = 0; pass < kPasses; ++pass) {
      Status st = Connect(ctx);
      if (st) st = Flash(ctx, image);
      if (st) {
        // No closing command is sent to the loader; this reset is what starts the new image, and
        // it happens only after a complete pass.
        HardReset();
        return Ok();
      }
      // The loop runs at least once, so last is set whenever the code after it is reached. The
      // error of the latest pass replaces earlier ones.
      last = st.error();
      if (ctx.Done()) break;
    }
    return Fail(*last);
  }

 private:
  SteadyTime Now() const { return env_.now ? env_.now() : std::chrono::steady_clock::now(); }

  void Sleep(Duration d) const {
    if (env_.sleep) {
      env_.sleep(d);
    } else {
      SleepRealTime(d);
    }
  }

  // With a silent chip, four short and three long attempts, each with five 100 ms syncs, take
  // about 6 s before this gives up. Any failed sync, even a port error, just leads to the next
  // try.
  Status Connect(const Context& ctx) {
    if (auto st = port_->SetReadTimeout(kLoaderReadTimeout); !st) return st;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (ctx.Done()) return Fail(*ctx.Err());
      EnterLoader(attempt % 2 == 0 ? kEnterDelayShort : kEnterDelayLong);
      DiscardInput();
      for (int sync = 0; sync < kSyncsPerAttempt; ++sync) {
        if (!Exchange(kROMSync, ROMSyncPayload(), 0, kSyncTimeout)) continue;
        // The chip answers one SYNC several times; drop what follows.
        (void)ReadFrame(Now() + kSyncTimeout);
        DiscardInput();
        return Ok();
      }
    }
    return Fail(ErrGlowdeckDidNotEnterROMLoader());
  }

  // Holds the chip in reset (RTS) while DTR pulls its boot strap low, then
  // lets it start into the loader. Line failures are ignored: the SYNC that
  // follows tells whether it worked.
  void EnterLoader(Duration delay) {
    (void)port_->SetDTR(false);
    (void)port_->SetRTS(true);
    Sleep(kResetHold);
    (void)port_->SetDTR(true);
    (void)port_->SetRTS(false);
    Sleep(delay);
    (void)port_->SetDTR(false);
  }

  void HardReset() { ResetBoard(port_, env_.sleep ? env_.sleep : SleepFn(SleepRealTime)); }

  // Clears the driver's input, the local buffer and any half-decoded frame together. Leaving one
  // of them would let stale bytes run into the next reply.
  void DiscardInput() {
    (void)port_->ResetInputBuffer();
    buffer_.clear();
    read_at_ = 0;
    decoder_.Reset();
  }

  Status Flash(const Context& ctx, std::string_view image) {
    if (auto st = CheckChip(); !st) return st;
    if (ctx.Done()) return Fail(StoppedBeforeErase(*ctx.Err()));

    // Rounds up, so a partly filled last block still counts.
    const size_t blocks = (image.size() + kROMFlashBlockSize - 1) / kROMFlashBlockSize;
    // Uses the bytes really erased, not the announced size. Multiplying before dividing keeps
    // fractions of a MiB: 512 KiB gives 15 s, while small images get the 3 s floor.
    const Duration erase_timeout =
        std::max<Duration>(kCommandTimeout, Duration(static_cast<int64_t>(ROMErasedBytes(image.size())) *
                                                     kEraseNanosPerMiB / static_cast<int64_t>(kMiB)));
    // Set before sending, because a command whose reply is lost may still have started the erase.
    flash_begun_ = true;
    auto begun = Exchange(kROMFlashBegin,
                          ROMWords({ROMEraseSize(image.size()), static_cast<uint32_t>(blocks),
                                    static_cast<uint32_t>(kROMFlashBlockSize), 0}),
                          0, erase_timeout);
    if (!begun) return Fail(Wrap("erase flash", begun.error()));
    if (options_.EraseStarted) options_.EraseStarted();

    size_t reported = 0;
    for (size_t i = 0; i < blocks; ++i) {
      if (ctx.Done()) return Fail(*ctx.Err());
      // The last block is filled up with erased-flash bytes.
      std::string data(image.substr(i * kROMFlashBlockSize, kROMFlashBlockSize));
      data.resize(kROMFlashBlockSize, '\xFF');
      const std::string payload =
          ROMWords({static_cast<uint32_t>(kROMFlashBlockSize), static_cast<uint32_t>(i), 0, 0}) + data;
      // Covers the padded block only, not the four words in front of it.
      const uint32_t checksum = ROMChecksum(data);
      Result<std::string> sent;
      for (int send = 0; send < kBlockSends; ++send) {
        sent = Exchange(kROMFlashData, payload, checksum, kCommandTimeout);
        // Only a rejection by the loader is worth the same block again. A timeout or port error
        // ends the pass, and the next one starts over from the reset.
        if (sent || !Is(sent.error(), ErrROMLoaderRejectedCommand())) break;
      }
      if (!sent) return Fail(Wrapf(sent.error(), "write flash block {} of {}", i + 1, blocks));
      // Reports only when another tenth is complete. With 4 blocks the values are 20, 50, 70 and
      // 100; a new pass starts counting again.
      const size_t tenths = (10 * i + 10) / blocks;
      if (tenths > reported && options_.Progress) {
        options_.Progress(static_cast<int>(10 * tenths));
        reported = tenths;
      }
    }
    return Ok();
  }

  // Without an expected id or a callback nothing is read and no chip is remembered between passes.
  // The callback runs before the erase of its pass, and an error from it fails that pass.
  Status CheckChip() {
    if (expected_chip_.empty() && !options_.ChipIdentified) return Ok();
    auto low = ReadRegister(kChipIDRegLow);
    if (!low) return Fail(ChipCheckError(Wrap("read chip identity", low.error())));
    auto high = ReadRegister(kChipIDRegHigh);
    if (!high) return Fail(ChipCheckError(Wrap("read chip identity", high.error())));
    // High word first, 16 lowercase hex digits with leading zeros: high 0x1 and low 0xab give
    // 00000001000000ab. The comparison is textual, so an expected id must have the same form.
    std::string chip = fmt::format("{:08x}{:08x}", *high, *low);
    if (!expected_chip_.empty() && chip != expected_chip_) {
      return Fail(ChipCheckError(Errorf("the chip is {}, expected {}", chip, expected_chip_)));
    }
    if (options_.ChipIdentified) {
      if (auto st = options_.ChipIdentified(chip); !st) return Fail(ChipCheckError(st.error()));
    }
    // A later pass must find the same chip.
    expected_chip_ = std::move(chip);
    return Ok();
  }

  Error ChipCheckError(const Error& cause) const {
    // Once a flash begin has gone out in any pass, the flash can no longer be reported as
    // untouched.
    if (flash_begun_) return Wrap("chip check after an earlier flash begin, which may have erased", cause);
    return StoppedBeforeErase(cause);
  }

  Result<uint32_t> ReadRegister(uint32_t address) {
    auto reply = Exchange(kROMReadReg, ROMWords({address}), 0, kCommandTimeout);
    if (!reply) return Fail(reply.error());
    // The register value sits in header bytes 4 to 7. Exchange returns only replies of at least
    // ten bytes, so the read stays in range.
    return Le32(*reply, 4);
  }

  // Sends one command and waits for the frame that answers it; frames
  // answering other commands (late SYNC echoes) are skipped. Writing and
  // waiting share the one timeout.
  Result<std::string> Exchange(uint8_t command, std::string_view data, uint32_t checksum, Duration timeout) {
    const std::string frame = SlipEncode(ROMCommandPacket(command, data, checksum));
    const SteadyTime deadline = Now() + timeout;
    // A zero or negative env_.write_timeout means no separate limit; a positive one can only
    // shorten the write.
    const Duration write_timeout =
        env_.write_timeout > Duration::zero() ? std::min(env_.write_timeout, timeout) : timeout;
    if (auto st = WriteWithTimeout(port_, frame, write_timeout); !st) return Fail(st.error());
    for (;;) {
      auto got = ReadFrame(deadline);
      if (!got) return Fail(got.error());
      const std::string& f = *got;
      if (f.size() < kHeaderSize || Byte(f, 0) != kDirectionResponse || Byte(f, 1) != command) continue;
      // The body length is little-endian, and the body's last two bytes are status and error. With
      // a length of 2 they are bytes 8 and 9; shorter bodies or truncated frames are skipped like
      // foreign ones.
      const size_t size = static_cast<size_t>(Byte(f, 2)) | static_cast<size_t>(Byte(f, 3)) << 8;
      if (size < 2 || f.size() < kHeaderSize + size) continue;
      const uint8_t status = Byte(f, kHeaderSize + size - 2);
      const uint8_t error = Byte(f, kHeaderSize + size - 1);
      if (status == 0) return std::move(*got);
      return Fail(WrapWithMessage(
          fmt::format("{} 0x{:02x} (error 0x{:02x})", ErrROMLoaderRejectedCommand().Message(), command, error),
          ErrROMLoaderRejectedCommand()));
    }
  }

  // The next SLIP frame, reading the port (20 ms at a time) until deadline.
  Result<std::string> ReadFrame(SteadyTime deadline) {
    uint8_t chunk[kRomReadChunk];
    for (;;) {
      // Decodes what is already buffered before looking at the clock, so a frame that has arrived
      // is returned even past the deadline. Bytes after it stay for the next call.
      while (read_at_ < buffer_.size()) {
        if (auto frame = decoder_.Feed(Byte(buffer_, read_at_++))) return std::move(*frame);
      }
      buffer_.clear();
      read_at_ = 0;
      if (Now() >= deadline) return Fail(ErrROMLoaderResponseTimeout());
      auto n = port_->Read(chunk);
      if (!n) return Fail(n.error());
      buffer_.append(reinterpret_cast<const char*>(chunk), std::min(*n, sizeof chunk));
    }
  }

  SerialPortPtr port_;
  const ROMFlasher& env_;
  const ROMFlashOptions& options_;
  std::string expected_chip_;
  // Received bytes not yet decoded, from read_at_ on; an open frame stays
  // open in decoder_ across reads.
  std::string buffer_;
  size_t read_at_ = 0;
  SlipDecoder decoder_;
  // Set for good just before the first flash begin goes out.
  bool flash_begun_ = false;
};

}  // namespace

const Error& ErrNotESP8266AppImage() {
  static const Error e = NewError("firmware is not an ESP8266 app image");
  return e;
}

const Error& ErrStoppedBeforeFlashErase() {
  static const Error e = NewError("stopped before the flash erase");
  return e;
}

const Error& ErrGlowdeckDidNotEnterROMLoader() {
  static const Error e = NewError("Glowdeck did not enter the ESP8266 ROM loader");
  return e;
}

const Error& ErrROMLoaderRejectedCommand() {
  static const Error e = NewError("ROM loader rejected command");
  return e;
}

const Error& ErrROMLoaderResponseTimeout() {
  static const Error e = NewError("ROM loader response timeout");
  return e;
}

// XORs all bytes onto 0xEF, so the result fits in 8 bits: bytes 01 02 give 0xEC, and empty data
// gives 0xEF.
uint32_t ROMChecksum(std::string_view data) {
  uint8_t sum = 0xEF;
  for (char c : data) sum ^= static_cast<uint8_t>(c);
  return sum;
}

// Announces less than the image needs, because the loader erases extra sectors, as ROMErasedBytes
// models. An image of 100 sectors announces 84, and 84 + 16 makes 100; one of 20 announces 10,
// which is doubled to 20. Odd counts below 32 round up, so 21 announces 11 and erases 22.
uint32_t ROMEraseSize(size_t length) {
  const size_t sectors = (length + kSectorSize - 1) / kSectorSize;
  const size_t head = std::min<size_t>(sectors, kSectorsPerBlock);
  if (sectors < 2 * head) return static_cast<uint32_t>((sectors + 1) / 2 * kSectorSize);
  return static_cast<uint32_t>((sectors - head) * kSectorSize);
}

// The loader erases the announced sectors plus as many again, up to 16 more.
size_t ROMErasedBytes(size_t length) {
  const size_t announced = ROMEraseSize(length) / kSectorSize;
  return (announced + std::min(announced, kSectorsPerBlock)) * kSectorSize;
}

// Writes each word low byte first whatever the host's byte order: 0x1234 becomes 34 12 00 00.
std::string ROMWords(std::initializer_list<uint32_t> words) {
  std::string out;
  out.reserve(words.size() * 4);
  for (uint32_t w : words) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((w >> shift) & 0xFF));
  }
  return out;
}

// Header layout is direction, command, 16-bit data length, 32-bit checksum. Only the low 16 bits
// of the length are sent, so data must stay below 65536 bytes. SLIP framing is added by Exchange.
std::string ROMCommandPacket(uint8_t command, std::string_view data, uint32_t checksum) {
  std::string packet;
  packet.reserve(kHeaderSize + data.size());
  packet.push_back(static_cast<char>(kDirectionRequest));
  packet.push_back(static_cast<char>(command));
  packet.push_back(static_cast<char>(data.size() & 0xFF));
  packet.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
  packet += ROMWords({checksum});
  packet.append(data);
  return packet;
}

const std::string& ROMSyncPayload() {
  // The explicit length 4 takes exactly the four leading bytes, without relying on a terminator.
  static const std::string payload = std::string("\x07\x07\x12\x20", 4) + std::string(32, '\x55');
  return payload;
}

// These hooks may also be empty later: the code that uses them falls back to the same defaults.
ROMFlasher::ROMFlasher()
    : opener(DefaultOpener()), sleep(SleepRealTime), now([] { return std::chrono::steady_clock::now(); }) {}

Status ROMFlasher::Flash(const Context& ctx, const std::string& port, std::string_view image,
                         const ROMFlashOptions& options) const {
  // Checked before the port is opened, so a wrong image never disturbs the board. The empty test
  // must come first because Byte reads index 0.
  if (image.empty() || Byte(image, 0) != kESP8266AppImageMagic || image.size() > kMaxESP8266AppImageBytes) {
    return Fail(ErrNotESP8266AppImage());
  }
  SerialMode mode;
  mode.baud_rate = options.Baud > 0 ? options.Baud : kDefaultROMFlashBaud;
  mode.data_bits = 8;
  // Both control lines start released, since RTS holds the chip in reset and DTR pulls its boot
  // strap; EnterLoader drives them later.
  mode.initial_dtr = false;
  mode.initial_rts = false;
  auto opened = (opener ? opener : DefaultOpener())->Open(port, mode);
  if (!opened) {
    return Fail(
        WrapTransportError(errcode::kTransportSerialOpen, "rescue-open", port, opened.error(), kRecoveryRescueOpen));
  }
  RomLoader loader(*opened, *this, options);
  // The result is fixed before the port is closed, so trouble while closing cannot change the
  // outcome.
  Status result = loader.FlashAndBoot(ctx, image);
  (void)ClosePortBestEffort(*opened, port, kRomCloseTimeout);
  return result;
}

Status FlashESP8266AppImageWithOptions(const Context& ctx, const std::string& port, std::string_view image,
                                       const ROMFlashOptions& options) {
  // The temporary flasher lives until this full expression ends, which covers the loader's
  // reference to it.
  return ROMFlasher().Flash(ctx, port, image, options);
}

}  // namespace glowdeck::usb
