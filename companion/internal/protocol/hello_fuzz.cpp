// A device's hello, as a Cable line and as a WiFi /hello body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto hello = ParseDeviceHello(text)) {
    (void)CapabilitiesFromHello(*hello);
    (void)MarshalJSON(Normalize(*hello));
  }
  if (auto hello = DecodeWiFiHello(text)) {
    auto caps = CapabilitiesFromHello(*hello);
    (void)StoredThemeSpecBytesLimit(caps);
  } else {
    (void)HelloIdentity(hello.error());
  }
  return 0;
}
