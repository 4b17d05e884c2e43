// SLIP framing (RFC 1055) as the ESP8266 ROM boot loader speaks it: every
// packet travels between two 0xC0 bytes, with 0xC0 and 0xDB inside escaped
// as 0xDB 0xDC and 0xDB 0xDD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glowdeck::usb {

inline constexpr uint8_t kSlipEnd = 0xC0;
inline constexpr uint8_t kSlipEsc = 0xDB;
inline constexpr uint8_t kSlipEscEnd = 0xDC;
inline constexpr uint8_t kSlipEscEsc = 0xDD;

// 0xC0, the packet with its 0xC0 and 0xDB bytes escaped, 0xC0.
[[nodiscard]] std::string SlipEncode(std::string_view packet);

// Decodes a byte stream one byte at a time, so a frame may arrive across
// any number of reads. Bytes outside a frame are ignored; a 0xC0 that would
// close an empty frame opens one instead, so back-to-back delimiters never
// yield empty packets. A frame with an unknown escape is dropped whole and
// the decoder waits for the next 0xC0.
class SlipDecoder {
 public:
  // The finished packet when byte closes one.
  [[nodiscard]] std::optional<std::string> Feed(uint8_t byte);
  // Forgets any partly received frame.
  void Reset() { *this = SlipDecoder(); }

 private:
  enum class State { kOutside, kInFrame, kEscape, kDropping };
  State state_ = State::kOutside;
  std::string frame_;
};

}  // namespace glowdeck::usb
