/*
 * Turns a byte stream into requests, carries them out on an in-memory flash image and returns
 * framed answers with their delays. Receive keeps an unfinished frame between calls, logs each
 * request, runs the hook and calls Answer, which applies the scripted faults and passes flash
 * commands on. A flash begin fixes the offset, block size and block count that later data blocks
 * are checked against, so blocks without one fail. One mutex covers all of this state and is not
 * held while the hook runs.
 */
#include "testing/esp_rom_sim/rom_loader.hpp"

#include <algorithm>
#include <cstdio>

namespace glowdeck::sim {

namespace {

constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;

constexpr uint8_t kFlashBegin = 0x02;
constexpr uint8_t kFlashData = 0x03;
constexpr uint8_t kFlashEnd = 0x04;
constexpr uint8_t kSync = 0x08;
constexpr uint8_t kWriteReg = 0x09;
constexpr uint8_t kReadReg = 0x0A;

constexpr size_t kSectorsPerBlock = 16;  // a 64 KiB erase block
constexpr int64_t kMiB = 1024 * 1024;

constexpr uint32_t kReg50 = 0x3FF00050;
constexpr uint32_t kReg54 = 0x3FF00054;

// Low byte first: 50 0A DB C0 gives 0xC0DB0A50. Each byte passes through uint8_t because a
// negative char would spread its sign bits over the word. The caller makes sure that four bytes
// are there.
uint32_t Word(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

void PutWord(std::string& out, uint32_t w) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((w >> shift) & 0xFF));
}

// Ten bytes before framing: a leading 1 where requests have 0, the command, a data length of 2
// with its low byte first, the value, and the two status bytes which that length counts.
std::string Response(uint8_t command, uint32_t value, uint8_t status, uint8_t error) {
  std::string p;
  p.push_back('\x01');
  p.push_back(static_cast<char>(command));
  p.push_back('\x02');
  p.push_back('\x00');
  PutWord(p, value);
  p.push_back(static_cast<char>(status));
  p.push_back(static_cast<char>(error));
  return RomSlipFrame(p);
}

std::string OkResponse(uint8_t command, uint32_t value = 0) { return Response(command, value, 0, 0); }
std::string Refuse(uint8_t command, uint8_t error) { return Response(command, 0, 1, error); }

RomReply Now(std::string bytes) { return RomReply{std::chrono::nanoseconds(0), std::move(bytes)}; }

}  // namespace

// Inside the packet 0xC0 and 0xDB are replaced by pairs, so 0xC0 on the wire can only be a frame
// edge. The packet 01 C0 DB becomes C0 01 DB DC DB DD C0.
std::string RomSlipFrame(std::string_view packet) {
  std::string out(1, static_cast<char>(kEnd));
  for (char c : packet) {
    switch (static_cast<uint8_t>(c)) {
      case kEnd:
        out += "\xDB\xDC";
        break;
      case kEsc:
        out += "\xDB\xDD";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back(static_cast<char>(kEnd));
  return out;
}

RomSectorRange RomErasedSectors(uint32_t offset, uint32_t size) {
  const size_t first = offset / kRomSectorBytes;
  const size_t requested = (static_cast<size_t>(size) + kRomSectorBytes - 1) / kRomSectorBytes;
  // For offset 0x9000 and size 0x5000, first is 9 and 5 sectors are requested; 7 remain up to the
  // boundary, so head is 5 and 10 sectors go. For offset 0 and size 0x20000, 32 are requested,
  // head is 16 and 48 go. A size of zero erases nothing.
  const size_t head = std::min(kSectorsPerBlock - first % kSectorsPerBlock, requested);
  return {first, requested + head};
}

std::string RomFactoryFlash(size_t bytes) {
  std::string flash(bytes, '\0');
  // A fixed start gives the same image on every run. It must not be zero, from which the shifts
  // and XORs below would yield zeros forever.
  uint32_t x = 0x2545F491;
  for (char& c : flash) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0x7F);  // never 0xFF: old data, not erased flash
  }
  return flash;
}

