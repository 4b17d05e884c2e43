// The opening of a route that works on the device over the cable.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "companionapi/busy_gate.hpp"
#include "companionapi/config_store.hpp"
#include "companionapi/reply.hpp"
#include "devicemgmt/manager.hpp"

namespace glowdeck::companionapi {

// Held for the rest of the route: no firmware update may start, the display
// worker keeps off the device (released before the session lock), and the
// configuration as it was read.
struct DeviceMaintenance {
  DeviceBusyGate::Session start;
  devicemgmt::MaintenanceHold hold;
  runtimeconfig::Config cfg;
};

// nullopt with the answer written when an update or install holds the
// device (busy_next is the refusal's next action) or the configuration
// cannot be read.
inline std::optional<DeviceMaintenance> BeginDeviceMaintenance(DeviceBusyGate& gate, ConfigStore& configs,
                                                               devicemgmt::DeviceManager& devices, Response& res,
                                                               std::string_view busy_next) {
  auto start = gate.EnterUnlessBusy(res, busy_next);
  if (!start) return std::nullopt;
  devicemgmt::MaintenanceHold hold = devices.HoldDeviceForMaintenance();
  auto cfg = configs.Read();
  if (!cfg) {
    WriteInternalError(res);
    return std::nullopt;
  }
  return DeviceMaintenance{std::move(*start), std::move(hold), std::move(*cfg)};
}

}  // namespace glowdeck::companionapi
