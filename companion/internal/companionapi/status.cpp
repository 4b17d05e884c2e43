// GET /v1/status: the companion, the configured device as it stands now,
// the connection mode, provider setup, setup progress, the latest jobs and
// the host-load report. Always 200: every part degrades to what is known.
#include "companionapi/status.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "base/single_flight.hpp"
#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/stream_status.hpp"
#include "companionapi/subsystems.hpp"
#include "daemon/worker.hpp"
#include "devicemgmt/device_client.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/target.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::companionapi {
namespace {

using devicemgmt::SameDeviceID;

// Goes into the stream detail when the port lookup ends in one of the two no-port codes.
// CableStatusTest compares the full sentence, so a rewording has to be made there too.
constexpr std::string_view kCableGone = "Glowdeck's USB connection is disconnected.";

// Judges by the active transport the hello reports, whatever its case; the transport mode is a
// separate value that callers test themselves.
bool OnCable(const protocol::DeviceHello& hello) { return EqualFold(hello.Capabilities.Transport.Active, "usb"); }

// The configured device's transports as a capability block, or none.
std::optional<protocol::CapabilityBlock> ConfiguredTransports(const runtimeconfig::Config& cfg, bool cable) {
  // No saved transports gives no block at all, not a block with an empty list.
  if (cfg.DeviceTransports.empty()) return std::nullopt;
  protocol::CapabilityBlock block;
  block.Transport.Supported = cfg.DeviceTransports;
  // Outside cable mode Active and Mode keep their defaults: the supported list alone does not tell
  // which transport is in use.
  if (cable) {
    block.Transport.Active = "usb";
    block.Transport.Mode = "cable";
  }
  return block;
}

// The device block as the configuration and the stream alone describe it.
DeviceInfo ConfiguredDevice(const runtimeconfig::Config& cfg, std::string_view stream_target,
                            const DisplayStreamInfo& stream, bool cable) {
  // Connected and Ready are left at their defaults, since nothing in the configuration shows that
  // the device answers. The cable and WiFi halves build on this block, and it is what remains when
  // they learn nothing.
  DeviceInfo device;
  device.Target = devicemgmt::PublicTarget(stream_target);
  device.DeviceID = TrimSpace(cfg.DeviceID);
  // Means only that a nonblank token is saved. Both halves set it anew once they have a matching
  // hello.
  device.Paired = !TrimSpaceView(cfg.DeviceToken).empty();
  device.Active = !device.DeviceID.empty();
  if (!stream.Empty()) device.Stream = stream;
  device.Capabilities = ConfiguredTransports(cfg, cable);
  return device;
}

}  // namespace

// Normalizes the hello itself, so callers may pass it as received. Active and Mode must both fit:
// the same id on "usb" with mode "wifi" is no match, because that device is plugged in but not in
// cable mode.
bool CableHelloMatchesConfig(std::string_view device_id, const protocol::DeviceHello& raw) {
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  return SameDeviceID(device_id, hello.DeviceID) && OnCable(hello) &&
         EqualFold(hello.Capabilities.Transport.Mode, "cable");
}

// Wider than CableHelloMatchesConfig by one case: mode "wifi" also passes while NetworkMode is
// "setup". With NetworkMode "sta" the same device is refused.
bool CableHelloCanConfigureWiFi(std::string_view device_id, const protocol::DeviceHello& raw) {
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  if (!SameDeviceID(device_id, hello.DeviceID) || !OnCable(hello)) return false;
  const std::string& mode = hello.Capabilities.Transport.Mode;
  return EqualFold(mode, "cable") || (EqualFold(mode, "wifi") && EqualFold(hello.NetworkMode, "setup"));
}

DeviceInfo CableConnectionChoiceDevice(bool seen, const protocol::DeviceHello& raw) {
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  // HandleStatus reads an empty DeviceID as "nothing to offer", so each refusal returns the
  // default block.
  if (!seen || TrimSpaceView(hello.DeviceID).empty() || !OnCable(hello)) return DeviceInfo{};
  const DeviceInfo full = devicemgmt::DeviceFromHello(devicemgmt::kCableTarget, "", hello);
  // Copies four fields and drops the rest of the full block, so Target stays empty and the device
  // is not shown as paired or active before it has been chosen.
  DeviceInfo device;
  device.DeviceID = full.DeviceID;
  device.Board = full.Board;
  device.Firmware = full.Firmware;
  device.Capabilities = full.Capabilities;
  return device;
}