RomLoaderModel::RomLoaderModel(uint32_t reg50, uint32_t reg54, size_t flash_bytes)
    : reg50_(reg50), reg54_(reg54), chip_(RomFactoryFlash(flash_bytes)) {}

RomFaults RomLoaderModel::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

void RomLoaderModel::set_faults(RomFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

void RomLoaderModel::SetChipRegisters(uint32_t reg50, uint32_t reg54) {
  std::lock_guard lock(mu_);
  reg50_ = reg50;
  reg54_ = reg54;
}

std::string RomLoaderModel::ChipID() const {
  std::lock_guard lock(mu_);
  // Sixteen digits and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", reg54_, reg50_);
  return text;
}

void RomLoaderModel::OnRequest(std::function<void(const RomRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<RomReply> RomLoaderModel::Receive(std::string_view bytes) {
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mu_);
    for (char c : bytes) {
      auto b = static_cast<uint8_t>(c);
      if (b == kEnd) {
        // One 0xC0 ends a frame and opens the next, so two in a row give an empty frame, which is
        // dropped. A frame with a bad escape, or one that ends right after 0xDB, is dropped as
        // well, and decoding starts afresh here.
        if (in_frame_ && !frame_.empty() && !spoiled_ && !escape_) frames.push_back(frame_);
        in_frame_ = true;
        escape_ = spoiled_ = false;
        frame_.clear();
        continue;
      }
      // Skips noise before the first delimiter and the rest of a spoiled frame. in_frame_ stays
      // true once a delimiter was seen, also across calls.
      if (!in_frame_ || spoiled_) continue;
      if (escape_) {
        escape_ = false;
        if (b == 0xDC) {
          frame_.push_back(static_cast<char>(kEnd));
        } else if (b == 0xDD) {
          frame_.push_back(static_cast<char>(kEsc));
        } else {
          spoiled_ = true;
        }
      } else if (b == kEsc) {
        escape_ = true;
      } else {
        frame_.push_back(c);
      }
    }
  }

  std::vector<RomReply> out;
  for (const std::string& f : frames) {
    // Frames that are not requests are not the loader's business.
    if (f.size() < 8 || f[0] != 0) continue;
    size_t length = static_cast<uint8_t>(f[2]) | static_cast<size_t>(static_cast<uint8_t>(f[3])) << 8;
    // The length has to match exactly: 16 data bytes make a frame of 24. A frame that fails this
    // is refused without being logged or shown to the hook.
    if (f.size() != 8 + length) {
      std::lock_guard lock(mu_);
      if (!faults_.silent) out.push_back(Now(Refuse(static_cast<uint8_t>(f[1]), kRomErrorInvalidMessage)));
      continue;
    }
    RomRequest request{static_cast<uint8_t>(f[1]), Word(f, 4), f.substr(8)};
    std::function<void(const RomRequest&)> hook;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      // The copy stays callable if another thread, or the hook itself, installs a new one
      // meanwhile.
      hook = hook_;
    }
    // Runs before Answer reads the faults, so a hook that calls set_faults changes the answer to
    // this very request.
    if (hook) hook(request);
    std::lock_guard lock(mu_);
    RomReply reply = Answer(request);
    // Empty bytes stand for silence and leave no entry for the transport.
    if (!reply.bytes.empty()) out.push_back(std::move(reply));
  }
  return out;
}

