// RFC 3339 times from state files and the usage tool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/clock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  auto t = ParseRFC3339(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  (void)UnixSeconds(*t);
  (void)FormatRFC3339(*t);
  if (ParseRFC3339(FormatRFC3339Nano(*t)) != t) std::abort();  // a time written reads back unchanged
  return 0;
}
