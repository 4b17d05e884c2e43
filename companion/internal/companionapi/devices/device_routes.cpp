// The device subsystem: its routes, the device manager and its binding to
// this server, the search and discovery routes.
#include "companionapi/devices/device_routes.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/stream_status.hpp"
#include "devicemgmt/cable_errors.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"
#include "errcode/errcode.hpp"
#include "transport/discovery.hpp"
#include "usb/control.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"

namespace glowdeck::companionapi {
namespace {

// Body of the search and discovery routes; both optional.
struct DeviceTargetRequest {
  // Surrounding whitespace is trimmed by the handlers, so a target of only spaces counts as none
  // given.
  std::string Target;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("target", &DeviceTargetRequest::Target)};
  }
};

struct DeviceSearchResponse {
  bool OK = true;
  std::vector<DeviceSearchEntry> Devices;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &DeviceSearchResponse::OK), F("devices", &DeviceSearchResponse::Devices)};
  }
};

}  // namespace

// The hooks are bound in the constructor body because their lambdas reach through this into
// members such as configs_, gate_ and host_, which have to be initialised first. The manager gets
// its device client from the guards, and the binding then sets a callback on the manager's client.
DeviceRoutes::DeviceRoutes(const CoreAccess& core)
    : configs_(core.configs),
      gate_(core.gate),
      host_(core.host),
      journal_(core.journal),
      stream_(core.stream),
      proof_(core.proof),
      guards_(core.guards),
      manager_(std::make_unique<devicemgmt::DeviceManager>(core.guards.deviceClient())) {
  BindDeviceManager();
}

// Every handler is bound to this object, so the table must not dispatch requests after the object
// is gone.
void DeviceRoutes::AddRoutes(RouteTable& table) {
  auto bind = [this](void (DeviceRoutes::*method)(Request&, Response&)) { return RouteTable::Bind(this, method); };
  table.Add("/v1/device/discover", bind(&DeviceRoutes::HandleDeviceDiscover), JSONBody({"POST"}));
  table.Add("/v1/device/search", bind(&DeviceRoutes::HandleDeviceSearch), JSONBody({"POST"}));
  table.Add("/v1/device/reload-display", bind(&DeviceRoutes::HandleDeviceReloadDisplay));
  table.Add("/v1/setup/connection-mode", bind(&DeviceRoutes::HandleSetupConnectionMode), JSONBody({"POST"}));
  table.Add("/v1/setup/wifi-networks", bind(&DeviceRoutes::HandleSetupWiFiNetworks));
  table.Add("/v1/setup/wifi", bind(&DeviceRoutes::HandleSetupWiFi), JSONBody({"POST"}));
  table.Add("/v1/device/select", bind(&DeviceRoutes::HandleDeviceSelect), JSONBody({"POST"}));
  table.Add("/v1/device/repair", bind(&DeviceRoutes::HandleDeviceRepair), JSONBody({"POST"}));
  table.Add("/v1/device/pair", bind(&DeviceRoutes::HandleDevicePair), JSONBody({"POST"}));
  table.Add("/v1/device", bind(&DeviceRoutes::HandleDevice));
  table.Add("/v1/settings", bind(&DeviceRoutes::HandleSettings), JSONBody({"POST"}));
  table.Add("/v1/setup/reset", bind(&DeviceRoutes::HandleSetupReset));
  table.Add("/v1/device/factory-reset", bind(&DeviceRoutes::HandleDeviceFactoryReset));
}

std::unique_ptr<DeviceAccess> NewDeviceRoutes(Server& server) {
  return std::make_unique<DeviceRoutes>(server.Access());
}

// The cast is unchecked: devices_ must be set and must hold a DeviceRoutes, which is what
// NewDeviceRoutes creates behind the DeviceAccess interface.
DeviceRoutes& Server::deviceRoutes() { return static_cast<DeviceRoutes&>(*devices_); }

