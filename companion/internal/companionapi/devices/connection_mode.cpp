// POST /v1/setup/connection-mode: move the Glowdeck between the cable and
// WiFi. The switch is told over the cable; a move to WiFi leaves a pending
// transition in the configuration that ends when the device shows up on the
// network. Without a configured device or cable, WiFi picks the one
// remembered WiFi device that answers with its token.
#include "base/text.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/status.hpp"
#include "companionapi/stream_status.hpp"
#include "devicemgmt/cable_errors.hpp"
#include "devicemgmt/repair.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::companionapi {
namespace {

// With a poll every 500 ms this allows about 110 pauses, fewer when the lookups themselves take
// time.
constexpr Duration kCableHelloWait = std::chrono::seconds(55);
constexpr Duration kCableHelloPoll = std::chrono::milliseconds(500);
// A move to WiFi this young may still come back to the cable on its own.
constexpr Duration kRecentWiFiTransition = std::chrono::seconds(55);

constexpr std::string_view kKeepCable = "Keep Glowdeck connected by Cable, then try again.";

// A blank DeviceID stands for the configured device or, when none is configured, for whichever
// display the cable lookup finds.
struct ConnectionModeRequest {
  std::string Mode;
  std::string DeviceID;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("mode", &ConnectionModeRequest::Mode), F("deviceId", &ConnectionModeRequest::DeviceID)};
  }
};

Error CableLinkUnavailable() { return NewError("cable link is unavailable"); }

using devicemgmt::Refusal;

// Shared by the failures in both directions. The hint names the cable because the switch command
// travels over it, even for a move to WiFi.
Refusal SwitchFailed(std::string_view message) {
  return {502, "connection_mode_switch_failed", std::string(message), std::string(kKeepCable)};
}

// Calls the hook without checking that it is set; SwitchCableDevice makes that check before it
// gets here or to ReturnToCable.
devicemgmt::Guarded<std::string> ResolveChoicePort(const Context& ctx, devicemgmt::DeviceManager& d,
                                                   const std::string& id) {
  auto port = d.resolveCablePort(ctx, "", id);
  if (!port) return std::unexpected(devicemgmt::CableResolutionRefusal(port.error()));
  return std::move(*port);
}

// The hello of whatever display is on the port; it must name itself.
devicemgmt::Guarded<devicemgmt::CableResolution> ReadChoiceHello(const Context& ctx, devicemgmt::DeviceManager& d,
                                                                 const std::string& port) {
  // A failed read and a blank id get the same refusal, because the later steps compare, pair and
  // save by id. Whether it is the display that was asked for is checked afterwards, in
  // CheckChoiceHello.
  auto read = d.readCableHello(ctx, port);
  protocol::DeviceHello hello = read ? protocol::Normalize(*read) : protocol::DeviceHello{};
  if (!read || TrimSpaceView(hello.DeviceID).empty()) {
    return std::unexpected(Refusal{502, "cable_identity_unavailable",
                                   "The connected Cable Glowdeck did not provide its identity.",
                                   "Reconnect the Cable, wait for Glowdeck to start, then try again."});
  }
  return devicemgmt::CableResolution{port, std::move(hello)};
}

// The token for the device on the cable before any pairing: the configured
// one unless another device is configured, replaced by a remembered one.
std::string HeldCableToken(const runtimeconfig::Config& cfg, const protocol::DeviceHello& hello) {
  // Suppose device A is configured with token t1 and device B is on the cable. If B is remembered
  // with t2, t1 is dropped and t2 returned; if B is unknown, the result is empty, so A's token is
  // not used for B. With no configured id, the configured token is kept unless a remembered one
  // replaces it.
  std::string token = TrimSpace(cfg.DeviceToken);
  if (!TrimSpaceView(cfg.DeviceID).empty() && !devicemgmt::SameDeviceID(cfg.DeviceID, hello.DeviceID)) token.clear();
  if (auto known = cfg.LookupKnownDevice(hello.DeviceID); known && !TrimSpaceView(known->DeviceToken).empty()) {
    token = TrimSpace(known->DeviceToken);
  }
  return token;
}

// WiFi details are needed unless the device already has them: it runs in
// WiFi mode outside setup, or is remembered with a WiFi address.
bool NeedsWiFiDetails(const runtimeconfig::Config& cfg, const protocol::DeviceHello& hello,
                      std::string_view device_mode, bool already) {
  // Has to come before the check of already: a device in WiFi mode that is still in setup counts
  // as already there, yet has no network to join.
  if (device_mode == "wifi" && EqualFold(TrimSpaceView(hello.NetworkMode), "setup")) return true;
  if (already) return false;
  auto known = cfg.LookupKnownDevice(hello.DeviceID);
  return !(known && !TrimSpaceView(known->Target).empty());
}

