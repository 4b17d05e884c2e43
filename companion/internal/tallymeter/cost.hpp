// Token and cost statistics: one run of the usage tool's cost command for all
// providers, read into per-provider token counts (session, 7 days, total) and
// a daily cost and token history with the top model.
//
// The fetch blocks its caller while the tool runs (up to 120 s) and keeps no
// state: every call builds its own map and report, so calls from several
// threads do not interfere. The readers are pure functions of their input and
// of the time given as now.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/lenient_json.hpp"

namespace glowdeck::tallymeter {

struct ProviderCostModel {
  std::string Name;
  int64_t TotalTokens = 0;
  double CostUSD = 0;

  bool operator==(const ProviderCostModel&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Name", &ProviderCostModel::Name),
                      F("TotalTokens", &ProviderCostModel::TotalTokens),
                      F("CostUSD", &ProviderCostModel::CostUSD)};
  }
};

struct ProviderCostDay {
  std::string Day;  // YYYY-MM-DD
  double TotalCostUSD = 0;
  int64_t TotalTokens = 0;
  std::vector<ProviderCostModel> Models;  // at most 8, largest first

  bool operator==(const ProviderCostDay&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Day", &ProviderCostDay::Day),
                      F("TotalCostUSD", &ProviderCostDay::TotalCostUSD),
                      F("TotalTokens", &ProviderCostDay::TotalTokens),
                      F("Models", &ProviderCostDay::Models, record::kNullIfEmpty)};
  }
};

struct ProviderCostUsage {
  std::string CurrencyCode;  // "USD" when the tool names none
  Time UpdatedAt{};          // zero when none
  double TodayCostUSD = 0;   // cost of the reference day
  double Last30DaysCostUSD = 0;
  int64_t Last30DaysTokens = 0;
  int64_t LatestTokens = 0;  // tokens of the latest session
  std::string TopModel;      // the model with the most tokens
  std::vector<ProviderCostDay> Daily;  // oldest first, at most 30
  bool KnownZero = false;    // zero usage is a real zero

  bool operator==(const ProviderCostUsage&) const = default;

  // The form the display worker's provider-snapshots.json keeps.
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("CurrencyCode", &ProviderCostUsage::CurrencyCode),
                      F("UpdatedAt", &ProviderCostUsage::UpdatedAt),
                      F("TodayCostUSD", &ProviderCostUsage::TodayCostUSD),
                      F("Last30DaysCostUSD", &ProviderCostUsage::Last30DaysCostUSD),
                      F("Last30DaysTokens", &ProviderCostUsage::Last30DaysTokens),
                      F("LatestTokens", &ProviderCostUsage::LatestTokens),
                      F("TopModel", &ProviderCostUsage::TopModel),
                      F("Daily", &ProviderCostUsage::Daily, record::kNullIfEmpty),
                      F("KnownZero", &ProviderCostUsage::KnownZero)};
  }
};

struct ProviderTokenStats {
  // The tool cannot count this provider's tokens (unsupported, or its
  // history is not established).
  bool Unavailable = false;
  int64_t SessionTokens = 0;
  int64_t WeekTokens = 0;   // from six days before the reference day on
  int64_t TotalTokens = 0;  // over the reported period (30 days)
  Time UpdatedAt{};
  std::string Source;  // "local" for figures rebuilt from a spend contract
  // Shared with the ProviderUsageMeta it gets attached to; null when absent.
  std::shared_ptr<const ProviderCostUsage> Cost;

  // Records without anything to say are never returned.
  bool HasAny() const;
};

using ProviderTokenStatsMap = std::map<std::string, ProviderTokenStats>;

inline constexpr std::string_view kTokenStatsBinary = "binary";
inline constexpr std::string_view kTokenStatsVersion = "version";
inline constexpr std::string_view kTokenStatsTimeout = "timeout";
inline constexpr std::string_view kTokenStatsCanceled = "canceled";
inline constexpr std::string_view kTokenStatsCost = "cost";
inline constexpr std::string_view kTokenStatsParse = "parse";
inline constexpr std::string_view kTokenStatsNoProviders = "no_providers";
inline constexpr std::string_view kTokenStatsSuccess = "success";

