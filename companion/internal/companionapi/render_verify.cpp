/*
 * Judges from device health readings whether a display has drawn something new, and turns the
 * answer into the ready flag of a device. Small predicates over the counters, the last render kind
 * and the theme spec serve both a polling loop, which compares each reading with a baseline, and
 * the folds that copy health into a device. The verified fold runs the plain one first, then works
 * out readiness again with the record kept for the target. Those records are shared state behind
 * one mutex; polling does not touch them, and one is stored only when the verified fold is called
 * with remember set.
 */
#include "companionapi/render_verify.hpp"

#include "base/text.hpp"
#include "devicemgmt/target.hpp"
#include "companionapi/stream_status.hpp"

namespace glowdeck::companionapi {
namespace {

// Tests that the counters are present, not their value: a count of 0 passes. Code that
// dereferences them must ask this first.
bool HasCounters(const DeviceHealth& h) { return h.Render.FullCount && h.Render.PartialCount; }

std::string Kind(const DeviceHealth& h) { return TrimSpace(h.Render.LastKind); }

devicemgmt::DeviceInfoThemeSpec TrimmedThemeSpec(const devicemgmt::DeviceHealthThemeSpec& spec) {
  return devicemgmt::DeviceInfoThemeSpec{.Active = spec.Active,
                                         .Path = TrimSpace(spec.Path),
                                         .Hash = TrimSpace(spec.Hash),
                                         .RenderOk = spec.RenderOk,
                                         .RenderError = TrimSpace(spec.RenderError),
                                         .RenderErrorAsset = TrimSpace(spec.RenderErrorAsset),
                                         .RenderFailures = spec.RenderFailures,
                                         .TmaBufferBytes = spec.TmaBufferBytes};
}

// Why a good reading did not prove a render.
Error NotReady(const DeviceHealth& baseline, const DeviceHealth& reading) {
  // The order picks the most telling cause: an error reported by the device hides counters that
  // stood still, and the kind is named only once the counters have moved.
  const std::string render_error = TrimSpace(reading.Display.ThemeSpec.RenderError);
  if (!render_error.empty()) return Errorf("display render not ready: {}", render_error);
  if (!DisplayRenderAdvanced(baseline, reading)) {
    return Wrap("display render not ready", ErrRenderCountersDidNotAdvance());
  }
  // A usage kind can end up here too, when an active spec lacks its renderOk flag or holds false
  // with no error text.
  return Errorf("display render not ready: lastKind={}", Kind(reading));
}

}  // namespace

// Built once, so each caller gets the same object; a new error per call would defeat the identity
// test.
const Error& ErrRenderCountersDidNotAdvance() {
  static const Error e = NewError("render counters did not advance");
  return e;
}

// A missing flag and a false one differ here: with an inactive spec even renderOk=false is bad,
// while a reading with no spec data passes.
bool ThemeSpecRenderGood(const DeviceHealth& h) {
  const devicemgmt::DeviceHealthThemeSpec& spec = h.Display.ThemeSpec;
  return spec.Active ? (spec.RenderOk && *spec.RenderOk) : !spec.RenderOk.has_value();
}

bool UsageRenderKind(std::string_view kind) {
  kind = TrimSpaceView(kind);
  return kind == "usage" || kind == "theme_spec_frame" || kind == "theme_spec_usage";
}

// These pictures cover the usage screen, so the kind alone proves nothing about what lies beneath;
// CorrelatedOverlayProvesUsage adds the other conditions.
bool OverlayRenderKind(std::string_view kind) {
  kind = TrimSpaceView(kind);
  return kind == "reset" || kind == "update_notice";
}

// Wider than usage: a clock is a live screen but does not make RenderHealthyFromHealth true.
bool LiveScreenRenderKind(std::string_view kind) {
  return UsageRenderKind(kind) || OverlayRenderKind(kind) || TrimSpaceView(kind) == "clock";
}

// Looks at a single reading, so an old usage picture passes as well; pair it with
// DisplayRenderAdvanced to show that the picture is new.
bool RenderHealthyFromHealth(const DeviceHealth& h) {
  return HasCounters(h) && ThemeSpecRenderGood(h) && UsageRenderKind(h.Render.LastKind);
}

bool DisplayRenderAdvanced(const DeviceHealth& baseline, const DeviceHealth& current) {
  if (!HasCounters(baseline) || !HasCounters(current)) return false;
  const uint64_t bf = *baseline.Render.FullCount, bp = *baseline.Render.PartialCount;
  const uint64_t cf = *current.Render.FullCount, cp = *current.Render.PartialCount;
  // From a baseline of full 10 and partial 4, {10, 5} advances and {10, 4} does not. {9, 40} fails
  // although its sum is higher, because one counter went back, as after a restart.
  return cf >= bf && cp >= bp && (cf > bf || cp > bp);
}

// Overlay kinds count as live, so an update notice over the theme asks for no repair; a kind such
// as "boot" with a theme path set does.
bool ActiveThemeNeedsFullRepairRender(const DeviceHealth& h) {
  const devicemgmt::DeviceHealthThemeSpec& spec = h.Display.ThemeSpec;
  return spec.Active && !TrimSpaceView(spec.Path).empty() && !LiveScreenRenderKind(h.Render.LastKind);
}

bool CorrelatedOverlayProvesUsage(std::string_view target, const DeviceHealth& baseline, const DeviceHealth& current,
                                  const DisplayStreamInfo* stream) {
  return OverlayRenderKind(current.Render.LastKind) && DisplayRenderAdvanced(baseline, current) &&
         ThemeSpecRenderGood(current) && DisplayStreamHealthyForTarget(stream, target);
}

DeviceInfo WithDeviceHealth(DeviceInfo device, const DeviceHealth& health, Time now) {
  devicemgmt::DeviceInfoHealth info;
  info.OK = health.OK;
  info.BootID = TrimSpace(health.System.BootID);
  info.UptimeMs = health.System.UptimeMs;
  info.ResetCount = health.System.ResetCount;
  info.ResetReason = TrimSpace(health.System.ResetReason);
  // An uptime of 0 leaves LastResetAt unset instead of claiming a reset at this very moment.
  // Otherwise 1500 ms of uptime puts the reset 1.5 s before now.
  if (health.System.UptimeMs != 0) {
    info.LastResetAt =
        FormatRFC3339Nano(now - std::chrono::milliseconds(static_cast<int64_t>(health.System.UptimeMs)));
  }
  info.RenderKind = Kind(health);
  // Received signal strength is a negative dBm figure, so 0 or more is taken as no radio data.
  if (health.WiFi.RSSI < 0) info.WiFi = health.WiFi;
  device.Health = std::move(info);

  device.ActiveTheme = TrimSpace(health.Display.ActiveTheme);
  // Cleared first, so a reading without standby data does not leave an earlier answer in the
  // device.
  device.Standby.reset();
  if (health.Standby) {
    devicemgmt::DeviceHealthStandby standby{health.Standby->Active, TrimSpace(health.Standby->LiveThemePath), ""};
    // The screensaver path comes from the settings part, the other two fields from the standby
    // part; without the latter the path is dropped too.
    if (health.Settings.Standby && health.Settings.Standby->ScreensaverPath) {
      standby.ScreensaverPath = TrimSpace(*health.Settings.Standby->ScreensaverPath);
    }
    device.Standby = std::move(standby);
  }
  device.Display.reset();
  // RenderOk is tested for presence, so an inactive spec that carries renderOk=false is still
  // shown.
  if (const auto& spec = health.Display.ThemeSpec; spec.Active || spec.RenderOk) {
    device.Display = devicemgmt::DeviceInfoDisplay{TrimmedThemeSpec(spec)};
  }
  const DisplayStreamInfo* stream = device.Stream ? &*device.Stream : nullptr;
  // The stream pointer is tested before it is dereferenced; keep that order.
  device.Ready = device.Paired && device.Connected && health.OK && stream &&
                 (stream->Healthy || ProviderSetupStreamForTarget(stream, device.Target)) &&
                 RenderHealthyFromHealth(health);
  return device;
}

void DisplayVerifications::Clear(std::string_view target) {
  const std::string key = devicemgmt::PublicTarget(target);
  std::lock_guard lock(mu_);
  if (key.empty()) {
    records_.clear();
  } else {
    records_.erase(key);
  }
}

bool DisplayVerifications::Has(std::string_view target) const {
  std::lock_guard lock(mu_);
  return records_.find(devicemgmt::PublicTarget(target)) != records_.end();
}

// Unlike Clear and Has, this uses target as the key unchanged, so the caller must pass the public
// form. One lock spans the compare, erase and store.
DisplayVerifications::Verdict DisplayVerifications::Check(const std::string& target, const std::string& token,
                                                          const DeviceHealth& health, bool remember, Time now) {
  const uint64_t full = health.Render.FullCount.value_or(0);
  const uint64_t partial = health.Render.PartialCount.value_or(0);
  std::lock_guard lock(mu_);
  auto it = records_.find(target);
  const bool matches = it != records_.end() && it->second.Token == token;
  // Either counter below the record is enough: {20, 7} followed by {3, 1} drops it. Equal counters
  // keep it, since an unchanged picture is still the verified one.
  if (matches && (full < it->second.FullCount || partial < it->second.PartialCount)) {
    records_.erase(it);
    return {};
  }
  if (remember) {
    Record& r = records_[target];
    r = Record{token, full, partial, now};
    return {now - r.VerifiedAt <= kVerificationReuse, r.VerifiedAt};
  }
  if (!matches) return {};
  // The bound is inclusive, and reading does not renew VerifiedAt, so repeated checks cannot
  // stretch the 120 s.
  return {now - it->second.VerifiedAt <= kVerificationReuse, it->second.VerifiedAt};
}

DeviceInfo WithVerifiedDeviceHealth(DisplayVerifications& memory, std::string_view target_in,
                                    std::string_view token_in, bool remember, DeviceInfo device,
                                    const DeviceHealth& health, Time now) {
  device = WithDeviceHealth(std::move(device), health, now);
  // Undoes the plain fold's verdict, so that the early return below leaves the device not ready.
  device.Ready = false;
  const std::string target = devicemgmt::PublicTarget(target_in);
  const std::string token = TrimSpace(token_in);
  const DisplayStreamInfo* stream = device.Stream ? &*device.Stream : nullptr;
  const bool stream_ready = DisplayStreamReadyForDevice(stream, target);
  const bool lost = DisplayStreamLostResponseForTarget(stream, target);
  const bool healthy_render = RenderHealthyFromHealth(health);
  // Storing is stricter than reading: a clock is acceptable on a plain call, but remember needs a
  // usage render or an overlay marked by the polling loop. Counters are required because Check
  // would read a missing one as 0.
  const bool acceptable =
      !target.empty() && !token.empty() && device.Connected && device.Paired && health.OK && HasCounters(health) &&
      ThemeSpecRenderGood(health) && LiveScreenRenderKind(health.Render.LastKind) && (stream_ready || lost) &&
      (!remember || healthy_render || (OverlayRenderKind(health.Render.LastKind) && health.UsageOverlayProof));
  if (!acceptable) {
    if (remember) memory.Clear(target);
    return device;
  }
  // Called even when the stream is ready, because it also stores the record or drops an outdated
  // one.
  const DisplayVerifications::Verdict verdict = memory.Check(target, token, health, remember, now);
  if (stream_ready) {
    device.Ready = true;
  } else if (verdict.fresh && healthy_render && lost) {
    DisplayStreamInfo vouched = *device.Stream;
    vouched.Healthy = true;
    vouched.ErrorCode.clear();
    vouched.Detail = "Glowdeck confirmed a freshly rendered image.";
    if (vouched.Target.empty()) vouched.Target = target;
    if (vouched.LastTarget.empty()) vouched.LastTarget = target;
    // Blank fields are filled and existing ones kept; the sent time is that of the verification,
    // not of this call.
    if (vouched.LastSentAt.empty()) vouched.LastSentAt = FormatRFC3339(verdict.verifiedAt);
    device.Stream = std::move(vouched);
    device.Ready = true;
  }
  return device;
}

RenderWaitResult WaitForDisplayRenderPolling(const Context& ctx, std::string_view target, Duration limit,
                                             Duration period, const RenderWaitTiming& timing,
                                             const std::function<Result<DeviceHealth>()>& probe,
                                             const DeviceHealth& baseline, const DisplayStreamInfo* stream) {
  const Time deadline = timing.now() + limit;
  RenderWaitResult result;
  while (true) {
    if (auto reading = probe(); !reading) {
      // The health of the last successful probe stays in the result; only the error is replaced.
      result.err = reading.error();
    } else {
      result.health = std::move(*reading);
      if (result.health.OK && RenderHealthyFromHealth(result.health) &&
          DisplayRenderAdvanced(baseline, result.health)) {
        result.err.reset();
        return result;
      }
      if (result.health.OK && CorrelatedOverlayProvesUsage(target, baseline, result.health, stream)) {
        // The mark travels with the reading and lets WithVerifiedDeviceHealth remember a render
        // whose last kind is an overlay.
        result.health.UsageOverlayProof = true;
        result.err.reset();
        return result;
      }
      result.err = NotReady(baseline, result.health);
    }
    // Checked after the probe, so at least one reading is taken whatever the limit. With 12 s, 750
    // ms and instant probes, the pass at exactly 12 s is not yet late and the last one runs at
    // 12.75 s.
    if (timing.now() > deadline) {
      if (!result.err) result.err = NewError("display render did not become healthy");
      return result;
    }
    if (auto slept = timing.sleep(ctx, period); !slept) {
      // Both failing branches above have set an error by now, so a cancelled wait reports why the
      // last reading fell short.
      if (!result.err) result.err = slept.error();
      return result;
    }
  }
}

}  // namespace glowdeck::companionapi
