// The device subsystem of the local API: finding, choosing, pairing and
// repairing the Glowdeck, its settings, the choice between cable and WiFi
// and the move to WiFi, setup and factory reset, the image reload, and the
// legacy cable probe. DeviceRoutes owns the device manager (pairing, device
// locks, guards, cable access and search over the server's device client)
// and the probe's allowance; the core and the other subsystems reach it
// through DeviceAccess (subsystems.hpp).
//
// Thread safety: handlers run concurrently; state is touched only under the
// lock named beside it. Lock order: the busy gate's session lock before
// legacyCableProbeMu; the manager's deviceMaintenanceMu before repairMu.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/core_access.hpp"
#include "companionapi/records.hpp"
#include "companionapi/route_table.hpp"
#include "companionapi/subsystems.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/repair.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "protocol/hello.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::companionapi {

// The device subsystem of a Server (Server::deviceRoutes()). Built with the
// server: makes the device manager over the server's device client and
// binds it to the server's configuration, clock and busy flags.
class DeviceRoutes final : public DeviceAccess {
 public:
  explicit DeviceRoutes(const CoreAccess& core);
  DeviceRoutes(const DeviceRoutes&) = delete;
  DeviceRoutes& operator=(const DeviceRoutes&) = delete;

  void AddRoutes(RouteTable& table) override;
  devicemgmt::DeviceManager& manager() override { return *manager_; }

  // POST /v1/device/search and /v1/device/discover (device_routes.cpp).
  void HandleDeviceSearch(Request& req, Response& res);
  void HandleDeviceDiscover(Request& req, Response& res);
  // GET /v1/device and GET/POST /v1/settings (device_settings.cpp).
  void HandleDevice(Request& req, Response& res);
  void HandleSettings(Request& req, Response& res);
  // POST /v1/setup/reset and /v1/device/factory-reset (setup_reset.cpp).
  void HandleSetupReset(Request& req, Response& res);
  void HandleDeviceFactoryReset(Request& req, Response& res);
  // POST /v1/device/select, /repair and /pair (device_repair.cpp).
  void HandleDeviceSelect(Request& req, Response& res);
  void HandleDeviceRepair(Request& req, Response& res);
  void HandleDevicePair(Request& req, Response& res);
  // POST /v1/device/reload-display (reload_display.cpp).
  void HandleDeviceReloadDisplay(Request& req, Response& res);
  // POST /v1/setup/connection-mode, /v1/setup/wifi-networks and
  // /v1/setup/wifi (connection_mode.cpp, wifi_setup.cpp).
  void HandleSetupConnectionMode(Request& req, Response& res);
  void HandleSetupWiFiNetworks(Request& req, Response& res);
  void HandleSetupWiFi(Request& req, Response& res);

  // One repair per key; a failed one wakes the display worker.
  devicemgmt::RepairFlights::Outcome RepairDeviceWithFailureWake(const Context& ctx, const std::string& target,
                                                                 const std::string& expected_device_id, bool force);
  // The targets of the display stream log's last frame and of the
  // configuration backups, checked as typed targets.
  std::vector<std::string> RecoveredDeviceTargets();
  // The repair route's setup event for the device it ends with.
  void RecordRepairResult(const DeviceInfo& device);
  // Forgets the ambiguous-selection mark, the per-device connection records
  // and the probe caches: the bound device changed.
  void ClearConfiguredDeviceState();
  // The device record of the configured device on the cable, which answered
  // just now with hello.
  DeviceInfo CableDeviceInfo(const Context& ctx, const runtimeconfig::Config& config,
                             const protocol::DeviceHello& hello);

  // ---- The moves between cable and WiFi (connection_mode.cpp, wifi_transition.cpp) ----

