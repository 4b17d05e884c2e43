// Proof that the display drew a new picture, as the sub-rooms ask for it
// after an action on the device: a baseline before, a wait for a render
// past it, the theme activated again, the verified-render memory. The
// Server implements it (render_checks.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/records.hpp"
#include "companionapi/render_verify.hpp"

namespace glowdeck::companionapi {

class RenderProof {
 public:
  virtual ~RenderProof() = default;

  // The device's health before an action: the cached probe (2 s), read again
  // without the token when that fails.
  [[nodiscard]] virtual Result<DeviceHealth> CaptureDisplayRenderBaseline(const Context& ctx, std::string_view target,
                                                                          std::string_view token) = 0;
  // Polls the device's health (12 s, every 750 ms) until it proves a usage
  // render past baseline; stream lets an overlay drawn over a healthy
  // stream count. Over WiFi, or over the cable from port.
  [[nodiscard]] virtual RenderWaitResult WaitForVerifiedDisplayRender(const Context& ctx, std::string_view target,
                                                                      std::string_view token,
                                                                      const DeviceHealth& baseline,
                                                                      const DisplayStreamInfo* stream) = 0;
  [[nodiscard]] virtual RenderWaitResult WaitForVerifiedCableDisplayRender(const Context& ctx, const std::string& port,
                                                                           const std::string& device_id,
                                                                           const DeviceHealth& baseline,
                                                                           const DisplayStreamInfo* stream) = 0;
  // Activates the device's current theme spec again and waits until the
  // device proves a full usage render of it.
  [[nodiscard]] virtual RenderWaitResult ReactivateCurrentThemeAndWaitForFullRender(
      const Context& ctx, std::string_view target, std::string_view token, const DeviceHealth& current,
      const DisplayStreamInfo* stream) = 0;
  // WithVerifiedDeviceHealth over this server's verification memory and clock.
  [[nodiscard]] virtual DeviceInfo WithVerifiedDeviceHealth(std::string_view target, std::string_view token,
                                                            bool remember, DeviceInfo device,
                                                            const DeviceHealth& health) = 0;
  // Forgets the verified render of target, or of every target when blank.
  virtual void ClearDisplayVerification(std::string_view target) = 0;
};

}  // namespace glowdeck::companionapi
