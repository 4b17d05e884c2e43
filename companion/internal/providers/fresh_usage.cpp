#include "providers/fresh_usage.hpp"

#include <set>
#include <string>

#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "providers/usage_view.hpp"

namespace glowdeck::providers {
namespace {

using tallymeter::ProviderReadiness;
using tallymeter::ProviderSetup;

constexpr std::string_view kEngineRow = tallymeter::kEngineRowID;

bool EngineBroken(const ProviderSetup& setup) {
  return setup.Engine.Status == tallymeter::kStatusEngineError ||
         setup.Engine.Status == tallymeter::kStatusEngineIncompatible;
}

// Statuses that fresh usage never overrides: the provider's own setup
// blocks it.
bool BlockingStatus(std::string_view status) {
  using namespace tallymeter;
  return status == kStatusAuthRequired || status == kStatusBrowserSignInRequired ||
         status == kStatusNotConfigured || status == kStatusPermissionRequired || status == kStatusUnsupported ||
         status == kStatusConfigError;
}

std::string Key(std::string_view id) { return TrimLower(id); }

void MarkReady(ProviderSetup& setup) {
  setup.Status = std::string(tallymeter::kStatusReady);
  setup.Engine.Status = std::string(tallymeter::kStatusReady);
}

void FillCheckedAt(ProviderSetup& setup, Time now) {
  if (setup.CheckedAt.empty()) setup.CheckedAt = FormatRFC3339Nano(now);
}

bool NotTooFarAhead(Time t, Time now) { return t <= now + kFreshUsageFutureSlack; }

ProviderReadiness ReadyRow(const UsageProviderInfo& entry, std::string_view detail, std::string collected_at) {
  ProviderReadiness row;
  row.ID = entry.ID;
  row.Label = entry.Label;
  row.Status = std::string(tallymeter::kStatusReady);
  row.Source = TrimSpace(entry.Source);
  row.CollectedAt = std::move(collected_at);
  row.Detail = std::string(detail);
  return row;
}

// Probe rows with a key, the engine's own row only while the engine is
// broken, each carrying its key as id; skip names keys already placed.
void AppendProbeRows(const ProviderSetup& setup, const std::set<std::string>& skip,
                     std::vector<ProviderReadiness>& out) {
  const bool broken = EngineBroken(setup);
  for (const auto& row : setup.Providers) {
    std::string key = Key(row.ID);
    if (key.empty() || skip.contains(key) || (key == kEngineRow && !broken)) continue;
    ProviderReadiness copy = row;
    copy.ID = std::move(key);
    out.push_back(std::move(copy));
  }
}

template <class RowOf>
std::vector<ProviderReadiness> RowsOf(const daemon::PersistedUsage& usage, Time now, RowOf row_of) {
  std::vector<ProviderReadiness> rows;
  for (const auto& snapshot : usage.Providers) {
    if (auto row = row_of(now, snapshot)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::optional<ProviderReadiness> FreshUsableUsageProviderReadiness(Time now,
                                                                   const daemon::ProviderUsageSnapshot& snapshot) {
  if (snapshot.Stale || IsZero(snapshot.CollectedAt) || !NotTooFarAhead(snapshot.CollectedAt, now)) {
    return std::nullopt;
  }
  const protocol::Frame f = protocol::Normalize(snapshot.Frame);
  if (!TrimSpaceView(f.Error).empty() || f.UsageUnavailable) return std::nullopt;
  const bool shows_usage = !snapshot.Meta.Windows.empty() || snapshot.Meta.Cost || f.Session != 0 || f.Weekly != 0 ||
                           f.SessionTokens != 0 || f.WeekTokens != 0 || f.TotalTokens != 0 || !f.UsageSlots.empty();
  if (!shows_usage) return std::nullopt;
  const std::optional<UsageProviderInfo> entry = UsageProviderFromSnapshot(snapshot);
  if (!entry || entry->Stale || entry->UsageUnavailable) return std::nullopt;
  return ReadyRow(*entry, "Usage data is available.", entry->CollectedAt);
}

std::vector<ProviderReadiness> FreshUsableUsageReadiness(const daemon::PersistedUsage& usage, Time now) {
  return RowsOf(usage, now, FreshUsableUsageProviderReadiness);
}

std::optional<ProviderReadiness> FreshTokenUsageProviderReadiness(Time now,
                                                                  const daemon::ProviderUsageSnapshot& snapshot) {
  const Time stats = snapshot.TokenStatsCollectedAt;
  if (IsZero(stats) || !NotTooFarAhead(stats, now) || SaturatingSub(now, stats) > kTokenEvidenceMaxAge) {
    return std::nullopt;
  }
  if (!TrimSpaceView(protocol::Normalize(snapshot.Frame).Error).empty()) return std::nullopt;
  const std::optional<UsageProviderInfo> entry = UsageProviderFromSnapshot(snapshot);
  if (!entry) return std::nullopt;
  if (!entry->Cost && entry->SessionTokens <= 0 && entry->WeekTokens <= 0 && entry->TotalTokens <= 0) {
    return std::nullopt;
  }
  return ReadyRow(*entry, "Token history is available; usage limits are temporarily unavailable.",
                  FormatRFC3339(stats));
}

std::vector<ProviderReadiness> FreshTokenUsageReadiness(const daemon::PersistedUsage& usage, Time now) {
  return RowsOf(usage, now, FreshTokenUsageProviderReadiness);
}

ProviderSetup ReconcileProviderSetupWithUsage(const std::vector<ProviderReadiness>& rows, Time now,
                                              ProviderSetup setup) {
  if (rows.empty()) return setup;
  FillCheckedAt(setup, now);
  const bool broken = EngineBroken(setup);
  std::set<std::string> blocked;
  bool hold = broken;
  if (broken) blocked.insert(std::string(kEngineRow));
  for (const auto& row : setup.Providers) {
    std::string key = Key(row.ID);
    if (row.Enabled.has_value() && !*row.Enabled) {
      if (!key.empty()) blocked.insert(std::move(key));
    } else if (!key.empty() && BlockingStatus(row.Status)) {
      blocked.insert(std::move(key));
      hold = true;
    }
  }
  std::vector<ProviderReadiness> result;
  std::set<std::string> applied;
  for (const auto& row : rows) {
    std::string key = Key(row.ID);
    if (key.empty() || blocked.contains(key)) continue;
    ProviderReadiness copy = row;
    copy.ID = key;
    applied.insert(std::move(key));
    result.push_back(std::move(copy));
  }
  if (!applied.empty() && !hold) MarkReady(setup);
  AppendProbeRows(setup, applied, result);
  setup.Providers = std::move(result);
  return setup;
}

ProviderSetup ReconcileProviderSetupWithTokenEvidence(const std::vector<ProviderReadiness>& rows, Time now,
                                                      ProviderSetup setup) {
  std::set<std::string> known;
  for (const auto& row : setup.Providers) {
    std::string key = Key(row.ID);
    if (!key.empty() && key != kEngineRow) known.insert(std::move(key));
  }
  std::vector<ProviderReadiness> result;
  for (const auto& row : rows) {
    std::string key = Key(row.ID);
    if (key.empty() || known.contains(key)) continue;
    ProviderReadiness copy = row;
    copy.ID = std::move(key);
    result.push_back(std::move(copy));
  }
  if (result.empty()) return setup;
  FillCheckedAt(setup, now);
  if (!EngineBroken(setup)) MarkReady(setup);
  AppendProbeRows(setup, {}, result);
  setup.Providers = std::move(result);
  return setup;
}

ProviderSetup ProviderSetupWithFreshUsage(const LoadUsageFunc& load_usage, Time now, ProviderSetup setup) {
  if (!load_usage || EqualFold(TrimSpaceView(setup.Status), "checking")) return setup;
  const std::optional<daemon::PersistedUsage> usage = load_usage(now);
  if (!usage || usage->Providers.empty()) return setup;
  if (auto rows = FreshUsableUsageReadiness(*usage, now); !rows.empty()) {
    return ReconcileProviderSetupWithUsage(rows, now, std::move(setup));
  }
  if (auto rows = FreshTokenUsageReadiness(*usage, now); !rows.empty()) {
    return ReconcileProviderSetupWithTokenEvidence(rows, now, std::move(setup));
  }
  return setup;
}

}  // namespace glowdeck::providers
