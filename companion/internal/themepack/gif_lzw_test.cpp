/*
 * Checks the GIF walk and the LZW code trace against streams built here, so no sample files are
 * needed. BitWriter packs codes; Encode uses it to turn pixels into a valid stream, and Codes to
 * lay down hand-picked codes for faulty ones. ImageBlock and Gif wrap a stream into a complete
 * file, which the tests then alter or cut short. WalkError runs the whole walk and LZWError just
 * the code trace, and both give "ok" with the widest code or the error message.
 */
#include <gtest/gtest.h>

#include <map>

#include "themepack/sprite.hpp"

namespace glowdeck::themepack {
namespace {

// Codes packed least-significant bit first.
class BitWriter {
 public:
  void Write(int code, int width) {
    for (int i = 0; i < width; ++i) {
      // A new byte is begun only when a bit is about to go into it, so the output never ends in an
      // unused byte; spare bits in the last one stay zero.
      if (bit_ % 8 == 0) out_.push_back('\0');
      if ((code >> i) & 1) out_.back() = static_cast<char>(out_.back() | (1 << (bit_ % 8)));
      ++bit_;
    }
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
  size_t bit_ = 0;
};

struct Encoded {
  std::string data;
  int widest = 0;
};

// A plain GIF LZW encoder. When the dictionary is full it keeps going at
// 12 bits without a clear code (a deferred clear), as some encoders do.
Encoded Encode(const std::vector<int>& pixels, int m) {
  // Needs at least one pixel, since the first is read unconditionally, and pixel values below 2^m,
  // so that none collides with the clear or end code.
  BitWriter w;
  const int clear = 1 << m;
  int width = m + 1, next = clear + 2, widest = width;
  std::map<std::pair<int, int>, int> dict;
  auto put = [&](int code) {
    w.Write(code, width);
    widest = std::max(widest, width);
  };
  auto add = [&](std::pair<int, int> key) {
    // Mirrors the decoder, which stops adding entries at 4096 as well. Codes already in the
    // dictionary stay in use.
    if (next >= 4096) return;
    dict[key] = next;
    // Compared before next is raised, because the encoder is one entry ahead of the decoder. With
    // m = 2 both switch to 4 bits after the third code following the clear: the encoder has just
    // assigned code 8, while the decoder's next has just become 8.
    if (next == (1 << width) && width < 12) ++width;
    ++next;
  };
  put(clear);
  int cur = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    auto it = dict.find({cur, pixels[i]});
    // Extends the current string as long as the dictionary knows it, so a code goes out only when
    // the next pixel breaks the match.
    if (it != dict.end()) {
      cur = it->second;
      continue;
    }
    put(cur);
    add({cur, pixels[i]});
    cur = pixels[i];
  }
  put(cur);
  // No pixel follows, but the decoder still adds an entry for the last code. The dummy key keeps
  // both in step, so the end code is written at the width the decoder will read.
  add({cur, -1});
  put(clear + 1);
  return {w.bytes(), widest};
}

// A fixed seed gives the same pixels on each run, which the exact widths asserted below rely on.
// Noise repeats little, so the dictionary fills quickly.
std::vector<int> Noise(size_t n, int colors, uint32_t seed) {
  std::vector<int> out(n);
  for (auto& p : out) {
    seed = seed * 1103515245u + 12345u;
    p = static_cast<int>((seed >> 16) % static_cast<uint32_t>(colors));
  }
  return out;
}

void Put16(std::string& s, int v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}

// Splits the data into blocks of at most 255 bytes, the most a length byte can hold, and ends with
// the zero block. Empty data gives the zero block alone.
std::string SubBlocks(std::string_view data) {
  std::string out;
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 255);
    out += static_cast<char>(n);
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  out += '\0';
  return out;
}

// The size fields and the code stream are independent, so a test can pair a valid stream with a
// wrong size or minimum code size.
struct Image {
  int left = 0, top = 0, w = 0, h = 0;
  bool local_table = false;
  int min_code = 2;
  std::string lzw;  // raw code stream
};

std::string ImageBlock(const Image& im) {
  std::string s = "\x2c";
  Put16(s, im.left);
  Put16(s, im.top);
  Put16(s, im.w);
  Put16(s, im.h);
  // The flag bit with zero size bits announces a table of two colours, which is why six filler
  // bytes follow.
  s += static_cast<char>(im.local_table ? 0x80 : 0x00);
  if (im.local_table) s += std::string(6, '\x11');
  s += static_cast<char>(im.min_code);
  s += SubBlocks(im.lzw);
  return s;
}

// Blocks are inserted as given and in order, so a test can place an unknown block or leave out the
// image.
std::string Gif(int w, int h, const std::vector<std::string>& blocks, bool global_table = true) {
  std::string s = "GIF89a";
  Put16(s, w);
  Put16(s, h);
  s += static_cast<char>(global_table ? 0x80 : 0x00);  // 2-entry table
  s += '\0';
  s += '\0';
  if (global_table) s += std::string(6, '\x22');
  for (const auto& b : blocks) s += b;
  s += '\x3b';
  return s;
}

// The length is given explicitly because the bytes contain zeros, at the first of which the string
// would otherwise end.
const std::string kGraphicControl = std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);