// Writes the refusal; the choice ends without a device.
std::optional<DeviceInfo> Refuse(Response& res, const Refusal& refusal) {
  WriteRefusal(res, refusal);
  return std::nullopt;
}

// Confirms a move back to the cable the device still reports (the hello
// then counts as settled), and checks it is the device meant and can run
// in the mode asked for.
std::optional<Refusal> CheckChoiceHello(const Context& ctx, devicemgmt::DeviceManager& d, const std::string& port,
                                        const std::string& mode, const std::string& expected,
                                        protocol::DeviceHello& hello) {
  // A reference into the caller's hello, so clearing the transition below also changes what
  // SwitchCableDevice reads and saves afterwards.
  protocol::TransportCapabilities& transport = hello.Capabilities.Transport;
  // The device has moved to the cable but waits for a confirmation. If that fails the choice ends
  // here, since the device may go back to WiFi and a saved cable selection would then be wrong.
  if (mode == "cable" && transport.TransitionPending && EqualFold(transport.TransitionTo, "cable")) {
    if (!d.confirmCableMode(ctx, port, hello.DeviceID)) {
      return Refusal{502, "connection_mode_confirmation_failed", "Glowdeck could not confirm its Cable connection.",
                     "Keep Glowdeck connected by Cable and try again before it returns to WiFi."};
    }
    transport.TransitionPending = false;
    transport.TransitionFrom.clear();
    transport.TransitionTo.clear();
  }
  // A blank expected id accepts any display that gave its identity, which is the case when nothing
  // is configured and the request names no device.
  if (!expected.empty() && !devicemgmt::SameDeviceID(expected, hello.DeviceID)) {
    return Refusal{409, "device_identity_changed", "A different Glowdeck answered on Cable.",
                   "Connect the Glowdeck you selected, then try again."};
  }
  // Checked before any pairing, saving or switching, so an unsupported mode leaves the
  // configuration's device as it was.
  if (mode == "wifi" && !devicemgmt::SupportsTransport("wifi", hello)) {
    return Refusal{409, "connection_mode_unsupported", "This Glowdeck does not support WiFi.",
                   "Keep this Glowdeck connected by Cable."};
  }
  if (mode == "cable" && !devicemgmt::SupportsTransport("usb", hello)) {
    return Refusal{409, "connection_mode_unsupported", "This Glowdeck does not support Cable mode.",
                   "Choose WiFi for this Glowdeck."};
  }
  return std::nullopt;
}

// The held token, or a fresh one when the device asks for pairing.
devicemgmt::Guarded<std::string> CableChoiceToken(const Context& ctx, devicemgmt::DeviceManager& d,
                                                  const runtimeconfig::Config& cfg, const std::string& port,
                                                  const protocol::DeviceHello& hello) {
  // A device that asks for pairing is paired anew on each choice, even when a token is held. The
  // pairing hook is not among those SwitchCableDevice insists on, so a missing one is turned into
  // an error here and refused like a failed pairing.
  if (!hello.Capabilities.Auth) return HeldCableToken(cfg, hello);
  auto paired = d.pairCableDevice ? d.pairCableDevice(ctx, port, hello.DeviceID)
                                  : Result<std::string>(Fail(CableLinkUnavailable()));
  if (!paired) {
    return std::unexpected(Refusal{502, "cable_pairing_failed", "Glowdeck could not pair through Cable.",
                                   std::string(kKeepCable)});
  }
  return TrimSpace(*paired);
}

}  // namespace

// Answers 200 with "cable" as a fixed mode, which is right because SelectConnectionMode returns a
// device just for a cable choice. The WiFi outcomes write their own reply and come back as
// nullopt, so nothing may be written after that.
void DeviceRoutes::HandleSetupConnectionMode(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  ConnectionModeRequest body;
  if (!DecodeJSON(req, res, body)) return;
  // An unknown mode normalises to an empty string, so misspelt and absent modes both end in the
  // 400 below.
  const std::string mode = runtimeconfig::NormalizeConnectionMode(body.Mode);
  const std::string device_id = TrimSpace(body.DeviceID);
  if (mode.empty()) {
    return WriteError(res, 400, "connection_mode_invalid", "Choose Cable or WiFi.",
                      "Choose how this Glowdeck should connect, then try again.");
  }
  // The result stays in scope until the handler returns, so it covers the whole choice, including
  // the long waits for the cable.
  auto start = gate_.EnterUnlessBusy(res, "Wait for the update to finish, then choose the connection again.");
  if (!start) return;
  auto device = SelectConnectionMode(req.context(), res, mode, device_id);
  if (!device) return;
  WriteJSON(res, 200,
            ConnectionModeResponse{.OK = true, .ConnectionMode = "cable", .Status = "selected", .Device = std::move(*device)});
}