// Paired and Active are fixed values, not read from the hello; matching the hello to a device is
// left to the caller.
DeviceInfo CablePlaceholderDevice(const protocol::DeviceHello& raw, bool with_capabilities) {
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  DeviceInfo device;
  device.Target = std::string(devicemgmt::kCableTarget);
  device.DeviceID = hello.DeviceID;
  device.Paired = true;
  device.Active = true;
  if (with_capabilities) device.Capabilities = hello.Capabilities;
  return device;
}

bool LegacyWiFiDeviceAnsweredCable(std::string_view legacy_id, std::string_view hello_id,
                                   const protocol::TransportCapabilities& transport) {
  // A blank remembered id never matches, unlike in CableHelloMatchesConfig, where two empty ids
  // are equal. Mode and Supported are compared exactly, so the caller passes a normalized block.
  // An unset CableOnlyUpdates counts as no.
  const std::string_view legacy = TrimSpaceView(legacy_id);
  return !legacy.empty() && EqualFold(legacy, TrimSpaceView(hello_id)) && transport.Mode == "wifi" &&
         std::ranges::find(transport.Supported, "usb") != transport.Supported.end() && transport.CableOnlyUpdates &&
         *transport.CableOnlyUpdates;
}

// The stream's error code is asked as well as the probe's verdict, because the display stream may
// have met the pairing error on its own. Token "t", not rejected, with code "
// device_pairing_required " gives false.
bool SavedPairingRemainsValid(std::string_view saved_token, bool rejected, std::string_view stream_error_code) {
  return !TrimSpaceView(saved_token).empty() && !rejected &&
         TrimSpaceView(stream_error_code) != "device_pairing_required";
}

std::string PairingTokenForReadiness(std::string_view saved_token, std::string_view worked, bool paired) {
  // A token that worked wins whatever the paired flag says: saved "saved", worked " worked " and
  // paired false give "worked".
  if (!TrimSpaceView(worked).empty()) return TrimSpace(worked);
  if (paired) return TrimSpace(saved_token);
  return "";
}

// The cable exchange behind a status answer: resolve the configured
// device's port, take the sender's hello then (seen until now otherwise)
// and, when the device answered and can tell, read its health.
static CableStatusReading ReadCableForStatus(const Context& ctx, Server& s, const std::string& device_id,
                                             const std::string& last_port,
                                             std::pair<protocol::DeviceHello, bool> seen) {
  const ServerDeps& deps = s.deps();
  CableStatusReading reading;
  // A missing resolver becomes an ordinary error, so it takes the same way out as a failed lookup.
  auto resolved = deps.resolveCablePort ? deps.resolveCablePort(ctx, last_port, device_id)
                                        : Result<std::string>(Fail(NewError("cable is not available")));
  if (!resolved) {
    // The failure travels inside the reading and not as a failed call; CableDeviceState brings
    // both kinds together.
    reading.unresolved = resolved.error();
    return reading;
  }
  reading.port = *resolved;
  if (deps.currentCableHello) {
    // Asked again because the earlier hello was taken before the port was resolved. If the sender
    // has none now, the earlier one stands.
    if (auto again = deps.currentCableHello(); again.second) seen = std::move(again);
  }
  reading.seen = std::move(seen);
  // Health is read only from the configured device in cable mode, and only when its hello lists
  // the feature.
  const bool fresh = reading.seen.second && CableHelloMatchesConfig(device_id, reading.seen.first);
  if (fresh && protocol::HasFeature(reading.seen.first, "cable-health-v1") && deps.readCableHealth) {
    // A failed read leaves health empty and drops the error: the hello still counts as an answer.
    if (auto health = deps.readCableHealth(ctx, reading.port, device_id)) reading.health = std::move(*health);
  }
  return reading;
}

