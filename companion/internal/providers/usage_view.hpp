// The usage answer of the local API: each enabled provider's usage as the
// display worker last stored it, converted from its persisted snapshot, and
// the display's usage mode (used or remaining) applied to the percentages.
//
// Everything here is a pure function of its arguments; the records are
// declared once on the record codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "daemon/usage_files.hpp"
#include "tallymeter/provider_setting.hpp"

namespace glowdeck::providers {

inline constexpr std::string_view kUsageModeUsed = "used";
inline constexpr std::string_view kUsageModeRemaining = "remaining";

struct UsageWindowInfo {
  std::string ID;  // lower case
  std::string Label;
  int64_t UsedPercent = 0;  // 0..100; the remaining share in "remaining" mode
  int64_t ResetSecs = 0;
  int64_t WindowMinutes = 0;

  bool operator==(const UsageWindowInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using W = UsageWindowInfo;
    return std::tuple{F("id", &W::ID), F("label", &W::Label), F("usedPercent", &W::UsedPercent),
                      F("resetSecs", &W::ResetSecs, kOmitEmpty), F("windowMinutes", &W::WindowMinutes, kOmitEmpty)};
  }
};

struct UsageStatusInfo {
  std::string Indicator;
  std::string Description;
  std::string UpdatedAt;
  std::string URL;

  bool operator==(const UsageStatusInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using S = UsageStatusInfo;
    return std::tuple{F("indicator", &S::Indicator, kOmitEmpty), F("description", &S::Description, kOmitEmpty),
                      F("updatedAt", &S::UpdatedAt, kOmitEmpty), F("url", &S::URL, kOmitEmpty)};
  }
};

struct UsageCreditsInfo {
  double Remaining = 0;
  std::string UpdatedAt;

  bool operator==(const UsageCreditsInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("remaining", &UsageCreditsInfo::Remaining),
                      F("updatedAt", &UsageCreditsInfo::UpdatedAt, kOmitEmpty)};
  }
};

struct UsageResetCreditsInfo {
  int64_t AvailableCount = 0;
  std::string NextExpiresAt;
  std::string UpdatedAt;

  bool operator==(const UsageResetCreditsInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using R = UsageResetCreditsInfo;
    return std::tuple{F("availableCount", &R::AvailableCount), F("nextExpiresAt", &R::NextExpiresAt, kOmitEmpty),
                      F("updatedAt", &R::UpdatedAt, kOmitEmpty)};
  }
};

struct UsageCostModelInfo {
  std::string Name;
  int64_t TotalTokens = 0;
  double CostUSD = 0;

  bool operator==(const UsageCostModelInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using M = UsageCostModelInfo;
    return std::tuple{F("name", &M::Name), F("totalTokens", &M::TotalTokens, kOmitEmpty),
                      F("costUSD", &M::CostUSD, kOmitEmpty)};
  }
};

struct UsageCostDayInfo {
  std::string Day;
  double TotalCostUSD = 0;
  int64_t TotalTokens = 0;
  std::vector<UsageCostModelInfo> Models;

  bool operator==(const UsageCostDayInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using D = UsageCostDayInfo;
    return std::tuple{F("day", &D::Day), F("totalCostUSD", &D::TotalCostUSD, kOmitEmpty),
                      F("totalTokens", &D::TotalTokens, kOmitEmpty), F("models", &D::Models, kOmitEmpty)};
  }
};

struct UsageCostInfo {
  std::string CurrencyCode;
  std::string UpdatedAt;
  double TodayCostUSD = 0;
  double Last30DaysCostUSD = 0;
  int64_t Last30DaysTokens = 0;
  int64_t LatestTokens = 0;
  std::string TopModel;
  std::vector<UsageCostDayInfo> Daily;
  bool KnownZero = false;

  bool operator==(const UsageCostInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using C = UsageCostInfo;
    return std::tuple{F("currencyCode", &C::CurrencyCode, kOmitEmpty),
                      F("updatedAt", &C::UpdatedAt, kOmitEmpty),
                      F("todayCostUSD", &C::TodayCostUSD, kOmitEmpty),
                      F("last30DaysCostUSD", &C::Last30DaysCostUSD, kOmitEmpty),
                      F("last30DaysTokens", &C::Last30DaysTokens, kOmitEmpty),
                      F("latestTokens", &C::LatestTokens, kOmitEmpty),
                      F("topModel", &C::TopModel, kOmitEmpty),
                      F("daily", &C::Daily, kOmitEmpty),
                      F("knownZero", &C::KnownZero, kOmitEmpty)};
  }
};

