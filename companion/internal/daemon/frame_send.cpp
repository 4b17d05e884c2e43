/*
 * Turns the result of a display cycle into the line a device receives, and updates the shared
 * state once that line is written. SendCycleResult drives the rest: the small helpers take a frame
 * by value and hand back a changed one, MarshalFrameWithinLimit then sheds content until the
 * encoded line fits, and the write happens between taking and releasing the device-write gate.
 * Decoration has to be finished before encoding, because whatever is added counts towards the
 * size. The configuration is checked before the gate and, if it changed, again after it, as
 * waiting there can take long. RuntimeState supplies the last good frame and receives a new one
 * after a fresh send.
 */
#include "daemon/frame_send.hpp"

#include <ctime>

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon/device_target.hpp"
#include "daemon/last_good.hpp"
#include "daemon/runtime_error.hpp"
#include "daemon/tunables.hpp"
#include "daemon/usage_files.hpp"
#include "errcode/errcode.hpp"
#include "httpclient/url.hpp"
#include "streamlog/redact.hpp"
#include "theme/registry.hpp"

namespace glowdeck::daemon {

namespace {

constexpr int64_t kDefaultFrameLimit = 512;
// Floor for the activity's lifetime on the device, so that a short send interval does not make it
// lapse between two frames.
constexpr Duration kMinActivityTTL = std::chrono::seconds(10);

// Clamping comes first, so the result stays within 0 to 100: 30 gives 70, 130 gives 0 and -5 gives
// 100.
int64_t InvertPercent(int64_t v) { return 100 - std::clamp<int64_t>(v, 0, 100); }

// The update block as the device sees it: what it needs to show a hint;
// download locations and checksums stay with the companion.
std::optional<protocol::UpdateState> ReducedUpdate(const std::optional<protocol::UpdateState>& u) {
  if (!u) return std::nullopt;
  protocol::UpdateState r;
  r.Available = u->Available;
  r.LatestVersion = u->LatestVersion;
  r.Status = u->Status;
  r.LastError = u->LastError;
  return r;
}

// The known flag goes with the counts; left set, the zeros would read as real totals.
void ClearTokens(protocol::Frame& f) {
  f.SessionTokens = 0;
  f.WeekTokens = 0;
  f.TotalTokens = 0;
  f.TokenTotalsKnown = false;
}

std::string WindowsJSON(const std::vector<protocol::UsageWindow>& windows, bool* ok) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& uw : windows) protocol::WriteJSON(w, uw);
  w.EndArray();
  auto text = w.Finish();
  *ok = text.has_value();
  return text ? *text : std::string();
}

