/*
 * Makes small PNG files and chunks in memory for tests, including pictures short of data, files
 * padded to an exact size and chunks that expand to many megabytes. The picture builders count the
 * raw bytes, fill them with zeros and pass them to GreyFile, which wraps header and compressed
 * data with PNGChunk. WithChunkAfterHeader and PaddedPNG edit a finished file, while the zero
 * chunks get their data from ZerosZlib.
 */
#include "testing/png_builder/png_builder.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace glowdeck::testing {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
// The 25 bytes are length 4, type 4, data 13 and checksum 4.
constexpr size_t kHeaderEnd = 8 + 25;  // signature, then the 13-byte header chunk
constexpr size_t kPadChunkData = size_t{1} << 20;

void AppendBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string Compress(const std::string& raw) {
  // compressBound gives the worst case, so the buffer is large enough; compress2 then sets size to
  // the length really used.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    throw std::runtime_error("png builder: compress failed");
  }
  out.resize(size);
  return out;
}

// Raw deflate output of one call; the stream keeps its state between calls.
std::string DeflateStep(z_stream& z, const std::string& in, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = deflate(&z, flush);
    // Z_BUF_ERROR only means no progress was possible, as when the last round filled the buffer
    // exactly and nothing is left.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("png builder: deflate failed");
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

}  // namespace

std::string PNGChunk(std::string_view type, std::string_view data) {
  std::string out;
  AppendBE32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers type and data but not the length, so these two are joined first.
  std::string body(type);
  body += data;
  out += body;
  AppendBE32(out, static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

namespace {

std::string GreyHeader(uint32_t w, uint32_t h, bool interlaced) {
  std::string header;
  AppendBE32(header, w);
  AppendBE32(header, h);
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  header += std::string("\x01\x00\x00\x00", 4);  // one-bit grey
  header.push_back(interlaced ? 1 : 0);
  return header;
}

// Bytes of one stored row of a one-bit picture w pixels wide: the filter
// byte, then the bits.
size_t GreyRowBytes(uint32_t w) { return 1 + (size_t{w} + 7) / 8; }

std::string GreyFile(std::string_view header, const std::string& raw) {
  std::string png(kSignature);
  png += PNGChunk("IHDR", header);
  png += PNGChunk("IDAT", Compress(raw));
  png += PNGChunk("IEND", "");
  return png;
}

// A one-bit grey picture whose image data holds rows rows of zeros.
std::string GreyPNG(uint32_t w, uint32_t h, uint32_t rows) {
  return GreyFile(GreyHeader(w, h, false), std::string(GreyRowBytes(w) * rows, '\0'));
}

}  // namespace

std::string BlankPNG(uint32_t w, uint32_t h) { return GreyPNG(w, h, h); }

// The header promises h rows but the data holds one fewer. h must be at least 1, because the
// subtraction is unsigned.
std::string ShortPNG(uint32_t w, uint32_t h) { return GreyPNG(w, h, h - 1); }

std::string InterlacedPNG(uint32_t w, uint32_t h) {
  struct Pass {
    uint32_t x0, y0, dx, dy;
  };
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  size_t raw = 0;
  for (const Pass& p : kAdam7) {
    if (w <= p.x0 || h <= p.y0) continue;  // an empty pass stores nothing
    // Rounds up to count the columns a pass touches: for w = 9 the first pass gives (9 - 0 + 7) /
    // 8 = 2, columns 0 and 8.
    const uint32_t pw = (w - p.x0 + p.dx - 1) / p.dx;
    const uint32_t ph = (h - p.y0 + p.dy - 1) / p.dy;
    raw += GreyRowBytes(pw) * ph;
  }
  return GreyFile(GreyHeader(w, h, true), std::string(raw, '\0'));
}

// png must hold at least the 33 bytes up to kHeaderEnd; substr throws on anything shorter.
std::string WithChunkAfterHeader(std::string_view png, std::string_view chunk) {
  std::string out(png.substr(0, kHeaderEnd));
  out += chunk;
  out += png.substr(kHeaderEnd);
  return out;
}

std::string PaddedPNG(std::string_view png, size_t total) {
  // The closing IEND chunk has no data, so it is exactly 12 bytes.
  const std::string_view end = png.substr(png.size() - 12);
  std::string out(png.substr(0, png.size() - 12));
  // The smallest padding is one empty chunk of 12 bytes, so a total equal to the present size is
  // refused too.
  if (total < png.size() + 12) throw std::runtime_error("png builder: no room to pad");
  size_t room = total - png.size();
  while (room > 0) {
    // Never leave less than one empty chunk's worth for the next round.
    size_t data = std::min(room - 12, kPadChunkData);
    // With room 1048593 a full chunk would leave 5 bytes, too few for a chunk. Taking 12 off
    // leaves 17, which the next round fills with 5 bytes of data.
    if (room - 12 - data > 0 && room - 12 - data < 12) data -= 12;
    out += PNGChunk("paDd", std::string(data, 'p'));
    room -= data + 12;
  }
  out += end;
  return out;
}

// Compresses one megabyte once and repeats the result mib times, so the expanded data never exists
// in memory. Zero mib still gives a valid, empty stream.
std::string ZerosZlib(size_t mib) {
  z_stream z{};
  // Negative window bits select raw deflate; the zlib header and checksum are added by hand below.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("png builder: deflateInit failed");
  }
  const std::string zeros(size_t{1} << 20, '\0');
  // A full flush ends on a byte boundary and drops the history, so copies of the block can follow
  // one another.
  const std::string block = DeflateStep(z, zeros, Z_FULL_FLUSH);
  const std::string last = DeflateStep(z, std::string(), Z_FINISH);
  deflateEnd(&z);
  const uLong one =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong sum = adler32(0, nullptr, 0);
  std::string out("\x78\xda", 2);
  out.reserve(2 + block.size() * mib + last.size() + 4);
  for (size_t i = 0; i < mib; ++i) {
    out += block;
    // Combines checksums by length alone, without going over the zeros again.
    sum = adler32_combine(sum, one, static_cast<z_off_t>(zeros.size()));
  }
  out += last;
  AppendBE32(out, static_cast<uint32_t>(sum));
  return out;
}

// Keyword, its terminating zero, then a zero for the compression method; the length 6 keeps both
// zeros.
std::string ZeroTextChunk(size_t mib) { return PNGChunk("zTXt", std::string("bomb\0\0", 6) + ZerosZlib(mib)); }

std::string ZeroProfileChunk(size_t mib) { return PNGChunk("iCCP", std::string("icc\0\0", 5) + ZerosZlib(mib)); }

}  // namespace glowdeck::testing
