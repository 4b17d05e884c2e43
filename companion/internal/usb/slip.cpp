/*
 * Wraps packets in 0xC0 delimiters for the wire and recovers them from a byte stream. The decoder
 * is a small state machine whose state and partial frame persist between calls, so its input may
 * be split anywhere.
 */
#include "usb/slip.hpp"

namespace glowdeck::usb {

std::string SlipEncode(std::string_view packet) {
  std::string out;
  // The extra eighth is only a guess at the escapes; a packet made up of special bytes doubles in
  // size and the string grows.
  out.reserve(packet.size() + packet.size() / 8 + 2);
  out.push_back(static_cast<char>(kSlipEnd));
  for (char c : packet) {
    auto b = static_cast<uint8_t>(c);
    if (b == kSlipEnd) {
      out.push_back(static_cast<char>(kSlipEsc));
      out.push_back(static_cast<char>(kSlipEscEnd));
    } else if (b == kSlipEsc) {
      out.push_back(static_cast<char>(kSlipEsc));
      out.push_back(static_cast<char>(kSlipEscEsc));
    } else {
      out.push_back(c);
    }
  }
  out.push_back(static_cast<char>(kSlipEnd));
  return out;
}

std::optional<std::string> SlipDecoder::Feed(uint8_t byte) {
  if (state_ == State::kEscape) {
    // Any byte but the two escape codes (0xC0 included) spoils the frame.
    if (byte == kSlipEscEnd || byte == kSlipEscEsc) {
      frame_.push_back(static_cast<char>(byte == kSlipEscEnd ? kSlipEnd : kSlipEsc));
      state_ = State::kInFrame;
    } else {
      frame_.clear();
      state_ = State::kDropping;
    }
    return std::nullopt;
  }
  if (byte == kSlipEnd) {
    if (state_ == State::kInFrame && !frame_.empty()) {
      std::string done = std::move(frame_);
      frame_.clear();
      state_ = State::kOutside;
      return done;
    }
    // This also ends a spoiled frame: the delimiter that closes it opens the next one.
    frame_.clear();
    state_ = State::kInFrame;
    return std::nullopt;
  }
  if (state_ == State::kInFrame) {
    if (byte == kSlipEsc) {
      state_ = State::kEscape;
    } else {
      frame_.push_back(static_cast<char>(byte));
    }
  }
  return std::nullopt;
}

}  // namespace glowdeck::usb
