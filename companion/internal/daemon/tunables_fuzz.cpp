// Duration texts as the tunables and options give them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/clock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  auto d = ParseGoDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  if (ParseGoDuration(FormatDuration(*d)) != d) std::abort();  // printed durations read back unchanged
  return 0;
}