  std::optional<DeviceInfo> SelectConnectionMode(const Context& ctx, Response& res, const std::string& mode,
                                                 const std::string& device_id) override;
  [[nodiscard]] Result<runtimeconfig::Config> SaveCableSelection(std::string_view token,
                                                                 const protocol::DeviceHello& hello) override;
  [[nodiscard]] Result<CommittedConfig> CommitConfirmedWiFiTransition(const runtimeconfig::Config& config,
                                                                      const protocol::DeviceHello& hello) override;
  // Polls the cable every 500 ms for up to 55 s (monotonic clock, deps.sleep)
  // until device_id answers, in cable mode when asked. Another device on
  // the cable ends it with the identity-changed error, several with theirs.
  [[nodiscard]] Result<devicemgmt::CableResolution> WaitForCableHello(const Context& ctx, std::string_view device_id,
                                                                      bool require_cable_mode);
  // The pending WiFi transition's fields: no mode, started now, cable
  // auto-bind off, no choice asked, the hello's transports. The caller sets
  // the device.
  static void BeginWiFiTransition(runtimeconfig::Config& c, const protocol::DeviceHello& hello, Time now);
  // When the device refused the change (the cable link's rejection in
  // failure's chain), puts the mode, device and transition fields back as
  // in previous, keeping the known devices and a token paired meanwhile.
  [[nodiscard]] Status RestoreRejectedWiFiIntent(const Error& failure, const runtimeconfig::Config& previous);
  // The one known device with a token that answers on WiFi as itself;
  // nullopt for none, the multiple-devices error for more than one.
  struct KnownWiFiDevice {
    runtimeconfig::KnownDevice device;  // id and token trimmed, target normalised
    protocol::DeviceHello hello;        // normalised
  };
  [[nodiscard]] Result<std::optional<KnownWiFiDevice>> AuthenticatedKnownWiFiDevice(
      const Context& ctx, const runtimeconfig::Config& config);

  // ---- Legacy devices (legacy_cable_probe.cpp) -------------------------------------------

  void ProbeLegacyWiFiCable(const Context& ctx, std::string_view device_id) override;
  void RememberLegacyWiFiDevice(std::string_view device_id) override;

  // How long a remembered WiFi device has to answer its hello when the
  // connection choice looks for one.
  Duration knownWiFiProbeTimeout = std::chrono::seconds(1);

 private:
  void BindDeviceManager();
  // The repair pipeline (device_repair.cpp); callers hold deviceMaintenanceMu
  // and repairMu.
  devicemgmt::RepairFlights::Outcome RepairDeviceOnceLocked(const Context& ctx, const std::string& named,
                                                            const std::string& expected, bool force);
  devicemgmt::RepairFlights::Outcome VerifyRepairedDevice(const Context& ctx, const std::string& target,
                                                          const std::string& token, protocol::DeviceHello hello,
                                                          devicemgmt::StreamPause& pause);
  devicemgmt::RepairFlights::Outcome ForceRepairedDevice(const Context& ctx, const std::string& target,
                                                         std::string token, const std::string& working_token,
                                                         protocol::DeviceHello hello);
  [[nodiscard]] Status StoreRepairedDevice(const std::string& target, const std::string& token,
                                           const protocol::DeviceHello& hello);
  void RepairCableDevice(const Context& ctx, Response& res, const std::string& expected, bool force_pair);
  void SelectCableDevice(const Context& ctx, Response& res, const std::string& expected);
  // The connection choice's paths (connection_mode.cpp); they write their
  // answers.
  std::optional<DeviceInfo> SwitchCableDevice(const Context& ctx, Response& res, const std::string& mode,
                                              const std::string& device_id, const runtimeconfig::Config& cfg,
                                              std::optional<std::string> early_port);
  void SelectKnownWiFiDevice(const Context& ctx, Response& res, const runtimeconfig::Config& cfg);
  // The configured device back on the cable in cable mode, switched there
  // when needed; after a recent move to WiFi it is waited for first.
  devicemgmt::Guarded<devicemgmt::CableResolution> ReturnToCable(const Context& ctx, const std::string& id,
                                                                 bool recent);
  // Whether the legacy cable probe may try now; take counts the try.
  bool LegacyCableProbeAllowed(const std::string& ports, bool take);

  ConfigStore& configs_;
  DeviceBusyGate& gate_;
  HostFacts& host_;
  SetupJournal& journal_;
  DisplayStreamAccess& stream_;
  RenderProof& proof_;
  DeviceGuards& guards_;
  std::mutex legacyCableProbeMu;       // after the busy gate's session lock
  std::string legacyCableProbePorts_;  // guarded by legacyCableProbeMu: sorted, joined by line feeds
  int legacyCableProbeTries_ = 0;      // guarded by legacyCableProbeMu
  int legacyCableProbeBusy_ = 0;       // guarded by legacyCableProbeMu
  Time legacyCableProbeAt_{};          // guarded by legacyCableProbeMu
  // Last: destroyed first, once the server has waited for its device
  // client's probe flights.
  std::unique_ptr<devicemgmt::DeviceManager> manager_;
};

// The firmware update's rescue marker as device management reads it, and
// back.
[[nodiscard]] devicemgmt::RescueMarkerView RescueMarkerViewOf(const firmwareupdate::RescueMarker& marker);
[[nodiscard]] firmwareupdate::RescueMarker RescueMarkerOf(const devicemgmt::RescueMarkerView& view);

}  // namespace glowdeck::companionapi
