// The control requests' reply waits decide on one received line at a time;
// these are those decisions, apart from the port, so the reply parsing can be
// driven from memory (the fuzz target). nullopt: the line is not this
// request's reply (noise, another kind, a malformed record) and the wait goes
// on; otherwise the request's outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/settings.hpp"

namespace glowdeck::usb {

[[nodiscard]] std::optional<Status> ModeConfirmationDecision(std::string_view line, const std::string& device_id);
// rejection_code: the refusal code meaning the link certainly did not change.
[[nodiscard]] std::optional<Status> ModeSwitchDecision(std::string_view line, const std::string& device_id,
                                                       const std::string& mode, std::string_view rejection_code);
[[nodiscard]] std::optional<Result<std::string>> PairingDecision(std::string_view line, const std::string& device_id);
[[nodiscard]] std::optional<Status> FactoryResetDecision(std::string_view line, const std::string& device_id);
[[nodiscard]] std::optional<Result<protocol::DeviceSettings>> SettingsDecision(std::string_view line,
                                                                               const std::string& device_id);
[[nodiscard]] std::optional<Result<std::string>> HealthDecision(std::string_view line, const std::string& device_id);
[[nodiscard]] std::optional<Result<std::vector<protocol::WiFiNetwork>>> WiFiNetworksDecision(
    std::string_view line, const std::string& device_id);

}  // namespace glowdeck::usb
