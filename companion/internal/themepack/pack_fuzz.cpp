// The pack loader on arbitrary archive bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "themepack/themepack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)glowdeck::themepack::LoadZipBytes("fuzz", bytes);
  return 0;
}