// Takes the same path as a cable choice made through the connection-mode route, but with its own
// reply shape. The ambiguous selection is cleared only after success, so a refused attempt leaves
// it standing.
void DeviceRoutes::SelectCableDevice(const Context& ctx, Response& res, const std::string& expected) {
  auto start = gate_.EnterUnlessBusy(res, "Wait for the update to finish, then select the Glowdeck again.");
  if (!start) return;
  auto device = SelectConnectionMode(ctx, res, "cable", expected);
  if (!device) return;
  manager().ClearAmbiguousDeviceSelection();
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(*device)});
}

// Returns the device of a finished cable choice. In the other cases a reply has already been
// written, be it a refusal or a WiFi outcome. It prepares the configuration and decides whether
// the remembered WiFi devices are tried; the switch itself is left to SwitchCableDevice.
std::optional<DeviceInfo> DeviceRoutes::SelectConnectionMode(const Context& ctx, Response& res, const std::string& mode,
                                                             const std::string& device_id) {
  auto& d = manager();
  // Taken before the configuration is read and kept in scope to the end, so reading, switching and
  // saving happen under one hold.
  devicemgmt::MaintenanceHold hold = d.HoldDeviceForMaintenance();
  auto loaded = configs_.Read();
  if (!loaded) return Refuse(res, devicemgmt::InternalRefusal());
  runtimeconfig::Config cfg = std::move(*loaded);
  // An explicit choice ends the legacy binding. The saved result replaces cfg, so the decisions
  // below work on what is now stored.
  if (!cfg.LegacyWiFiDeviceID.empty()) {
    auto saved = configs_.Update([](runtimeconfig::Config& c) -> Status {
      c.LegacyWiFiDeviceID.clear();
      return Ok();
    });
    if (!saved) return Refuse(res, devicemgmt::InternalRefusal());
    cfg = std::move(*saved);
  }

  // No device yet and no choice made: a cable device comes first, else the
  // remembered WiFi devices.
  std::optional<std::string> early_port;
  if (mode == "wifi" && TrimSpaceView(cfg.DeviceID).empty() &&
      (cfg.ConnectionModeChoiceRequired || runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode).empty())) {
    // A missing hook becomes an ordinary lookup error, so the remembered WiFi devices still get
    // their turn.
    auto port =
        d.resolveCablePort ? d.resolveCablePort(ctx, "", device_id) : Result<std::string>(Fail(CableLinkUnavailable()));
    if (!port) {
      // Falling back to WiFi here could select a device the user did not mean: either one was
      // named, or several are on the cable and the user has to pick.
      if (!device_id.empty() || errcode::Of(port.error()) == errcode::kTransportMultipleGlowdecks) {
        return Refuse(res, devicemgmt::CableResolutionRefusal(port.error()));
      }
      SelectKnownWiFiDevice(ctx, res, cfg);
      return std::nullopt;
    }
    early_port = std::move(*port);
  }
  return SwitchCableDevice(ctx, res, mode, device_id, cfg, std::move(early_port));
}