// The cable half of the device block (cable mode): the sender's last hello,
// a port check unless an update or install owns the cable, and the cable
// health when the device answered now.
static ConnectionEvidence CableDeviceState(Server& s, const Context& ctx, const runtimeconfig::Config& cfg,
                                           DisplayStreamInfo stream, DeviceInfo& device) {
  const ServerDeps& deps = s.deps();
  const std::string device_id = TrimSpace(cfg.DeviceID);
  // A vanished port is carried on as the lookup's error. It skips the exchange below but still
  // reaches the code that decides between "disconnected" and "inconclusive".
  std::optional<Error> vanished;
  if (!device_id.empty() && deps.cablePortVanished) {
    if (auto st = deps.cablePortVanished(); !st) vanished = st.error();
  }
  std::pair<protocol::DeviceHello, bool> seen{};
  bool busy = false;
  // After a vanished port neither the old hello nor the busy gate is consulted: seen stays false,
  // so no board or firmware is filled in, and the loss is reported even while a job owns the
  // cable.
  if (!vanished) {
    if (deps.currentCableHello) seen = deps.currentCableHello();
    // Held for the check only, never across the exchange with the device.
    busy = s.busyGate().CableOwnedByJob();
  }
  const std::string last_port = deps.lastCablePort ? deps.lastCablePort() : "";
  // With no port used so far there is nothing to check, so the cable is left alone. A vanished
  // port is not skipped, even when last_port is empty.
  const bool skip = busy || (!vanished && last_port.empty());

  ConnectionEvidence evidence;
  std::optional<DeviceHealth> health;
  if (skip) {
    evidence.cableInconclusive = !device_id.empty();
  } else if (!device_id.empty()) {
    std::optional<Error> unresolved = vanished;
    // The key joins id and last port, so requests share an exchange only when both agree. The
    // newline keeps the parts apart: "ab" with "c" and "a" with "bc" give different keys.
    if (!unresolved) {
      // Shared by every waiter: one leaving does not end it; the last one
      // leaving (or the server's end) does.
      auto reading = s.cableStatusReads().DoShared(
          ctx, device_id + "\n" + last_port, Time{}, [&s] { return s.CurrentTime(); }, s.lifetime(),
          [&](const Context& shared) { return ReadCableForStatus(shared, s, device_id, last_port, seen); });
      // Two layers can fail: the shared call itself, or the port lookup reported inside a reading
      // that did arrive. Both end in the branch on unresolved below.
      if (!reading) {
        unresolved = reading.error();
      } else if (reading->unresolved) {
        unresolved = reading->unresolved;
      } else {
        // Replaces the hello taken before the exchange, so that the match and the device fields
        // below rest on the newer one.
        seen = reading->seen;
        health = reading->health;
      }
    }
    if (unresolved) {
      const std::string code = errcode::Of(*unresolved);
      // Just these two codes are taken as proof that the port is gone. Any other error leaves the
      // stream as it was and marks the cable inconclusive.
      if (code == "transport/no-usb-serial-ports" || code == "transport/serial-port-not-found") {
        // stream is this function's own copy; the change shows in the answer only through the
        // assignment to device.Stream.
        stream.Healthy = false;
        stream.Target = std::string(devicemgmt::kCableTarget);
        stream.ErrorCode = "device_not_found";
        stream.Detail = std::string(kCableGone);
        device.Stream = stream;
      } else {
        evidence.cableInconclusive = true;
      }
    } else {
      // A resolved port is not yet an answer: the hello must also match the configured device, or
      // the result stays inconclusive.
      evidence.freshAnswer = seen.second && CableHelloMatchesConfig(device_id, seen.first);
      evidence.cableInconclusive = !evidence.freshAnswer;
    }
  }

  // Runs after a skipped check too. During a firmware update the last hello still supplies board,
  // firmware and capabilities, though the evidence stays inconclusive.
  if (seen.second && CableHelloMatchesConfig(device_id, seen.first)) {
    const DeviceInfo from_hello = devicemgmt::DeviceFromHello(devicemgmt::kCableTarget, cfg.DeviceToken, seen.first);
    device.Board = from_hello.Board;
    device.Firmware = from_hello.Firmware;
    device.Capabilities = from_hello.Capabilities;
    // A device whose hello has no Auth block counts as paired without a token.
    device.Paired = from_hello.Paired || !protocol::Normalize(seen.first).Capabilities.Auth.has_value();
  }
  // Health counts only together with a fresh, matching hello. Connected is set first because the
  // block is then moved into the verification step, which returns the new one.
  if (evidence.freshAnswer && health) {
    device.Connected = true;
    device = WithVerifiedDeviceHealth(s.displayVerifications(), devicemgmt::kCableTarget, cfg.DeviceToken, false,
                                      std::move(device), *health, s.CurrentTime());
  }
  return evidence;
}

