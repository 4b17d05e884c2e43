// Writing a firmware application image into an ESP8266 display board through
// the chip's ROM serial boot loader, without help from the firmware on the
// board. This is the Cable rescue path: a board whose application no longer
// starts is reset into its loader over DTR/RTS, identified by its chip id,
// erased, written block by block at flash offset 0 and restarted by a reset
// pulse (no FLASH_END is sent).
//
// The errors tell the caller whether the flash may have been touched: an
// error wrapping ErrNotESP8266AppImage or ErrStoppedBeforeFlashErase means
// nothing was written; EraseStarted reports the moment writing may begin.
//
// Threading: a flash runs entirely in the caller's thread and shares no
// state. It uses no Sender: the caller must see that no sender holds the
// port, or the open fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "usb/sender.hpp"
#include "usb/serial_port.hpp"

namespace glowdeck::usb {

// Sentinels, found with Is() through any wrapping.
const Error& ErrNotESP8266AppImage();            // "firmware is not an ESP8266 app image"
const Error& ErrStoppedBeforeFlashErase();       // "stopped before the flash erase"
const Error& ErrGlowdeckDidNotEnterROMLoader();  // "Glowdeck did not enter the ESP8266 ROM loader"
const Error& ErrROMLoaderRejectedCommand();      // "ROM loader rejected command"
const Error& ErrROMLoaderResponseTimeout();      // "ROM loader response timeout"

inline constexpr int kDefaultROMFlashBaud = 230400;
inline constexpr size_t kMaxESP8266AppImageBytes = 1048576;
inline constexpr size_t kROMFlashBlockSize = 1024;
inline constexpr uint8_t kESP8266AppImageMagic = 0xE9;

// Boot loader commands and the chip-id registers.
inline constexpr uint8_t kROMFlashBegin = 0x02;
inline constexpr uint8_t kROMFlashData = 0x03;
inline constexpr uint8_t kROMSync = 0x08;
inline constexpr uint8_t kROMReadReg = 0x0A;
inline constexpr uint32_t kChipIDRegLow = 0x3FF00050;
inline constexpr uint32_t kChipIDRegHigh = 0x3FF00054;

struct ROMFlashOptions {
  // Serial speed; <= 0 means 230400.
  int Baud = 0;
  // Called with 10, 20, ... 100 as blocks are written (only the tens a
  // block crosses).
  std::function<void(int percent)> Progress;
  // Called once the loader has accepted the flash begin: from then on the
  // flash may be erased.
  std::function<void()> EraseStarted;
  // When set, the board's chip id must equal it exactly.
  std::string ExpectedChipID;
  // Called with the chip id once read and accepted, once per pass; an error
  // ends the pass as a failed chip check.
  std::function<Status(const std::string& chip_id)> ChipIdentified;
};

// The flasher's edges to the outside world; the defaults are the platform's.
struct ROMFlasher {
  ROMFlasher();

  // Opens the port (default: the platform opener).
  std::shared_ptr<PortOpener> opener;
  // Pauses of the line toggling and the reset pulse.
  SleepFn sleep;
  // The clock every response deadline is measured on.
  std::function<SteadyTime()> now;
  // Longest write of one frame; zero: the exchange's own timeout (100 ms
  // for SYNC, 3 s for a block), which the write and the wait for the answer
  // share, so a board that stops reading fails the step instead of hanging
  // the rescue.
  Duration write_timeout{0};

  // Flashes image to the board on port; success once it has been written
  // and restarted into the new image.
  [[nodiscard]] Status Flash(const Context& ctx, const std::string& port, std::string_view image,
                             const ROMFlashOptions& options) const;
};

// ROMFlasher{}.Flash: the entry point the firmware rescue calls.
[[nodiscard]] Status FlashESP8266AppImageWithOptions(const Context& ctx, const std::string& port,
                                                     std::string_view image, const ROMFlashOptions& options);

// ---- Pieces of the loader protocol ------------------------------------------

// 0xEF XOR every data byte: the checksum field of a FLASH_DATA command.
[[nodiscard]] uint32_t ROMChecksum(std::string_view data);
// The erase size announced for an image of length bytes. Deliberately not
// the length rounded up to 4 KiB sectors (a 100-sector image announces 84):
// the loader's erase routine does not take the size literally, and this is
// the figure it must be given.
[[nodiscard]] uint32_t ROMEraseSize(size_t length);
// The bytes the loader then erases: it counts the sectors up to the first
// 64 KiB boundary twice, so it erases the image's whole sectors (one more
// for an odd count under 32). The FLASH_BEGIN answer comes after erasing
// them all, so the wait for it is measured on this, not on the length.
[[nodiscard]] size_t ROMErasedBytes(size_t length);
// 32-bit words, little-endian.
[[nodiscard]] std::string ROMWords(std::initializer_list<uint32_t> words);
// A request packet before framing: direction 0, command, data length,
// checksum, data.
[[nodiscard]] std::string ROMCommandPacket(uint8_t command, std::string_view data, uint32_t checksum);
// The 36-byte SYNC data: 07 07 12 20 and 32 bytes of 0x55.
[[nodiscard]] const std::string& ROMSyncPayload();

}  // namespace glowdeck::usb
