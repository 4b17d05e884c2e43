// The status answer's cable and pairing rules, shared with the device and
// firmware routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "companionapi/cable_status_reading.hpp"
#include "companionapi/records.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::companionapi {

// How long the status and diagnostics answers wait on the device.
inline constexpr Duration kHelloProbeLimit = std::chrono::seconds(12);
inline constexpr Duration kHealthProbeLimit = std::chrono::seconds(2);

// The hello is the configured device (ids equal ignoring case, both empty
// counting as equal) on the cable in cable mode.
[[nodiscard]] bool CableHelloMatchesConfig(std::string_view device_id, const protocol::DeviceHello& hello);
// The same device on the cable, in cable mode or in WiFi setup.
[[nodiscard]] bool CableHelloCanConfigureWiFi(std::string_view device_id, const protocol::DeviceHello& hello);
// Id, board, firmware and capabilities of a device seen on the cable; an
// empty block when none was.
[[nodiscard]] DeviceInfo CableConnectionChoiceDevice(bool seen, const protocol::DeviceHello& hello);
// The device still on the cable while it moves to WiFi: cable target, id,
// paired and active; the hello's capabilities when asked for.
[[nodiscard]] DeviceInfo CablePlaceholderDevice(const protocol::DeviceHello& hello, bool with_capabilities);
// The remembered legacy WiFi device now reports WiFi mode with the cable
// among its transports and cable-only updates.
[[nodiscard]] bool LegacyWiFiDeviceAnsweredCable(std::string_view legacy_id, std::string_view hello_id,
                                                 const protocol::TransportCapabilities& transport);
[[nodiscard]] bool SavedPairingRemainsValid(std::string_view saved_token, bool rejected,
                                            std::string_view stream_error_code);
// The token that worked, else the saved one while paired, else none.
[[nodiscard]] std::string PairingTokenForReadiness(std::string_view saved_token, std::string_view worked,
                                                   bool paired);

}  // namespace glowdeck::companionapi