// Finds the display on the cable, checks it, gets a token and then switches. For WiFi the intent
// is saved before the command is sent; for the cable the selection is saved after the device has
// accepted. The difference matters when a reply is lost, because a device that went to WiFi can no
// longer be asked over the cable.
std::optional<DeviceInfo> DeviceRoutes::SwitchCableDevice(const Context& ctx, Response& res, const std::string& mode,
                                                          const std::string& device_id,
                                                          const runtimeconfig::Config& cfg,
                                                          std::optional<std::string> early_port) {
  auto& d = manager();
  // Checked once up front, so the helpers called from here can use these four hooks without
  // testing them again.
  if (!d.resolveCablePort || !d.readCableHello || !d.setCableConnectionMode || !d.confirmCableMode) {
    return Refuse(res, devicemgmt::CableResolutionRefusal(CableLinkUnavailable()));
  }
  const std::string configured_id = TrimSpace(cfg.DeviceID);
  // A transition begun 40 s ago counts as recent; at 55 s it no longer does.
  const bool recent = mode == "cable" && cfg.WiFiTransitionPending() &&
                      host_.CurrentTime() - FromUnix(cfg.WiFiTransitionStartedAt) < kRecentWiFiTransition;
  // WiFi is the settled mode with a known address, so the device has to be told to come back and
  // not merely be found on the cable.
  const bool committed_wifi = mode == "cable" && runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode) == "wifi" &&
                              !TrimSpaceView(cfg.DeviceTarget).empty() && !configured_id.empty();
  // Naming a device other than the configured one rules this out; that display is then looked up
  // by its own id.
  const bool return_to_cable = (device_id.empty() || devicemgmt::SameDeviceID(device_id, configured_id)) && (recent || committed_wifi);

  devicemgmt::Guarded<devicemgmt::CableResolution> found;
  if (return_to_cable) {
    found = ReturnToCable(ctx, configured_id, recent);
  } else if (early_port && device_id.empty()) {
    found = ReadChoiceHello(ctx, d, *early_port);
  } else if (auto port = ResolveChoicePort(ctx, d, device_id.empty() ? configured_id : device_id)) {
    // An id in the request wins over the configured one.
    found = ReadChoiceHello(ctx, d, *port);
  } else {
    found = std::unexpected(port.error());
  }
  if (!found) return Refuse(res, found.error());
  const std::string& port = found->Port;
  protocol::DeviceHello& hello = found->Hello;
  const std::string expected = device_id.empty() ? configured_id : device_id;
  if (auto refused = CheckChoiceHello(ctx, d, port, mode, expected, hello)) return Refuse(res, *refused);

  const protocol::TransportCapabilities& transport = hello.Capabilities.Transport;
  const std::string device_mode = TrimLower(transport.Mode);
  // A device that reports "legacy-wifi-only" is treated as being on WiFi already, so it is not
  // sent a switch command.
  const bool already = runtimeconfig::NormalizeConnectionMode(device_mode) == mode ||
                       (device_mode == "legacy-wifi-only" && mode == "wifi");
  // Done before anything is saved, so the configuration gets the token that a fresh pairing has
  // just produced.
  auto held = CableChoiceToken(ctx, d, cfg, port, hello);
  if (!held) return Refuse(res, held.error());
  const std::string token = std::move(*held);

  const std::string id = TrimSpace(hello.DeviceID);
  if (mode == "wifi") {
    if (NeedsWiFiDetails(cfg, hello, device_mode, already)) {
      // Without network details the device cannot move yet. It is saved as a cable device with no
      // address, and the reply tells the client to ask for credentials.
      auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
        c.SetActiveDevice(id, "", token);
        c.ConnectionMode = "cable";
        c.DeviceTransports = transport.Supported;
        return Ok();
      });
      if (!saved) return Refuse(res, devicemgmt::InternalRefusal());
      WriteJSON(res, 200,
                ConnectionModeResponse{.OK = true,
                                       .ConnectionMode = "wifi",
                                       .Status = "wifi_credentials_required",
                                       .Device = CablePlaceholderDevice(hello, true)});
      return std::nullopt;
    }
    // Recorded before the switch, so a device that moves although its reply
    // is lost is still awaited.
    auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
      // The target argument is worked out before SetActiveDevice changes c, so it still sees the
      // address stored earlier.
      c.SetActiveDevice(id, devicemgmt::CableSelectionTarget(c, id), token);
      BeginWiFiTransition(c, hello, host_.CurrentTime());
      return Ok();
    });
    if (!saved) return Refuse(res, devicemgmt::InternalRefusal());
  }

  // A device already in the wanted mode gets no command; just the configuration and the reply
  // follow.
  if (!already) {
    if (auto st = d.setCableConnectionMode(ctx, port, hello.DeviceID, mode); !st) {
      // cfg still holds the configuration from before the intent was saved, which the restore
      // needs. A failed move to the cable has nothing to undo, as nothing was saved for it yet.
      if (mode == "wifi" && !RestoreRejectedWiFiIntent(st.error(), cfg)) {
        return Refuse(res, devicemgmt::InternalRefusal());
      }
      return Refuse(res, SwitchFailed("Glowdeck could not change its connection."));
    }
  }

  // 202 and not 200: the device has taken the command but has yet to show up on the network.
  if (mode == "wifi") {
    WriteJSON(res, 202,
              ConnectionModeResponse{.OK = true,
                                     .ConnectionMode = "wifi",
                                     .Status = "waiting_for_wifi",
                                     .Device = CablePlaceholderDevice(hello, false)});
    return std::nullopt;
  }
  auto saved = SaveCableSelection(token, hello);
  if (!saved) return Refuse(res, devicemgmt::InternalRefusal());
  DeviceInfo device = CableDeviceInfo(ctx, *saved, hello);
  // A device that does not ask for pairing counts as paired even without a token.
  device.Paired = !token.empty() || !hello.Capabilities.Auth;
  return device;
}

