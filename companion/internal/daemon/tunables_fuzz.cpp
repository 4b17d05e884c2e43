// Duration texts from the environment's tunables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/tunables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  auto d = daemon::ParseGoDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  if (daemon::ParseGoDuration(FormatDuration(*d)) != d) std::abort();  // printed durations read back unchanged
  return 0;
}
