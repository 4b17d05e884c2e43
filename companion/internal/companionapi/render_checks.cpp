// The server's render proofs: the device's health before an action, the
// waits that poll it until a fresh usage render shows, and the forced full
// render of the active theme.
#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/stream_status.hpp"
#include "devicemgmt/device_client.hpp"
#include "devicemgmt/target.hpp"

namespace glowdeck::companionapi {
namespace {

// Handed to each probe on its own, so a baseline that fails with the token and is read again
// without it can take up to twice this, 4 s.
constexpr Duration kBaselineProbeLimit = std::chrono::seconds(2);

struct ThemeActivation {
  std::string Path;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("path", &ThemeActivation::Path)};
  }
};

// Stricter than the wait, which also accepts theme_spec_frame. A kind such as reset passes only
// through UsageOverlayProof, which the wait sets on the health it returns, so pass that result and
// not a raw reading.
bool FullUsageRender(const DeviceHealth& h) {
  const std::string kind = TrimSpace(h.Render.LastKind);
  return kind == "usage" || kind == "theme_spec_usage" || h.UsageOverlayProof;
}

}  // namespace

Result<DeviceHealth> Server::CaptureDisplayRenderBaseline(const Context& ctx, std::string_view target,
                                                          std::string_view token) {
  auto health = deviceClient_->GetHealthProbe(ctx, target, token, kBaselineProbeLimit);
  // A blank token would only repeat the same request. When the second read runs, its result
  // replaces the first, error included.
  if (!health && !TrimSpaceView(token).empty()) {
    health = deviceClient_->GetHealthProbe(ctx, target, "", kBaselineProbeLimit);
  }
  return health;
}

RenderWaitResult Server::WaitForVerifiedDisplayRender(const Context& ctx, std::string_view target,
                                                      std::string_view token, const DeviceHealth& baseline,
                                                      const DisplayStreamInfo* stream) {
  auto probe = [&] { return deviceClient_->GetHealth(ctx, target, token); };
  return WaitForDisplayRenderPolling(ctx, target, kRenderWaitLimit, kRenderPollPeriod,
                                     RenderWaitTiming{[this] { return CurrentTime(); }, deps_.sleep}, probe, baseline,
                                     stream);
}

RenderWaitResult Server::WaitForVerifiedCableDisplayRender(const Context& ctx, const std::string& port,
                                                           const std::string& device_id, const DeviceHealth& baseline,
                                                           const DisplayStreamInfo* stream) {
  auto probe = [&]() -> Result<DeviceHealth> {
    if (!deps_.readCableHealth) return Fail(NewError("cable health is not available"));
    return deps_.readCableHealth(ctx, port, device_id);
  };
  // The wait gets this fixed target, not port, so an overlay counts only when the stream goes to
  // the cable device.
  return WaitForDisplayRenderPolling(ctx, devicemgmt::kCableTarget, kRenderWaitLimit, kRenderPollPeriod,
                                     RenderWaitTiming{[this] { return CurrentTime(); }, deps_.sleep}, probe, baseline,
                                     stream);
}

RenderWaitResult Server::ReactivateCurrentThemeAndWaitForFullRender(const Context& ctx, std::string_view target,
                                                                    std::string_view token, const DeviceHealth& current,
                                                                    const DisplayStreamInfo* stream) {
  const devicemgmt::DeviceHealthThemeSpec& spec = current.Display.ThemeSpec;
  const std::string path = TrimSpace(spec.Path);
  // Checked before the POST: without an active spec or with a blank path nothing is sent, and
  // current comes back beside the error.
  if (!spec.Active || path.empty()) return {current, NewError("active Glowdeck theme path is unavailable")};

  // Starts at false because the record defaults to true: the confirmation has to come from the
  // device's answer, not from the default.
  OKResponse answer{.OK = false};
  if (auto sent = deviceClient_->DoJSON(ctx, "POST", target, "/theme/active", token,
                                        EncodeRecord(ThemeActivation{path}), devicemgmt::DecodeInto(answer));
      !sent) {
    return {current, Wrap("reactivate current Glowdeck theme", sent.error())};
  }
  if (!answer.OK) return {current, NewError("Glowdeck did not confirm current theme reactivation")};

  // current is the baseline, so it must be read before the activation. Against 5 full and 9
  // partial renders, a reading of 5 and 10 is new and one of 5 and 9 is not.
  RenderWaitResult proven = WaitForVerifiedDisplayRender(ctx, target, token, current, stream);
  // A failed wait keeps its own error. A render that is new but not a full usage render gets one
  // here, and its health still goes back to the caller.
  if (!proven.err && !FullUsageRender(proven.health)) {
    proven.err =
        Errorf("Glowdeck did not confirm a full display render: lastKind={}", TrimSpace(proven.health.Render.LastKind));
  }
  return proven;
}

DeviceInfo Server::WithVerifiedDeviceHealth(std::string_view target, std::string_view token, bool remember,
                                            DeviceInfo device, const DeviceHealth& health) {
  // The namespace is spelled out because the plain name would find this member first and hide the
  // free function.
  return companionapi::WithVerifiedDeviceHealth(displayVerifications_, target, token, remember, std::move(device),
                                                health, CurrentTime());
}

void Server::ClearDisplayVerification(std::string_view target) { displayVerifications_.Clear(target); }

}  // namespace glowdeck::companionapi
