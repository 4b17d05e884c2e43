// POST /v1/device/reload-display: the configured device draws its image
// afresh, and the answer waits until the device proves a new usage render.
#include "base/text.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/stream_status.hpp"
#include "devicemgmt/target.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr Duration kReloadStreamWait = std::chrono::seconds(30);
constexpr std::string_view kPressReloadAgain = "Keep Glowdeck powered on, then press Reload image again.";

}  // namespace

// The order of steps carries the proof. The old verification is dropped and the render baseline
// read before the worker is asked to send, so a picture already on the screen can't pass for the
// new one. Each failure writes its own answer and returns, and the 200 comes only after both the
// render wait and the final readiness check have passed.
void DeviceRoutes::HandleDeviceReloadDisplay(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  // A reload never overlaps a device repair.
  std::lock_guard repair(manager().repairMu);
  auto identity = guards_.RequireDeviceIdentity(req.context(), res, false);
  if (!identity) return;
  const runtimeconfig::Config& cfg = identity->Config;
  const std::string target = cfg.DeviceTarget;
  const std::string token = TrimSpace(cfg.DeviceToken);
  // The token is trimmed first, so one made of spaces counts as missing and is refused before the
  // baseline is read or the stream started.
  if (token.empty()) {
    return WriteError(res, 403, "pairing_required", "Glowdeck pairing is required before reloading the image.",
                      "Pair Glowdeck, then retry.");
  }
  // Without this, a proof from an earlier reload would outlive a failed one and still speak for
  // the device.
  proof_.ClearDisplayVerification(target);
  const Context ctx = req.context();

  auto baseline = proof_.CaptureDisplayRenderBaseline(ctx, target, token);
  if (!baseline) {
    return WriteError(res, 502, "display_reload_failed", "Could not read the current Glowdeck screen state.",
                      kPressReloadAgain);
  }
  // Noted before the stream starts, so a frame the worker reports at once is not taken for an old
  // one.
  const Time since = host_.CurrentTime();
  if (auto started = stream_.StartDisplayStream(ctx, target); !started) {
    return WriteError(res, 502, "display_reload_failed", "Could not reload the Glowdeck image.",
                      "Keep Glowdeck powered on, then retry.");
  }
  const DisplayStreamInfo stream = stream_.WaitForFreshDisplayStreamUpTo(ctx, target, since, kReloadStreamWait);
  DeviceInfo device = WithDisplayStreamInfo(devicemgmt::DeviceFromHello(target, token, identity->Hello), stream);
  // Checked before the render wait: while AI setup is unfinished the wait would end in a
  // misleading 502.
  if (ProviderSetupStreamForTarget(&stream, target)) {
    return WriteError(res, 409, "provider_setup_required", "Glowdeck is connected, but AI usage is not ready yet.",
                      "Finish AI setup in the Mac App, then press Reload image again.");
  }

  RenderWaitResult proven = proof_.WaitForVerifiedDisplayRender(ctx, target, token, *baseline, &stream);
  if (proven.err) {
    return WriteError(res, 502, "display_reload_failed", "Could not reload the Glowdeck image.", kPressReloadAgain);
  }
  device = proof_.WithVerifiedDeviceHealth(target, token, true, std::move(device), proven.health);
  // A proven render is not enough, since the device can draw the frame while the stream status
  // never confirms it.
  if (!device.Ready) {
    return WriteError(res, 502, "display_reload_failed", "Glowdeck did not render a fresh image.", kPressReloadAgain);
  }
  const std::string configured_id = TrimSpace(cfg.DeviceID);
  // Two empty IDs would compare equal, so a blank configured ID is ruled out first.
  device.Active = !configured_id.empty() && EqualFold(configured_id, device.DeviceID);
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(device)});
}

}  // namespace glowdeck::companionapi