// Four equal pixels encode as clear, 1, 6, 1, end. The third code after the clear widens the
// codes, so the end code takes 4 bits and the walk reports 4.
Image SolidImage(int w, int h) {
  return {0, 0, w, h, false, 2, Encode(std::vector<int>(static_cast<size_t>(w * h), 1), 2).data};
}

std::string WalkError(std::string_view gif) {
  auto r = MaxGIFLZWCodeWidth(gif);
  return r ? fmt::format("ok {}", *r) : r.error().Message();
}

TEST(GifWalkTest, ReportsTheWidestCode) {
  // Four pixels: the end code already comes at 4 bits.
  EXPECT_EQ(WalkError(Gif(2, 2, {ImageBlock(SolidImage(2, 2))})), "ok 4");

  const auto ten = Noise(600, 256, 7);
  Encoded enc10 = Encode(ten, 8);
  // Guards the test's own premise: if the encoder didn't reach this width, the expectation below
  // would prove nothing.
  ASSERT_EQ(enc10.widest, 10);
  EXPECT_EQ(WalkError(Gif(20, 30, {kGraphicControl, ImageBlock({0, 0, 20, 30, true, 8, enc10.data})})), "ok 10");

  // A full dictionary stays at 12 bits.
  const auto many = Noise(100 * 100, 256, 11);
  Encoded enc12 = Encode(many, 8);
  ASSERT_EQ(enc12.widest, 12);
  EXPECT_EQ(WalkError(Gif(100, 100, {ImageBlock({0, 0, 100, 100, false, 8, enc12.data})})), "ok 12");

  // Several images: the widest of them.
  EXPECT_EQ(WalkError(Gif(20, 30, {ImageBlock(SolidImage(2, 2)), ImageBlock({0, 0, 20, 30, false, 8, enc10.data})})),
            "ok 10");
}

TEST(GifWalkTest, StructuralFaults) {
  const std::string image = ImageBlock(SolidImage(2, 2));
  struct Case {
    std::string gif;
    std::string want;
  };
  std::string no_trailer = Gif(2, 2, {image});
  no_trailer.pop_back();
  std::string bad_sig = Gif(2, 2, {image});
  // Position and size count together: an image 2 wide at left 2 needs 4 columns and fails on a
  // screen of 3. The minimum code sizes 1 and 9 lie just outside the accepted range.
  const Case cases[] = {
      {"GIF89a\x01", "truncated header or logical screen descriptor"},
      {bad_sig.replace(0, 6, "GIF90a"), "invalid GIF header"},
      {Gif(0, 2, {image}), "logical screen has zero width or height"},
      {no_trailer, "truncated GIF: missing trailer"},
      {Gif(2, 2, {image}) + "x", "unexpected data after GIF trailer"},
      {Gif(2, 2, {kGraphicControl}), "GIF contains no image"},
      {Gif(2, 2, {"\x99"}), "unknown GIF block 0x99"},
      {Gif(1, 2, {image}), "image dimensions exceed logical screen"},
      {Gif(3, 3, {ImageBlock({2, 0, 2, 2, false, 2, SolidImage(2, 2).lzw})}), "image dimensions exceed logical screen"},
      {Gif(3, 3, {ImageBlock({0, 0, 0, 2, false, 2, SolidImage(2, 2).lzw})}), "image dimensions exceed logical screen"},
      {Gif(2, 2, {ImageBlock({0, 0, 2, 2, false, 1, SolidImage(2, 2).lzw})}),
       "invalid image LZW stream: minimum code size 1 is outside 2..8"},
      {Gif(2, 2, {ImageBlock({0, 0, 2, 2, false, 9, SolidImage(2, 2).lzw})}),
       "invalid image LZW stream: minimum code size 9 is outside 2..8"},
  };
  for (const auto& c : cases) EXPECT_EQ(WalkError(c.gif), c.want) << c.want;
}

