// The API's subsystems as the core holds them. Each sub-room builds its own
// object through the factory declared here and defined in the sub-room; the
// core keeps the object, asks it for its routes when it builds the table,
// and passes on what another subsystem needs of it through the narrow
// interfaces below. A sub-room's factory (its one source that includes the
// core's header) hands its object the core's narrow interfaces; no sub-room
// includes another sub-room's headers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "companionapi/records.hpp"
#include "companionapi/route_table.hpp"
#include "protocol/hello.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::devicemgmt {
class DeviceManager;
}

namespace glowdeck::providers {
class Providers;
}

namespace glowdeck::companionapi {

class Server;

// The configuration to go on with after a pending move to WiFi was looked
// at: the saved one when the move was committed, else the one given.
struct CommittedConfig {
  runtimeconfig::Config config;
  bool committed = false;
};

// What the core and the other subsystems ask of the device subsystem
// (devices/): its manager (pairing, device locks, guards, cable access,
// search), the moves between cable and WiFi that the status answer and a
// firmware update finish, and the legacy cable probe the status answer
// starts.
class DeviceAccess : public Subsystem {
 public:
  virtual devicemgmt::DeviceManager& manager() = 0;

  // Switches the device to mode ("cable" or "wifi") over the cable, or
  // without a device picks the one remembered WiFi device. Returns the
  // device only when the cable was chosen and saved, with nothing written;
  // otherwise the whole answer has been written. Callers hold
  // a busy gate Session and have refused busy states; the maintenance hold
  // is taken here.
  virtual std::optional<DeviceInfo> SelectConnectionMode(const Context& ctx, Response& res, const std::string& mode,
                                                         const std::string& device_id) = 0;
  // Makes the device of hello the active one in cable mode with token; then
  // forgets the per-device state and wakes the display worker.
  [[nodiscard]] virtual Result<runtimeconfig::Config> SaveCableSelection(std::string_view token,
                                                                         const protocol::DeviceHello& hello) = 0;
  // Turns a pending WiFi transition into WiFi mode once the device answers
  // on WiFi as itself (after its confirmation).
  [[nodiscard]] virtual Result<CommittedConfig> CommitConfirmedWiFiTransition(const runtimeconfig::Config& config,
                                                                              const protocol::DeviceHello& hello) = 0;
  // Lets the cable sender meet a legacy WiFi-only device on the serial
  // ports: at most three tries per set of ports (a try refused by a busy
  // port is given back, up to 30 times), 10 s apart, never while an update
  // or install owns the cable. Needs listCablePorts and resolveCablePort.
  virtual void ProbeLegacyWiFiCable(const Context& ctx, std::string_view device_id) = 0;
  // Marks the configured device as a legacy WiFi device (legacyWifiDeviceId)
  // when device_id is it; the file is written only when that changes.
  // Failures are ignored.
  virtual void RememberLegacyWiFiDevice(std::string_view device_id) = 0;
};

// What the core and the other subsystems ask of the provider subsystem
// (providers/): the providers service itself (settings, setup probes,
// readiness), which the diagnostics report and the status answer read.
class ProviderAccess : public Subsystem {
 public:
  virtual providers::Providers& service() = 0;
};

// devices/: finding, choosing, pairing and repairing the device, its
// settings, cable or WiFi, resets, the image reload.
[[nodiscard]] std::unique_ptr<DeviceAccess> NewDeviceRoutes(Server& server);
// providers/: provider retries and sign-in, preferences, the provider the
// display shows, usage and the latest display frame.
[[nodiscard]] std::unique_ptr<ProviderAccess> NewProviderRoutes(Server& server);
// themes/: theme installs from the API and their jobs.
[[nodiscard]] std::unique_ptr<Subsystem> NewThemeRoutes(Server& server);
// firmware/: the release check, the update job and its verification.
[[nodiscard]] std::unique_ptr<Subsystem> NewFirmwareRoutes(Server& server);
// diagnostics/: the support report, which reads every subsystem through
// the core.
[[nodiscard]] std::unique_ptr<Subsystem> NewDiagnosticsRoutes(Server& server);
// aitheme/: every "/v1/ai-theme/" route.
[[nodiscard]] std::unique_ptr<Subsystem> NewAIThemeRoutes(Server& server);

}  // namespace glowdeck::companionapi
