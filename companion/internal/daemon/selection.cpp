/*
 * Turns one cycle's provider readings into the frame to show. SelectCycleFrameFromProviders drives
 * it: terminal readings first clear the last good frame, the display setting narrows the list, the
 * selector picks a reading, timed rotation may replace it, and reset slots and activity are filled
 * in. Failures go through FinalizeCycleResult, which falls back to the last good frame or an error
 * frame. RuntimeState carries the rotation place, the activity evidence and the fallback mark from
 * one cycle to the next, so the steps depend on their order.
 */
#include "daemon/selection.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/text.hpp"
#include "daemon/collector.hpp"
#include "daemon/last_good.hpp"
#include "daemon/tunables.hpp"
#include "daemon/usage_files.hpp"

namespace glowdeck::daemon {

namespace tm = tallymeter;

namespace {

constexpr Duration kOneSecond = std::chrono::seconds(1);
// A token scan that began with the coding may take this long to arrive.
constexpr Duration kCodingMaxAgeWithTokenScan = std::chrono::seconds(485);

const EnvLookup& EnvOf(const RuntimeDeps& deps) { return deps.env ? deps.env : ProcessEnv(); }

bool Usable(const tm::ParsedFrame& r) { return !r.Stale && !r.Frame.UsageUnavailable; }

// Display selection and rotation match on the name inside the frame, not on the reading's own
// Provider field.
std::string FrameKey(const tm::ParsedFrame& r) { return NormalizeProviderKey(r.Frame.Provider); }

// With nothing usable the whole list is passed on, so the result is empty only when the input is.
std::vector<tm::ParsedFrame> UsableOrAll(const std::vector<tm::ParsedFrame>& readings) {
  std::vector<tm::ParsedFrame> usable;
  for (const auto& r : readings) {
    if (Usable(r)) usable.push_back(r);
  }
  return usable.empty() ? readings : usable;
}

bool AutomaticOrUnset(const std::optional<runtimeconfig::Config>& config) {
  return !config || !config->ProviderDisplay || config->ProviderDisplay->Mode == "automatic";
}

std::string RoundedAge(Time now, Time since) {
  return FormatDuration(RoundDuration(SaturatingSub(now, since), kOneSecond));
}

}  // namespace

// Keeps the order and any repeats and skips blank ids: " Codex", "" and "claude" give
// "fixed:codex,claude". The same providers in another order make a different key. With no usable
// id the key is empty, which the caller treats as no fallback in force.
std::string ProviderDisplaySelectionKey(const std::vector<std::string>& ids) {
  std::string keys;
  for (const auto& id : ids) {
    std::string key = NormalizeProviderKey(id);
    if (key.empty()) continue;
    if (!keys.empty()) keys += ",";
    keys += key;
  }
  return keys.empty() ? std::string() : "fixed:" + keys;
}

// In automatic mode the usable readings pass. With a fixed choice only the chosen providers pass,
// stale ones included, and the result may be empty. The exception is a choice whose providers are
// all switched off: then the list is treated as in automatic mode, so the display does not stay
// without a provider.
std::vector<tm::ParsedFrame> ApplyProviderDisplaySelection(RuntimeState& state,
                                                           const std::vector<tm::ParsedFrame>& readings,
                                                           const ProviderOffTest& off, const RuntimeDeps& deps) {
  auto config = LoadRuntimeConfig(deps);
  if (AutomaticOrUnset(config)) return UsableOrAll(readings);

  const auto& ids = config->ProviderDisplay->ProviderIDs;
  std::set<std::string> chosen;
  for (const auto& id : ids) {
    std::string key = NormalizeProviderKey(id);
    if (!key.empty()) chosen.insert(key);
  }
  std::string selection_key = ProviderDisplaySelectionKey(ids);
  std::vector<tm::ParsedFrame> kept;
  for (const auto& r : readings) {
    if (chosen.contains(FrameKey(r))) kept.push_back(r);
  }

  // Considered only when other providers did deliver readings; with none at all there is nothing
  // to fall back to.
  if (kept.empty() && !readings.empty() && off && !chosen.empty()) {
    // Once in force, a single missed inventory read does not end it.
    bool already = !state.providerDisplayFallback.empty() && state.providerDisplayFallback == selection_key;
    bool all_off = std::all_of(chosen.begin(), chosen.end(), [&](const std::string& key) {
      auto [is_off, sure] = off(key);
      // Starting the fallback takes a sure answer for each chosen provider; while it is in force
      // for this same selection, an unsure "off" is enough.
      return is_off && (sure || already);
    });
    if (all_off) {
      // Logged on entry only, not on each cycle the fallback lasts.
      if (state.providerDisplayFallback != selection_key) {
        state.providerDisplayFallback = selection_key;
        deps.Log("runtime event=provider-display-fallback reason=fixed-provider-not-collected\n");
      }
      return UsableOrAll(readings);
    }
  }

  // The fixed choice applies again, so a later fallback has to be established, and is logged,
  // anew.
  state.providerDisplayFallback.clear();
  // Otherwise a later failure in this cycle could bring back a provider the user did not choose.
  if (state.hasLastGood && !chosen.contains(NormalizeProviderKey(state.lastGood.Provider))) {
    // The file is left to the cycle's own rules.
    ForgetLastGoodInMemory(state);
  }
  return kept;
}

// Replaces the selector's choice with the provider whose turn it is. The place is remembered as a
// provider key with the time its turn began, and moves on only when a cycle calls this after the
// period has passed.
Rotation RotateShownProvider(RuntimeState& state, const std::vector<tm::ParsedFrame>& readings, Time now,
                             const tm::ParsedFrame& chosen, const RuntimeDeps& deps) {
  Rotation out;
  out.reading = chosen;
  auto config = LoadRuntimeConfig(deps);
  int64_t seconds = config ? config->DisplayRotateSeconds : 0;
  bool other_mode = config && config->ProviderDisplay && config->ProviderDisplay->Mode != "automatic";
  if (seconds <= 0 || other_mode) {
    // Forgetting the place makes rotation start from the selector's choice when it is switched on
    // again.
    state.rotationProvider.clear();
    return out;
  }
  std::vector<const tm::ParsedFrame*> candidates;
  for (const auto& r : readings) {
    if (Usable(r)) candidates.push_back(&r);
  }
  // One usable provider leaves nothing to rotate. The remembered place is kept, so the turn can go
  // on when a second one returns.
  if (candidates.size() < 2) return out;

  Duration period = std::chrono::seconds(seconds);
  // Looked up by key each time, since readings may come in another order or number than in the
  // last cycle.
  auto position = [&](const std::string& key) -> std::optional<size_t> {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (FrameKey(*candidates[i]) == key) return i;
    }
    return std::nullopt;
  };
  size_t index = 0;
  auto current = state.rotationProvider.empty() ? std::nullopt : position(state.rotationProvider);
  if (!current) {
    state.rotationAt = now;
    // Begins with the selector's choice, or with the first candidate when that choice is not
    // usable. This also applies when the remembered provider has dropped out.
    index = position(FrameKey(chosen)).value_or(0);
  } else if (now - state.rotationAt >= period) {
    // The new turn counts from now, so a cycle that comes several periods late still advances by
    // one provider.
    state.rotationAt = now;
    // Wraps round: with three candidates, index 2 is followed by 0.
    index = (*current + 1) % candidates.size();
  } else {
    index = *current;
  }
  state.rotationProvider = FrameKey(*candidates[index]);
  out.reading = *candidates[index];
  out.text = "provider=" + state.rotationProvider + " every=" + FormatDuration(period);
  out.rotated = true;
  return out;
}

