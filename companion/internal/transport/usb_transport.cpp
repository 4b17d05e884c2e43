#include "transport/usb_transport.hpp"

#include "usb/sender.hpp"

namespace glowdeck::transport {

Result<std::string> USBTransport::ResolvePort(std::string_view port) const {
  return usb::DefaultSender().ResolvePort(std::string(port), "");
}

Result<protocol::DeviceCapabilities> USBTransport::DeviceCapabilities(std::string_view port) const {
  return usb::GetDeviceCapabilities(std::string(port));
}

Status USBTransport::SendLine(std::string_view port, std::string_view line) const {
  return usb::SendLine(std::string(port), line);
}

}  // namespace glowdeck::transport