// Seconds east of UTC in the process's local zone at that moment, daylight saving included. If the
// time cannot be converted, 0 is returned, the same as UTC.
int64_t ZoneOffsetSeconds(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// The first second after `from` whose offset differs from `offset`, within
// a bit over a year; offsets are looked at a day apart, then narrowed down.
// A zone without changes ahead gives nullopt.
std::optional<int64_t> NextOffsetChange(int64_t from, int64_t offset) {
  constexpr int64_t kStep = 24 * 3600;
  constexpr int64_t kHorizon = 400 * kStep;
  // The offset passed in must be the one in force at from. A day is skipped when its end still has
  // that offset, so lo keeps it on each pass, which the narrowing below depends on.
  for (int64_t lo = from; lo < from + kHorizon; lo += kStep) {
    int64_t hi = lo + kStep;
    if (ZoneOffsetSeconds(hi) == offset) continue;
    // Offset at lo equals offset, at hi differs: find the first second.
    while (hi - lo > 1) {
      // The loop keeps the old offset at lo and a different one at hi, so when they are one second
      // apart hi is the first second of the change. If that lies 1000 s into the day, the first
      // mid, at 43200 s, already differs and hi moves down to it. A day takes at most 17 halvings.
      int64_t mid = lo + (hi - lo) / 2;
      if (ZoneOffsetSeconds(mid) == offset) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return hi;
  }
  return std::nullopt;
}

// What the device was sent outranks the cycle's own view: a frame encoded as unavailable or as an
// error counts as "unavailable" even if the result was fresh. A result that is not fresh and has
// no error kind gets the reason "usage-not-fresh". For "shown" the reason is not written, so the
// caller has to pass in an empty string.
std::string UsageEventState(const CycleResult& result, const protocol::Frame& encoded, std::string* reason) {
  std::string kind = result.errKind;
  if (!result.fresh && kind.empty()) kind = "usage-not-fresh";
  if (encoded.UsageUnavailable || !encoded.Error.empty()) {
    *reason = kind.empty() ? result.reason : kind;
    return "unavailable";
  }
  if (result.fresh) return "shown";
  *reason = kind;
  return "stale";
}

}  // namespace

const Error& ErrFrameExceedsMaxBytes() {
  // One shared instance, because SendCycleResult tells a size problem from an encoding failure by
  // testing against it with Is.
  static const Error e = NewError("frame exceeds max bytes");
  return e;
}

// Each step encodes a smaller candidate in full, and the first one that fits is returned. Cuts
// made to base carry over to later steps, while cuts made to a copy c are forgotten when its block
// ends. A failed encoding ends the search at once, as it is no matter of size.
Result<EncodedFrame> MarshalFrameWithinLimit(int64_t maxFrameBytes, const protocol::Frame& frame) {
  const int64_t limit = maxFrameBytes > 0 ? maxFrameBytes : kDefaultFrameLimit;
  std::optional<Error> encode_error;
  std::optional<EncodedFrame> fit;
  // True once a candidate fits or encoding failed: either ends the ladder.
  auto attempt = [&](const protocol::Frame& candidate) {
    if (fit || encode_error) return true;
    auto line = protocol::MarshalNormalizedLine(candidate);
    if (!line) {
      encode_error = line.error();
      return true;
    }
    // The whole line counts, line feed included, and a line of exactly the limit fits. The
    // candidate is stored with it so that the caller knows what was really sent.
    if (static_cast<int64_t>(line->size()) <= limit) fit = EncodedFrame{std::move(*line), candidate};
    return fit.has_value();
  };
  // Call it just after attempt returned true: otherwise neither an error nor a fit exists, and fit
  // would be read while empty.
  auto done = [&]() -> Result<EncodedFrame> {
    if (encode_error) return Fail(*encode_error);
    return std::move(*fit);
  };

  protocol::Frame base = protocol::Normalize(frame);
  if (attempt(base)) return done();

  // The update hint is worth more than token counts, clock texts and theme, so c gives those up in
  // turn while keeping the reduced block. If even that is too long, the block is dropped from
  // base, which still has all the rest, and the shortening starts over from there.
  if (base.Update) {
    protocol::Frame c = base;
    c.Update = ReducedUpdate(base.Update);
    if (attempt(c)) return done();
    ClearTokens(c);
    if (attempt(c)) return done();
    c.Time.clear();
    c.Date.clear();
    if (attempt(c)) return done();
    c.Theme.clear();
    if (attempt(c)) return done();
    base.Update.reset();
    if (attempt(base)) return done();
  }
  if (!base.Theme.empty()) {
    base.Theme.clear();
    if (attempt(base)) return done();
  }
  if (base.SessionTokens > 0 || base.WeekTokens > 0 || base.TotalTokens > 0) {
    ClearTokens(base);
    if (attempt(base)) return done();
  }
  if (!base.Time.empty() || !base.Date.empty()) {
    base.Time.clear();
    base.Date.clear();
    if (attempt(base)) return done();
  }
  if (!base.ProviderSlots.empty()) {
    // Starts one below the full length, since the full list has just failed: three slots are tried
    // as 2, 1 and 0. Testing before the decrement ends the loop at zero without the unsigned n
    // wrapping into the body. Entries are lost from the end, so the first ones stay longest.
    for (size_t n = base.ProviderSlots.size(); n-- > 0;) {
      protocol::Frame c = base;
      c.ProviderSlots.resize(n);
      if (attempt(protocol::Normalize(c))) return done();
    }
    base.ProviderSlots.clear();
  }
  using WindowList = std::vector<protocol::UsageWindow> protocol::Frame::*;
  // One list is shortened, picked through a member pointer: UsageWindows if it has entries,
  // otherwise UsageSlots. With both empty there is nothing left to cut and the error frame
  // follows.
  WindowList list = nullptr;
  if (!base.UsageWindows.empty()) {
    list = &protocol::Frame::UsageWindows;
  } else if (!base.UsageSlots.empty()) {
    list = &protocol::Frame::UsageSlots;
  }
  if (list) {
    for (size_t n = (base.*list).size(); n-- > 0;) {
      protocol::Frame c = base;
      (c.*list).resize(n);
      if (attempt(protocol::Normalize(c))) return done();
    }
  }
  protocol::Frame fallback;
  fallback.V = 1;
  fallback.Error = errcode::kRuntimeFrameTooLarge;
  if (attempt(protocol::Normalize(fallback))) {
    // attempt also returns true after an encoding error, when there is no fit to mark.
    if (fit) fit->fallback = true;
    return done();
  }
  return Fail(WrapWithMessage(
      fmt::format("{}: maxFrameBytes={} and fallback frame does not fit", ErrFrameExceedsMaxBytes().Message(), limit),
      ErrFrameExceedsMaxBytes()));
}

// A source whose name normalizes to nothing is passed over, so a blank or unknown theme on the
// command line does not hide the one from the environment or the configuration.
std::string ConfiguredTheme(std::string_view cliTheme, const RuntimeDeps& deps) {
  if (auto t = theme::Normalize(cliTheme); !t.empty()) return t;
  if (deps.env) {
    if (auto v = deps.env(kThemeEnv)) {
      if (auto t = theme::Normalize(*v); !t.empty()) return t;
    }
  }
  if (auto config = LoadRuntimeConfig(deps)) return theme::Normalize(config->Theme);
  return {};
}

std::pair<protocol::Frame, bool> ApplyThemeToFrame(std::string_view themeID, protocol::Frame frame,
                                                   const protocol::DeviceCapabilities& caps) {
  std::string t = theme::Normalize(themeID);
  // A device whose capabilities are not known gets the theme. On false the frame comes back as it
  // was, including any Theme already in it.
  if (t.empty() || (caps.Known && !caps.SupportsTheme)) return {std::move(frame), false};
  frame.Theme = t;
  return {std::move(frame), true};
}

protocol::Frame ApplyDeviceUsageWindowLimit(protocol::Frame frame, const protocol::DeviceCapabilities& caps) {
  // Zero or less means the device states no limit. Otherwise the first windows are kept: a limit
  // of 2 leaves the first two of three.
  if (caps.MaxUsageWindows <= 0 || static_cast<int64_t>(frame.UsageWindows.size()) <= caps.MaxUsageWindows) {
    return frame;
  }
  frame.UsageWindows.resize(static_cast<size_t>(caps.MaxUsageWindows));
  return protocol::Normalize(frame);
}

// Expects percentages as used and must run once per frame, since a second pass in remaining mode
// turns 70 back into 30. An error frame returns without a UsageMode. Provider slots are inverted
// even when the main usage is unavailable. When usage windows are present, they are inverted
// instead of Session and Weekly, and the frame is normalized again.
protocol::Frame ApplyUsageBarsPreference(bool showUsed, protocol::Frame frame) {
  if (!TrimSpace(frame.Error).empty()) return frame;
  if (showUsed) {
    frame.UsageMode = "used";
    return frame;
  }
  for (auto& slot : frame.ProviderSlots) slot.Percent = InvertPercent(slot.Percent);
  if (!frame.UsageUnavailable) {
    if (!frame.UsageWindows.empty()) {
      for (auto& w : frame.UsageWindows) w.Percent = InvertPercent(w.Percent);
      frame = protocol::Normalize(frame);
    } else {
      frame.Session = InvertPercent(frame.Session);
      frame.Weekly = InvertPercent(frame.Weekly);
    }
  }
  frame.UsageMode = "remaining";
  return frame;
}

std::optional<protocol::ClockSchedule> NextClockTransition(Time t) {
  if (t == Time{}) return std::nullopt;
  const int64_t now = UnixSeconds(t);
  protocol::ClockSchedule cs;
  int64_t offset = ZoneOffsetSeconds(now);
  cs.CurrentOffsetMinutes = offset / 60;
  int64_t cursor = now;
  // The second search starts at the first change with the offset valid from there. In a zone at
  // UTC+1 that moves to UTC+2 and back, this gives 60 minutes now, 120 after the first change and
  // 60 after the following one. When no change is found, the fields for it keep their defaults.
  for (int recorded = 0; recorded < 2;) {
    auto change = NextOffsetChange(cursor, offset);
    if (!change) break;
    offset = ZoneOffsetSeconds(*change);
    if (recorded == 0) {
      cs.TransitionEpoch = *change;
      cs.OffsetMinutes = offset / 60;
    } else {
      cs.FollowingTransitionEpoch = *change;
      cs.FollowingOffsetMinutes = offset / 60;
    }
    ++recorded;
    cursor = *change;
  }
  return cs;
}

protocol::Frame AttachClockFields(Time t, protocol::Frame frame) {
  // Replaced here and not just for the texts, because NextClockTransition returns no schedule for
  // a zero time.
  if (t == Time{}) t = WallClockNow();
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  frame.Time = fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
  // tm_mon counts from 0 and tm_year from 1900, so month 2 and year 126 on the 4th print as
  // "04.03.2026".
  frame.Date = fmt::format("{:02d}.{:02d}.{:04d}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  frame.NextClockTransition = NextClockTransition(t);
  return frame;
}

std::string UsageSourceOrDefault(std::string_view value, std::string_view fallback) {
  if (std::string v = TrimLower(value); !v.empty()) return v;
  if (std::string f = TrimLower(fallback); !f.empty()) return f;
  return "unknown";
}

std::string UsageWindowsLogValue(const std::vector<protocol::UsageWindow>& windows) {
  if (windows.empty()) return "-";
  bool ok = false;
  std::string json = WindowsJSON(windows, &ok);
  return ok ? httpclient::QueryEscape(json) : "-";
}

std::string UsageSlotsLogValue(const std::vector<protocol::UsageWindow>& windows) {
  // An empty list gives "" while a failed encoding gives "-", so the two stay distinct here;
  // UsageWindowsLogValue writes "-" for both.
  if (windows.empty()) return "";
  bool ok = false;
  std::string json = WindowsJSON(windows, &ok);
  return ok ? httpclient::QueryEscape(json) : "-";
}

namespace {

// Values from outside (provider labels, reasons, ids) are quoted when they
// hold a blank, "=", a quote, a backslash or a control character, so a
// reader never takes part of a value for another field.
std::string LogFieldValue(std::string_view value) {
  const bool plain = std::ranges::none_of(value, [](char c) {
    // The cast keeps UTF-8 bytes out of the control range: as a signed char they would be negative
    // and pass the test for less than 0x20.
    const auto u = static_cast<unsigned char>(c);
    return c == ' ' || c == '=' || c == '"' || c == '\\' || u < 0x20 || u == 0x7f;
  });
  return plain ? std::string(value) : Quote(value);
}

}  // namespace

std::string SentFrameLogLine(std::string_view target, std::string_view transport, std::string_view deviceID,
                             std::string_view source, bool fresh, const protocol::Frame& f, std::string_view reason,
                             std::string_view detail, std::string_view activityDetail) {
  // The arguments are matched to the keys by position, so a new field needs its place in both
  // lists. Fields that go through Quote are quoted even when empty or plain, unlike those of
  // LogFieldValue.
  return fmt::format(
      "sent frame -> {} transport={} deviceId={} source={} fresh={} usageMode={} provider={} label={} session={} "
      "weekly={} sessionTokens={} weekTokens={} totalTokens={} tokenTotalsKnown={} usageUnavailable={} "
      "sessionUnavailable={} weeklyUnavailable={} reset={}s usageWindows={} usageSlots={} providerSlots={} "
      "activity={} time={} date={} error={} reason={} detail={} activityDetail={} resetTrust={} resetTrustSecs={} "
      "resetSource={}\n",
      target, LogFieldValue(transport), LogFieldValue(deviceID), LogFieldValue(source), fresh,
      LogFieldValue(f.UsageMode), LogFieldValue(f.Provider), LogFieldValue(f.Label), f.Session, f.Weekly,
      f.SessionTokens, f.WeekTokens, f.TotalTokens, f.TokenTotalsKnown, f.UsageUnavailable, f.SessionUnavailable,
      f.WeeklyUnavailable, f.ResetSec, UsageWindowsLogValue(f.UsageWindows), UsageSlotsLogValue(f.UsageSlots),
      UsageSlotsLogValue(f.ProviderSlots), Quote(f.Activity), Quote(f.Time), Quote(f.Date), Quote(f.Error),
      LogFieldValue(reason),
      Quote(detail), Quote(activityDetail), LogFieldValue(f.ResetTrust), f.ResetTrustSec, Quote(f.ResetSource));
}

Status SendCycleResult(const Context& ctx, std::string_view target, int64_t maxFrameBytes, RuntimeState* state,
                       const protocol::DeviceCapabilities& caps, const RuntimeDeps& deps, CycleResult result) {
  const std::string public_target = PublicDeviceTarget(target);
  const bool show_used = deps.usageBarsShowUsed ? deps.usageBarsShowUsed() : true;
  const Time now = deps.Now();
  // Taken before the usage-bar preference, so the stored frame keeps used percentages. Stored
  // after it, a 30 already shown as 70 would be inverted again when it stands in later.
  const protocol::Frame candidate = result.frame;  // the last good frame if this send succeeds
  protocol::Frame frame = ApplyUsageBarsPreference(show_used, protocol::Normalize(result.frame));

  // Last good usage replaces a result that is merely not fresh; one with an error is left as it
  // came. The exception is a frame that already says unavailable while the last good one is past
  // the snapshot age: it is sent as it is. A busy result skips both age checks.
  if (!result.fresh && !result.err && state && state->hasLastGood) {
    bool too_old = !result.busy && !IsLastGoodFreshAt(state->lastGoodAt, now, ProviderSnapshotMaxAge(deps.env));
    if (!(frame.UsageUnavailable && too_old)) {
      protocol::Frame stand_in = state->lastGood;
      // Activity and update come from the current cycle, since just the usage part is out of date.
      stand_in.Activity = frame.Activity;
      stand_in.Update = frame.Update;
      // Past this second age limit the old frame still stands in, but is marked unavailable.
      if (!result.busy && !IsLastGoodFreshAt(state->lastGoodAt, now, LastGoodMaxAge(deps.env))) {
        stand_in.UsageUnavailable = true;
      }
      // The usage now dates from the last good frame, and ApplyResetTrust below must age the reset
      // time from then.
      result.usageAt = state->lastGoodAt;
      result.source = "last-good";
      result.reason = "usage-waiting";
      result.detail = "usage-not-fresh";
      frame = ApplyUsageBarsPreference(show_used, protocol::Normalize(stand_in));
    }
  }
  if (result.busy) frame.Label = "Busy";
  frame.V = (caps.NegotiatedProtocolVersion == 1 || caps.NegotiatedProtocolVersion == 2) ? caps.NegotiatedProtocolVersion
                                                                                          : 1;
  frame = ApplyDeviceUsageWindowLimit(std::move(frame), caps);
  if (!caps.SupportsProviderSlotsV1) frame.ProviderSlots.clear();
  frame = AttachClockFields(now, std::move(frame));
  frame = protocol::ApplyResetTrust(frame, result.usageAt, now, result.fresh);

  if (std::string themeID = ConfiguredTheme(state ? state->cliTheme : std::string(), deps); !themeID.empty()) {
    // The frame is moved in and has to be taken back even when no theme was applied.
    auto [themed, applied] = ApplyThemeToFrame(themeID, std::move(frame), caps);
    frame = std::move(themed);
    if (!applied) {
      deps.LogMessage(streamlog::SanitizeDisplayStreamLogMessage(fmt::format(
          "runtime event=theme-skipped port={} board={} requested={} reason=unsupported\n", public_target, caps.Board,
          themeID)));
    }
  }
  // Download locations are removed before encoding, even if the full block would fit the limit.
  frame.Update = ReducedUpdate(frame.Update);
  Duration interval = deps.interval > Duration::zero() ? deps.interval : DefaultIntervalForTransport(deps.transportName);
  // Three intervals, so one late or lost frame does not end the activity: 30 s gives 90, while 2 s
  // would give 6 and is raised to 10.
  frame.ActivityTTLSec =
      std::chrono::duration_cast<std::chrono::seconds>(std::max<Duration>(3 * interval, kMinActivityTTL)).count();

  auto encoded = MarshalFrameWithinLimit(maxFrameBytes, frame);
  if (!encoded) {
    const char* kind = Is(encoded.error(), ErrFrameExceedsMaxBytes()) ? errcode::kRuntimeFrameTooLarge
                                                                      : errcode::kRuntimeFrameEncode;
    return Fail(ToError(NewRuntimeError(kind, "marshal-frame-with-limit", Wrap("encode frame", encoded.error()))));
  }
  // The shortened frame, not the one built above: the log line and the events must describe what
  // the device got.
  const protocol::Frame& sent = encoded->frame;

  // The mode and the token as config.json has them now: the cycle may have
  // taken seconds since the pass read it.
  auto checked_target = [&]() -> Result<transport::DeviceTarget> {
    if (ConnectionModeChanged(deps)) return Fail(ErrConnectionModeChanged());
    auto send_target = SendTargetWithRuntimeAuth(target, deps, caps.DeviceID);
    if (!send_target) {
      return Fail(ToError(NewRuntimeError(errcode::kRuntimeDevicePairingRequired, "authorize-wifi-frame",
                                          send_target.error(),
                                          errcode::DefaultRecovery(errcode::kRuntimeDevicePairingRequired))));
    }
    if (send_target->base.empty()) {
      return Fail(ToError(NewRuntimeError(errcode::kRuntimeSerialWrite, "send-line",
                                          NewError("send target empty after auth repair"),
                                          errcode::DefaultRecovery(errcode::kRuntimeSerialWrite))));
    }
    return send_target;
  };
  (void)RefreshRuntimeConfig(deps);
  // Checked before the gate too, so that a changed mode or a failed authorization returns without
  // waiting for it.
  auto send_target = checked_target();
  if (!send_target) return Fail(send_target.error());

  ReleaseFunc release = deps.beginDeviceWrite ? deps.beginDeviceWrite() : ReleaseFunc();
  auto release_gate = [&] {
    // The exchange empties release first, so it runs at most once. No destructor does this here,
    // so each return between taking the gate and the write has to call release_gate itself.
    if (release) std::exchange(release, nullptr)();
  };
  // A write released by the daemon's stop, not by the end of a pause, must
  // not reach the device.
  if (ctx.Done()) {
    release_gate();
    return Fail(ctx.Err().value_or(ContextCanceled()));
  }
  // The gate may have held the write through a theme install or an update,
  // while the user changed the configuration.
  if (RefreshRuntimeConfig(deps)) {
    send_target = checked_target();
    if (!send_target) {
      release_gate();
      return Fail(send_target.error());
    }
  }
  if (NormalizeTransportName(deps.transportName) == "usb") {
    // Read after the gate, so a choice made during the wait counts. Holding the frame back is
    // reported as Ok, but nothing was written, so the last good frame and the sending events are
    // left out.
    auto config = LoadRuntimeConfig(deps);
    if (config && config->CableAutoBindDisabled) {
      release_gate();
      deps.LogMessage("runtime event=cable-frame-skipped reason=connection-choice-required\n");
      deps.RecordEvent("stream", "paused", "connection-choice-required", caps.DeviceID);
      return Ok();
    }
  }
  Status written = deps.sendLine ? deps.sendLine(*send_target, encoded->line) : Status(Fail(NewError("no sender")));
  // Released as soon as the write returns, on failure as well, so that other writers do not wait
  // for the bookkeeping below.
  release_gate();
  if (!written) {
    return Fail(ToError(NewRuntimeError(errcode::kRuntimeSerialWrite, "send-line", written.error(),
                                        errcode::DefaultRecovery(errcode::kRuntimeSerialWrite))));
  }

  // The line may already be on the device, but a cycle that has ended must not change the target,
  // the last good frame or the timeline.
  if (ctx.Done()) return Fail(ctx.Err().value_or(NewError("context canceled")));
  PersistActiveWiFiTarget(target, deps);
  if (encoded->fallback) {
    // The device shows an error in place of the usage: nothing was shown
    // fresh, and the frame asked for never becomes the last good one.
    result.fresh = false;
    if (result.errKind.empty()) result.errKind = errcode::kRuntimeFrameTooLarge;
  }
  if (result.fresh && !sent.UsageUnavailable && !result.err) {
    // Stores the undecorated candidate, so windows cut for this device or limit do not go missing
    // later. Its time is that of the usage when known, otherwise the time of this send.
    UpdateLastGoodState(state, result.frameAt == Time{} ? now : result.frameAt, candidate, deps);
  }
  deps.LogMessage(streamlog::SanitizeDisplayStreamLogMessage(SentFrameLogLine(
      public_target, deps.transportName, caps.DeviceID, UsageSourceOrDefault(result.source, "unknown"), result.fresh,
      sent, result.reason, result.detail, result.activityDetail)));

  std::string usage_reason;
  std::string usage_state = UsageEventState(result, sent, &usage_reason);
  deps.RecordEvent("device", "reachable", "", caps.DeviceID);
  deps.RecordEvent("firmware", TrimSpace(caps.Firmware).empty() ? std::string("unknown") : caps.Firmware, "",
                   caps.DeviceID);
  deps.RecordEvent("theme", sent.Theme, "", caps.DeviceID);
  deps.RecordEvent("provider", TrimSpace(sent.Provider).empty() ? std::string("unknown") : sent.Provider, "",
                   caps.DeviceID);
  deps.RecordEvent("usage", usage_state, usage_reason, caps.DeviceID);
  deps.RecordEvent("stream", "sending", "", caps.DeviceID);

  // The error frame was written and recorded, yet the cycle still reports failure, because the
  // usage itself never reached the device.
  if (encoded->fallback) {
    const int64_t limit = maxFrameBytes > 0 ? maxFrameBytes : kDefaultFrameLimit;
    Error cause = WrapWithMessage(fmt::format("{}: maxFrameBytes={}", ErrFrameExceedsMaxBytes().Message(), limit),
                                  ErrFrameExceedsMaxBytes());
    return Fail(ToError(NewRuntimeError(errcode::kRuntimeFrameTooLarge, "marshal-frame-with-limit",
                                        Wrap("encode frame", cause))));
  }
  // The write succeeded, but the usage behind it had an error. With a last good frame shown
  // instead, a warning in the log is enough; otherwise the error goes back to the caller.
  if (result.err) {
    if (result.lastGoodFallback) {
      deps.LogMessage(streamlog::SanitizeDisplayStreamLogMessage(
          fmt::format("warning: usage data unavailable kind={} op={}, sent stale frame: {}\n", result.errKind,
                      result.errOp, result.err->Message())));
      return Ok();
    }
    return Fail(ToError(UsageDataRuntimeError(result.errKind, result.errOp, result.err)));
  }
  return Ok();
}

}  // namespace glowdeck::daemon
