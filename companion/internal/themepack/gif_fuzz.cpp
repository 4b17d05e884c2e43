// The GIF walker and the LZW code-width trace on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "themepack/sprite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)glowdeck::themepack::MaxGIFLZWCodeWidth(bytes);
  if (size >= 1) (void)glowdeck::themepack::ValidateGIFLZW(bytes.substr(1), data[0] % 10, 4096);
  return 0;
}
