// A simulated ESP8266 ROM serial boot loader, as a pure byte-in/byte-out
// model: SLIP-framed requests go in, SLIP-framed responses come out. It
// answers SYNC, READ_REG, FLASH_BEGIN, FLASH_DATA and FLASH_END, checks
// every block's checksum, keeps what was flashed so tests can compare it
// with the image, and injects scripted faults (rejections, silence, stray
// frames, answers split into pieces).
//
// It cannot see DTR or RTS (a pseudo-terminal has none), so it behaves as a
// board that is always in its loader, apart from the SYNCs it is told to
// ignore. Its SLIP codec is its own, so a framing fault in the companion
// cannot cancel out against the same fault here.
//
// Transports: EspRomSim (esp_rom_sim.hpp) puts it on a pseudo-terminal;
// RomMemoryPort (memory_port.hpp) wires it to an in-memory serial port with
// a virtual clock.
//
// Threading: every method may be called from any thread; the command hook
// runs without the model's lock held, so it may call back into the model.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace glowdeck::sim {

// Error codes in the status bytes of a failed answer.
inline constexpr uint8_t kRomErrorRejected = 0x05;    // a scripted rejection
inline constexpr uint8_t kRomErrorBadRequest = 0x06;  // malformed, or data before a flash begin
inline constexpr uint8_t kRomErrorChecksum = 0x07;    // block checksum mismatch

inline constexpr int kRejectAlways = INT_MAX;

struct RomFaults {
  // Answers nothing at all.
  bool silent = false;
  // The first this many SYNC requests go unanswered, as from a board that
  // has not reached its loader yet.
  size_t ignore_syncs = 0;
  // Answers per SYNC; the chip sends several.
  int sync_replies = 8;
  // Block number -> how many sends of it are rejected before one is taken
  // (kRejectAlways: every one).
  std::map<uint32_t, int> reject_block;
  // Blocks whose sends are never answered.
  std::set<uint32_t> silent_blocks;
  bool reject_flash_begin = false;
  bool silent_flash_begin = false;
  bool silent_read_reg = false;
  // A stale SYNC answer goes out in front of every other answer.
  bool stale_sync_before_reply = false;
  // A frame with an invalid escape, which would otherwise read as a
  // successful answer with a wrong value, goes in front of every answer.
  bool bad_escape_before_reply = false;
  // When > 0, transports hand answers over in pieces of this many bytes.
  size_t split_reply_bytes = 0;
};

// One FLASH_BEGIN as received.
struct RomFlashBegin {
  uint32_t erase_size = 0;
  uint32_t blocks = 0;
  uint32_t block_size = 0;
  uint32_t offset = 0;
};

// One decoded request.
struct RomRequest {
  uint8_t command = 0;
  uint32_t checksum = 0;
  std::string data;
};

class RomLoaderModel {
 public:
  // The chip id registers: the id reads as "%08x%08x" of (reg54, reg50).
  explicit RomLoaderModel(uint32_t reg50 = 0xC0DB0A50, uint32_t reg54 = 0x00DB1754);

  // Bytes from the companion; returns the bytes the loader sends back.
  std::string Receive(std::string_view bytes);

  RomFaults faults() const;
  void set_faults(RomFaults faults);
  void SetChipRegisters(uint32_t reg50, uint32_t reg54);
  std::string ChipID() const;
  // Called after each decoded request, before it is answered.
  void OnRequest(std::function<void(const RomRequest&)> hook);

  // The flash as written: offset 0 up to the end of the highest block.
  std::string flash() const;
  std::vector<RomFlashBegin> begins() const;
  std::vector<RomRequest> requests() const;
  size_t Count(uint8_t command) const;
  // Sends of each block number, rejected ones included.
  std::map<uint32_t, int> block_sends() const;
  size_t bad_checksums() const;
  size_t flash_ends() const;

 private:
  std::string Answer(const RomRequest& request);

  mutable std::mutex mu_;
  RomFaults faults_;
  uint32_t reg50_;
  uint32_t reg54_;
  std::function<void(const RomRequest&)> hook_;
  // Receive state of the SLIP decoder.
  bool in_frame_ = false;
  bool escape_ = false;
  bool spoiled_ = false;
  std::string frame_;
  size_t syncs_seen_ = 0;
  std::vector<RomRequest> requests_;
  std::vector<RomFlashBegin> begins_;
  std::map<uint32_t, int> block_sends_;
  std::string flash_;
  size_t bad_checksums_ = 0;
  size_t flash_ends_ = 0;
};

// The loader's SLIP framing, kept apart from the companion's.
std::string RomSlipFrame(std::string_view packet);

}  // namespace glowdeck::sim
