/*
 * Converts stored usage snapshots into the records of the usage answer. The file-local helpers
 * each turn one part of a snapshot's metadata into its record, trimming texts and dropping entries
 * without a key, and UsageProviderFromSnapshot joins their results with the normalised frame or
 * rejects the snapshot. UsageResponseFromPersisted runs this over the stored list, then judges the
 * token figures across all accepted providers together and clears them unless they belong
 * together. The display mode is applied afterwards, to a finished answer. The two snapshot filters
 * stand beside this path and match on the same UsageProviderID that fills a record's ID.
 */
#include "providers/usage_view.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "tallymeter/cost.hpp"

namespace glowdeck::providers {
namespace {

// Out-of-range readings are pulled to the nearest end: 130 becomes 100 and -5 becomes 0. The mode
// flip relies on this to keep 100 - x within 0..100.
int64_t ClampPercent(int64_t v) { return std::clamp<int64_t>(v, 0, 100); }

// A blank label falls back to the id with its first letter raised, so "codex" gives "Codex". Only
// ASCII a to z is changed, which leaves the first byte of a multi-byte character intact.
std::string UsageProviderLabel(std::string_view id, std::string_view label) {
  std::string trimmed = TrimSpace(label);
  if (!trimmed.empty()) return trimmed;
  if (id.empty()) return "Provider";
  std::string out(id);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<UsageWindowInfo> UsageWindowsFromMeta(const tallymeter::ProviderUsageMeta& meta) {
  std::vector<UsageWindowInfo> out;
  for (const auto& w : meta.Windows) {
    // The values are matched to fields by position. ResetSec and WindowMinutes fill neighbouring
    // fields of the same type, so swapping them would still compile.
    UsageWindowInfo info{TrimLower(w.ID), TrimSpace(w.Label), ClampPercent(w.UsedPercent), w.ResetSec,
                         w.WindowMinutes};
    // Tested after trimming, so an id or label made of spaces counts as missing.
    if (info.ID.empty() || info.Label.empty()) continue;
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<UsageStatusInfo> UsageStatusFromMeta(const tallymeter::ProviderUsageMeta& meta) {
  if (!meta.Status) return std::nullopt;
  UsageStatusInfo s{TrimSpace(meta.Status->Indicator), TrimSpace(meta.Status->Description),
                    FormatOptionalTime(meta.Status->UpdatedAt), TrimSpace(meta.Status->URL)};
  // A status with nothing left after trimming equals a default record and is reported as absent
  // instead of as an empty object.
  if (s == UsageStatusInfo{}) return std::nullopt;
  return s;
}

std::optional<UsageCreditsInfo> UsageCreditsFromMeta(const tallymeter::ProviderUsageMeta& meta) {
  if (!meta.Credits) return std::nullopt;
  // A balance of 0 is kept even without a time, unlike the reset credits below, where a zero count
  // needs a time beside it.
  return UsageCreditsInfo{meta.Credits->Remaining, FormatOptionalTime(meta.Credits->UpdatedAt)};
}

std::optional<UsageResetCreditsInfo> UsageResetCreditsFromMeta(const tallymeter::ProviderUsageMeta& meta) {
  if (!meta.ResetCredits) return std::nullopt;
  UsageResetCreditsInfo r{meta.ResetCredits->AvailableCount, FormatOptionalTime(meta.ResetCredits->NextExpiresAt),
                          FormatOptionalTime(meta.ResetCredits->UpdatedAt)};
  if (r.AvailableCount == 0 && r.NextExpiresAt.empty() && r.UpdatedAt.empty()) return std::nullopt;
  return r;
}

std::vector<UsageCostDayInfo> UsageCostDaysFromMeta(const tallymeter::ProviderCostUsage& cost) {
  std::vector<UsageCostDayInfo> days;
  for (const auto& d : cost.Daily) {
    UsageCostDayInfo day{TrimSpace(d.Day), d.TotalCostUSD, d.TotalTokens, {}};
    // A day without a name is dropped together with its models. A day whose models are all
    // nameless stays, and its totals are not recomputed, so they can exceed the sum of the listed
    // models.
    if (day.Day.empty()) continue;
    for (const auto& m : d.Models) {
      UsageCostModelInfo model{TrimSpace(m.Name), m.TotalTokens, m.CostUSD};
      if (!model.Name.empty()) day.Models.push_back(std::move(model));
    }
    days.push_back(std::move(day));
  }
  return days;
}

std::optional<UsageCostInfo> UsageCostFromMeta(const tallymeter::ProviderUsageMeta& meta) {
  if (!meta.Cost) return std::nullopt;
  const tallymeter::ProviderCostUsage& c = *meta.Cost;
  UsageCostInfo info;
  info.CurrencyCode = TrimSpace(c.CurrencyCode);
  // The currency is always filled from here on, which is why it plays no part in the emptiness
  // test below.
  if (info.CurrencyCode.empty()) info.CurrencyCode = "USD";
  info.UpdatedAt = FormatOptionalTime(c.UpdatedAt);
  info.TodayCostUSD = c.TodayCostUSD;
  info.Last30DaysCostUSD = c.Last30DaysCostUSD;
  info.Last30DaysTokens = c.Last30DaysTokens;
  info.LatestTokens = c.LatestTokens;
  info.TopModel = TrimSpace(c.TopModel);
  info.Daily = UsageCostDaysFromMeta(c);
  info.KnownZero = c.KnownZero;
  const bool figures = info.TodayCostUSD > 0 || info.Last30DaysCostUSD > 0 || info.Last30DaysTokens > 0 ||
                       info.LatestTokens > 0;
  // KnownZero keeps a record whose figures are all zero, so a cost known to be nothing differs
  // from no cost data. This matters later: the mere presence of a cost record counts as a token
  // result in UsageProvidersHaveTokenResult.
  if (!info.KnownZero && !figures && info.TopModel.empty() && info.Daily.empty() && info.UpdatedAt.empty()) {
    return std::nullopt;
  }
  return info;
}

std::vector<UsagePaceInfo> UsagePaceFromMeta(const tallymeter::ProviderUsageMeta& meta) {
  std::vector<UsagePaceInfo> out;
  for (const auto& p : meta.Pace) {
    // Only the expected share is clamped; DeltaPercent is a difference and passes through
    // unchanged.
    UsagePaceInfo info{TrimLower(p.Window), TrimSpace(p.Stage), p.DeltaPercent, ClampPercent(p.ExpectedUsedPercent),
                       p.WillLastToReset, p.ETASeconds, TrimSpace(p.Summary)};
    if (!info.Window.empty()) out.push_back(std::move(info));
  }
  return out;
}

std::vector<UsageOverTimePointInfo> UsageOverTimeFromMeta(const tallymeter::ProviderUsageMeta& meta) {
  std::vector<UsageOverTimePointInfo> out;
  for (const auto& p : meta.OverTime) {
    UsageOverTimePointInfo point{TrimSpace(p.Day), p.TotalCreditsUsed, {}};
    if (point.Day.empty()) continue;
    for (const auto& s : p.Services) {
      UsageServiceCreditsInfo service{TrimSpace(s.Service), s.CreditsUsed};
      // Services without positive credits are left out, while the point itself stays with its
      // stored total.
      if (!service.Service.empty() && service.CreditsUsed > 0) point.Services.push_back(std::move(service));
    }
    out.push_back(std::move(point));
  }
  return out;
}

// Usage-unavailable and carrying nothing at all.
bool EmptyUnavailableReading(const protocol::Frame& f, const tallymeter::ProviderUsageMeta& meta) {
  // Status, credits and pace do not count as content here: a reading with only those is still
  // empty.
  return f.UsageUnavailable && meta.Windows.empty() && !meta.Cost && f.Session == 0 && f.Weekly == 0 &&
         f.SessionTokens == 0 && f.WeekTokens == 0 && f.TotalTokens == 0 && f.UsageSlots.empty();
}

}  // namespace

std::string UsageProviderID(std::string_view snapshot_provider, std::string_view frame_provider) {
  // A provider name of only spaces counts as missing, so the frame's name is used.
  if (!TrimSpaceView(snapshot_provider).empty()) return TrimLower(snapshot_provider);
  return TrimLower(frame_provider);
}

std::vector<daemon::ProviderUsageSnapshot> UsageForEnabledProviders(
    const std::vector<daemon::ProviderUsageSnapshot>& snapshots, const std::vector<tallymeter::ProviderSetting>& settings) {
  // Only an empty settings list means no filtering. A list in which every provider is disabled
  // yields no snapshots.
  if (settings.empty()) return snapshots;
  std::vector<daemon::ProviderUsageSnapshot> out;
  for (const auto& s : snapshots) {
    const std::string id = UsageProviderID(s.Provider, s.Frame.Provider);
    // The snapshot's id is already trimmed and lower-cased but setting.ID is compared as it
    // stands, so it has to be in that form to match.
    if (std::ranges::any_of(settings, [&](const auto& setting) { return setting.Enabled && setting.ID == id; })) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<daemon::ProviderUsageSnapshot> UsageForVisibleProviders(
    const std::vector<daemon::ProviderUsageSnapshot>& snapshots, const std::vector<UsageProviderInfo>& providers) {
  std::vector<daemon::ProviderUsageSnapshot> out;
  for (const auto& s : snapshots) {
    const std::string id = UsageProviderID(s.Provider, s.Frame.Provider);
    // An empty provider list gives an empty result, in contrast to the empty settings list above.
    if (std::ranges::any_of(providers, [&](const UsageProviderInfo& p) { return p.ID == id; })) out.push_back(s);
  }
  return out;
}

std::string FormatOptionalTime(Time t) { return IsZero(t) ? std::string() : FormatRFC3339(t); }

std::string UsageModeOrDefault(std::string_view mode) {
  return std::string(TrimLower(mode) == kUsageModeRemaining ? kUsageModeRemaining : kUsageModeUsed);
}

std::optional<UsageProviderInfo> UsageProviderFromSnapshot(const daemon::ProviderUsageSnapshot& snapshot) {
  const protocol::Frame f = protocol::Normalize(snapshot.Frame);
  if (!TrimSpaceView(f.Error).empty()) return std::nullopt;
  if (EmptyUnavailableReading(f, snapshot.Meta)) {
    const bool collected = !IsZero(snapshot.CollectedAt);
    const bool both_marked = f.SessionUnavailable && f.WeeklyUnavailable;
    // An empty reading survives only if it was collected and is either fresh or has both session
    // and weekly marked unavailable. Stale with only the session marked is left out; stale with
    // both marked is kept.
    if (!collected || (snapshot.Stale && !both_marked)) return std::nullopt;
  }
  UsageProviderInfo p;
  p.ID = UsageProviderID(snapshot.Provider, f.Provider);
  if (p.ID.empty()) return std::nullopt;
  p.Label = UsageProviderLabel(p.ID, f.Label);
  p.Source = TrimSpace(snapshot.Source);
  p.Session = f.Session;
  p.Weekly = f.Weekly;
  p.ResetSecs = f.ResetSec;
  p.UsageMode = UsageModeOrDefault(f.UsageMode);
  p.SessionTokens = f.SessionTokens;
  p.WeekTokens = f.WeekTokens;
  p.TotalTokens = f.TotalTokens;
  p.Activity = TrimSpace(f.Activity);
  p.Stale = snapshot.Stale;
  // A stale snapshot sets all three unavailable flags. A fresh one that is usage-unavailable but
  // has windows sets only the session and weekly flags, since the windows still offer something to
  // show.
  const bool unavailable = snapshot.Stale || f.UsageUnavailable;
  p.UsageUnavailable = snapshot.Stale || (f.UsageUnavailable && snapshot.Meta.Windows.empty());
  p.SessionUnavailable = unavailable || f.SessionUnavailable;
  p.WeeklyUnavailable = unavailable || f.WeeklyUnavailable;
  p.CollectedAt = FormatOptionalTime(snapshot.CollectedAt);
  p.ActivityObservedAt = FormatOptionalTime(snapshot.ActivityObservedAt);
  p.Windows = UsageWindowsFromMeta(snapshot.Meta);
  p.Status = UsageStatusFromMeta(snapshot.Meta);
  p.Credits = UsageCreditsFromMeta(snapshot.Meta);
  p.ResetCredits = UsageResetCreditsFromMeta(snapshot.Meta);
  p.Cost = UsageCostFromMeta(snapshot.Meta);
  // Copied even when there is no cost record, so it means something only together with Cost.
  p.CostSettled = snapshot.TokenHistorySettled;
  p.Pace = UsagePaceFromMeta(snapshot.Meta);
  p.UsageOverTime = UsageOverTimeFromMeta(snapshot.Meta);
  p.TokenUsageReady = !IsZero(snapshot.TokenStatsCollectedAt);
  p.TokenStatsCollectedAt = snapshot.TokenStatsCollectedAt;
  // A snapshot that was never collected can get this far if its frame is not marked
  // usage-unavailable; this flag then keeps its percentages from being flipped.
  p.NeverRead = snapshot.NoReading || IsZero(snapshot.CollectedAt);
  return p;
}

bool UsageProvidersHaveTokenResult(const std::vector<UsageProviderInfo>& providers) {
  if (providers.empty()) return false;
  Time seen{};
  for (const auto& p : providers) {
    if (!p.TokenUsageReady && !p.Cost) return false;
    // A provider accepted for its cost record alone has no time to compare and is skipped. Times
    // T, none, T pass; T followed by a different time fails.
    if (IsZero(p.TokenStatsCollectedAt)) continue;
    if (!IsZero(seen) && seen != p.TokenStatsCollectedAt) return false;
    seen = p.TokenStatsCollectedAt;
  }
  return true;
}

bool UsageProvidersTokenUpdating(const std::vector<UsageProviderInfo>& providers) {
  return std::ranges::any_of(providers, [](const UsageProviderInfo& p) { return p.Cost && !p.CostSettled; });
}

void DropTokenUsage(std::vector<UsageProviderInfo>& providers) {
  for (auto& p : providers) {
    p.SessionTokens = p.WeekTokens = p.TotalTokens = 0;
    // With cost and readiness both cleared, UsageProvidersHaveTokenResult is false for the list
    // afterwards, so take its answer before calling this.
    p.Cost.reset();
    p.CostSettled = false;
    p.TokenUsageReady = false;
    p.TokenStatsCollectedAt = Time{};
  }
}

UsageResponse EmptyUsageResponse(Time now, std::string_view source) {
  UsageResponse r;
  // Fields not set here keep their defaults: OK stays true and Refresh stays blank.
  r.GeneratedAt = FormatRFC3339(now);
  r.Source = std::string(source);
  r.UsageMode = std::string(kUsageModeUsed);
  return r;
}

UsageResponse UsageResponseFromPersisted(Time now, const daemon::PersistedUsage& usage) {
  UsageResponse r = EmptyUsageResponse(now, "tallymeter-display");
  for (const auto& snapshot : usage.Providers) {
    if (auto p = UsageProviderFromSnapshot(snapshot)) r.Providers.push_back(std::move(*p));
  }
  r.CurrentProvider = TrimSpace(usage.CurrentProvider);
  // Only a blank stored choice is replaced, by the first accepted provider. A stored one is kept
  // even if its snapshot was rejected.
  if (r.CurrentProvider.empty() && !r.Providers.empty()) r.CurrentProvider = r.Providers.front().ID;
  r.TokenUsageReady = UsageProvidersHaveTokenResult(r.Providers);
  // Has to run before the drop below, which removes the cost records it looks at. The answer can
  // therefore say both "not ready" and "updating".
  r.TokenUsageUpdating = UsageProvidersTokenUpdating(r.Providers);
  // All or nothing: one provider without a token result clears the token figures of every
  // provider.
  if (!r.TokenUsageReady) DropTokenUsage(r.Providers);
  return r;
}

UsageProviderInfo UsageProviderForDisplayMode(std::string_view mode, UsageProviderInfo p) {
  // Returned before any change, so its UsageMode also stays as it was and can differ from the
  // answer's.
  if (p.NeverRead) return p;
  const std::string display = UsageModeOrDefault(mode);
  // A session of 30 in "used" becomes 70 in "remaining". Windows flip with it, since they share
  // the provider's mode.
  if (UsageModeOrDefault(p.UsageMode) != display) {
    p.Session = 100 - ClampPercent(p.Session);
    p.Weekly = 100 - ClampPercent(p.Weekly);
    for (auto& w : p.Windows) w.UsedPercent = 100 - ClampPercent(w.UsedPercent);
  }
  // Recording the new mode makes a second call with the same mode leave the percentages alone.
  p.UsageMode = display;
  return p;
}

UsageResponse UsageResponseForDisplayMode(bool showUsed, UsageResponse response) {
  const std::string_view mode = showUsed ? kUsageModeUsed : kUsageModeRemaining;
  // The callee takes its provider by value, so moving p out and assigning the result back to it is
  // well defined.
  for (auto& p : response.Providers) p = UsageProviderForDisplayMode(mode, std::move(p));
  response.UsageMode = std::string(mode);
  return response;
}

}  // namespace glowdeck::providers
