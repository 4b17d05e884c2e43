// Device settings, settings patches and scanned networks as a device sends
// them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "protocol/settings.hpp"

// Runs arbitrary bytes through parsing and reading, then writes back whatever settings or patch
// was accepted, so both directions are exercised.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  // The input has no terminating zero, so the view must carry its length.
  auto j = ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  if (auto s = protocol::DeviceSettingsFromJSON(*j)) {
    JsonWriter w;
    protocol::WriteJSON(w, *s);
  }
  if (auto p = protocol::DeviceSettingsPatchFromJSON(*j)) {
    JsonWriter w;
    protocol::WriteJSON(w, *p);
  }
  (void)protocol::WiFiNetworkFromJSON(*j);
  return 0;
}
