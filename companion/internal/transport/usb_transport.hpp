// The cable link as a DeviceTransport: every call goes straight to the
// process-wide default cable sender, which owns the port, its locks and the
// cached hello. A target's base here is a serial port path (an empty one
// lets the cable resolution choose); its token is not used.
#pragma once

#include "transport/device_transport.hpp"

namespace glowdeck::transport {

class USBTransport final : public DeviceTransport {
 public:
  std::string Name() const override { return "usb"; }
  // The port of a display in cable mode (any device id).
  [[nodiscard]] Result<DeviceTarget> ResolvePort(const DeviceTarget& port) const override;
  // From the hello, cached per port by the sender.
  [[nodiscard]] Result<protocol::DeviceCapabilities> DeviceCapabilities(const DeviceTarget& port) const override;
  // The line end is added when missing.
  [[nodiscard]] Status SendLine(const DeviceTarget& port, std::string_view line) const override;
};

}  // namespace glowdeck::transport
