// The text-sprite checker on arbitrary bytes, as a still and as an animation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "themepack/sprite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)glowdeck::themepack::ValidateSpriteAsset("/themes/u/f.tmi", text);
  (void)glowdeck::themepack::ValidateSpriteAsset("/themes/u/f.tma", text);
  return 0;
}
