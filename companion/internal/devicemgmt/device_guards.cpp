/*
 * Reads and checks the identity of the configured device, confirms its pending move to WiFi, and
 * holds it for maintenance. RequireDeviceIdentity loads the configuration, reads the hello and
 * passes it to ConfirmPendingWiFiTransition, which pairs when no token is at hand and stores the
 * new one through RememberPendingWiFiTransitionToken before it confirms. The configuration is
 * reached through the config and updateConfig hooks, and either may be unset: reads then see a
 * default configuration, while storing a token fails.
 */
#include "devicemgmt/manager.hpp"

#include "base/text.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"

namespace glowdeck::devicemgmt {
namespace {

struct ConfirmRequest {
  std::string DeviceID;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("deviceId", &ConfirmRequest::DeviceID)};
  }
};

std::string Encode(const ConfirmRequest& r) {
  JsonWriter w;
  record::Write(w, r);
  return w.text();
}

}  // namespace

Refusal InternalRefusal() {
  return {500, "internal_error", "The companion could not complete the request.", "Restart the companion and retry."};
}

// The pairer is built from the client member because c has been moved from by then, so client must
// be declared before pairer.
DeviceManager::DeviceManager(std::shared_ptr<DeviceClient> c) : client(std::move(c)), pairer(client) {
  now = [] { return SystemClock().Now(); };
  steadyNow = [] { return std::chrono::steady_clock::now(); };
}

DeviceManager::DeviceManager(httpclient::ClientPtr c) : DeviceManager(DeviceClient::Make(std::move(c))) {
  // Both hooks capture this, so the manager must stay at its address for as long as the client can
  // call them.
  client->firmwareUpdateActive = [this] { return UpdateRunning(); };
  client->steadyNow = [this] { return steadyNow(); };
}

// Gives running probes up to 30 seconds to end before the members are destroyed, since the
// client's hooks call back into this object.
DeviceManager::~DeviceManager() { client->WaitForProbes(std::chrono::seconds(30)); }

Guarded<IdentityCheck> DeviceManager::RequireDeviceIdentity(const Context& ctx, bool allow_hello_without_capabilities) {
  auto cfg = config ? config() : Result<runtimeconfig::Config>(runtimeconfig::Config{});
  if (!cfg) return std::unexpected(InternalRefusal());
  if (TrimSpaceView(cfg->DeviceTarget).empty()) return std::unexpected(DeviceNotFound());
  // The token goes only to the configured device; another device at its
  // address is refused as repair refuses it.
  const transport::TokenAsk ask{.Token = cfg->DeviceToken,
                                .Owner = {.DeviceID = cfg->DeviceID, .AtOwnerAddress = true}};
  auto hello = client->GetHelloProbeForToken(ctx, cfg->DeviceTarget, ask, kIdentityProbeTimeout);
  if (!hello) {
    if (Is(hello.error(), ErrDeviceIdentityChanged())) return std::unexpected(DeviceIdentityChangedRefusal());
    auto [partial, found] = protocol::HelloIdentity(hello.error());
    // An incomplete hello passes only if the caller allows it, its id is the configured one and no
    // WiFi move is pending. A pending move has to be confirmed from the transport capabilities,
    // which such a hello does not carry.
    if (found && allow_hello_without_capabilities && SameDeviceID(partial.DeviceID, cfg->DeviceID) &&
        !cfg->WiFiTransitionPending()) {
      return IdentityCheck{std::move(*cfg), std::move(partial), true};
    }
    return std::unexpected(DeviceNotFound());
  }
  if (hello->OtherDevice) return std::unexpected(DeviceIdentityChangedRefusal());
  if (hello->TokenErr) return std::unexpected(DeviceNotFound());
  if (!ConfirmPendingWiFiTransition(ctx, cfg->DeviceTarget, cfg->DeviceToken, cfg->DeviceID, hello->Hello)) {
    return std::unexpected(DeviceNotFound());
  }
  return IdentityCheck{std::move(*cfg), std::move(hello->Hello), false};
}

// Takes deviceMaintenanceMu before repairMu; code that needs both must keep this order or risk a
// deadlock. The stream is paused once both are held and resumed before either is released.
MaintenanceHold DeviceManager::HoldDeviceForMaintenance() {
  deviceMaintenanceMu.lock();
  repairMu.lock();
  // The hook is copied so that the release resumes through the same one that paused, even if the
  // member is replaced meanwhile.
  auto pause = pauseDisplayStream;
  if (pause) pause(true);
  return MaintenanceHold([this, pause] {
    if (pause) pause(false);
    repairMu.unlock();
    deviceMaintenanceMu.unlock();
  });
}

Status DeviceManager::ConfirmPendingWiFiTransition(const Context& ctx, std::string_view target,
                                                   std::string_view token, std::string_view expected_device_id,
                                                   const protocol::DeviceHello& hello) {
  protocol::DeviceHello h = protocol::Normalize(hello);
  const auto& t = h.Capabilities.Transport;
  // With no move pending this succeeds without sending a request, so callers can run it on any
  // hello.
  if (!t.TransitionPending) return Ok();
  if (TrimSpaceView(expected_device_id).empty() || !SameDeviceID(expected_device_id, h.DeviceID) || t.Active != "wifi" ||
      t.Mode != "wifi" || t.TransitionTo != "wifi") {
    return Fail(NewError("pending WiFi transition did not rediscover the expected Glowdeck identity"));
  }
  std::string use = TrimSpace(token);
  // The token is sought in order: the caller's, then the stored one, then a fresh pairing. The
  // last two are open only while the configuration itself awaits this move for this device.
  if (use.empty()) {
    auto cfg = config ? config() : Result<runtimeconfig::Config>(runtimeconfig::Config{});
    if (!cfg) return Fail(cfg.error());
    if (!cfg->WiFiTransitionPending() || !SameDeviceID(cfg->DeviceID, h.DeviceID)) {
      return Fail(NewError("pending WiFi transition requires pairing authentication"));
    }
    use = TrimSpace(cfg->DeviceToken);
  }
  if (use.empty()) {
    auto paired = pairer.Pair(ctx, target, "");
    if (!paired) return Fail(paired.error());
    // The token is stored before the confirmation is sent, so a failed confirmation can be retried
    // without pairing again.
    if (auto st = RememberPendingWiFiTransitionToken(target, h.DeviceID, *paired); !st) return st;
    use = *paired;
  }
  return client->DoJSON(ctx, "POST", target, "/api/connection-mode/confirm", use,
                        Encode(ConfirmRequest{h.DeviceID}));
}

Status DeviceManager::RememberPendingWiFiTransitionToken(std::string_view target, std::string_view device_id,
                                                         std::string_view token) {
  std::string t = NormalizeTarget(target);
  std::string id = TrimSpace(device_id);
  std::string tok = TrimSpace(token);
  if (!updateConfig) return Fail(NewError("runtime configuration is unavailable"));
  bool applied = false;
  auto saved = updateConfig([&](runtimeconfig::Config& c) -> Status {
    // The known device is recorded even if the pending move has changed since pairing. The change
    // still returns Ok so that this record is saved, and applied then tells the caller that the
    // active target and token were left alone.
    c.RememberDevice(id, t, tok);
    if (c.WiFiTransitionPending() && SameDeviceID(c.DeviceID, id)) {
      c.DeviceTarget = t;
      c.DeviceToken = tok;
      applied = true;
    }
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  if (!applied) return Fail(NewError("pending WiFi transition changed before pairing completed"));
  return Ok();
}

}  // namespace glowdeck::devicemgmt
