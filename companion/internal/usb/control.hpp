// Control requests over the Cable: connection mode, WiFi configuration,
// pairing, factory reset, settings, health and WiFi scan. Each is one request
// line on a Sender followed by a wait for the one reply line of its kind; a
// line of kind "error" ends any wait as a refusal. The Sender operations
// themselves are declared in sender.hpp; this header holds their error values
// and the module-level functions over the default sender.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/settings.hpp"
#include "usb/sender.hpp"

namespace glowdeck::usb {

// "connection change was not accepted": wrapped exactly when the device has
// certainly not changed its link (unsupported mode, port not opened, or a
// refusal carrying the request's rejection code), so callers may restore the
// configuration they changed in advance.
const Error& ErrConnectionChangeRejected();

// "device did not acknowledge health request": a silent device, told apart
// from a refusal.
const Error& ErrHealthNotAcknowledged();

// 16 to 64 characters out of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] bool ValidCablePairingToken(std::string_view token);

// The request lines as written, line feed excluded (exposed for tests and
// for the simulator's checks).
[[nodiscard]] std::string ConfirmConnectionModeLine(std::string_view device_id);
[[nodiscard]] std::string SetConnectionModeLine(std::string_view device_id, std::string_view mode);

// Module-level functions over the default sender. Each ends when ctx does
// (the reply wait stays bounded by its own limit too).
[[nodiscard]] Status SetConnectionMode(const Context& ctx, const std::string& path, const std::string& device_id,
                                       const std::string& mode);
[[nodiscard]] Status ConfirmConnectionMode(const Context& ctx, const std::string& path, const std::string& device_id);
[[nodiscard]] Result<std::string> PairDevice(const Context& ctx, const std::string& path, const std::string& device_id);
[[nodiscard]] Result<protocol::DeviceSettings> ReadSettings(const Context& ctx, const std::string& path,
                                                            const std::string& device_id);
[[nodiscard]] Result<protocol::DeviceSettings> WriteSettings(const Context& ctx, const std::string& path,
                                                             const std::string& device_id,
                                                             const protocol::DeviceSettingsPatch& patch);
[[nodiscard]] Status ConfigureWiFi(const Context& ctx, const std::string& path, const std::string& device_id,
                                   const std::string& ssid, const std::string& password);
[[nodiscard]] Status FactoryReset(const Context& ctx, const std::string& path, const std::string& device_id);
[[nodiscard]] Result<std::vector<protocol::WiFiNetwork>> ScanWiFi(const Context& ctx, const std::string& path,
                                                                  const std::string& device_id);
[[nodiscard]] Result<std::string> ReadHealth(const Context& ctx, const std::string& path, const std::string& device_id);

}  // namespace glowdeck::usb
