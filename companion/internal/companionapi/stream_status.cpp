/*
 * Turns the worker's running state and its log into one DisplayStreamInfo, then judges that record
 * for callers. InspectDisplayStreamAfterRunning settles the target and the running state first and
 * calls InspectLog only when both hold, so frames of a stopped worker are not reported.
 * WithDisplayStreamInfo merges a record into a device, the predicates test it against a target,
 * and WaitForDisplayStreamAfterProbe repeats a probe until a record is worth returning.
 */
#include "companionapi/stream_status.hpp"

#include "base/text.hpp"
#include "devicemgmt/target.hpp"
#include "companionapi/stream_log.hpp"

namespace glowdeck::companionapi {
namespace {

// The limit is inclusive: an age of 120 s is fresh, 121 s is not. A time later than now counts as
// fresh.
bool WithinFreshness(Time now, Time at) { return now - at <= kDisplayStreamFreshness; }

// Leaves Healthy alone: both calls come before it could be set, so the record stays unhealthy.
void ApplyError(DisplayStreamInfo& info, const StreamLogError& error) {
  info.Detail = error.detail;
  info.ErrorCode = error.code;
  info.ErrorAt = FormatRFC3339(error.at);
}

// Steps after the running check: the log decides.
void InspectLog(DisplayStreamInfo& info, Time since, bool marker_only, const StreamInspectInputs& in) {
  DisplayStreamLog log = ReadDisplayStreamLog(in.logPath);
  // marker_only insists on a start marker for the label; Boundary can also accept a log without
  // one, as for the default label.
  auto boundary = marker_only ? log.StartMarker(in.label) : log.Boundary(in.label);
  if (!boundary) {
    info.Detail = "Display stream is starting.";
    return;
  }
  // The later time wins, so since can narrow the window but not reach back before the boundary.
  const Time cutoff = (since != Time{} && since > *boundary) ? since : *boundary;
  const auto frame = log.LastFrameAfter(cutoff);
  const auto error = log.LastErrorAfter(cutoff);
  const Time now = in.now();
  // A frame without a time cannot be aged, so it is treated like no frame.
  if (frame && frame->sentAt != Time{}) {
    info.LastSentAt = FormatRFC3339(frame->sentAt);
    info.LastTarget = devicemgmt::PublicTarget(frame->target);
    info.DeviceID = DisplayStreamLogValue(frame->line, "deviceId");
    // A cable target is matched by transport, not address. On a match LastTarget becomes the cable
    // constant, whatever the line named.
    if (info.Target == devicemgmt::kCableTarget) {
      if (!EqualFold(DisplayStreamLogValue(frame->line, "transport"), "usb")) {
        info.Detail = "Display stream is using another connection mode.";
        return;
      }
      info.LastTarget = std::string(devicemgmt::kCableTarget);
    } else if (!info.LastTarget.empty() && !devicemgmt::SamePublicTarget(info.Target, info.LastTarget)) {
      info.Detail = "Display stream is sending to another Glowdeck.";
      return;
    }
    // On a tie the error wins. A frame 200 s ago with an error 150 s ago skips this branch, and
    // the frame's own age decides.
    if (error && error->at >= frame->sentAt && WithinFreshness(now, error->at)) {
      ApplyError(info, *error);
      return;
    }
    if (WithinFreshness(now, frame->sentAt)) {
      info.Healthy = true;
      info.Detail = "Display stream is sending usage frames.";
    } else {
      info.Detail = "Last usage frame is too old.";
    }
    return;
  }
  if (error && WithinFreshness(now, error->at)) {
    ApplyError(info, *error);
    return;
  }
  info.Detail = "Display stream has not sent usage yet.";
}

// For predicates that need a known target: a blank one fails here but passes
// DisplayStreamSafeForProof.
bool SameNonBlankTarget(std::string_view stream_target, std::string_view target) {
  return !TrimSpaceView(stream_target).empty() && devicemgmt::SamePublicTarget(stream_target, target);
}

}  // namespace

DisplayStreamInfo InspectDisplayStreamAfterRunning(const Context& ctx, std::string_view target, Time since,
                                                   const std::function<bool()>& running,
                                                   const StreamInspectInputs& in) {
  DisplayStreamInfo info;
  const std::string public_target = devicemgmt::PublicTarget(target);
  if (public_target.empty()) {
    info.Detail = "No Glowdeck target configured.";
    return info;
  }
  info.Target = public_target;
  if (running) {
    info.Running = running();
  } else {
    auto text = in.serviceState(ctx, in.label);
    if (!text) {
      info.Detail = "Display stream is not loaded.";
      return info;
    }
    const std::string state = ParseDisplayStreamLaunchState(*text);
    // Other states, and the empty string from a text without a state line, count as not running.
    info.Running = state == "running" || state == "waiting" || state == "spawn scheduled";
  }
  if (!info.Running) {
    info.Detail = "Display stream is not running.";
    return info;
  }
  // Whether running was supplied, not what it returned, selects the strict marker rule.
  InspectLog(info, since, static_cast<bool>(running), in);
  return info;
}

DeviceInfo WithDisplayStreamInfo(DeviceInfo device, DisplayStreamInfo stream) {
  if (stream.Target.empty()) stream.Target = device.Target;
  // Checked only when the record claims a frame. A missing device id is a mismatch, letter case is
  // not. This must precede the tests below, which read the final Healthy and ErrorCode.
  if (device.Target == devicemgmt::kCableTarget && (stream.Healthy || !stream.LastSentAt.empty()) &&
      (stream.DeviceID.empty() || !EqualFold(stream.DeviceID, device.DeviceID))) {
    stream.Healthy = false;
    stream.ErrorCode = "device_frame_mismatch";
    stream.Detail = "Waiting for an image from the selected Glowdeck.";
  }
  if (stream.ErrorCode == "device_pairing_required") device.Paired = false;
  if (!stream.Healthy && stream.ErrorCode != "provider_setup_required") device.Ready = false;
  // Comes last, so even a record that is left out has already adjusted Paired and Ready.
  if (stream.Empty()) {
    device.Stream.reset();
  } else {
    device.Stream = std::move(stream);
  }
  return device;
}

std::string ParseDisplayStreamLaunchState(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpaceView(text.substr(pos, nl - pos));
    // The match is on the start of the trimmed line, so "status = running" does not count; 8 is
    // the prefix length.
    if (line.starts_with("state = ")) return TrimSpace(line.substr(8));
    pos = nl + 1;
  }
  return "";
}

