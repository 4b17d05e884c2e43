// The end of a move to WiFi: once the device answers on WiFi as itself, the
// pending transition in the configuration becomes WiFi mode.
#include "base/text.hpp"
#include "companionapi/server.hpp"

namespace glowdeck::companionapi {

Result<Server::CommittedConfig> Server::CommitConfirmedWiFiTransition(const runtimeconfig::Config& config,
                                                                      const protocol::DeviceHello& raw) {
  if (!config.WiFiTransitionPending()) return CommittedConfig{config, false};
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  const protocol::TransportCapabilities& transport = hello.Capabilities.Transport;
  const std::string device_id = TrimSpace(hello.DeviceID);
  if (!EqualFold(TrimSpaceView(config.DeviceID), device_id) || transport.Active != "wifi" || transport.Mode != "wifi") {
    return CommittedConfig{config, false};
  }
  bool committed = false;
  auto saved = updateConfig([&](runtimeconfig::Config& c) -> Status {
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

}  // namespace glowdeck::companionapi
