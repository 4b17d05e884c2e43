// Theme spec parser, checks and string pool on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "themespec/validate.hpp"

// Feeds each input through two routes: decoding alone, then the whole Parse path. A refused input
// simply skips that route's block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::themespec;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Decode makes no stored-form checks, so specs that Parse would refuse still reach Validate and
  // the pool count.
  if (auto decoded = Decode(text)) {
    (void)Validate(*decoded);
    (void)CompiledThemeSpecStringBytes(NormalizeSpec(*decoded));
  }
  if (auto parsed = Parse(text)) {
    glowdeck::protocol::DeviceCapabilities caps;
    caps.Known = caps.SupportsThemeSpecV1 = true;
    caps.MaxUsageWindows = 3;
    caps.MaxThemeGifPixels = 1000;
    caps.BuiltinThemes = {"classic"};
    (void)ValidateAgainstCapabilities(parsed->spec, caps, parsed->raw, 4096);
  }
  return 0;
}
