/*
 * Converts between raw bytes and padded base64 text, three bytes to four characters. Both
 * directions gather a group in the low 24 bits of an integer and shift the pieces out, high bits
 * first, then treat a shorter last group separately. Decoding fails at the first bad character and
 * returns no partial output.
 */
#include "base/encoding.hpp"

#include <cstdint>

namespace glowdeck {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the neighbouring
    // bits where char is signed.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left, padded with zero bits. "f" is 0x66, so v is 0x660000, giving
  // indexes 25 and 32: "Zg==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  size_t pad_at = std::string_view::npos;
  size_t pads = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding needs at least two characters before it in the group, since one carries only 6
      // bits.
      if (have < 2) return Fail(Illegal(i));
      if (pad_at == std::string_view::npos) pad_at = i;
      ++pads;
      if (have + static_cast<int>(pads) > 4) return Fail(Illegal(i));
      continue;
    }
    if (pad_at != std::string_view::npos) return Fail(Illegal(i));
    int v = Base64Value(c);
    if (v < 0) return Fail(Illegal(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // Padding must fill the group to exactly four; when it is missing, the error offset is the input
  // length.
  if (have == 1 || have + static_cast<int>(pads) != 4) return Fail(Illegal(in.size()));
  // Two characters hold 12 bits, so 4 fill bits are shifted out; three hold 18, so 2 are.
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

}  // namespace glowdeck