// Gives up to two slots, in reading order, each joining a provider's soonest coming reset with its
// highest percentage. Windows of 10 % with 300 s left and 80 % with 1000 s left, collected 60 s
// before `at`, give one slot of 80 % and 240 s.
std::vector<protocol::UsageWindow> ProviderResetSlots(const std::vector<tm::ParsedFrame>& readings, Time at) {
  std::vector<protocol::UsageWindow> slots;
  for (const auto& r : readings) {
    if (!Usable(r)) continue;
    int64_t soonest = std::numeric_limits<int64_t>::max();
    int64_t highest = 0;
    bool found = false;
    for (const auto& w : r.Frame.UsageWindows) {
      int64_t remaining = w.ResetSec;
      // Ageing needs both times; if either is unset, the stored seconds are used as they are.
      if (remaining > 0 && !IsZero(r.CollectedAt) && !IsZero(at)) {
        remaining -= std::chrono::duration_cast<std::chrono::seconds>(at - r.CollectedAt).count();
      }
      if (remaining > 0 && remaining < soonest) {
        soonest = remaining;
        found = true;
      }
      // Counts every window, even one whose reset has passed, so percentage and reset time may
      // come from different windows.
      highest = std::max(highest, w.Percent);
    }
    // A provider with no reset still ahead gets no slot and does not use up one of the two.
    if (!found) continue;
    protocol::UsageWindow slot;
    std::string id = TrimSpace(r.Frame.Provider);
    std::string label = TrimSpace(r.Frame.Label);
    slot.ID = id.empty() ? r.Provider : id;
    slot.Label = label.empty() ? r.Provider : label;
    slot.Percent = highest;
    slot.ResetSec = soonest;
    slots.push_back(slot);
    if (slots.size() == 2) break;
  }
  return slots;
}

