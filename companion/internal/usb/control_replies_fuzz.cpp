// Lines a device sends over the Cable: every control request's reply
// decision and the hello line reader take any line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "usb/control_replies.hpp"
#include "usb/sender.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::usb;
  const std::string id = "gd-4f2a";
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)ModeConfirmationDecision(line, id);
  (void)ModeSwitchDecision(line, id, "wifi", "wifi-configuration-rejected");
  (void)PairingDecision(line, id);
  (void)FactoryResetDecision(line, id);
  (void)SettingsDecision(line, id);
  (void)HealthDecision(line, id);
  (void)WiFiNetworksDecision(line, id);
  (void)ParseDeviceHelloLine(line);
  return 0;
}