// Brings the configured device back from WiFi and returns its hello once it reports cable mode.
// SwitchCableDevice then finds the mode already right and sends no second command.
devicemgmt::Guarded<devicemgmt::CableResolution> DeviceRoutes::ReturnToCable(const Context& ctx, const std::string& id,
                                                                             bool recent) {
  auto& d = manager();
  // A device that has just begun moving gets the wait to answer again.
  if (recent) (void)WaitForCableHello(ctx, id, false);
  // Looked up again whatever the wait above gave; its result is dropped so that a failure gets the
  // specific refusals below. With a recent transition the two waits can add up to about 110 s.
  auto port = ResolveChoicePort(ctx, d, id);
  if (!port) return std::unexpected(port.error());
  auto read = d.readCableHello(ctx, *port);
  protocol::DeviceHello hello = read ? protocol::Normalize(*read) : protocol::DeviceHello{};
  if (!read || !devicemgmt::SameDeviceID(hello.DeviceID, id)) {
    return std::unexpected(Refusal{502, "cable_identity_unavailable",
                                   "The selected Cable Glowdeck did not provide its current identity.",
                                   "Reconnect the Cable, wait for Glowdeck to start, then try again."});
  }
  if (!devicemgmt::SupportsTransport("usb", hello)) {
    return std::unexpected(Refusal{409, "connection_mode_unsupported", "This Glowdeck does not support Cable mode.",
                                   "Keep this Glowdeck connected through WiFi."});
  }
  // The device came back on its own, so no command is needed.
  if (runtimeconfig::NormalizeConnectionMode(hello.Capabilities.Transport.Mode) == "cable") {
    return devicemgmt::CableResolution{std::move(*port), std::move(hello)};
  }
  if (!d.setCableConnectionMode(ctx, *port, hello.DeviceID, "cable")) {
    return std::unexpected(SwitchFailed("Glowdeck could not change its connection."));
  }
  // An accepted command does not mean the move is complete, so the hello has to report cable mode
  // before the choice goes on.
  auto back = WaitForCableHello(ctx, id, true);
  if (!back) return std::unexpected(SwitchFailed("Glowdeck could not finish changing its connection."));
  return std::move(*back);
}

// Handles three outcomes: an error is answered as several devices, an empty result means none
// answered with its token, and a single device is confirmed and selected. Each path writes the
// reply, so the caller must not.
void DeviceRoutes::SelectKnownWiFiDevice(const Context& ctx, Response& res, const runtimeconfig::Config& cfg) {
  auto& d = manager();
  auto known = AuthenticatedKnownWiFiDevice(ctx, cfg);
  if (!known) {
    return WriteError(res, 409, "multiple_devices_found", "Multiple known Glowdeck devices are available on WiFi.",
                      "Connect the Glowdeck you want with a data Cable, then choose WiFi again.");
  }
  if (!*known) {
    // Records WiFi as the choice with no device bound. The active device's fields are cleared so
    // an earlier binding does not linger, while this update leaves the list of known devices
    // alone.
    auto saved = configs_.Update([](runtimeconfig::Config& c) -> Status {
      c.ConnectionMode = "wifi";
      c.CableAutoBindDisabled = true;
      c.ConnectionModeChoiceRequired = false;
      c.DeviceTarget.clear();
      c.DeviceToken.clear();
      c.DeviceID.clear();
      c.DeviceTransports.clear();
      return Ok();
    });
    if (!saved) return WriteInternalError(res);
    ClearConfiguredDeviceState();
    return WriteJSON(res, 202, ConnectionModeResponse{.OK = true, .ConnectionMode = "wifi", .Status = "waiting_for_wifi"});
  }
  const runtimeconfig::KnownDevice& device = (*known)->device;
  const protocol::DeviceHello& hello = (*known)->hello;
  // Comes before the save, so a failed confirmation leaves the configuration unchanged.
  if (!d.ConfirmPendingWiFiTransition(ctx, device.Target, device.DeviceToken, device.DeviceID, hello)) {
    return WriteError(res, 502, "connection_mode_confirmation_failed", "Glowdeck could not confirm its WiFi connection.",
                      "Connect Glowdeck with a data Cable, then choose WiFi again.");
  }
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    c.SetActiveDevice(device.DeviceID, device.Target, device.DeviceToken);
    c.ConnectionMode = "wifi";
    // A hello that lists no transports keeps the stored list instead of emptying it.
    if (!hello.Capabilities.Transport.Supported.empty()) c.DeviceTransports = hello.Capabilities.Transport.Supported;
    return Ok();
  });
  if (!saved) return WriteInternalError(res);
  // Clearing follows the successful save and comes before the wake, so the display worker is not
  // woken while the old device's state is still held.
  ClearConfiguredDeviceState();
  if (d.wakeDisplayStream) d.wakeDisplayStream();
  DeviceInfo info = stream_.WithDisplayStream(ctx, device.Target,
                                              devicemgmt::DeviceFromHello(device.Target, device.DeviceToken, hello));
  info.Active = true;
  WriteJSON(res, 200, ConnectionModeResponse{.OK = true, .ConnectionMode = "wifi", .Status = "selected", .Device = std::move(info)});
}