// How one fetch went. A duration is zero for every step that did not run.
struct ProviderTokenStatsReport {
  bool OK = false;  // also true when there are no providers
  std::string Reason;
  int64_t ProviderCount = 0;                 // success only
  std::vector<std::string> FailedProviders;  // sorted, success only
  Duration BinaryDuration{};
  Duration VersionDuration{};
  Duration CostDuration{};
  Duration ParseDuration{};
};

// The cost command may run this long.
inline constexpr Duration kTokenStatsRunTimeout = std::chrono::seconds(120);

// Outside dependencies of a fetch; the defaults are the real ones.
struct TokenStatsOptions {
  // Times the steps and gives "today" when the tool reports no time stamp.
  const Clock* clock = &SystemClock();
  std::function<Result<std::string>()> find_binary = [] { return FindBinary(); };
  std::function<Status(const Context&, const std::string&)> check_version =
      [](const Context& ctx, const std::string& path) { return CheckMinimumVersion(ctx, path, kMinimumUsageVersion); };
  // Empty: the module's token statistics hook, read at call time.
  CommandRunner run;
};

struct TokenStatsFetch {
  std::optional<ProviderTokenStatsMap> stats;  // absent whenever report.OK is false
  ProviderTokenStatsReport report;
};

// Runs "cost --json --days 30 --provider all" and reads its output. ctx's
// cancellation or deadline ends the command early.
[[nodiscard]] TokenStatsFetch FetchProviderTokenStatsWithReport(const Context& ctx,
                                                                const TokenStatsOptions& options = {});
// The map and the report's OK of FetchProviderTokenStatsWithReport.
[[nodiscard]] std::pair<std::optional<ProviderTokenStatsMap>, bool> FetchProviderTokenStats(
    const Context& ctx, const TokenStatsOptions& options = {});

// Why a cost run failed: ctx's end first, then the error's own deadline or
// cancellation, then a run that used up (nearly) all of timeout, else fallback.
std::string TokenStatsFailureReason(const Context& ctx, const Error& err, Duration elapsed, Duration timeout,
                                    std::string_view fallback);

struct ParsedTokenStats {
  ProviderTokenStatsMap stats;
  std::vector<std::string> failed;  // each once, ascending
};

// The whole cost JSON. Fails with ErrNoProviders() when there are no
// entries, ErrUnexpectedPayload() when no entry gives a record or a spend
// contract is malformed, and the extraction error when there is no JSON.
[[nodiscard]] Result<ParsedTokenStats> ParseProviderTokenStatsWithFailures(std::string_view text, Time now);

// One provider entry; nullopt when it has no id or nothing to say.
std::optional<ProviderTokenStats> ParseProviderTokenStatsPayload(const Json& entry, Time now);
// The cost record of an entry; null when it carries none.
std::shared_ptr<const ProviderCostUsage> ParseProviderCostUsagePayload(const Json& entry, int64_t session_tokens,
                                                                       Time updated_at, Time now);
bool ProviderTokenStatsPayloadHasResult(const Json& entry);
std::vector<ProviderCostDay> ParseProviderCostDays(const Json& value);
std::vector<ProviderCostModel> ParseProviderCostModels(const Json& value);
// The name with the most tokens over all days; "" when there are no models.
std::string TopModelFromCostDays(const std::vector<ProviderCostDay>& days);
// Tokens of the "daily" elements dated from six days before reference's UTC
// date on (reference zero: now).
int64_t WeekTokenTotal(const Json& entry, Time reference, Time now);
Time MidnightUTC(Time t);
// The first path above 0, else the sum of the token components.
int64_t TokenTotalAtPaths(const Json& object, Keys paths);
// The first path that reads as an integer decides; negatives read as 0.
int64_t Int64AtPaths(const Json& object, Keys paths);

}  // namespace glowdeck::tallymeter
