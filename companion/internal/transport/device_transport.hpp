// The one way a display frame leaves the companion, whichever link carries
// it: the cable (USBTransport, name "usb") or the display's HTTP routes
// (WiFiTransport, name "wifi"). The connection mode "cable" selects "usb".
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/hello.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::transport {

class DeviceTransport {
 public:
  virtual ~DeviceTransport() = default;

  // What the device at target can do, from its hello.
  [[nodiscard]] virtual Result<protocol::DeviceCapabilities> DeviceCapabilities(const DeviceTarget& target) const = 0;
  virtual std::string Name() const = 0;
  // The address to use from now on (a serial port name, a WiFi base), with
  // the target's token.
  [[nodiscard]] virtual Result<DeviceTarget> ResolvePort(const DeviceTarget& target) const = 0;
  // Sends one frame line.
  [[nodiscard]] virtual Status SendLine(const DeviceTarget& target, std::string_view line) const = 0;
};

}  // namespace glowdeck::transport
