// The firmware release manifest from the release host, and the choice of
// an update from it for a device.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/firmware_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  auto artifacts = daemon::DecodeFirmwareManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!artifacts) return 0;
  protocol::DeviceCapabilities caps;
  caps.Board = "esp8266-glowdeck";
  caps.Firmware = "1.4.0";
  (void)daemon::SelectFirmwareUpdate(*artifacts, caps);
  for (const auto& a : *artifacts) {
    caps.Board = a.Board;
    (void)daemon::SelectFirmwareUpdate(*artifacts, caps);
  }
  return 0;
}
