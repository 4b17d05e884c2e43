// The life of a move to WiFi in the configuration: committed once the device
// answers on WiFi as itself, undone when the device refused the change, and
// the remembered WiFi device found again when WiFi is chosen without a cable.
#include "base/text.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"
#include "usb/control.hpp"

namespace glowdeck::companionapi {
namespace {


bool SpeaksWiFi(const protocol::DeviceHello& hello) {
  const protocol::TransportCapabilities& t = hello.Capabilities.Transport;
  return t.Active == "wifi" || t.Mode == "wifi" || t.Mode == "legacy-wifi-only" ||
         EqualFold(TrimSpaceView(hello.NetworkMode), "station");
}

}  // namespace

Result<CommittedConfig> DeviceRoutes::CommitConfirmedWiFiTransition(const runtimeconfig::Config& config,
                                                                    const protocol::DeviceHello& raw) {
  if (!config.WiFiTransitionPending()) return CommittedConfig{config, false};
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  const protocol::TransportCapabilities& transport = hello.Capabilities.Transport;
  const std::string device_id = TrimSpace(hello.DeviceID);
  if (!EqualFold(TrimSpaceView(config.DeviceID), device_id) || transport.Active != "wifi" || transport.Mode != "wifi") {
    return CommittedConfig{config, false};
  }
  bool committed = false;
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    // Only the transition that is still pending for this device.
    if (!c.WiFiTransitionPending() || !EqualFold(TrimSpaceView(c.DeviceID), device_id)) return Ok();
    const std::string target = c.DeviceTarget, token = c.DeviceToken;
    c.SetActiveDevice(device_id, target, token);
    c.ConnectionMode = "wifi";
    c.DeviceTransports = transport.Supported;
    committed = true;
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  return CommittedConfig{std::move(*saved), committed};
}

void DeviceRoutes::BeginWiFiTransition(runtimeconfig::Config& c, const protocol::DeviceHello& hello, Time now) {
  c.ConnectionMode.clear();
  c.WiFiTransitionStartedAt = UnixSeconds(now);
  c.CableAutoBindDisabled = true;
  c.ConnectionModeChoiceRequired = false;
  c.DeviceTransports = hello.Capabilities.Transport.Supported;
}

Status DeviceRoutes::RestoreRejectedWiFiIntent(const Error& failure, const runtimeconfig::Config& previous) {
  // Any other failure may have reached the device, which then moves anyway.
  if (!Is(failure, usb::ErrConnectionChangeRejected())) return Ok();
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    c.ConnectionMode = previous.ConnectionMode;
    c.WiFiTransitionStartedAt = previous.WiFiTransitionStartedAt;
    c.CableAutoBindDisabled = previous.CableAutoBindDisabled;
    c.ConnectionModeChoiceRequired = previous.ConnectionModeChoiceRequired;
    c.DeviceID = previous.DeviceID;
    c.DeviceTarget = previous.DeviceTarget;
    c.DeviceToken = previous.DeviceToken;
    c.DeviceTransports = previous.DeviceTransports;
    // A token paired over the cable during the attempt stays in use.
    if (auto known = c.LookupKnownDevice(previous.DeviceID); known && !TrimSpaceView(known->DeviceToken).empty()) {
      c.DeviceToken = known->DeviceToken;
    }
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  return Ok();
}

Result<std::optional<DeviceRoutes::KnownWiFiDevice>> DeviceRoutes::AuthenticatedKnownWiFiDevice(
    const Context& ctx, const runtimeconfig::Config& config) {
  std::optional<KnownWiFiDevice> found;
  std::vector<std::string> accepted;
  for (const auto& entry : config.KnownDevices) {
    runtimeconfig::KnownDevice known{TrimSpace(entry.DeviceID), devicemgmt::NormalizeTarget(entry.Target),
                                     TrimSpace(entry.DeviceToken)};
    // Only devices that hold a token are asked: the answer must be theirs,
    // and the token goes only where the address first shows that device.
    if (known.DeviceID.empty() || known.Target.empty() || known.DeviceToken.empty()) continue;
    auto hello = manager().HelloForToken(ctx, known.Target, known.DeviceToken, known.DeviceID, known.Target,
                                         knownWiFiProbeTimeout);
    if (!hello || hello->Token.empty()) continue;
    protocol::DeviceHello h = protocol::Normalize(hello->Hello);
    if (!SpeaksWiFi(h) || !EqualFold(TrimSpaceView(h.DeviceID), known.DeviceID)) continue;
    accepted.push_back(known.Target);
    found = KnownWiFiDevice{std::move(known), std::move(h)};
  }
  if (accepted.size() > 1) return Fail(devicemgmt::NewMultipleDevicesError(std::move(accepted)));
  return found;
}

}  // namespace glowdeck::companionapi
