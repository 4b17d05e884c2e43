/*
 * Forwards each call to the shared cable sender, using only the target's base as the port path.
 */
#include "transport/usb_transport.hpp"

#include "usb/sender.hpp"

namespace glowdeck::transport {

// Only the base is replaced by the resolved path; the token passes through unchanged, and a failed
// resolution returns the sender's error.
Result<DeviceTarget> USBTransport::ResolvePort(const DeviceTarget& port) const {
  auto resolved = usb::DefaultSender().ResolvePort(port.base, "");
  if (!resolved) return Fail(resolved.error());
  return DeviceTarget{std::move(*resolved), port.token};
}

Result<protocol::DeviceCapabilities> USBTransport::DeviceCapabilities(const DeviceTarget& port) const {
  return usb::GetDeviceCapabilities(port.base);
}

Status USBTransport::SendLine(const DeviceTarget& port, std::string_view line) const {
  return usb::SendLine(port.base, line);
}

}  // namespace glowdeck::transport