// A result without an error passes through unchanged. Otherwise the last good frame is preferred
// at any age, and an error frame is built only when there is none.
CycleResult FinalizeCycleResult(const RuntimeState& state, Time now, CycleResult result, const RuntimeDeps& deps) {
  if (!result.err) return result;
  if (state.hasLastGood) {
    result.frame = state.lastGood;
    // Past the age limit the frame is still shown, but marked as having no current usage.
    if (!IsLastGoodFreshAt(state.lastGoodAt, now, LastGoodMaxAge(EnvOf(deps)))) result.frame.UsageUnavailable = true;
    result.usageAt = state.lastGoodAt;
    result.lastGoodFallback = true;
    result.reason = "stale-last-good";
    result.detail = "kind=" + result.errKind;
    result.source = "last-good";
    result.fresh = false;
    return result;
  }
  if (result.errKind.empty()) result.errKind = "runtime/unknown";
  // Starts from an empty frame so that nothing of a provider's usage appears beside the error.
  result.frame = {};
  result.frame.V = 1;
  result.frame.Error = result.errKind;
  result.reason = "error-frame";
  std::string source = TrimSpace(result.errSource);
  if (source.empty()) source = "tallymeter";
  result.detail = "kind=" + result.errKind + " source=" + source;
  result.source = source;
  result.fresh = false;
  return result;
}

bool CodingHoldActive(Time lastCodingAt, Time now, const EnvLookup& env) {
  if (IsZero(lastCodingAt)) return false;
  // A clock that was set back counts as still inside the hold; the hold itself includes its last
  // instant.
  if (now < lastCodingAt) return true;
  return SaturatingSub(now, lastCodingAt) <= ActivityHold(env);
}

namespace {

Duration CodingMaxAge(const RuntimeState& state, const EnvLookup& env) {
  Duration limit = ActivityMaxAge(env);
  // A recorded token scan raises a shorter limit to 485 s: 300 s becomes 485 s, while 600 s stays.
  if (!IsZero(state.lastCodingTokenScanAt) && limit < kCodingMaxAgeWithTokenScan) limit = kCodingMaxAgeWithTokenScan;
  return limit;
}

}  // namespace

// False when no coding was seen or the clock is behind it. An age exactly at the limit has not
// expired yet.
bool CodingMaxAgeExpired(const RuntimeState& state, Time now, const EnvLookup& env) {
  if (IsZero(state.lastCodingAt) || now < state.lastCodingAt) return false;
  return SaturatingSub(now, state.lastCodingAt) > CodingMaxAge(state, env);
}

