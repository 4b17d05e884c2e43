// A simulated ESP8266 ROM serial boot loader, as a pure byte-in/byte-out
// model: SLIP-framed requests go in, SLIP-framed responses come out, each
// with the time the loader takes before it answers. It answers SYNC,
// READ_REG, WRITE_REG, FLASH_BEGIN, FLASH_DATA and FLASH_END, and injects
// scripted faults (rejections, silence, stray frames, answers in pieces).
//
// It is as strict as the chip where a flasher's fault could hide: the flash
// starts full of old data, not blank; FLASH_BEGIN erases whole 4 KiB
// sectors by the ROM's own sector rule (see RomErasedSectors) and answers
// only once the erase is done (about 30 s per MiB); blocks must come with
// their checksum, in sequence and within the blocks the flash begin
// announced; a write can only clear bits, so a block written where the
// erase did not reach reads back as a mix of old and new data. Malformed
// requests are answered "invalid message" (0x05), requests that cannot be
// carried out "failed" (0x06).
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

#include <chrono>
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
inline constexpr uint8_t kRomErrorInvalidMessage = 0x05;  // malformed request
inline constexpr uint8_t kRomErrorRejected = 0x05;        // a scripted rejection
inline constexpr uint8_t kRomErrorFailed = 0x06;          // could not be carried out
inline constexpr uint8_t kRomErrorChecksum = 0x07;        // block checksum mismatch

inline constexpr size_t kRomSectorBytes = 4096;
inline constexpr size_t kRomDefaultFlashBytes = 4 * 1024 * 1024;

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
  // Erase speed: FLASH_BEGIN answers after this much time per MiB erased.
  std::chrono::nanoseconds erase_per_mib = std::chrono::seconds(30);
};

// What the loader sends for one request, delay after it arrived.
struct RomReply {
  std::chrono::nanoseconds delay{0};
  std::string bytes;
};

// The sectors the ROM erases for FLASH_BEGIN(size, offset): first sector
// and count. The ROM erases the sectors up to the next 64 KiB block boundary
// (the head, at most the requested count) one by one and then counts the
// requested sectors once more from there, so it erases head + requested
// sectors. A flasher must announce a size that makes up for this.
struct RomSectorRange {
  size_t first = 0;
  size_t count = 0;
};
RomSectorRange RomErasedSectors(uint32_t offset, uint32_t size);

// The flash as it leaves the factory for this model: old data everywhere,
// so nothing reads as erased unless FLASH_BEGIN erased it.
std::string RomFactoryFlash(size_t bytes);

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
  explicit RomLoaderModel(uint32_t reg50 = 0xC0DB0A50, uint32_t reg54 = 0x00DB1754,
                          size_t flash_bytes = kRomDefaultFlashBytes);

  // Bytes from the companion; returns what the loader sends back, in order.
  std::vector<RomReply> Receive(std::string_view bytes);

  RomFaults faults() const;
  void set_faults(RomFaults faults);
  void SetChipRegisters(uint32_t reg50, uint32_t reg54);
  std::string ChipID() const;
  // Called after each decoded request, before it is answered.
  void OnRequest(std::function<void(const RomRequest&)> hook);

  // The flash from offset 0 up to the end of the highest block written.
  std::string flash() const;
  // The whole flash chip.
  std::string chip() const;
  std::vector<RomFlashBegin> begins() const;
  std::vector<RomRequest> requests() const;
  size_t Count(uint8_t command) const;
  // Sends of each block number, rejected ones included.
  std::map<uint32_t, int> block_sends() const;
  size_t bad_checksums() const;
  size_t flash_ends() const;
  // FLASH_DATA blocks written to the flash.
  size_t blocks_accepted() const;

 private:
  RomReply Answer(const RomRequest& request);
  RomReply FlashBegin(const RomRequest& request);
  RomReply FlashData(const RomRequest& request);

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
  std::string chip_;
  size_t written_end_ = 0;  // end of the highest block written
  // The flash begun last and the next block it expects.
  bool begun_ = false;
  RomFlashBegin begin_;
  uint32_t next_block_ = 0;
  size_t blocks_accepted_ = 0;
  size_t bad_checksums_ = 0;
  size_t flash_ends_ = 0;
};

// The loader's SLIP framing, kept apart from the companion's.
std::string RomSlipFrame(std::string_view packet);

}  // namespace glowdeck::sim