RomReply RomLoaderModel::Answer(const RomRequest& r) {
  // The request is already logged, so a silent loader still shows it in requests(). SYNCs dropped
  // here do not count towards ignore_syncs.
  if (faults_.silent) return {};
  std::string prefix;
  if (faults_.bad_escape_before_reply) {
    // A READ_REG-shaped success with the value 0x11111111, spoiled by the
    // escape 0xDB 0x01.
    prefix += std::string("\xC0\x01", 2) + static_cast<char>(r.command) +
              std::string("\x02\x00\x11\x11\x11\x11\x00\xDB\x01\x00\xC0", 11);
  }
  if (faults_.stale_sync_before_reply && r.command != kSync) prefix += OkResponse(kSync);

  RomReply reply;
  switch (r.command) {
    case kSync: {
      // With ignore_syncs at 2, the first two SYNCs see 0 and 1 and get nothing, and the third
      // sees 2 and is answered. set_faults does not restart the count.
      if (syncs_seen_++ < faults_.ignore_syncs) return {};
      for (int i = 0; i < faults_.sync_replies; ++i) reply.bytes += OkResponse(kSync);
      break;
    }
    case kReadReg: {
      if (faults_.silent_read_reg) return {};
      if (r.data.size() != 4) {
        reply.bytes = Refuse(kReadReg, kRomErrorInvalidMessage);
        break;
      }
      uint32_t address = Word(r.data, 0);
      // Any other address succeeds too and reads as 0.
      reply.bytes = OkResponse(kReadReg, address == kReg50 ? reg50_ : address == kReg54 ? reg54_ : 0);
      break;
    }
    case kWriteReg:
      // Address, value, mask, delay: taken and otherwise ignored.
      reply.bytes = r.data.size() == 16 ? OkResponse(kWriteReg) : Refuse(kWriteReg, kRomErrorInvalidMessage);
      break;
    case kFlashBegin:
      if (faults_.silent_flash_begin) return {};
      reply = FlashBegin(r);
      break;
    case kFlashData:
      reply = FlashData(r);
      if (reply.bytes.empty()) return {};
      break;
    case kFlashEnd:
      ++flash_ends_;
      // Data blocks are refused from here until the next flash begin.
      begun_ = false;
      reply.bytes = OkResponse(kFlashEnd);
      break;
    default:
      reply.bytes = Refuse(r.command, kRomErrorInvalidMessage);
  }
  // The stray frames share one reply with the real answer and so arrive with its delay, after the
  // erase for a flash begin. Requests left unanswered have returned above and send no stray frames
  // either.
  reply.bytes = prefix + reply.bytes;
  return reply;
}

RomReply RomLoaderModel::FlashBegin(const RomRequest& r) {
  if (faults_.reject_flash_begin) return Now(Refuse(kFlashBegin, kRomErrorRejected));
  if (r.data.size() != 16) return Now(Refuse(kFlashBegin, kRomErrorInvalidMessage));
  RomFlashBegin b{Word(r.data, 0), Word(r.data, 4), Word(r.data, 8), Word(r.data, 12)};
  // Logged before its values are checked, so begins() also holds those refused below, but not
  // scripted rejections or requests of the wrong size.
  begins_.push_back(b);
  if (b.block_size == 0) return Now(Refuse(kFlashBegin, kRomErrorInvalidMessage));
  const RomSectorRange sectors = RomErasedSectors(b.offset, b.erase_size);
  const size_t from = sectors.first * kRomSectorBytes;
  const size_t to = from + sectors.count * kRomSectorBytes;
  // Both ends are checked, as either the erase or the data can reach further. FlashData relies on
  // this for its index into chip_: it takes only block numbers below blocks and sizes equal to
  // block_size.
  const size_t written_to = static_cast<size_t>(b.offset) + static_cast<size_t>(b.blocks) * b.block_size;
  if (to > chip_.size() || written_to > chip_.size()) {
    begun_ = false;
    return Now(Refuse(kFlashBegin, kRomErrorFailed));
  }
  std::fill(chip_.begin() + static_cast<std::ptrdiff_t>(from), chip_.begin() + static_cast<std::ptrdiff_t>(to),
            '\xFF');
  begun_ = true;
  begin_ = b;
  next_block_ = 0;
  // The answer comes once the erase is done.
  const auto erase_time = faults_.erase_per_mib * static_cast<int64_t>(to - from) / kMiB;
  // At 30 s per MiB, 48 sectors are 196608 bytes and take 5.625 s. The product is formed before
  // the division, so an erase below one MiB keeps its share.
  return RomReply{erase_time, OkResponse(kFlashBegin)};
}

