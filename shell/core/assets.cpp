/*
 * Decompresses the one compiled-in page into a fresh buffer sized from the recorded page length,
 * so each successful call hands out its own copy.
 */
#include "shell/core/assets.hpp"

#include <brotli/decode.h>

namespace glowdeck::shell {

size_t PackedStatusPageSize() { return detail::kStatusPagePackedSize; }

Result<Asset> LoadAsset(std::string_view path) {
  if (path != "/index.html") return Fail(Errorf("no built-in asset {}", path));
  std::string body(detail::kStatusPageSize, '\0');
  size_t size = body.size();
  // size goes in as the buffer's capacity and comes back as the decoded length; a shorter page is
  // refused too.
  if (BrotliDecoderDecompress(detail::kStatusPagePackedSize, detail::kStatusPagePacked, &size,
                              reinterpret_cast<uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != detail::kStatusPageSize) {
    return Fail(NewError("built-in status page does not decompress"));
  }
  return Asset{std::string(path), "text/html", std::move(body)};
}

}  // namespace glowdeck::shell
