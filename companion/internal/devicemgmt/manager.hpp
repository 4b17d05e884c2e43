// Device management's service object: the device client and pairing, the
// device locks, the guards every device handler runs first, the pending
// WiFi transition's device side, cable access and device search. The local
// API holds one and binds its function fields; each may be unset, and the
// operations say what an unset field means.
//
// Lock order of device work: the API's busy gate session lock, then
// deviceMaintenanceMu, then repairMu, then the pairing lock (innermost).
// Function fields are set before use and not changed while requests run.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "devicemgmt/device_client.hpp"
#include "devicemgmt/pairing.hpp"
#include "devicemgmt/records.hpp"
#include "devicemgmt/refusal.hpp"
#include "devicemgmt/repair.hpp"
#include "devicemgmt/search.hpp"
#include "protocol/hello.hpp"
#include "protocol/settings.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "transport/discovery.hpp"
#include "usb/cable_types.hpp"

namespace glowdeck::devicemgmt {

template <class T>
using Guarded = std::expected<T, Refusal>;

inline constexpr Duration kIdentityProbeTimeout = std::chrono::seconds(12);

// 500 internal_error.
[[nodiscard]] Refusal InternalRefusal();

// What the identity guard hands a WiFi handler.
struct IdentityCheck {
  runtimeconfig::Config Config;
  protocol::DeviceHello Hello;
  bool HelloLacksCapabilities = false;
};

// Held for a whole maintenance request; releases on Release or destruction.
class MaintenanceHold {
 public:
  MaintenanceHold() = default;
  explicit MaintenanceHold(std::function<void()> release) : release_(std::move(release)) {}
  MaintenanceHold(MaintenanceHold&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  MaintenanceHold& operator=(MaintenanceHold&&) = delete;
  ~MaintenanceHold() { Release(); }
  void Release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

// Keeps the display worker's device writes paused while it lives (when the
// runtime writes to the display at all); Resume and Pause may toggle it on
// the way.
class StreamPause {
 public:
  explicit StreamPause(std::function<void(bool)> pause) : pause_(std::move(pause)) { Pause(); }
  StreamPause(const StreamPause&) = delete;
  StreamPause& operator=(const StreamPause&) = delete;
  ~StreamPause() { Resume(); }
  void Pause() {
    if (pause_ && !paused_) pause_(true);
    paused_ = static_cast<bool>(pause_);
  }
  void Resume() {
    if (paused_) pause_(false);
    paused_ = false;
  }

 private:
  std::function<void(bool)> pause_;
  bool paused_ = false;
};

// One board on the cable whose firmware write was interrupted, as the
// firmware update's rescue marker records it.
struct RescueMarkerView {
  std::string Port;
  std::string Board;
  std::string Firmware;
  std::string ChipMAC;
  std::optional<std::vector<std::string>> Ports;  // present when the write started
  std::string TargetFirmware;
  std::string ImagePath;
  std::string ImageSHA256;
};

// A hello predicate: does this cable hello belong to the configured device?
using CableHelloPredicate = std::function<bool(std::string_view device_id, const protocol::DeviceHello& hello)>;

struct CableResolution {
  std::string Port;
  protocol::DeviceHello Hello;
};

class DeviceManager {
 public:
  // With a device client of its own, bound to this manager's clock and
  // firmware-update flag.
  explicit DeviceManager(httpclient::ClientPtr client);
  // Sharing the owner's device client (and its probe caches) as it is.
  explicit DeviceManager(std::shared_ptr<DeviceClient> client);
  // Waits for running probe flights, which call back into this object.
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // ---- Guards and the pending WiFi transition (device_guards.cpp) ------------

  // Loads the configuration, probes the configured device's hello (12 s,
  // cached) by the device token rule and confirms a pending move to WiFi on
  // it. 404 device_not_found for no target, a failed probe, a refused token
  // or a failed confirmation; 409 device_identity_changed when another
  // device answers at the configured target; 500 when the configuration
  // cannot be read.
  [[nodiscard]] Guarded<IdentityCheck> RequireDeviceIdentity(const Context& ctx, bool allow_hello_without_capabilities);
  // deviceMaintenanceMu, then repairMu, then the display stream paused.
  [[nodiscard]] MaintenanceHold HoldDeviceForMaintenance();
  // Nothing to do unless the hello reports a pending transition; then it
  // must be the expected device moving to WiFi, a token is found or paired
  // for, and POST /api/connection-mode/confirm is sent.
  [[nodiscard]] Status ConfirmPendingWiFiTransition(const Context& ctx, std::string_view target,
                                                    std::string_view token, std::string_view expected_device_id,
                                                    const protocol::DeviceHello& hello);
  // Keeps a token obtained during a pending transition: always in the known
  // devices, and as the active token while the transition is still pending
  // for that device.
  [[nodiscard]] Status RememberPendingWiFiTransitionToken(std::string_view target, std::string_view device_id,
                                                          std::string_view token);

  // ---- Cable access (device_cable.cpp) ----------------------------------------

  // The configured device's port and normalised hello, when the predicate
  // accepts it. The cable exchanges end when ctx does.
  [[nodiscard]] Result<CableResolution> CableDevice(const Context& ctx, const CableHelloPredicate& predicate,
                                                    const runtimeconfig::Config& config);
  // The guard of every cable handler: 409 while a firmware update runs
  // (the port is not touched), else CableDevice with its failures mapped.
  [[nodiscard]] Guarded<CableResolution> RequireCableDevice(const Context& ctx, const CableHelloPredicate& predicate,
                                                            const runtimeconfig::Config& config);
  // The health reply over the cable, decoded.
  [[nodiscard]] Result<DeviceHealth> ReadCableDeviceHealth(const Context& ctx, const std::string& port,
                                                           const std::string& device_id);
  // Where the marker's board is attached now: (port, found, moved).
  struct RescuePort {
    std::string Port;
    bool Found = false;
    bool Moved = false;
  };
  [[nodiscard]] RescuePort RescueMarkerPortProbed(const Context& ctx, const RescueMarkerView& marker);
  // The search entry of a half-written board, unless one of the given cable
  // devices answers on its port.
  [[nodiscard]] std::optional<DeviceSearchEntry> HalfWrittenRescueEntry(const Context& ctx,
                                                                        const std::vector<usb::CableDevice>& found);

  // ---- Settings (settings.cpp) ------------------------------------------------

  // POST <target>/api/settings with the form; the settings of the reply.
  [[nodiscard]] Result<protocol::DeviceSettings> UpdateDeviceSettings(
      const Context& ctx, std::string_view target, std::string_view token,
      const std::map<std::string, std::vector<std::string>>& form);

  // ---- Repair discovery (repair.cpp) -----------------------------------------

  // The named target alone; else the configured target, or the recovered
  // ones, each once; then "" (the general discovery).
  [[nodiscard]] std::vector<std::string> RepairTargetCandidates(std::string_view named,
                                                                const runtimeconfig::Config& config);
  // Discover with up to three attempts 1.2 s apart (one for the general
  // discovery when a token is configured).
  [[nodiscard]] Result<std::pair<std::string, protocol::DeviceHello>> DiscoverForRepair(
      const Context& ctx, std::string_view candidate, const runtimeconfig::Config& config);
  // The first candidate that answers; else the first 401/403 failure, else
  // the last failure.
  [[nodiscard]] Result<std::pair<std::string, protocol::DeviceHello>> DiscoverRepairTarget(
      const Context& ctx, std::string_view named, const runtimeconfig::Config& config);

  // ---- Search (device_search.cpp) ----------------------------------------------

  struct CandidateProbeResult {
    std::string Target;  // as probed
    protocol::DeviceHello Hello;
    std::optional<Error> Err;
  };
  // Asks each target for its hello (cached, 1 s each), at most 64 at once,
  // handing targets out in list order; on_result sees results in completion
  // order until it returns false or ctx ends. Every task it starts has
  // ended when it returns.
  void ProbeCandidates(const Context& ctx, const std::vector<std::string>& targets, std::string_view token,
                       const std::function<bool(CandidateProbeResult)>& on_result);
  // One LAN sweep, never with the pairing token: the explicit target alone,
  // or the configured, remembered, default and subnet targets.
  [[nodiscard]] Result<std::vector<DeviceSearchEntry>> SearchDevicesOnce(const Context& ctx,
                                                                         std::string_view explicit_target,
                                                                         const runtimeconfig::Config& config);
  struct SearchResult {
    std::vector<DeviceSearchEntry> Entries;
    std::optional<Error> Err;  // a sweep's error, with what was merged before it
  };
  // Sweeps every 1.2 s for up to 30 s until a known device answers, the
  // cable found something (cable_found done), or, without a configured
  // device, one sweep after the first that found anything. An explicit
  // target is swept once.
  [[nodiscard]] SearchResult SearchDevicesUntilCable(const Context& ctx, std::string_view requested,
                                                     const Context* cable_found, const runtimeconfig::Config& config);
  // The hello at target by the device token rule (transport/
  // device_token.hpp): token_owner is the device the token was paired with,
  // owner_target its address. Where the owner showed itself the hello is
  // asked again with the token, so a refused token fails; otherwise the
  // token-less answer stands and Token is empty.
  struct OwnedHello {
    protocol::DeviceHello Hello;
    std::string Token;  // the token sent, trimmed; "" when none was
  };
  [[nodiscard]] Result<OwnedHello> HelloForToken(const Context& ctx, std::string_view target, std::string_view token,
                                                 std::string_view token_owner, std::string_view owner_target,
                                                 Duration timeout);
  // Settles on one WiFi device: the requested target, else the configured
  // or default target whose hello carries the configured id, else the one
  // device a subnet sweep finds. Returns the normalised target and hello.
  [[nodiscard]] Result<std::pair<std::string, protocol::DeviceHello>> Discover(const Context& ctx,
                                                                              std::string_view requested,
                                                                              const runtimeconfig::Config& config);
  [[nodiscard]] Result<std::pair<std::string, protocol::DeviceHello>> DiscoverSubnet(
      const Context& ctx, const runtimeconfig::Config& config);

  // More than one device was seen while none is chosen; memory only.
  void MarkAmbiguousDeviceSelection();
  void ClearAmbiguousDeviceSelection();
  [[nodiscard]] bool AmbiguousDeviceSelectionPending();

  // ---- Fields -----------------------------------------------------------------

  std::shared_ptr<DeviceClient> client;
  Pairer pairer;

  std::function<Result<runtimeconfig::Config>()> config;
  std::function<Result<runtimeconfig::Config>(const std::function<Status(runtimeconfig::Config&)>&)> updateConfig;
  // Present only in the display writer.
  std::function<void(bool paused)> pauseDisplayStream;
  std::function<bool()> firmwareUpdateActive;
  std::function<Time()> now;
  // The monotonic clock of ages and deadlines (probe cache ages, rescue
  // probing): setting the wall clock must not stretch or shorten them;
  // tests give a fake one.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;

  // Cable link operations; those taking a context end when it does.
  std::function<Result<std::string>(const Context&, const std::string& port_hint, const std::string& device_id)>
      resolveCablePort;
  std::function<Result<protocol::DeviceHello>(const Context&, const std::string& port)> readCableHello;
  std::function<Result<std::vector<std::string>>()> listCablePorts;
  std::function<Result<std::string>(const Context&, const std::string& port, const std::string& device_id)>
      readCableHealthRaw;
  std::function<Result<protocol::DeviceSettings>(const Context&, const std::string& port, const std::string& device_id)>
      readCableSettings;
  std::function<Result<protocol::DeviceSettings>(const Context&, const std::string& port, const std::string& device_id,
                                                 const protocol::DeviceSettingsPatch& patch)>
      writeCableSettings;
  std::function<Status(const Context&, const std::string& port, const std::string& device_id, const std::string& mode)>
      setCableConnectionMode;
  std::function<Status(const Context&, const std::string& port, const std::string& device_id)> confirmCableMode;
  std::function<Result<std::string>(const Context&, const std::string& port, const std::string& device_id)>
      pairCableDevice;
  // The password goes to the device and nowhere else.
  std::function<Status(const Context&, const std::string& port, const std::string& device_id, const std::string& ssid,
                       const std::string& password)>
      configureCableWiFi;
  std::function<Result<std::vector<protocol::WiFiNetwork>>(const Context&, const std::string& port,
                                                           const std::string& device_id)>
      scanCableWiFi;
  std::function<Status(const Context&, const std::string& port, const std::string& device_id)> factoryResetCable;
  // Closes the cable connection so the next request opens the port afresh.
  std::function<void()> resetCableSender;
  // The hello of whatever display is on the cable now, and whether one came.
  std::function<std::pair<protocol::DeviceHello, bool>(const Context&)> refreshCableHello;
  // Asks the display worker for a cycle now; present only in the daemon.
  std::function<void()> wakeDisplayStream;
  // The firmware update's rescue marker: a valid one, whether its image is
  // intact, and the port it moved to. Unset: no marker.
  std::function<std::optional<RescueMarkerView>(Time now)> loadRescueMarker;
  std::function<bool(const RescueMarkerView&)> rescueImageIntact;
  std::function<std::pair<std::string, bool>(const std::vector<std::string>& ports,
                                             const std::function<Result<protocol::DeviceHello>(const std::string&)>& hello,
                                             const RescueMarkerView& marker)>
      movedRescuePort;

  // Network access of the search; unset: no subnet targets, the network
  // counts as usable, no default target, no cable search.
  std::function<std::vector<std::string>()> subnetTargets;
  std::function<bool()> localNetworkAvailable;
  std::function<std::string()> defaultWiFiTarget;
  std::function<Result<std::vector<usb::CableDevice>>(const Context&)> discoverCableDevices;
  // Targets written down elsewhere (the display stream log, configuration
  // backups), for a repair without a configured target.
  std::function<std::vector<std::string>()> recoveredDeviceTargets;
  // The pause between sweeps; ends early with the context's error.
  std::function<Status(const Context&, Duration)> sleep;
  // How long one candidate of a sweep may take to answer hello.
  Duration searchProbeTimeout = kSearchProbeTimeout;

  std::mutex deviceMaintenanceMu;
  std::mutex repairMu;
  std::mutex deviceSelectionMu;
  RepairFlights repairFlights;

 private:
  bool UpdateRunning() const { return firmwareUpdateActive && firmwareUpdateActive(); }
  Status ConfirmFound(const Context& ctx, const std::string& target, const runtimeconfig::Config& config,
                      const protocol::DeviceHello& hello);

  bool ambiguousDeviceSeen_ = false;  // guarded by deviceSelectionMu
};

}  // namespace glowdeck::devicemgmt