// Healthy is not required, and blank stream targets pass; only a known different target refuses.
bool DisplayStreamSafeForProof(const DisplayStreamInfo* s, std::string_view target) {
  if (s == nullptr || !s->Running || TrimSpaceView(target).empty()) return false;
  const std::string_view code = TrimSpaceView(s->ErrorCode);
  if (!code.empty() && code != "display_send_failed") return false;
  if (!TrimSpaceView(s->Target).empty() && !devicemgmt::SamePublicTarget(s->Target, target)) return false;
  if (!TrimSpaceView(s->LastTarget).empty() && !devicemgmt::SamePublicTarget(s->LastTarget, target)) return false;
  return true;
}

bool DisplayStreamHealthyForTarget(const DisplayStreamInfo* s, std::string_view target) {
  return DisplayStreamSafeForProof(s, target) && s->Healthy && TrimSpaceView(s->ErrorCode).empty() &&
         SameNonBlankTarget(s->LastTarget, target);
}

// Compares Target rather than LastTarget, because setup can be missing before a frame was ever
// sent.
bool ProviderSetupStreamForTarget(const DisplayStreamInfo* s, std::string_view target) {
  return s != nullptr && s->Running && TrimSpaceView(s->ErrorCode) == "provider_setup_required" &&
         SameNonBlankTarget(s->Target, target);
}

bool DisplayStreamReadyForDevice(const DisplayStreamInfo* s, std::string_view target) {
  return DisplayStreamHealthyForTarget(s, target) || ProviderSetupStreamForTarget(s, target);
}

bool DisplayStreamLostResponseForTarget(const DisplayStreamInfo* s, std::string_view target) {
  return DisplayStreamSafeForProof(s, target) && !s->Healthy && TrimSpaceView(s->ErrorCode) == "display_send_failed";
}

bool ProviderSetupNeedsCustomerAction(const tallymeter::ProviderSetup& setup) {
  const std::string status = TrimLower(setup.Status);
  // The overall status is decisive: when it is "ready", an engine or provider listed below is not
  // looked at.
  if (status.empty() || status == "ready" || status == "checking") return false;
  auto needs_action = [](std::string_view s) {
    static constexpr std::string_view kStates[] = {"auth_required",       "browser_sign_in_required",
                                                   "not_configured",      "permission_required",
                                                   "unsupported",         "config_error",
                                                   "engine_incompatible"};
    const std::string state = TrimLower(s);
    return std::ranges::find(kStates, state) != std::end(kStates);
  };
  if (needs_action(setup.Engine.Status)) return true;
  return std::ranges::any_of(setup.Providers, [&](const auto& p) { return needs_action(p.Status); });
}

DisplayStreamInfo WaitForDisplayStreamAfterProbe(const Context& ctx, bool stop_on_pairing_required,
                                                 Duration timeout, const StreamWaitTiming& timing,
                                                 const std::function<DisplayStreamInfo()>& probe,
                                                 const std::function<bool(const DisplayStreamInfo&)>& stop) {
  const Time deadline = timing.now() + timeout;
  while (true) {
    DisplayStreamInfo info = probe();
    if (info.Healthy) return info;
    if (stop_on_pairing_required && info.ErrorCode == "device_pairing_required") return info;
    if (stop && stop(info)) return info;
    // Tested after the probe, so even a zero timeout probes once. The comparison is strict: at
    // exactly the deadline one more sleep and probe follow.
    if (timing.now() > deadline) return info;
    if (!timing.sleep(ctx, kDisplayStreamProbeInterval)) return info;
  }
}

}  // namespace glowdeck::companionapi