// Decides between "coding" and "idle" and stores the decision for the next cycle. A usage delta
// means coding at once; going back to idle needs evidence or the maximum age. Returns the frame
// with its activity and a text explaining the choice.
std::pair<protocol::Frame, std::string> ApplySelectionActivity(RuntimeState& state, Time now, protocol::Frame frame,
                                                               const tm::ProviderSelectionDecision& decision,
                                                               const EnvLookup& env) {
  std::string explicit_activity = TrimSpace(frame.Activity);
  // An activity the frame already carries wins and leaves the stored state untouched.
  if (!explicit_activity.empty()) return {frame, "activity=explicit value=" + explicit_activity};

  if (IsZero(now)) now = SystemClock().Now();
  const tm::ParsedFrame& reading = decision.Selected;
  Time collected = IsZero(reading.CollectedAt) ? now : reading.CollectedAt;
  // Missing times fall back step by step: observation to collection, collection to now.
  Time observed = IsZero(reading.ActivityObservedAt) ? collected : reading.ActivityObservedAt;

  bool coding_before = state.lastActivity == "coding";
  bool expired = coding_before && CodingMaxAgeExpired(state, now, env);
  // True when token totals were scanned again after the scan remembered from the coding; this can
  // end coding without the usual count of observations.
  bool new_scan = coding_before && !IsZero(state.lastCodingTokenScanAt) &&
                  reading.TokenStatsCollectedAt > state.lastCodingTokenScanAt;
  bool delta = decision.ActivitySource == "usage-delta";

  // The same observation seen again repeats the last answer, so it cannot count as fresh idle
  // evidence. Expiry and a new scan must get past this, or coding could not end while the
  // observation stands still.
  if (!delta && observed == state.lastActivityObservedAt && !state.lastActivity.empty() && !expired && !new_scan) {
    state.lastActivityAt = collected;
    frame.Activity = state.lastActivity;
    return {frame, fmt::format("activity={} reason=unchanged-tallymeter-activity detail={} observedAt={}",
                               state.lastActivity, state.lastActivityCause, FormatRFC3339(observed))};
  }
  if (!delta && collected == state.lastActivityAt && !state.lastActivity.empty() && !expired && !new_scan) {
    frame.Activity = state.lastActivity;
    return {frame, fmt::format("activity={} reason=unchanged-usage-frame detail={}", state.lastActivity,
                               state.lastActivityCause)};
  }

  std::string activity;
  std::string reason = decision.ActivitySource;
  std::string detail = TrimSpace(decision.ActivityDetail);
  auto clear_evidence = [&] {
    state.lastIdleEvidenceAt = {};
    state.idleEvidenceCount = 0;
  };
  if (delta) {
    activity = "coding";
    state.lastCodingAt = now;
    // A scan is remembered only when its totals are known and its history is complete; otherwise
    // an earlier remembered scan stays in place.
    if (reading.Frame.TokenTotalsKnown && !reading.TokenHistoryGrowing) {
      state.lastCodingTokenScanAt = reading.TokenStatsCollectedAt;
    }
    clear_evidence();
  } else if (coding_before && CodingMaxAgeExpired(state, now, env)) {
    activity = "idle";
    reason = "coding-max-age-expired";
    detail = fmt::format("last_delta_age={} max={} observedAt={}", RoundedAge(now, state.lastCodingAt),
                         FormatDuration(ActivityMaxAge(env)), FormatRFC3339(observed));
    clear_evidence();
  } else if (coding_before) {
    // Each observation counts once: it must be newer than the one behind the last decision and not
    // the one counted last.
    if (observed > state.lastActivityObservedAt && observed != state.lastIdleEvidenceAt) {
      state.lastIdleEvidenceAt = observed;
      ++state.idleEvidenceCount;
    }
    // Once a scan is remembered, idle has to wait for a newer one. The maximum age, tested in the
    // branch before, bounds that wait.
    bool awaiting_scan = !IsZero(state.lastCodingTokenScanAt) && !new_scan;
    int required = ActivityIdleEvidence(env);
    bool too_little = !new_scan && state.idleEvidenceCount < required;
    // Any one of these keeps coding. Idle therefore needs the hold to be over, no scan
    // outstanding, and either enough observations or a new scan.
    if (CodingHoldActive(state.lastCodingAt, now, env) || too_little || awaiting_scan) {
      activity = "coding";
      reason = "coding-waiting-for-idle-evidence";
      detail = fmt::format(
          "last_delta_age={} hold={} max={} idle_evidence={}/{} awaiting_token_scan={} observedAt={}",
          RoundedAge(now, state.lastCodingAt), FormatDuration(ActivityHold(env)), FormatDuration(ActivityMaxAge(env)),
          state.idleEvidenceCount, required, awaiting_scan ? "true" : "false", FormatRFC3339(observed));
    } else {
      activity = "idle";
      clear_evidence();
    }
  } else {
    activity = "idle";
  }

  // Ends the longer age limit and the wait for a scan, which belong to the coding period just
  // finished.
  if (activity == "idle") state.lastCodingTokenScanAt = {};
  std::string shown_reason = reason.empty() ? "no-usage-delta" : reason;
  state.lastActivityAt = collected;
  state.lastActivityObservedAt = observed;
  state.lastActivity = activity;
  // The shortcuts above print this cause again on later cycles that bring nothing new.
  state.lastActivityCause = !detail.empty() ? detail : shown_reason;
  frame.Activity = activity;
  return {frame, fmt::format("activity={} reason={} detail={}", activity, shown_reason, state.lastActivityCause)};
}

