// Records and errors of the usage-tool bridge that the display worker reads
// but that the bridge does not provide yet: token and cost statistics, the
// fetch failure, the dashboard server handle and the provider selector. They
// are declared in the bridge's namespace under the bridge's names so that the
// worker's code does not change when the bridge takes them over; at that
// point this header shrinks to includes of the bridge's own headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::tallymeter {

struct ProviderCostModel {
  std::string Name;
  int64_t TotalTokens = 0;
  double CostUSD = 0;

  bool operator==(const ProviderCostModel&) const = default;
};

struct ProviderCostDay {
  std::string Day;  // YYYY-MM-DD
  double TotalCostUSD = 0;
  int64_t TotalTokens = 0;
  std::vector<ProviderCostModel> Models;

  bool operator==(const ProviderCostDay&) const = default;
};

// Token and cost statistics of one provider.
struct ProviderCostUsage {
  std::string CurrencyCode;
  Time UpdatedAt{};
  double TodayCostUSD = 0;
  double Last30DaysCostUSD = 0;
  int64_t Last30DaysTokens = 0;
  int64_t LatestTokens = 0;  // tokens of the latest session, counted in today's entry too
  std::string TopModel;
  std::vector<ProviderCostDay> Daily;  // oldest first
  bool KnownZero = false;

  bool operator==(const ProviderCostUsage&) const = default;
};

struct ProviderTokenStats {
  bool Unavailable = false;
  int64_t SessionTokens = 0;
  int64_t WeekTokens = 0;
  int64_t TotalTokens = 0;
  Time UpdatedAt{};
  std::string Source;
  std::shared_ptr<const ProviderCostUsage> Cost;  // null when absent
};

// How one statistics fetch went.
struct ProviderTokenStatsReport {
  bool OK = false;
  std::string Reason;  // "success", "timeout", "canceled", ...
  int ProviderCount = 0;
  std::vector<std::string> FailedProviders;
  Duration BinaryDuration{};
  Duration VersionDuration{};
  Duration CostDuration{};
  Duration ParseDuration{};
};

// Kinds of a usage-tool failure.
inline constexpr std::string_view kFetchBinary = "binary";
inline constexpr std::string_view kFetchVersion = "version";
inline constexpr std::string_view kFetchCommand = "command";
inline constexpr std::string_view kFetchParse = "parse";
inline constexpr std::string_view kFetchNoProviders = "no-providers";

// A failure of the usage tool; its text is the cause's.
class FetchError final : public ErrorNode {
 public:
  FetchError(std::string kind, Error cause) : kind_(std::move(kind)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
  Error cause_;
};

Error NewFetchError(std::string_view kind, const Error& cause);
// The kind of the first FetchError in the chain; "unknown" without one.
std::string FetchErrorKindOf(const std::optional<Error>& err);

// "dashboard serve unavailable": the supervised dashboard server has no
// endpoint, or is not running and healthy.
const Error& ErrDashboardServeUnavailable();

// State of the usage tool's dashboard server child.
struct DashboardServeInfo {
  std::string Endpoint;
  bool Running = false;
  bool Healthy = false;
  Time ReplaceStartedAt{};  // zero unless a replacement of the child is under way
  Duration RefreshInterval{};
  std::string Token;  // the child's bearer token; a secret
  int PID = 0;
  Time StartedAt{};
  Time CheckedAt{};
};

// Handle of the dashboard server supervisor. Info may be called from any
// thread.
class DashboardServe {
 public:
  virtual ~DashboardServe() = default;
  virtual DashboardServeInfo Info() const = 0;
};
using DashboardServePtr = std::shared_ptr<DashboardServe>;

struct ProviderSelectionDecision {
  ParsedFrame Frame;
  std::string Source;  // "usage-delta", "sticky-current" or "tallymeter-order"
  std::string Reason;
  std::string ActivityReason;
  std::string ActivityDetail;
};

// Chooses the provider to show. Used by one display cycle at a time.
class ProviderSelector {
 public:
  virtual ~ProviderSelector() = default;
  // Trimmed and lower-cased; "" means none.
  virtual void SetCurrentProvider(std::string_view key) = 0;
  // ok is false only for an empty list.
  virtual std::pair<ProviderSelectionDecision, bool> SelectWithDecision(const std::vector<ParsedFrame>& readings) = 0;
};

}  // namespace glowdeck::tallymeter