TEST(GifWalkTest, TruncatedAtEveryBlockBoundary) {
  const Image im{0, 0, 2, 2, true, 2, SolidImage(2, 2).lzw};
  const std::string image = ImageBlock(im);
  const std::string gif = Gif(2, 2, {kGraphicControl, image});
  // Offsets: header+screen 13, global table 6, extension 8, then the image.
  const size_t ext = 19, img = ext + kGraphicControl.size();
  // The descriptor takes 10 bytes with its separator, the local table 6 and the minimum code size
  // 1. With the image at 27 the offsets are 37, 43 and 44.
  const size_t after_desc = img + 10, after_table = after_desc + 6, after_min = after_table + 1;
  // Each key is the number of bytes kept. A cut right at the start of a block reports the missing
  // trailer, because the walk then expects a block type and finds none.
  const std::map<size_t, std::string> cuts = {
      {6, "truncated header or logical screen descriptor"},
      {13, "truncated global color table"},
      {16, "truncated global color table"},
      {ext, "truncated GIF: missing trailer"},
      {ext + 1, "truncated extension label"},
      {ext + 2, "truncated extension sub-block length"},
      {ext + 4, "truncated extension sub-block"},
      {ext + 7, "truncated extension sub-block length"},
      {img, "truncated GIF: missing trailer"},
      {img + 5, "truncated image descriptor"},
      {after_desc, "truncated local color table"},
      {after_table, "truncated LZW minimum code size"},
      {after_min, "truncated image data sub-block length"},
      {after_min + 2, "truncated image data sub-block"},
      {gif.size() - 1, "truncated GIF: missing trailer"},
  };
  for (const auto& [cut, want] : cuts) EXPECT_EQ(WalkError(gif.substr(0, cut)), want) << "cut at " << cut;
  // The uncut file must pass, or the failures above could come from something other than the cut.
  ASSERT_EQ(WalkError(gif), "ok 4");
  // Every other cut fails too, and never reads past the end.
  for (size_t n = 0; n < gif.size(); ++n) EXPECT_NE(WalkError(gif.substr(0, n)).substr(0, 2), "ok") << n;
}

// Takes pairs of code and width. Nothing is checked, so streams no encoder would write can be
// built.
std::string Codes(std::initializer_list<std::pair<int, int>> codes) {
  BitWriter w;
  for (auto [code, width] : codes) w.Write(code, width);
  return w.bytes();
}

std::string LZWError(const std::string& data, int m, int64_t pixels) {
  auto r = ValidateGIFLZW(data, m, pixels);
  return r ? fmt::format("ok {}", *r) : r.error().Message();
}

TEST(GifLzwTest, CodeStreamFaults) {
  // m = 2: clear 4, end 5, first dictionary code 6, codes 3 bits wide.
  EXPECT_EQ(LZWError(Codes({{4, 3}, {1, 3}, {6, 3}, {5, 3}}), 2, 3), "ok 3");
  // One fault per stream. Code 7 after a single literal is one above the next free code 6. In the
  // stream 4, 1, 6 the code 6 is exactly the next one and stands for two pixels, which makes three
  // where two are allowed.
  EXPECT_EQ(LZWError(Codes({{1, 3}, {5, 3}}), 2, 1), "first code is not a clear code");
  EXPECT_EQ(LZWError(Codes({{4, 3}, {5, 3}}), 2, 1), "end-of-information code appears before image data");
  EXPECT_EQ(LZWError(Codes({{4, 3}, {1, 3}, {5, 3}}), 2, 2),
            "decoded pixel count does not match image dimensions: got=1 expected=2");
  EXPECT_EQ(LZWError(Codes({{4, 3}, {6, 3}}), 2, 2), "first code after clear is not a literal: 6");
  EXPECT_EQ(LZWError(Codes({{4, 3}, {1, 3}, {7, 3}}), 2, 9), "code 7 exceeds next dictionary code 6");
  EXPECT_EQ(LZWError(Codes({{4, 3}, {1, 3}, {1, 3}}), 2, 1), "decoded pixel count exceeds image dimensions: got>1");
  EXPECT_EQ(LZWError(Codes({{4, 3}, {1, 3}, {6, 3}}), 2, 2), "decoded pixel count exceeds image dimensions: got>2");
  // The two codes fill 6 bits of one byte; the 2 bits left over are too few for another code.
  EXPECT_EQ(LZWError(Codes({{4, 3}, {1, 3}}), 2, 1), "missing end-of-information code: truncated LZW code");
  // A clear in the middle resets the width and the dictionary.
  EXPECT_EQ(LZWError(Codes({{4, 3}, {1, 3}, {4, 3}, {6, 3}}), 2, 5), "first code after clear is not a literal: 6");
  // Data after the end code is not looked at.
  EXPECT_EQ(LZWError(Codes({{4, 3}, {1, 3}, {5, 3}, {7, 3}}), 2, 1), "ok 3");
}

}  // namespace
}  // namespace glowdeck::themepack
