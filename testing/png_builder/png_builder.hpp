// PNG files made byte by byte for the picture checks: plain pictures of any
// size without a full pixel buffer, chunks added or padded in, and the
// decompression bombs (megabytes of compressed zeros that inflate to
// gigabytes) those checks must refuse. Everything returns the file's bytes,
// not base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace glowdeck::testing {

// One chunk: length, type, data and its checksum.
std::string PNGChunk(std::string_view type, std::string_view data);

// A one-bit grey picture of w x h pixels, all black, in one image-data
// chunk: cheap to make and to decode at any size. The header says what it
// is given, so impossible sizes (0, over 4096) can be written too.
std::string BlankPNG(uint32_t w, uint32_t h);
// The same, but its image data holds one row fewer than its header says.
std::string ShortPNG(uint32_t w, uint32_t h);
// The same picture stored interlaced (Adam7: seven passes of partial rows).
std::string InterlacedPNG(uint32_t w, uint32_t h);

// png with chunk placed right after its header chunk (where text, colour
// profiles and the like come before the image data).
std::string WithChunkAfterHeader(std::string_view png, std::string_view chunk);

// png grown to exactly total bytes with private ancillary chunks before its
// end chunk, none holding more than 1 MiB. total must leave room for one
// chunk (12 bytes) beyond the picture.
std::string PaddedPNG(std::string_view png, size_t total);

// A zlib stream that inflates to mib MiB of zeros: one compressed MiB cut
// with a full flush (so it stands alone) repeated mib times, about 1 KiB
// each.
std::string ZerosZlib(size_t mib);

// A compressed text chunk (keyword "bomb") or a colour profile chunk
// (name "icc") whose zlib stream inflates to mib MiB of zeros.
std::string ZeroTextChunk(size_t mib);
std::string ZeroProfileChunk(size_t mib);

}  // namespace glowdeck::testing