struct UsagePaceInfo {
  std::string Window;  // lower case
  std::string Stage;
  int64_t DeltaPercent = 0;
  int64_t ExpectedUsedPercent = 0;  // 0..100; never converted to "remaining"
  bool WillLastToReset = false;
  int64_t ETASeconds = 0;
  std::string Summary;

  bool operator==(const UsagePaceInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using P = UsagePaceInfo;
    return std::tuple{F("window", &P::Window),
                      F("stage", &P::Stage, kOmitEmpty),
                      F("deltaPercent", &P::DeltaPercent, kOmitEmpty),
                      F("expectedUsedPercent", &P::ExpectedUsedPercent, kOmitEmpty),
                      F("willLastToReset", &P::WillLastToReset),
                      F("etaSeconds", &P::ETASeconds, kOmitEmpty),
                      F("summary", &P::Summary, kOmitEmpty)};
  }
};

struct UsageServiceCreditsInfo {
  std::string Service;
  double CreditsUsed = 0;

  bool operator==(const UsageServiceCreditsInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("service", &UsageServiceCreditsInfo::Service),
                      F("creditsUsed", &UsageServiceCreditsInfo::CreditsUsed)};
  }
};

struct UsageOverTimePointInfo {
  std::string Day;
  double TotalCreditsUsed = 0;
  std::vector<UsageServiceCreditsInfo> Services;

  bool operator==(const UsageOverTimePointInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using O = UsageOverTimePointInfo;
    return std::tuple{F("day", &O::Day), F("totalCreditsUsed", &O::TotalCreditsUsed),
                      F("services", &O::Services, kOmitEmpty)};
  }
};

// One provider of the usage answer.
struct UsageProviderInfo {
  std::string ID;
  std::string Label;
  std::string Source;
  int64_t Session = 0;
  int64_t Weekly = 0;
  int64_t ResetSecs = 0;
  std::string UsageMode;
  int64_t SessionTokens = 0;
  int64_t WeekTokens = 0;
  int64_t TotalTokens = 0;
  std::string Activity;
  bool Stale = false;
  bool UsageUnavailable = false;
  bool SessionUnavailable = false;
  bool WeeklyUnavailable = false;
  std::string CollectedAt;
  std::string ActivityObservedAt;
  std::vector<UsageWindowInfo> Windows;
  std::optional<UsageStatusInfo> Status;
  std::optional<UsageCreditsInfo> Credits;
  std::optional<UsageResetCreditsInfo> ResetCredits;
  std::optional<UsageCostInfo> Cost;
  bool CostSettled = false;
  std::vector<UsagePaceInfo> Pace;
  std::vector<UsageOverTimePointInfo> UsageOverTime;

  // Never written.
  bool TokenUsageReady = false;  // token statistics were collected for it
  Time TokenStatsCollectedAt{};
  bool NeverRead = false;  // no reading, or never collected

  bool operator==(const UsageProviderInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using U = UsageProviderInfo;
    return std::tuple{F("id", &U::ID),
                      F("label", &U::Label),
                      F("source", &U::Source, kOmitEmpty),
                      F("session", &U::Session),
                      F("weekly", &U::Weekly),
                      F("resetSecs", &U::ResetSecs, kOmitEmpty),
                      F("usageMode", &U::UsageMode),
                      F("sessionTokens", &U::SessionTokens, kOmitEmpty),
                      F("weekTokens", &U::WeekTokens, kOmitEmpty),
                      F("totalTokens", &U::TotalTokens, kOmitEmpty),
                      F("activity", &U::Activity, kOmitEmpty),
                      F("stale", &U::Stale),
                      F("usageUnavailable", &U::UsageUnavailable, kOmitEmpty),
                      F("sessionUnavailable", &U::SessionUnavailable, kOmitEmpty),
                      F("weeklyUnavailable", &U::WeeklyUnavailable, kOmitEmpty),
                      F("collectedAt", &U::CollectedAt, kOmitEmpty),
                      F("activityObservedAt", &U::ActivityObservedAt, kOmitEmpty),
                      F("windows", &U::Windows, kOmitEmpty),
                      F("status", &U::Status, kOmitEmpty),
                      F("credits", &U::Credits, kOmitEmpty),
                      F("resetCredits", &U::ResetCredits, kOmitEmpty),
                      F("cost", &U::Cost, kOmitEmpty),
                      F("costSettled", &U::CostSettled, kOmitEmpty),
                      F("pace", &U::Pace, kOmitEmpty),
                      F("usageOverTime", &U::UsageOverTime, kOmitEmpty)};
  }
};

