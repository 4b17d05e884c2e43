// Proof that the display drew a new picture: the device's health answer
// carries two render counters and the kind of the last render; a display
// counts as working only when the counters advanced past a baseline and the
// last render carried live usage (or an overlay drawn over a healthy
// stream's usage). Also the folding of health into a device answer and the
// short memory of a verified render per target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/records.hpp"

namespace glowdeck::companionapi {

inline constexpr Duration kRenderWaitLimit = std::chrono::seconds(12);
inline constexpr Duration kRenderPollPeriod = std::chrono::milliseconds(750);
inline constexpr Duration kVerificationReuse = std::chrono::seconds(120);

// "render counters did not advance"; tested by identity through wrapping.
const Error& ErrRenderCountersDidNotAdvance();

// ---- Predicates over readings ---------------------------------------------------

// active with renderOk present and true, or inactive with renderOk absent.
[[nodiscard]] bool ThemeSpecRenderGood(const DeviceHealth& h);
[[nodiscard]] bool UsageRenderKind(std::string_view kind);
[[nodiscard]] bool OverlayRenderKind(std::string_view kind);
[[nodiscard]] bool LiveScreenRenderKind(std::string_view kind);
[[nodiscard]] bool RenderHealthyFromHealth(const DeviceHealth& h);
// Both counters in both readings, none went back and one went forward.
[[nodiscard]] bool DisplayRenderAdvanced(const DeviceHealth& baseline, const DeviceHealth& current);
[[nodiscard]] bool ActiveThemeNeedsFullRepairRender(const DeviceHealth& h);
[[nodiscard]] bool CorrelatedOverlayProvesUsage(std::string_view target, const DeviceHealth& baseline,
                                                const DeviceHealth& current, const DisplayStreamInfo* stream);

// ---- Folding into a device answer ------------------------------------------------

// Health, active theme, standby and display parts from the reading; ready
// from paired, connected, the stream and a healthy usage render.
[[nodiscard]] DeviceInfo WithDeviceHealth(DeviceInfo device, const DeviceHealth& health, Time now);

// The last verified render of each target (public form), in memory only.
class DisplayVerifications {
 public:
  struct Record {
    std::string Token;
    uint64_t FullCount = 0;
    uint64_t PartialCount = 0;
    Time VerifiedAt{};
  };

  // Forgets one target, or every one when target is blank.
  void Clear(std::string_view target);
  // The acceptable reading's verdict: verified, and fresh (verified within
  // 120 s). remember stores the reading; a matching record whose counters
  // went back is deleted (the device restarted) and is not verified.
  struct Verdict {
    bool fresh = false;
    Time verifiedAt{};
  };
  Verdict Check(const std::string& target, const std::string& token, const DeviceHealth& health, bool remember,
                Time now);
  bool Has(std::string_view target) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;  // guarded by mu_
};

// Folds health, then keeps ready only for a render that is acceptable: a
// stream ready for the device, or one reporting lost responses while a
// verification under 120 s old vouches for the picture (the stream is then
// shown healthy with "Glowdeck confirmed a freshly rendered image.").
// remember: the caller just proved the render; store it (or forget the
// target when the render is not acceptable).
[[nodiscard]] DeviceInfo WithVerifiedDeviceHealth(DisplayVerifications& memory, std::string_view target,
                                                  std::string_view token, bool remember, DeviceInfo device,
                                                  const DeviceHealth& health, Time now);

// ---- Waiting for a render ---------------------------------------------------------

struct RenderWaitTiming {
  std::function<Time()> now;
  // Waits d; the context's error when it ends first.
  std::function<Status(const Context&, Duration)> sleep;
};

// Reads health with probe every period until the counters prove a usage
// render (or a correlated overlay) or limit passes; returns the proving
// reading, or the last good reading with the last error.
struct RenderWaitResult {
  DeviceHealth health;
  std::optional<Error> err;
};
[[nodiscard]] RenderWaitResult WaitForDisplayRenderPolling(const Context& ctx, std::string_view target, Duration limit,
                                                           Duration period, const RenderWaitTiming& timing,
                                                           const std::function<Result<DeviceHealth>()>& probe,
                                                           const DeviceHealth& baseline,
                                                           const DisplayStreamInfo* stream);

}  // namespace glowdeck::companionapi
