// The device token a WiFi firmware upload carries: the one remembered for
// this very device, or a new pairing, proven with an authenticated hello and
// saved with the address as the active device. A token is only ever sent to
// the device it was issued for: the configuration's own token is tried only
// when the configuration names the same device (or names none and points at
// the same address).
//
// Runs in the caller's thread; the configuration is loaded, changed and
// saved without a cross-process lock (the background service is paused).
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "firmwareupdate/wifi_upload.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::firmwareupdate {

// POST /api/pair with the form api=1; the trimmed token of an answer with
// ok true.
[[nodiscard]] Result<std::string> PairFirmwareUpdateDevice(const FirmwareDeviceClient& device, const Context& ctx,
                                                           std::string_view target);

// The remembered token that belongs to the device with this id at this
// target, or "" when none does.
[[nodiscard]] std::string StoredFirmwareUpdateToken(const runtimeconfig::Config& config, std::string_view target,
                                                    std::string_view device_id);

// A proven token for the device, saved with target as the active device.
// A stored token refused with 401/403 is replaced by one new pairing; a
// freshly paired token is never paired again.
[[nodiscard]] Result<std::string> EnsureFirmwareUpdateDeviceToken(const FirmwareDeviceClient& device,
                                                                  const Context& ctx, std::string_view home,
                                                                  std::string_view target, std::string_view device_id);

}  // namespace glowdeck::firmwareupdate