struct UsageRefreshInfo {
  std::string State;  // "fresh", "refreshing" or "unavailable"
  std::string RequestedAt;
  std::string Message;

  bool operator==(const UsageRefreshInfo&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("state", &UsageRefreshInfo::State), F("requestedAt", &UsageRefreshInfo::RequestedAt, kOmitEmpty),
                      F("message", &UsageRefreshInfo::Message, kOmitEmpty)};
  }
};

struct UsageResponse {
  bool OK = true;
  std::string GeneratedAt;
  std::string Source;
  std::string UsageMode;
  UsageRefreshInfo Refresh;
  bool TokenUsageReady = false;
  bool TokenUsageUpdating = false;
  std::string CurrentProvider;
  std::vector<UsageProviderInfo> Providers;  // written as [] when empty

  bool operator==(const UsageResponse&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using R = UsageResponse;
    return std::tuple{F("ok", &R::OK),
                      F("generatedAt", &R::GeneratedAt),
                      F("source", &R::Source),
                      F("usageMode", &R::UsageMode),
                      F("refresh", &R::Refresh),
                      F("tokenUsageReady", &R::TokenUsageReady),
                      F("tokenUsageUpdating", &R::TokenUsageUpdating),
                      F("currentProvider", &R::CurrentProvider, kOmitEmpty),
                      F("providers", &R::Providers)};
  }
};

// "" for the zero time, else RFC 3339 in UTC with whole seconds.
std::string FormatOptionalTime(Time t);
// "remaining" for that word (trimmed, any case), else "used".
std::string UsageModeOrDefault(std::string_view mode);

// A snapshot's provider id: its own provider, else its frame's, lower-cased
// and trimmed.
std::string UsageProviderID(std::string_view snapshot_provider, std::string_view frame_provider);
// The snapshots of the providers the inventory has turned on; all of them
// when the inventory is empty.
std::vector<daemon::ProviderUsageSnapshot> UsageForEnabledProviders(
    const std::vector<daemon::ProviderUsageSnapshot>& snapshots, const std::vector<tallymeter::ProviderSetting>& settings);
// The snapshots of the providers an answer lists.
std::vector<daemon::ProviderUsageSnapshot> UsageForVisibleProviders(
    const std::vector<daemon::ProviderUsageSnapshot>& snapshots, const std::vector<UsageProviderInfo>& providers);

// The provider record of one snapshot, or nullopt when the snapshot is left
// out: its frame carries an error, it has no provider id, or it is marked
// usage-unavailable with nothing in it and was never usefully collected.
std::optional<UsageProviderInfo> UsageProviderFromSnapshot(const daemon::ProviderUsageSnapshot& snapshot);

// The token figures of these providers belong to one complete collection:
// every provider has token statistics or a cost record, and no two carry
// different token-statistics times. False for an empty list.
bool UsageProvidersHaveTokenResult(const std::vector<UsageProviderInfo>& providers);
// Some provider has a cost record whose history is not settled yet.
bool UsageProvidersTokenUpdating(const std::vector<UsageProviderInfo>& providers);
// Clears the token counts, cost and token readiness of every provider.
void DropTokenUsage(std::vector<UsageProviderInfo>& providers);

// ok, generatedAt = now, the source, usage mode "used", no providers.
UsageResponse EmptyUsageResponse(Time now, std::string_view source);
// The answer for the persisted usage, in its provider order.
UsageResponse UsageResponseFromPersisted(Time now, const daemon::PersistedUsage& usage);
// The provider in the display's usage mode: percentages flipped (100 - x)
// when its own mode differs; a never-read provider is left as it is.
UsageProviderInfo UsageProviderForDisplayMode(std::string_view mode, UsageProviderInfo provider);
// Every provider in the display's mode ("used" when showUsed).
UsageResponse UsageResponseForDisplayMode(bool showUsed, UsageResponse response);

}  // namespace glowdeck::providers
