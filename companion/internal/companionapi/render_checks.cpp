// The server's render proofs: the device's health before an action, the
// waits that poll it until a fresh usage render shows, the forced full
// render of the active theme, and POST /v1/device/reload-display.
#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/stream_status.hpp"
#include "devicemgmt/target.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr Duration kBaselineProbeLimit = std::chrono::seconds(2);
constexpr Duration kReloadStreamWait = std::chrono::seconds(30);

struct ThemeActivation {
  std::string Path;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("path", &ThemeActivation::Path)};
  }
};

bool FullUsageRender(const DeviceHealth& h) {
  const std::string kind = TrimSpace(h.Render.LastKind);
  return kind == "usage" || kind == "theme_spec_usage" || h.UsageOverlayProof;
}

constexpr std::string_view kPressReloadAgain = "Keep Glowdeck powered on, then press Reload image again.";

}  // namespace

Result<DeviceHealth> Server::CaptureDisplayRenderBaseline(const Context& ctx, std::string_view target,
                                                          std::string_view token) {
  auto health = deviceClient->GetHealthProbe(ctx, target, token, kBaselineProbeLimit);
  if (!health && !TrimSpaceView(token).empty()) {
    health = deviceClient->GetHealthProbe(ctx, target, "", kBaselineProbeLimit);
  }
  return health;
}

RenderWaitResult Server::WaitForVerifiedDisplayRender(const Context& ctx, std::string_view target,
                                                      std::string_view token, const DeviceHealth& baseline,
                                                      const DisplayStreamInfo* stream) {
  auto probe = [&] { return deviceClient->GetHealth(ctx, target, token); };
  return WaitForDisplayRenderPolling(ctx, target, kRenderWaitLimit, kRenderPollPeriod,
                                     RenderWaitTiming{[this] { return CurrentTime(); }, deps.sleep}, probe, baseline,
                                     stream);
}

RenderWaitResult Server::WaitForVerifiedCableDisplayRender(const Context& ctx, const std::string& port,
                                                           const std::string& device_id, const DeviceHealth& baseline,
                                                           const DisplayStreamInfo* stream) {
  auto probe = [&]() -> Result<DeviceHealth> {
    if (!deps.readCableHealth) return Fail(NewError("cable health is not available"));
    return deps.readCableHealth(port, device_id);
  };
  return WaitForDisplayRenderPolling(ctx, devicemgmt::kCableTarget, kRenderWaitLimit, kRenderPollPeriod,
                                     RenderWaitTiming{[this] { return CurrentTime(); }, deps.sleep}, probe, baseline,
                                     stream);
}

RenderWaitResult Server::ReactivateCurrentThemeAndWaitForFullRender(const Context& ctx, std::string_view target,
                                                                    std::string_view token, const DeviceHealth& current,
                                                                    const DisplayStreamInfo* stream) {
  const devicemgmt::DeviceHealthThemeSpec& spec = current.Display.ThemeSpec;
  const std::string path = TrimSpace(spec.Path);
  if (!spec.Active || path.empty()) return {current, NewError("active Glowdeck theme path is unavailable")};

  OKResponse answer{.OK = false};
  if (auto sent = deviceClient->DoJSON(ctx, "POST", target, "/theme/active", token, EncodeRecord(ThemeActivation{path}),
                                       devicemgmt::DecodeInto(answer));
      !sent) {
    return {current, Wrap("reactivate current Glowdeck theme", sent.error())};
  }
  if (!answer.OK) return {current, NewError("Glowdeck did not confirm current theme reactivation")};

  RenderWaitResult proven = WaitForVerifiedDisplayRender(ctx, target, token, current, stream);
  if (!proven.err && !FullUsageRender(proven.health)) {
    proven.err =
        Errorf("Glowdeck did not confirm a full display render: lastKind={}", TrimSpace(proven.health.Render.LastKind));
  }
  return proven;
}

DeviceInfo Server::WithVerifiedDeviceHealth(std::string_view target, std::string_view token, bool remember,
                                            DeviceInfo device, const DeviceHealth& health) {
  return companionapi::WithVerifiedDeviceHealth(displayVerifications, target, token, remember, std::move(device),
                                                health, CurrentTime());
}

void Server::ClearDisplayVerification(std::string_view target) { displayVerifications.Clear(target); }

void Server::HandleDeviceReloadDisplay(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  // A reload never overlaps a device repair.
  std::lock_guard repair(devices().repairMu);
  auto identity = RequireDeviceIdentity(res, false);
  if (!identity) return;
  const runtimeconfig::Config& cfg = identity->Config;
  const std::string target = cfg.DeviceTarget;
  const std::string token = TrimSpace(cfg.DeviceToken);
  if (token.empty()) {
    return WriteError(res, 403, "pairing_required", "Glowdeck pairing is required before reloading the image.",
                      "Pair Glowdeck, then retry.");
  }
  ClearDisplayVerification(target);
  const Context ctx = Context::Background();

  auto baseline = CaptureDisplayRenderBaseline(ctx, target, token);
  if (!baseline) {
    return WriteError(res, 502, "display_reload_failed", "Could not read the current Glowdeck screen state.",
                      kPressReloadAgain);
  }
  const Time since = CurrentTime();
  if (auto started = StartDisplayStream(ctx, target); !started) {
    return WriteError(res, 502, "display_reload_failed", "Could not reload the Glowdeck image.",
                      "Keep Glowdeck powered on, then retry.");
  }
  const DisplayStreamInfo stream = WaitForFreshDisplayStreamUpTo(ctx, target, since, kReloadStreamWait);
  DeviceInfo device = WithDisplayStreamInfo(devicemgmt::DeviceFromHello(target, token, identity->Hello), stream);
  if (ProviderSetupStreamForTarget(&stream, target)) {
    return WriteError(res, 409, "provider_setup_required", "Glowdeck is connected, but AI usage is not ready yet.",
                      "Finish AI setup in the Mac App, then press Reload image again.");
  }

  RenderWaitResult proven = WaitForVerifiedDisplayRender(ctx, target, token, *baseline, &stream);
  if (proven.err) {
    return WriteError(res, 502, "display_reload_failed", "Could not reload the Glowdeck image.", kPressReloadAgain);
  }
  device = WithVerifiedDeviceHealth(target, token, true, std::move(device), proven.health);
  if (!device.Ready) {
    return WriteError(res, 502, "display_reload_failed", "Glowdeck did not render a fresh image.", kPressReloadAgain);
  }
  const std::string configured_id = TrimSpace(cfg.DeviceID);
  device.Active = !configured_id.empty() && EqualFold(configured_id, device.DeviceID);
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(device)});
}

}  // namespace glowdeck::companionapi