// Fills the manager's hooks so that it reaches config, gate, host and USB only through them. Many
// of the lambdas capture this, so the routes object must stay at its address for as long as the
// manager can call them.
void DeviceRoutes::BindDeviceManager() {
  auto& d = *manager_;
  d.config = [this] { return configs_.Read(); };
  d.updateConfig = [this](const std::function<Status(runtimeconfig::Config&)>& change) {
    return configs_.Update(change);
  };
  // The host options are read here, during construction, whereas the resolver and environment
  // hooks below consult the host's dependencies on each call.
  d.pauseDisplayStream = host_.options().PauseDisplayStream;
  d.firmwareUpdateActive = [this] { return gate_.FirmwareUpdateRunning(); };
  d.now = [this] { return host_.CurrentTime(); };
  d.client->rememberLegacyWiFiDevice = [this](std::string_view id) { RememberLegacyWiFiDevice(id); };
  // The host's shared sender when it binds one, else the cable link's own.
  d.resolveCablePort = [this](const Context& ctx, const std::string& hint, const std::string& id) {
    if (host_.deps().resolveCablePort) return host_.deps().resolveCablePort(ctx, hint, id);
    return usb::ResolveGlowdeckControlPortContext(ctx, hint, id);
  };
  d.readCableHello = [](const Context& ctx, const std::string& port) { return usb::ReadDeviceHelloContext(ctx, port); };
  d.listCablePorts = [] { return usb::ListPorts(); };
  d.readCableHealthRaw = [](const Context& ctx, const std::string& port, const std::string& id) {
    return usb::ReadHealth(ctx, port, id);
  };
  d.readCableSettings = [](const Context& ctx, const std::string& port, const std::string& id) {
    return usb::ReadSettings(ctx, port, id);
  };
  d.writeCableSettings = [](const Context& ctx, const std::string& port, const std::string& id,
                            const protocol::DeviceSettingsPatch& p) { return usb::WriteSettings(ctx, port, id, p); };
  d.setCableConnectionMode = [](const Context& ctx, const std::string& port, const std::string& id,
                                const std::string& mode) { return usb::SetConnectionMode(ctx, port, id, mode); };
  d.confirmCableMode = [](const Context& ctx, const std::string& port, const std::string& id) {
    return usb::ConfirmConnectionMode(ctx, port, id);
  };
  d.pairCableDevice = [](const Context& ctx, const std::string& port, const std::string& id) {
    return usb::PairDevice(ctx, port, id);
  };
  d.configureCableWiFi = [](const Context& ctx, const std::string& port, const std::string& id, const std::string& ssid,
                            const std::string& password) { return usb::ConfigureWiFi(ctx, port, id, ssid, password); };
  d.scanCableWiFi = [](const Context& ctx, const std::string& port, const std::string& id) {
    return usb::ScanWiFi(ctx, port, id);
  };
  d.factoryResetCable = [](const Context& ctx, const std::string& port, const std::string& id) {
    return usb::FactoryReset(ctx, port, id);
  };
  d.resetCableSender = [] { usb::CloseDefaultSender(); };
  // Whatever display answers on the cable now, found afresh.
  d.refreshCableHello = [&d](const Context& ctx) -> std::pair<protocol::DeviceHello, bool> {
    // The lookup goes through the manager's own hooks rather than straight to usb, so a replaced
    // resolver or hello reader takes effect here too. The empty hint and id ask for no particular
    // port or device. A missing hook, a failed resolve and a failed hello all give false, and the
    // error itself is dropped.
    if (!d.resolveCablePort || !d.readCableHello) return {};
    auto port = d.resolveCablePort(ctx, "", "");
    if (!port) return {};
    auto hello = d.readCableHello(ctx, *port);
    if (!hello) return {};
    return {std::move(*hello), true};
  };
  d.wakeDisplayStream = host_.options().WakeDisplayStream;
  d.recoveredDeviceTargets = [this] { return RecoveredDeviceTargets(); };
  d.discoverCableDevices = [](const Context& ctx) { return usb::DiscoverGlowdecks(ctx); };
  // GLOWDECK_DISABLE_LAN_SCAN turns subnet sweeps off (tests and CI).
  d.subnetTargets = [this] {
    // The variable is looked up on each call. An empty list leaves the sweep without addresses to
    // try.
    if (transport::LANScanDisabledBy(host_.deps().getenv(transport::kDisableLANScanEnv)))
      return std::vector<std::string>{};
    return devicemgmt::LocalSubnetTargets(devicemgmt::SystemNetworkInterfaces());
  };
  d.localNetworkAvailable = [] { return devicemgmt::HostHasUsableNetwork(devicemgmt::SystemNetworkInterfaces()); };
  // The firmware update's rescue marker in this home: a board whose cable
  // write broke off is offered, also when it came back on another port.
  d.loadRescueMarker = [this](Time now) -> std::optional<devicemgmt::RescueMarkerView> {
    auto marker = firmwareupdate::LoadRescueMarker(host_.home(), now);
    if (!marker) return std::nullopt;
    return RescueMarkerViewOf(*marker);
  };
  d.rescueImageIntact = [](const devicemgmt::RescueMarkerView& view) {
    // The manager knows only the view type, so the view is turned back into a marker before
    // firmwareupdate can check it.
    return firmwareupdate::RescueImageIntact(RescueMarkerOf(view));
  };
  d.movedRescuePort = [](const std::vector<std::string>& ports, const firmwareupdate::HelloReader& hello,
                         const devicemgmt::RescueMarkerView& view) -> std::pair<std::string, bool> {
    auto moved = firmwareupdate::MovedRescuePort(ports, hello, RescueMarkerOf(view));
    // The flag tells the caller whether a port was found, so the empty string need not be
    // interpreted.
    if (!moved) return {"", false};
    return {std::move(*moved), true};
  };
}