// The WiFi half (any mode but cable): the device's hello and health. A
// pending move to WiFi is confirmed and committed here; cfg is then the
// configuration as saved.
static ConnectionEvidence WiFiDeviceState(Server& s, const Context& ctx, runtimeconfig::Config& cfg,
                                          DisplayStreamInfo stream, DeviceInfo& device) {
  // Without a target there is nothing to ask; empty evidence leaves the configured block as it is.
  if (TrimSpaceView(cfg.DeviceTarget).empty()) return {};
  devicemgmt::HelloWithFallback probe = s.deviceClient()->GetHelloProbeWithTokenFallback(
      ctx, cfg.DeviceTarget, cfg.DeviceToken, cfg.DeviceID, kHelloProbeLimit);
  if (probe.Err) {
    // A failed probe can still carry part of a hello. SameDeviceID treats two empty ids as equal,
    // so the blank test keeps a nameless device from matching a configuration without an id.
    auto [partial, has_identity] = protocol::HelloIdentity(*probe.Err);
    if (has_identity && !TrimSpaceView(partial.DeviceID).empty() && SameDeviceID(cfg.DeviceID, partial.DeviceID)) {
      device.Board = partial.Board;
      device.Firmware = partial.Firmware;
      // Records the sighting, yet the empty evidence returned below does not count this as a fresh
      // answer.
      s.connectionStates().RememberSeen(cfg, s.CurrentTime());
    }
    return {};
  }
  const protocol::DeviceHello hello = protocol::Normalize(probe.Hello);
  const std::string configured_id = TrimSpace(cfg.DeviceID);
  // Only two nonblank ids that differ are a mismatch; a missing id on either side lets the hello
  // through. Returning here also keeps the move from being confirmed with, and health from being
  // asked of, the wrong device.
  if (!configured_id.empty() && !TrimSpaceView(hello.DeviceID).empty() &&
      !EqualFold(configured_id, TrimSpaceView(hello.DeviceID))) {
    return ConnectionEvidence{.identityMismatch = true};
  }
  const Status confirmed =
      s.devices().ConfirmPendingWiFiTransition(ctx, cfg.DeviceTarget, cfg.DeviceToken, cfg.DeviceID, hello);
  // A refused token says nothing about the move; it is not committed then.
  if (!probe.TokenRejected) {
    // Though the device has answered, a failed confirmation or commit returns empty evidence, so
    // the block stays as configured and a later status request can try again.
    if (!confirmed) return {};
    auto committed = s.deviceAccess().CommitConfirmedWiFiTransition(cfg, hello);
    if (!committed) return {};
    // cfg is the caller's object: HandleStatus takes the connection mode of the answer from it
    // after this call.
    if (committed->committed) cfg = std::move(committed->config);
  }

  // Replaces the whole configured block, which is why Active and Paired are worked out again
  // below.
  device = WithDisplayStreamInfo(devicemgmt::DeviceFromHello(cfg.DeviceTarget, cfg.DeviceToken, hello), stream);
  if (hello.Capabilities.Transport.Mode == "legacy-wifi-only") {
    s.deviceAccess().ProbeLegacyWiFiCable(ctx, cfg.DeviceID);
  } else {
    device.LegacyCableAnswered =
        LegacyWiFiDeviceAnsweredCable(cfg.LegacyWiFiDeviceID, hello.DeviceID, hello.Capabilities.Transport);
  }
  device.Active = !configured_id.empty() && EqualFold(configured_id, hello.DeviceID);
  device.Paired = SavedPairingRemainsValid(cfg.DeviceToken, probe.TokenRejected, stream.ErrorCode);
  // Overrides the log's view of the stream, so a stream that looked healthy is not shown as such
  // beside a refused token.
  if (probe.TokenRejected) {
    device.Paired = false;
    stream.Healthy = false;
    stream.ErrorCode = "pairing_token_rejected";
    stream.Detail = "Glowdeck connection needs attention.";
    device.Stream = stream;
  }
  // Needs the final Paired value, so it follows the refusal above. The token goes to the
  // verification step; the health request itself is sent with an empty one.
  const std::string token = PairingTokenForReadiness(cfg.DeviceToken, probe.UsedToken, device.Paired);
  auto health = s.deviceClient()->GetHealthProbe(ctx, cfg.DeviceTarget, "", kHealthProbeLimit);
  // A failed health read costs readiness and leaves its error in the block, but the evidence is
  // still a fresh answer because the hello arrived.
  if (!health) {
    device.Health = devicemgmt::DeviceInfoHealth{.Error = SanitizeErrorDetail(health.error())};
    device.Ready = false;
  } else {
    device = WithVerifiedDeviceHealth(s.displayVerifications(), cfg.DeviceTarget, token, false, std::move(device),
                                      *health, s.CurrentTime());
  }
  return ConnectionEvidence{.freshAnswer = true};
}

