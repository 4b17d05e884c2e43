// The structural GIF walk. It never produces a pixel: per image it keeps the
// joined data and a table of 4096 string lengths, and reads each code once.
#include <array>

#include "themepack/sprite.hpp"

namespace glowdeck::themepack {
namespace {

// Codes are at most 12 bits wide, so a code is at most 4095 and can index the length table without
// a further check.
constexpr int kMaxCodeWidth = 12;
constexpr int kDictionarySize = 1 << kMaxCodeWidth;

// A cursor over the GIF bytes. pos must never pass the end, or the unsigned subtraction in Left()
// would wrap; Byte() checks nothing, so callers test Left() first.
struct Reader {
  std::string_view data;
  size_t pos = 0;

  size_t Left() const { return data.size() - pos; }
  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(data[at]); }
};

Status SkipGIFBytes(Reader& r, int64_t count, std::string_view what) {
  if (count < 0 || static_cast<uint64_t>(count) > r.Left()) return Fail(Errorf("truncated {}", what));
  r.pos += static_cast<size_t>(count);
  return Ok();
}

// Joins the payloads up to the zero-length block, which is consumed too. An immediate zero gives
// an empty string, not an error.
Result<std::string> ReadGIFSubBlocks(Reader& r, std::string_view what) {
  std::string out;
  for (;;) {
    if (r.Left() < 1) return Fail(Errorf("truncated {} sub-block length", what));
    const size_t size = r.Byte(r.pos++);
    if (size == 0) return out;
    if (size > r.Left()) return Fail(Errorf("truncated {} sub-block", what));
    out.append(r.data.substr(r.pos, size));
    r.pos += size;
  }
}

// The low three bits n stand for 2^(n+1) colours of three bytes each: 0 gives 6 bytes and 7 gives
// 768.
int64_t ColorTableBytes(uint8_t packed) { return 3 * (int64_t{1} << ((packed & 0x07) + 1)); }

uint16_t LE16(const Reader& r, size_t at) { return static_cast<uint16_t>(r.Byte(at) | (r.Byte(at + 1) << 8)); }

// Least-significant bit first.
class CodeReader {
 public:
  explicit CodeReader(std::string_view data) : data_(data) {}
  // Returns nothing when fewer than width bits are left, and then doesn't advance. For the byte
  // 0x0C, two reads of 3 bits give 4 and then 1.
  std::optional<int> Read(int width) {
    if (bit_ + static_cast<uint64_t>(width) > data_.size() * 8ULL) return std::nullopt;
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit_) {
      const auto byte = static_cast<uint8_t>(data_[bit_ / 8]);
      code |= ((byte >> (bit_ % 8)) & 1) << i;
    }
    return code;
  }

 private:
  std::string_view data_;
  uint64_t bit_ = 0;
};

// Expects the 0x2C separator to be consumed already and leaves the cursor after the image's last
// sub-block. Returns the widest code the image uses.
Result<int> WalkImage(Reader& r, uint16_t screen_w, uint16_t screen_h) {
  if (r.Left() < 9) return Fail(NewError("truncated image descriptor"));
  const size_t d = r.pos;
  const int64_t left = LE16(r, d), top = LE16(r, d + 2), width = LE16(r, d + 4), height = LE16(r, d + 6);
  const uint8_t packed = r.Byte(d + 8);
  r.pos += 9;
  // The sums are 64-bit, so two large 16-bit values can't wrap and slip under the screen size.
  if (width == 0 || height == 0 || left + width > screen_w || top + height > screen_h) {
    return Fail(NewError("image dimensions exceed logical screen"));
  }
  if (packed & 0x80) {
    if (auto st = SkipGIFBytes(r, ColorTableBytes(packed), "local color table"); !st) return Fail(st.error());
  }
  if (r.Left() < 1) return Fail(NewError("truncated LZW minimum code size"));
  const int min_code_size = r.Byte(r.pos++);
  auto data = ReadGIFSubBlocks(r, "image data");
  if (!data) return Fail(data.error());
  auto widest = ValidateGIFLZW(*data, min_code_size, width * height);
  if (!widest) return Fail(Wrap("invalid image LZW stream", widest.error()));
  return *widest;
}

}  // namespace