// Together with RescueMarkerOf this makes a round trip between the two marker types. The field
// order differs between the two functions because designated initialisers must follow the
// declaration order of the struct being built. A new field has to be added to both, or it is lost
// on the way back.
devicemgmt::RescueMarkerView RescueMarkerViewOf(const firmwareupdate::RescueMarker& m) {
  return {.Port = m.Port,
          .Board = m.Board,
          .Firmware = m.Firmware,
          .ChipMAC = m.ChipMAC,
          .Ports = m.Ports,
          .TargetFirmware = m.TargetFirmware,
          .ImagePath = m.ImagePath,
          .ImageSHA256 = m.ImageSHA256};
}

firmwareupdate::RescueMarker RescueMarkerOf(const devicemgmt::RescueMarkerView& v) {
  return {.Port = v.Port,
          .Board = v.Board,
          .Firmware = v.Firmware,
          .TargetFirmware = v.TargetFirmware,
          .ImagePath = v.ImagePath,
          .ImageSHA256 = v.ImageSHA256,
          .ChipMAC = v.ChipMAC,
          .Ports = v.Ports};
}

// Builds the answer from a hello that the caller has just read: the state step is told the answer
// is fresh. The stream status is filled in first, and the connection state is then derived from
// that enriched device.
DeviceInfo DeviceRoutes::CableDeviceInfo(const Context& ctx, const runtimeconfig::Config& config,
                                         const protocol::DeviceHello& raw) {
  protocol::DeviceHello hello = protocol::Normalize(raw);
  DeviceInfo device;
  device.Target = std::string(devicemgmt::kCableTarget);
  device.Active = true;
  device.DeviceID = hello.DeviceID;
  device.Board = hello.Board;
  device.Firmware = hello.Firmware;
  device.Capabilities = hello.Capabilities;
  // A device without pairing needs no token.
  device.Paired = !TrimSpaceView(config.DeviceToken).empty() || !hello.Capabilities.Auth;
  device = stream_.WithDisplayStream(ctx, devicemgmt::kCableTarget, std::move(device));
  return guards_.connectionStates().WithConfiguredConnectionState({.freshAnswer = true}, config, std::move(device),
                                                                  host_.CurrentTime());
}

