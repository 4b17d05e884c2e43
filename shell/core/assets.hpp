// The shell's built-in front end: one entry, "/index.html", the status page,
// stored brotli-compressed in the program and handed out decompressed. There
// is no file on disk and nothing comes from the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::shell {

struct Asset {
  std::string path;
  std::string mime_type;
  std::string body;
};

// The entry for a path ("/index.html"); fails for any other path.
[[nodiscard]] Result<Asset> LoadAsset(std::string_view path);
// Stored size of the packed page.
size_t PackedStatusPageSize();

namespace detail {
extern const unsigned char kStatusPagePacked[];
extern const size_t kStatusPagePackedSize;
extern const size_t kStatusPageSize;
}  // namespace detail

}  // namespace glowdeck::shell
