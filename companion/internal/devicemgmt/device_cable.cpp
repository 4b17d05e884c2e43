/*
 * Finds the configured Glowdeck over USB and turns failures into answers for the user. CableDevice
 * resolves the port, reads the hello and checks the identity; RequireCableDevice refuses during an
 * update and maps what went wrong to a refusal. A second path starts from a loaded rescue marker,
 * finds the port its board is on now and offers a search entry when no device is already listed
 * there. The link functions are callables tested before use, so an unset one ends in an error or
 * an empty result.
 */
#include "base/text.hpp"
#include "devicemgmt/cable_errors.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/target.hpp"
#include "errcode/errcode.hpp"
#include "usb/resolve.hpp"

namespace glowdeck::devicemgmt {
namespace {

// Limits when a new hello may start, not how long a running one takes: at 49 seconds a probe still
// begins, at 50 it does not.
constexpr auto kRescueProbeBudget = std::chrono::seconds(50);

bool SamePortFold(std::string_view a, std::string_view b) { return EqualFold(TrimSpaceView(a), TrimSpaceView(b)); }

}  // namespace

DeviceSearchEntry CableRescueEntry(std::string board, std::string firmware) {
  return DeviceSearchEntry{.Target = std::string(kCableTarget),
                           .Transport = "cable",
                           .Board = std::move(board),
                           .Firmware = std::move(firmware),
                           .Rescue = true};
}

Refusal CableResolutionRefusal(const Error& err) {
  errcode::Code code = errcode::Of(err);
  if (code == errcode::kTransportForeignSerialDevice) {
    return {409, "foreign_serial_device", "The connected USB device is not a Glowdeck.",
            "Disconnect it and connect Glowdeck with a data-capable Cable."};
  }
  if (code == errcode::kTransportCableFirmwareTooOld) {
    Refusal r{409, "cable_firmware_too_old", "Your Glowdeck needs a firmware update before it can use USB-C.",
              "Connect Glowdeck to WiFi, install the update, then reconnect the cable."};
    // The code alone selects the answer; the board is added just when the chain also holds the
    // typed error with its details.
    if (const auto* legacy = As<usb::LegacyCableFirmwareError>(err)) {
      r.Device = CableRescueEntry(legacy->Board, legacy->Firmware);
    }
    return r;
  }
  if (code == errcode::kTransportMultipleGlowdecks) {
    return {409, "multiple_cable_devices", "More than one Glowdeck is connected by Cable.",
            "Leave only the Glowdeck you want connected, then try again."};
  }
  return {409, "cable_device_not_found", "Couldn\u2019t connect via USB-C",
          "Set up Glowdeck over WiFi and install the latest firmware \u2014 USB-C setup needs newer firmware than "
          "shipped units have. If it is already up to date, check that your cable carries data, not just power."};
}

Result<CableResolution> DeviceManager::CableDevice(const Context& ctx, const CableHelloPredicate& predicate,
                                                   const runtimeconfig::Config& config) {
  std::string id = TrimSpace(config.DeviceID);
  if (id.empty()) return Fail(NewError("cable device identity is unavailable"));
  if (!resolveCablePort || !readCableHello) return Fail(NewError("cable link is unavailable"));
  auto port = resolveCablePort(ctx, "", id);
  if (!port) return Fail(port.error());
  auto hello = readCableHello(ctx, *port);
  if (!hello) return Fail(hello.error());
  protocol::DeviceHello h = protocol::Normalize(*hello);
  // Gets the trimmed id and the normalized hello, so it need not tidy either. A missing predicate
  // counts as a mismatch, so no board is accepted unchecked.
  if (!predicate || !predicate(id, h)) return Fail(NewError("cable device identity changed"));
  return CableResolution{std::move(*port), std::move(h)};
}

Guarded<CableResolution> DeviceManager::RequireCableDevice(const Context& ctx, const CableHelloPredicate& predicate,
                                                           const runtimeconfig::Config& config) {
  // Comes first so that this request does not read a hello while an update is running.
  if (UpdateRunning()) {
    return std::unexpected(Refusal{409, "firmware_update_in_progress", "Glowdeck update is still running.",
                                   "Wait for the update to finish, then try again."});
  }
  auto got = CableDevice(ctx, predicate, config);
  if (got) return std::move(*got);
  // The order picks the clearest cause: no configured device id, then an error code in the chain,
  // then whatever is left, such as an identity that did not match.
  if (TrimSpaceView(config.DeviceID).empty()) return std::unexpected(DeviceNotFound());
  if (!errcode::Of(got.error()).empty()) return std::unexpected(CableResolutionRefusal(got.error()));
  return std::unexpected(Refusal{409, "cable_identity_unavailable",
                                 "The selected Cable Glowdeck did not provide its current identity.",
                                 "Reconnect the Cable, wait for Glowdeck to start, then retry."});
}

Result<DeviceHealth> DeviceManager::ReadCableDeviceHealth(const Context& ctx, const std::string& port,
                                                          const std::string& device_id) {
  if (!readCableHealthRaw) return Fail(NewError("cable link is unavailable"));
  auto raw = readCableHealthRaw(ctx, port, device_id);
  if (!raw) return Fail(raw.error());
  DeviceHealth health;
  if (auto st = DecodeInto(health)(*raw); !st) return Fail(Wrap("decode Cable health", st.error()));
  return health;
}

DeviceManager::RescuePort DeviceManager::RescueMarkerPortProbed(const Context& ctx, const RescueMarkerView& marker) {
  if (!listCablePorts) return {};
  auto ports = listCablePorts();
  if (!ports) return {};
  for (const auto& p : *ports) {
    // The marker's port is still listed, so it is taken without a probe. The last flag stays false
    // here and is true below for a board found by probing.
    if (SamePortFold(p, marker.Port)) return {TrimSpace(marker.Port), true, false};
  }
  if (!readCableHello || UpdateRunning() || !movedRescuePort) return {};
  const auto deadline = steadyNow() + kRescueProbeBudget;
  bool deadline_hit = false;
  auto hello = [&](const std::string& port) -> Result<protocol::DeviceHello> {
    // Past the deadline a placeholder identity is returned, which lets the search finish without
    // touching more ports.
    if (steadyNow() >= deadline) {
      deadline_hit = true;
      protocol::DeviceHello unprobed;
      unprobed.DeviceID = "unprobed";
      return unprobed;
    }
    return readCableHello(ctx, port);
  };
  auto [port, found] = movedRescuePort(usb::WithoutTTYAliases(*ports), hello, marker);
  // An unfinished search says nothing about the skipped ports, so even a match is dropped.
  if (deadline_hit) return {};
  return {port, found, found};
}

std::optional<DeviceSearchEntry> DeviceManager::HalfWrittenRescueEntry(const Context& ctx,
                                                                       const std::vector<usb::CableDevice>& found) {
  if (!loadRescueMarker) return std::nullopt;
  auto marker = loadRescueMarker(now());
  if (!marker || TrimSpaceView(marker->ChipMAC).empty()) return std::nullopt;
  auto where = RescueMarkerPortProbed(ctx, *marker);
  if (!where.Found) return std::nullopt;
  marker->Port = where.Port;
  // Compares the port found just now, which may differ from the one the marker was loaded with. A
  // device already listed there needs no second entry.
  for (const auto& d : found) {
    if (SamePortFold(d.Port, marker->Port)) return std::nullopt;
  }
  if (!rescueImageIntact || !rescueImageIntact(*marker)) return std::nullopt;
  return CableRescueEntry(marker->Board, marker->Firmware);
}

}  // namespace glowdeck::devicemgmt