// Searches the network and, when no target is named, the cable at the same time, then merges both
// into one list. Finding nothing without an error that calls for a refusal is still a 200 with an
// empty list; only the journal event says "failed".
void DeviceRoutes::HandleDeviceSearch(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  DeviceTargetRequest body;
  if (!DecodeOptionalJSON(req, res, body)) return;
  auto cfg = configs_.Read();
  if (!cfg) return WriteInternalError(res);
  const std::string target = TrimSpace(body.Target);
  auto [ctx, cancel] = WithTimeout(req.context(), devicemgmt::kSearchDeadline);
  auto& d = manager();

  devicemgmt::DeviceManager::SearchResult lan;
  // Two levels of absence: an empty optional means the cable was not searched, while a held error
  // means it was searched and failed.
  std::optional<Result<std::vector<usb::CableDevice>>> cable;
  // A named target is looked for on the network only. A pending WiFi transition also keeps the
  // search off the cable.
  if (target.empty() && !cfg->WiFiTransitionPending() && d.discoverCableDevices) {
    // The session is entered before the install check and held until cable discovery returns. It
    // is released before the join, so slow network sweeps don't keep the gate occupied.
    DeviceBusyGate::Session start = gate_.Enter();
    if (gate_.FirmwareUpdateInstalling()) {
      start.Release();
      cancel();
      return WriteError(res, 409, "firmware_update_in_progress", "Glowdeck update is still running.",
                        "Wait for the update to finish, then search again.");
    }
    // This context serves purely as a "cable found" signal. It comes from Background so that the
    // request's deadline or cancellation cannot be mistaken for a find.
    auto [cable_found, signal_cable] = WithCancel(Context::Background());
    // The thread writes lan by reference, so lan must not be read before the join. The lambda
    // keeps its own copy of cable_found, whose address stays valid while the sweep runs.
    std::thread sweeps([&, cable_found = cable_found] { lan = d.SearchDevicesUntilCable(ctx, target, &cable_found, *cfg); });
    cable = d.discoverCableDevices(ctx);
    start.Release();
    // Only a real find cuts the sweeps short. An empty or failed cable search lets them run on to
    // their own end or the deadline.
    if (*cable && !(*cable)->empty()) signal_cable();
    sweeps.join();
    // After the join this no longer influences the search; it finishes the signal context when no
    // cable device was found.
    signal_cable();
  } else {
    lan = d.SearchDevicesUntilCable(ctx, target, nullptr, *cfg);
  }
  cancel();

  const std::vector<usb::CableDevice> none;
  // Binds to the found devices without copying them, so cable must stay unchanged while
  // cable_devices is in use.
  const auto& cable_devices = cable && *cable ? **cable : none;
  std::optional<Error> cable_err;
  if (cable && !*cable) cable_err = (*cable).error();
  std::optional<DeviceSearchEntry> rescue;
  const usb::LegacyCableFirmwareError* legacy = nullptr;
  if (target.empty()) {
    // Uses the request's context because the search context has already been cancelled above.
    rescue = d.HalfWrittenRescueEntry(req.context(), cable_devices);
    if (cable_err) legacy = As<usb::LegacyCableFirmwareError>(*cable_err);
  }
  // A network error is reported only if the cable side has nothing to offer. With one cable device
  // found, for example, the error is dropped and that device is listed.
  if (lan.Err && cable_devices.empty() && !rescue && !legacy) return WriteRefusal(res, devicemgmt::SearchRefusal(*lan.Err));

  std::vector<DeviceSearchEntry> entries = std::move(lan.Entries);
  if (target.empty()) {
    // At this point entries holds network results only, so a single network find is enough to keep
    // these cable errors from refusing the whole search.
    if (cable_err && entries.empty()) {
      auto code = errcode::Of(*cable_err);
      if (code == errcode::kTransportForeignSerialDevice || code == errcode::kTransportCableFirmwareTooOld) {
        return WriteRefusal(res, devicemgmt::CableResolutionRefusal(*cable_err));
      }
    }
    if (rescue) {
      entries.push_back(*rescue);
    } else if (legacy && std::none_of(entries.begin(), entries.end(), [&](const DeviceSearchEntry& e) {
                 return e.Board == legacy->Board && e.Firmware == legacy->Firmware;
               })) {
      entries.push_back(devicemgmt::CableRescueEntry(legacy->Board, legacy->Firmware));
    }
    for (const auto& c : cable_devices) {
      protocol::DeviceHello h = protocol::Normalize(c.Hello);
      entries.push_back({.Target = std::string(devicemgmt::kCableTarget),
                         .Transport = "cable",
                         .DeviceID = h.DeviceID,
                         .Board = h.Board,
                         .Firmware = h.Firmware,
                         .NetworkMode = h.NetworkMode,
                         .Known = devicemgmt::DeviceIdentityIsKnown(*cfg, h),
                         .Active = runtimeconfig::NormalizeConnectionMode(cfg->ConnectionMode) == "cable" &&
                                   devicemgmt::DeviceIdentityMatches(*cfg, h)});
    }
    devicemgmt::SortDeviceSearchEntries(entries);
  }

  const size_t distinct = devicemgmt::DistinctDeviceSearchCount(entries);
  // Remembered beyond this request: with two distinct devices found, a later discovery without a
  // target or a configured device ID is refused instead of picking one.
  if (target.empty() && distinct > 1) d.MarkAmbiguousDeviceSelection();
  SetupEvent event{.Stage = "device_search", .Status = "succeeded"};
  if (distinct == 0) {
    event.Status = "failed";
    event.Message = "No Glowdeck found.";
    event.Code = "glowdeck_not_found";
    event.NextAction = "Keep Glowdeck powered on and on the same WiFi as this computer, then search again.";
  } else if (distinct == 1) {
    event.Message = "Found 1 Glowdeck.";
  } else {
    event.Message = fmt::format("Found {} Glowdecks.", distinct);
  }
  journal_.RecordSetupEventAs("device_search", std::move(event));
  WriteJSON(res, 200, DeviceSearchResponse{.OK = true, .Devices = std::move(entries)});
}

