// The opening of a route that works on the device over the cable.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "devicemgmt/manager.hpp"

namespace glowdeck::companionapi {

// Held for the rest of the route: no firmware update may start, the display
// worker keeps off the device (released before the start lock), and the
// configuration as it was read.
struct DeviceMaintenance {
  std::unique_lock<std::mutex> start;
  devicemgmt::MaintenanceHold hold;
  runtimeconfig::Config cfg;
};

// nullopt with the answer written when an update or install holds the
// device (busy_next is the refusal's next action) or the configuration
// cannot be read.
inline std::optional<DeviceMaintenance> BeginDeviceMaintenance(Server& s, Response& res,
                                                               std::string_view busy_next) {
  std::unique_lock start(s.firmwareUpdateStartMu);
  if (s.RejectBusyDevice(res, busy_next)) return std::nullopt;
  devicemgmt::MaintenanceHold hold = s.devices().HoldDeviceForMaintenance();
  auto cfg = s.config();
  if (!cfg) {
    WriteInternalError(res);
    return std::nullopt;
  }
  return DeviceMaintenance{std::move(start), std::move(hold), std::move(*cfg)};
}

}  // namespace glowdeck::companionapi
