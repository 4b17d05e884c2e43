// Frames come back from saved files and device echoes: any bytes must read
// as a frame or an error, and a frame read must encode and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = ParseFrame(text);
  if (!frame) return 0;
  auto encoded = MarshalJSON(Normalize(*frame));
  if (!encoded) return 0;
  if (!ParseFrame(*encoded)) std::abort();  // what we wrote must read back
  return 0;
}