// Finds one device, makes it the configured one and answers with its state. Unlike the search, it
// changes the saved config.
void DeviceRoutes::HandleDeviceDiscover(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  DeviceTargetRequest body;
  if (!DecodeOptionalJSON(req, res, body)) return;
  auto& d = manager();
  // Held until the reply is written, so reading the config, the discovery and the save form one
  // step for everyone taking this lock. Other holders wait for the whole network exchange.
  std::lock_guard repair(d.repairMu);
  auto cfg = configs_.Read();
  if (!cfg) return WriteInternalError(res);
  const std::string target = TrimSpace(body.Target);
  // Naming a target or having a configured device ID resolves the ambiguity, so the request is
  // refused only when both are missing.
  if (target.empty() && TrimSpaceView(cfg->DeviceID).empty() && d.AmbiguousDeviceSelectionPending()) {
    return WriteRefusal(res, devicemgmt::DiscoveryRefusal(devicemgmt::NewMultipleDevicesError({})));
  }
  // Discovery may reach a device other than the configured one, so it works on a copy without the
  // current token. The saved config keeps its token.
  runtimeconfig::Config tokenless = *cfg;
  tokenless.DeviceToken.clear();
  const Context& ctx = req.context();
  auto found = d.Discover(ctx, target, tokenless);
  if (!found) {
    // Leaves the mark that the check above reads on the next request without a target.
    if (As<devicemgmt::MultipleDevicesError>(found.error())) d.MarkAmbiguousDeviceSelection();
    return WriteRefusal(res, devicemgmt::DiscoveryRefusal(found.error()));
  }
  const std::string found_id = TrimSpace(protocol::Normalize(found->second).DeviceID);
  // The decision uses the config handed in by Update, not the earlier cfg, which may be out of
  // date after the discovery.
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    // The stored token is the configured device's. Another device found
    // here becomes the configured one with only its own remembered token,
    // so no later request hands it the former device's.
    const std::string former = TrimSpace(c.DeviceID);
    // Case is ignored, so "GD-SIM-1" and "gd-sim-1" keep the token. An empty former ID never
    // counts as the same device.
    const bool same = !former.empty() && EqualFold(former, found_id);
    // With neither a former ID nor a token there is nothing to protect, so only the target is
    // saved and DeviceID stays empty. A token without an ID cannot be tied to the found device and
    // is replaced.
    if (!same && (!former.empty() || !TrimSpaceView(c.DeviceToken).empty())) {
      // Must run before the ID and token are overwritten, or the former device's pairing would be
      // lost.
      if (!former.empty()) c.RememberDevice(former, c.DeviceTarget, c.DeviceToken);
      const auto known = found_id.empty() ? std::nullopt : c.LookupKnownDevice(found_id);
      c.DeviceID = found_id;
      c.DeviceToken = known ? TrimSpace(known->DeviceToken) : std::string();
    }
    c.DeviceTarget = found->first;
    return Ok();
  });
  if (!saved) return WriteInternalError(res);
  // Takes the token from the saved config, so after a change of device the reply reflects the new
  // device's token, or its absence.
  DeviceInfo device = devicemgmt::DeviceFromHello(found->first, saved->DeviceToken, found->second);
  device = stream_.WithDisplayStream(ctx, found->first, std::move(device));
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(device)});
}

}  // namespace glowdeck::companionapi
