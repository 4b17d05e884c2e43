// The usage tool's provider inventory (JSON or text lines) and its provider
// health listing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tallymeter/provider_inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::tallymeter;
  std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)ParseProviderSettings(output);
  (void)ParseProviderSettingsText(output);
  (void)ParseProviderHealth(output);
  return 0;
}
