// The usage tool's version output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tallymeter/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::tallymeter;
  auto v = ParseLooseVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto again = ParseLooseVersion(v->String());
  if (!again || *again != *v) std::abort();  // a version printed reads back unchanged
  return 0;
}
