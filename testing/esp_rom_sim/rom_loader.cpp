#include "testing/esp_rom_sim/rom_loader.hpp"

#include <cstdio>

namespace glowdeck::sim {

namespace {

constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;

constexpr uint8_t kFlashBegin = 0x02;
constexpr uint8_t kFlashData = 0x03;
constexpr uint8_t kFlashEnd = 0x04;
constexpr uint8_t kSync = 0x08;
constexpr uint8_t kReadReg = 0x0A;

constexpr uint32_t kReg50 = 0x3FF00050;
constexpr uint32_t kReg54 = 0x3FF00054;

uint32_t Word(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

void PutWord(std::string& out, uint32_t w) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((w >> shift) & 0xFF));
}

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

std::string Ok(uint8_t command, uint32_t value = 0) { return Response(command, value, 0, 0); }
std::string Refuse(uint8_t command, uint8_t error) { return Response(command, 0, 1, error); }

}  // namespace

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

RomLoaderModel::RomLoaderModel(uint32_t reg50, uint32_t reg54) : reg50_(reg50), reg54_(reg54) {}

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
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", reg54_, reg50_);
  return text;
}

void RomLoaderModel::OnRequest(std::function<void(const RomRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::string RomLoaderModel::Receive(std::string_view bytes) {
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mu_);
    for (char c : bytes) {
      auto b = static_cast<uint8_t>(c);
      if (b == kEnd) {
        if (in_frame_ && !frame_.empty() && !spoiled_ && !escape_) frames.push_back(frame_);
        in_frame_ = true;
        escape_ = spoiled_ = false;
        frame_.clear();
        continue;
      }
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

  std::string out;
  for (const std::string& f : frames) {
    // Requests with a wrong direction or a length that disagrees with the
    // frame are not the loader's business.
    if (f.size() < 8 || f[0] != 0) continue;
    size_t length = static_cast<uint8_t>(f[2]) | static_cast<size_t>(static_cast<uint8_t>(f[3])) << 8;
    if (f.size() != 8 + length) continue;
    RomRequest request{static_cast<uint8_t>(f[1]), Word(f, 4), f.substr(8)};
    std::function<void(const RomRequest&)> hook;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      hook = hook_;
    }
    if (hook) hook(request);
    std::lock_guard lock(mu_);
    out += Answer(request);
  }
  return out;
}

std::string RomLoaderModel::Answer(const RomRequest& r) {
  if (faults_.silent) return "";
  std::string prefix;
  if (faults_.bad_escape_before_reply) {
    // A READ_REG-shaped success with the value 0x11111111, spoiled by the
    // escape 0xDB 0x01.
    prefix += std::string("\xC0\x01", 2) + static_cast<char>(r.command) +
              std::string("\x02\x00\x11\x11\x11\x11\x00\xDB\x01\x00\xC0", 11);
  }
  if (faults_.stale_sync_before_reply && r.command != kSync) prefix += Ok(kSync);

  switch (r.command) {
    case kSync: {
      if (syncs_seen_++ < faults_.ignore_syncs) return "";
      std::string out;
      for (int i = 0; i < faults_.sync_replies; ++i) out += Ok(kSync);
      return prefix + out;
    }
    case kReadReg: {
      if (faults_.silent_read_reg) return "";
      if (r.data.size() != 4) return prefix + Refuse(kReadReg, kRomErrorBadRequest);
      uint32_t address = Word(r.data, 0);
      uint32_t value = address == kReg50 ? reg50_ : address == kReg54 ? reg54_ : 0;
      return prefix + Ok(kReadReg, value);
    }
    case kFlashBegin: {
      if (faults_.silent_flash_begin) return "";
      if (faults_.reject_flash_begin) return prefix + Refuse(kFlashBegin, kRomErrorRejected);
      if (r.data.size() != 16) return prefix + Refuse(kFlashBegin, kRomErrorBadRequest);
      begins_.push_back({Word(r.data, 0), Word(r.data, 4), Word(r.data, 8), Word(r.data, 12)});
      return prefix + Ok(kFlashBegin);
    }
    case kFlashData: {
      if (r.data.size() < 16) return prefix + Refuse(kFlashData, kRomErrorBadRequest);
      uint32_t size = Word(r.data, 0);
      uint32_t seq = Word(r.data, 4);
      int send = block_sends_[seq]++;
      if (faults_.silent_blocks.contains(seq)) return "";
      if (auto it = faults_.reject_block.find(seq); it != faults_.reject_block.end() && send < it->second) {
        return prefix + Refuse(kFlashData, kRomErrorRejected);
      }
      std::string_view payload = std::string_view(r.data).substr(16);
      if (begins_.empty() || payload.size() != size || size != begins_.back().block_size) {
        return prefix + Refuse(kFlashData, kRomErrorBadRequest);
      }
      uint8_t sum = 0xEF;
      for (char c : payload) sum ^= static_cast<uint8_t>(c);
      if (sum != r.checksum) {
        ++bad_checksums_;
        return prefix + Refuse(kFlashData, kRomErrorChecksum);
      }
      size_t at = begins_.back().offset + static_cast<size_t>(seq) * size;
      if (flash_.size() < at + size) flash_.resize(at + size, '\xFF');
      flash_.replace(at, size, payload);
      return prefix + Ok(kFlashData);
    }
    case kFlashEnd:
      ++flash_ends_;
      return prefix + Ok(kFlashEnd);
    default:
      return prefix + Refuse(r.command, kRomErrorBadRequest);
  }
}

std::string RomLoaderModel::flash() const {
  std::lock_guard lock(mu_);
  return flash_;
}

std::vector<RomFlashBegin> RomLoaderModel::begins() const {
  std::lock_guard lock(mu_);
  return begins_;
}

std::vector<RomRequest> RomLoaderModel::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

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
