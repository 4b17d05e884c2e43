// POST /v1/setup/reset (forget the bound device, keep the remembered ones,
// ask for a connection choice) and POST /v1/device/factory-reset (erase the
// device over the cable, then forget it completely).
#include "base/text.hpp"
#include "companionapi/devices/device_maintenance.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/setup_log.hpp"
#include "companionapi/status.hpp"
#include "tallymeter/setup_probe.hpp"

namespace glowdeck::companionapi {
namespace {

// The binding and the provider choices a reset undoes.
void ResetSetupState(runtimeconfig::Config& c) {
  c.ResetDeviceBinding();
  c.ProviderSelectionSetupComplete = false;
  c.ProviderDisplay.reset();
}

}  // namespace

// Drops what is held in memory about the configured device. Both resets call it only after the
// configuration was saved, so a failed save does not leave the memory cleared while the file still
// names the device.
void DeviceRoutes::ClearConfiguredDeviceState() {
  manager().ClearAmbiguousDeviceSelection();
  guards_.connectionStates().Clear();
  guards_.deviceClient()->ClearProbes();
}

void DeviceRoutes::HandleSetupReset(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  // On refusal the gate has written the answer already, so the handler just returns. Otherwise the
  // session is held until the handler ends.
  auto start = gate_.EnterUnlessBusy(res, "Wait for the update to finish before setting up another Glowdeck.");
  if (!start) return;
  auto& d = manager();
  // A running update holds deviceMaintenanceMu, but is refused above.
  std::lock_guard repair(d.repairMu);
  // A copy of the hook, so that pausing and resuming call the same function. The guard below
  // refers to this copy and is destroyed before the repair lock, so the stream resumes on every
  // return while the lock is still held.
  const auto pause = d.pauseDisplayStream;
  if (pause) pause(true);
  struct Resume {
    const std::function<void(bool)>& pause;
    ~Resume() {
      if (pause) pause(false);
    }
  } resume{pause};

  std::vector<std::string> transports;
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    // Read before the reset, which drops the list; it is needed again below if the cable hello
    // brings no capabilities.
    transports = c.DeviceTransports;
    ResetSetupState(c);
    return Ok();
  });
  if (!saved) return WriteInternalError(res);
  if (d.resetCableSender) d.resetCableSender();

  // Without the hook the device counts as not seen, with an empty hello.
  auto [hello, seen] =
      d.refreshCableHello ? d.refreshCableHello(req.context()) : std::pair<protocol::DeviceHello, bool>{};
  DeviceInfo device = CableConnectionChoiceDevice(seen, hello);
  // With {"usb", "wifi"} held before and no device on the cable, the answer still lists both as
  // supported, but names no active transport.
  if (!device.Capabilities && !transports.empty()) {
    protocol::CapabilityBlock block;
    block.Transport.Supported = transports;
    device.Capabilities = std::move(block);
  }
  proof_.ClearDisplayVerification("");
  ClearConfiguredDeviceState();
  journal_.setupEvents().Reset(host_.CurrentTime());
  journal_.RecordTimeline(timeline::Event{.Component = "setup_reset", .State = "started"});

  StatusResponse answer;
  answer.CompanionBlock = host_.CompanionInfo(req.context());
  answer.Device = std::move(device);
  answer.ConnectionModeChoiceRequired = true;
  // An empty setup is sent instead of the result of a probe, since the provider choice starts
  // again from nothing.
  answer.ProviderSetup = RawJson{tallymeter::ProviderSetupJSON(tallymeter::ProviderSetup{})};
  answer.Setup = SetupProgress{.ProviderSelectionRequired = true, .ProviderSelectionComplete = false};
  WriteJSON(res, 200, answer);
}

void DeviceRoutes::HandleDeviceFactoryReset(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  auto maintenance =
      BeginDeviceMaintenance(gate_, configs_, manager(), res, "Wait for the update to finish, then try again.");
  if (!maintenance) return;
  const runtimeconfig::Config& cfg = maintenance->cfg;
  auto& d = manager();
  // A configuration with no connection mode, such as a pending move to WiFi, is refused here as
  // well, before the cable is touched.
  if (runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode) != "cable" || TrimSpaceView(cfg.DeviceID).empty()) {
    return WriteError(res, 409, "factory_reset_cable_required", "Glowdeck can only be erased over the USB cable.",
                      "Connect Glowdeck to this Mac with the USB cable, switch to USB-C in Settings, then try again.");
  }
  // The hello must match the configuration, so that another Glowdeck on the cable is not erased in
  // its place.
  auto found = guards_.RequireCableDevice(req.context(), res, CableHelloMatchesConfig, cfg);
  if (!found) return;
  const std::string erased = found->Hello.DeviceID;
  // A missing hook is turned into an ordinary failure and ends in the same 502 as an erase the
  // device refuses.
  auto st = d.factoryResetCable ? d.factoryResetCable(req.context(), found->Port, erased)
                                : Status(Fail(NewError("cable link is unavailable")));
  if (!st) {
    return WriteError(res, 502, "factory_reset_failed", "Glowdeck could not be erased.",
                      "Keep Glowdeck connected by the USB cable, then try again.");
  }
  // Reached only once the device is erased; a refused erase leaves the binding as it was.
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    ResetSetupState(c);
    // Runs after ResetSetupState, so an entry which that step keeps for the bound device goes too.
    // Spaces and case are ignored: "gd-1 " is removed for "GD-1", while other devices stay.
    std::erase_if(c.KnownDevices, [&](const runtimeconfig::KnownDevice& k) {
      return EqualFold(TrimSpaceView(k.DeviceID), TrimSpaceView(erased));
    });
    return Ok();
  });
  if (!saved) return WriteInternalError(res);
  if (d.resetCableSender) d.resetCableSender();
  proof_.ClearDisplayVerification("");
  ClearConfiguredDeviceState();
  WriteJSON(res, 200, OKResponse{});
}

}  // namespace glowdeck::companionapi