// Follows the decoder's dictionary by string length alone, which is enough to count pixels. With m
// = 2 the codes 4, 1, 6, 5 mean clear, one pixel, a new string of two pixels, end: three pixels at
// a width of 3 bits.
Result<int> ValidateGIFLZW(std::string_view data, int m, int64_t pixels) {
  if (m < 2 || m > 8) return Fail(Errorf("minimum code size {} is outside 2..8", m));
  const int clear = 1 << m;
  const int eoi = clear + 1;
  int width = m + 1;
  int next = clear + 2;
  bool clear_seen = false;
  int prev = -1;
  int64_t decoded = 0;
  int widest = width;
  std::array<int32_t, kDictionarySize> lengths{};
  CodeReader codes(data);
  const auto too_many = [&] { return Fail(Errorf("decoded pixel count exceeds image dimensions: got>{}", pixels)); };

  for (;;) {
    auto read = codes.Read(width);
    if (!read) return Fail(Wrap("missing end-of-information code", NewError("truncated LZW code")));
    const int code = *read;
    widest = std::max(widest, width);
    // The old lengths can stay in the table: after the reset, a code above next is refused and
    // entries below it are written again before they are read.
    if (code == clear) {
      width = m + 1;
      next = clear + 2;
      prev = -1;
      clear_seen = true;
      continue;
    }
    if (!clear_seen) return Fail(NewError("first code is not a clear code"));
    if (code == eoi) {
      if (decoded == 0) return Fail(NewError("end-of-information code appears before image data"));
      if (decoded != pixels) {
        return Fail(Errorf("decoded pixel count does not match image dimensions: got={} expected={}", decoded, pixels));
      }
      return widest;
    }
    // The first code after a clear has no predecessor, so it must be a literal and adds no
    // dictionary entry.
    if (prev < 0) {
      if (code >= clear) return Fail(Errorf("first code after clear is not a literal: {}", code));
      if (decoded + 1 > pixels) return too_many();
      decoded += 1;
      prev = code;
      lengths[code] = 1;
      continue;
    }
    // A code equal to next is legal: it names the entry this very step creates, the previous
    // string plus its own first pixel, hence prev_len + 1 below.
    if (code > next) return Fail(Errorf("code {} exceeds next dictionary code {}", code, next));
    const int32_t prev_len = prev < clear ? 1 : lengths[prev];
    const int32_t len = code < clear ? 1 : (code < next ? lengths[code] : prev_len + 1);
    // Checked before adding, so a short stream that expands to far too many pixels stops at once.
    if (decoded + len > pixels) return too_many();
    decoded += len;
    // A full dictionary takes no more entries and the width stays at 12 until a clear code
    // arrives.
    if (next < kDictionarySize) {
      lengths[next] = prev_len + 1;
      ++next;
      // The width grows as soon as the next free code no longer fits. With m = 2, next starts at 6
      // and reaches 8 after the third code following a clear, so the fourth is read with 4 bits.
      if (next == (1 << width) && width < kMaxCodeWidth) ++width;
    }
    prev = code;
  }
}

// Returns the largest width over all images, or the first structural fault. The 13 bytes are the
// 6-byte signature and the 7-byte screen descriptor.
Result<int> MaxGIFLZWCodeWidth(std::string_view gif) {
  if (gif.size() < 13) return Fail(NewError("truncated header or logical screen descriptor"));
  if (gif.substr(0, 6) != "GIF87a" && gif.substr(0, 6) != "GIF89a") return Fail(NewError("invalid GIF header"));
  Reader r{gif, 0};
  const uint16_t screen_w = LE16(r, 6), screen_h = LE16(r, 8);
  if (screen_w == 0 || screen_h == 0) return Fail(NewError("logical screen has zero width or height"));
  const uint8_t packed = r.Byte(10);
  r.pos = 13;
  if (packed & 0x80) {
    if (auto st = SkipGIFBytes(r, ColorTableBytes(packed), "global color table"); !st) return Fail(st.error());
  }
  int widest = 0;
  bool image_seen = false;
  for (;;) {
    if (r.Left() < 1) return Fail(NewError("truncated GIF: missing trailer"));
    const uint8_t block = r.Byte(r.pos++);
    switch (block) {
      // The label is skipped unread, since all extensions share the same sub-block framing.
      case 0x21: {
        if (r.Left() < 1) return Fail(NewError("truncated extension label"));
        ++r.pos;
        if (auto skipped = ReadGIFSubBlocks(r, "extension"); !skipped) return Fail(skipped.error());
        break;
      }
      case 0x2C: {
        auto w = WalkImage(r, screen_w, screen_h);
        if (!w) return Fail(w.error());
        widest = std::max(widest, *w);
        image_seen = true;
        break;
      }
      case 0x3B:
        // The trailer is accepted only after at least one image and only as the very last byte.
        if (!image_seen) return Fail(NewError("GIF contains no image"));
        if (r.Left() > 0) return Fail(NewError("unexpected data after GIF trailer"));
        return widest;
      default:
        return Fail(Errorf("unknown GIF block 0x{:02x}", block));
    }
  }
}

}  // namespace glowdeck::themepack