RomReply RomLoaderModel::FlashData(const RomRequest& r) {
  if (r.data.size() < 16) return Now(Refuse(kFlashData, kRomErrorInvalidMessage));
  uint32_t size = Word(r.data, 0);
  uint32_t seq = Word(r.data, 4);
  // Counted before any check, so silenced, refused and corrupt sends are included, and the count
  // runs on across flash begins. With a reject count of 2, sends 0 and 1 are refused and send 2
  // goes on to the checks below.
  int send = block_sends_[seq]++;
  if (faults_.silent_blocks.contains(seq)) return {};
  if (auto it = faults_.reject_block.find(seq); it != faults_.reject_block.end() && send < it->second) {
    return Now(Refuse(kFlashData, kRomErrorRejected));
  }
  std::string_view payload = std::string_view(r.data).substr(16);
  if (payload.size() != size) return Now(Refuse(kFlashData, kRomErrorInvalidMessage));
  // XOR over the payload without its 16-byte header, starting from 0xEF: the bytes 01 02 give
  // 0xEC. The whole 32-bit field is compared, so its upper bytes must be zero.
  uint8_t sum = 0xEF;
  for (char c : payload) sum ^= static_cast<uint8_t>(c);
  if (sum != r.checksum) {
    ++bad_checksums_;
    return Now(Refuse(kFlashData, kRomErrorChecksum));
  }
  // Each block must have the full announced size, so a sender has to pad a short last one.
  if (!begun_ || size != begin_.block_size) return Now(Refuse(kFlashData, kRomErrorFailed));
  // In sequence and within the blocks the flash begin announced.
  if (seq != next_block_ || seq >= begin_.blocks) return Now(Refuse(kFlashData, kRomErrorFailed));
  // With offset 0x1000 and size 0x400, block 3 lands at 0x1C00. A repeat of an accepted block does
  // not get here, as next_block_ has moved past it.
  const size_t at = begin_.offset + static_cast<size_t>(seq) * size;
  // Programming can only clear bits: flash that was not erased keeps its
  // old ones and zeros under the new data.
  for (size_t i = 0; i < size; ++i) chip_[at + i] = static_cast<char>(chip_[at + i] & payload[i]);
  ++next_block_;
  ++blocks_accepted_;
  // The maximum keeps flash() from shrinking when a later flash goes to a lower offset.
  written_end_ = std::max(written_end_, at + size);
  return Now(OkResponse(kFlashData));
}

std::string RomLoaderModel::flash() const {
  std::lock_guard lock(mu_);
  // A single block of 0x400 bytes at 0x1000 gives 0x1400 bytes, the first 0x1000 being whatever
  // the chip held.
  return chip_.substr(0, written_end_);
}

std::string RomLoaderModel::chip() const {
  std::lock_guard lock(mu_);
  return chip_;
}

size_t RomLoaderModel::blocks_accepted() const {
  std::lock_guard lock(mu_);
  return blocks_accepted_;
}

std::vector<RomFlashBegin> RomLoaderModel::begins() const {
  std::lock_guard lock(mu_);
  return begins_;
}

std::vector<RomRequest> RomLoaderModel::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Refused and unanswered requests count too.
size_t RomLoaderModel::Count(uint8_t command) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const RomRequest& r : requests_) n += r.command == command ? 1 : 0;
  return n;
}

std::map<uint32_t, int> RomLoaderModel::block_sends() const {
  std::lock_guard lock(mu_);
  return block_sends_;
}

size_t RomLoaderModel::bad_checksums() const {
  std::lock_guard lock(mu_);
  return bad_checksums_;
}

size_t RomLoaderModel::flash_ends() const {
  std::lock_guard lock(mu_);
  return flash_ends_;
}

}  // namespace glowdeck::sim