// Stores the device as the active one in cable mode and returns the configuration as saved, which
// the caller uses for its reply. When the save fails, no state is cleared and the worker is not
// woken.
Result<runtimeconfig::Config> DeviceRoutes::SaveCableSelection(std::string_view token,
                                                               const protocol::DeviceHello& raw) {
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  const std::string id = TrimSpace(hello.DeviceID);
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    // A remembered WiFi address stays while the device runs on the cable.
    c.SetActiveDevice(id, devicemgmt::CableSelectionTarget(c, id), token);
    c.ConnectionMode = "cable";
    c.DeviceTransports = hello.Capabilities.Transport.Supported;
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  ClearConfiguredDeviceState();
  if (manager().wakeDisplayStream) manager().wakeDisplayStream();
  return saved;
}

// Polls the port and the hello until the device answers and, if require_cable_mode is set, reports
// cable mode. Two displays, a different device or an interrupted pause end it at once; other
// failures are retried until the deadline, and the last one is returned.
Result<devicemgmt::CableResolution> DeviceRoutes::WaitForCableHello(const Context& ctx, std::string_view device_id,
                                                                    bool require_cable_mode) {
  auto& d = manager();
  if (!d.resolveCablePort || !d.readCableHello) return Fail(CableLinkUnavailable());
  const std::string id = TrimSpace(device_id);
  const auto deadline = host_.SteadyNow() + kCableHelloWait;
  for (;;) {
    std::optional<Error> failed;
    if (auto port = d.resolveCablePort(ctx, "", id); !port) {
      // Waiting does not settle which of several displays is meant, so this is not retried.
      if (errcode::Of(port.error()) == errcode::kTransportMultipleGlowdecks) return Fail(port.error());
      failed = port.error();
    } else if (auto read = d.readCableHello(ctx, *port); !read) {
      failed = read.error();
    } else {
      protocol::DeviceHello hello = protocol::Normalize(*read);
      // A foreign display holds the port, so the caller must not go on to switch or save it.
      if (!devicemgmt::SameDeviceID(hello.DeviceID, id)) return Fail(devicemgmt::ErrDeviceIdentityChanged());
      // Without the requirement the first hello from the right device is enough, even while it
      // still reports WiFi mode.
      if (!require_cable_mode || runtimeconfig::NormalizeConnectionMode(hello.Capabilities.Transport.Mode) == "cable") {
        return devicemgmt::CableResolution{std::move(*port), std::move(hello)};
      }
      failed = NewError("Glowdeck is still changing to Cable mode");
    }
    // Tested after the attempt, so at least one lookup is made and one that succeeds late still
    // counts.
    if (host_.SteadyNow() >= deadline) return Fail(failed ? *failed : NewError("cable mode is not ready"));
    // Fails when the request's context ends, so an abandoned request does not poll on to the
    // deadline.
    if (auto st = host_.deps().sleep(ctx, kCableHelloPoll); !st) return Fail(st.error());
  }
}

}  // namespace glowdeck::companionapi
