// An answer a device operation gives the API instead of a result: the HTTP
// status and the error the user sees. The API writes it in its error
// envelope.
#pragma once

#include <optional>
#include <string>

#include "devicemgmt/records.hpp"

namespace glowdeck::devicemgmt {

struct Refusal {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string NextAction;
  std::optional<DeviceSearchEntry> Device;

  bool operator==(const Refusal&) const = default;
};

// 404 device_not_found: the configured device cannot be reached.
[[nodiscard]] Refusal DeviceNotFound();
// 409 device_identity_changed: the address answered as another device.
[[nodiscard]] Refusal DeviceIdentityChangedRefusal();

}  // namespace glowdeck::devicemgmt