// Runs one selection from readings to result. Each failure leaves through no_providers with the
// operation that failed, so it gets the last good frame when one is held.
CycleResult SelectCycleFrameFromProviders(RuntimeState& state, const std::vector<tm::ParsedFrame>& readings, Time now,
                                          const ProviderOffTest& off, const RuntimeDeps& deps,
                                          const SelectionFallback& fallback) {
  CycleResult result;
  result.errSource = fallback.source;
  auto no_providers = [&](std::string op) {
    result.errKind = "runtime/no-providers";
    result.errOp = std::move(op);
    result.err = tm::ErrNoProviders();
    return FinalizeCycleResult(state, now, std::move(result), deps);
  };

  // Must come before the first possible failure, or the fallback could show a frame of the
  // provider that has just been reported terminal.
  InvalidateLastGoodTerminal(&state, readings, deps);
  std::vector<tm::ParsedFrame> shown = ApplyProviderDisplaySelection(state, readings, off, deps);
  if (shown.empty()) return no_providers(fallback.op);

  // Created on first use and kept in the state, so the same selector serves the following cycles.
  if (!state.selector) {
    state.selector = deps.newSelector ? deps.newSelector() : nullptr;
    if (!state.selector) state.selector = tm::NewProviderSelector();
  }
  auto [decision, ok] = state.selector->SelectWithDecision(shown);
  if (!ok) return no_providers("select-provider");

  // The activity decision keeps the selector's own view.
  tm::ParsedFrame chosen = decision.Selected;
  std::string source = decision.Source;
  std::string detail = decision.Reason;
  Rotation rotation = RotateShownProvider(state, shown, now, chosen, deps);
  if (rotation.rotated) {
    chosen = rotation.reading;
    source = "timed-rotation";
    detail = rotation.text;
  }

  result.frame = chosen.Frame;
  // Without usage and without a last good frame this is a failure. With one held, the chosen frame
  // goes on, and fresh comes out false below.
  if (result.frame.UsageUnavailable && !state.hasLastGood) return no_providers("collect-usage");

  result.reason = source;
  result.detail = detail;
  result.source = ToLower(TrimSpace(chosen.Source));
  if (result.source.empty()) result.source = "tallymeter";
  result.fresh = Usable(chosen);
  result.frameAt = IsZero(chosen.CollectedAt) ? now : chosen.CollectedAt;
  result.usageAt = result.frameAt;
  // Taken from all shown readings and aged to this frame's own time, so its countdowns share one
  // starting point.
  result.frame.ProviderSlots = ProviderResetSlots(shown, result.frameAt);

  // Gets the selector's decision, not the rotated reading, so a change of shown provider is not
  // taken for activity.
  auto [frame, activity] = ApplySelectionActivity(state, now, std::move(result.frame), decision, EnvOf(deps));
  result.frame = std::move(frame);
  result.activityDetail = std::move(activity);
  return result;
}

}  // namespace glowdeck::daemon