tallymeter::ProviderSetup Server::ProviderSetupForStatus() {
  // Without the hook the answer is "checking" stamped with the current time, so the block is
  // present in every answer.
  if (deps_.providerSetupForStatus) return deps_.providerSetupForStatus();
  tallymeter::ProviderSetup setup;
  setup.Status = "checking";
  setup.CheckedAt = FormatRFC3339(CurrentTime());
  return setup;
}

void Server::HandleStatus(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  if (req.has_query("checkAppUpdate")) ForgetMacAppRelease();
  const Context& ctx = req.context();
  // An unreadable file is treated like an empty configuration, so the request still gets its 200
  // and a device block in state "setup_required".
  runtimeconfig::Config cfg = configs_->Read().value_or(runtimeconfig::Config{});
  const std::string mode = runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode);
  const bool cable = mode == "cable";
  const std::string stream_target = cable ? std::string(devicemgmt::kCableTarget) : cfg.DeviceTarget;
  const DisplayStreamInfo stream = deps_.streamStatus ? deps_.streamStatus(ctx, stream_target) : DisplayStreamInfo{};

  DeviceInfo device = ConfiguredDevice(cfg, stream_target, stream, cable);
  const ConnectionEvidence evidence =
      cable ? CableDeviceState(*this, ctx, cfg, stream, device) : WiFiDeviceState(*this, ctx, cfg, stream, device);
  // Runs after the device half because it needs both the evidence and cfg, which the WiFi half may
  // have replaced with the saved one.
  device = connectionStates_.WithConfiguredConnectionState(evidence, cfg, std::move(device), CurrentTime());
  // While the user has yet to choose a mode and no device is configured, a device on the cable
  // takes the place of the whole block, including the connection state just computed.
  if (cfg.ConnectionModeChoiceRequired && TrimSpaceView(cfg.DeviceID).empty() && deps_.currentCableHello) {
    auto [hello, seen] = deps_.currentCableHello();
    if (DeviceInfo choice = CableConnectionChoiceDevice(seen, hello); !choice.DeviceID.empty()) {
      device = std::move(choice);
    }
  }

  StatusResponse answer;
  answer.CompanionBlock = CompanionInfo(ctx);
  answer.Device = std::move(device);
  // Normalized again instead of reusing mode: a move committed during this request has changed cfg
  // since.
  answer.ConnectionMode = runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode);
  answer.ConnectionModeChoiceRequired = cfg.ConnectionModeChoiceRequired;
  answer.ProviderSetup = RawJson{tallymeter::ProviderSetupJSON(ProviderSetupForStatus())};
  const bool complete = cfg.ProviderSelectionSetupIsComplete();
  answer.Setup = SetupProgress{!complete, complete};
  // No job becomes an empty RawJson, which is left out of the written answer.
  if (deps_.latestThemeInstallJob) answer.ThemeInstall = deps_.latestThemeInstallJob().value_or(RawJson{});
  if (deps_.latestFirmwareUpdateJob) answer.FirmwareUpdate = deps_.latestFirmwareUpdateJob().value_or(RawJson{});
  if (options().SystemBusy) {
    // The hook may return null, and then the host-load part stays unset.
    if (daemon::SystemBusyPtr busy = options().SystemBusy()) {
      JsonWriter w;
      daemon::WriteJSON(w, *busy);
      answer.SystemBusy = RawJson{w.text()};
    }
  }
  WriteJSON(res, 200, answer);
}

}  // namespace glowdeck::companionapi
