// The usage JSON reader: turns the usage tool's "usage --json" output into one
// ParsedFrame per provider, a display frame with the session and weekly
// percentages, reset countdown and usage bars, plus a ProviderUsageMeta that
// keeps everything else the tool reports. The tool's output format is not
// fixed; this reader decides what is accepted (see lenient_json.hpp).
//
// Pure functions of their input and of the time given as now (used only to
// turn reset instants into seconds from now); safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "protocol/frame.hpp"

namespace glowdeck::tallymeter {

// Token and cost statistics; defined with the token statistics reader, which
// attaches them. This reader never sets them.
struct ProviderCostUsage;

// One usage window as the tool reports it (distinct from the frame's bar).
struct UsageWindow {
  std::string ID;             // lower case, trimmed
  std::string Label;          // trimmed
  int64_t UsedPercent = 0;    // 0..100
  int64_t ResetSec = 0;       // seconds until reset; 0 when unknown or past
  int64_t WindowMinutes = 0;  // 0 when unknown

  bool operator==(const UsageWindow&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("ID", &UsageWindow::ID),
                      F("Label", &UsageWindow::Label),
                      F("UsedPercent", &UsageWindow::UsedPercent),
                      F("ResetSec", &UsageWindow::ResetSec),
                      F("WindowMinutes", &UsageWindow::WindowMinutes)};
  }
};

struct ProviderStatus {
  std::string Indicator;
  std::string Description;
  Time UpdatedAt{};
  std::string URL;

  bool operator==(const ProviderStatus&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Indicator", &ProviderStatus::Indicator),
                      F("Description", &ProviderStatus::Description),
                      F("UpdatedAt", &ProviderStatus::UpdatedAt),
                      F("URL", &ProviderStatus::URL)};
  }
};

struct ProviderCredits {
  double Remaining = 0;
  Time UpdatedAt{};

  bool operator==(const ProviderCredits&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Remaining", &ProviderCredits::Remaining),
                      F("UpdatedAt", &ProviderCredits::UpdatedAt)};
  }
};

struct ProviderResetCredits {
  int64_t AvailableCount = 0;  // >= 0
  Time NextExpiresAt{};
  Time UpdatedAt{};

  bool operator==(const ProviderResetCredits&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("AvailableCount", &ProviderResetCredits::AvailableCount),
                      F("NextExpiresAt", &ProviderResetCredits::NextExpiresAt),
                      F("UpdatedAt", &ProviderResetCredits::UpdatedAt)};
  }
};

struct ProviderPace {
  std::string Window;  // lower case
  std::string Stage;
  int64_t DeltaPercent = 0;
  int64_t ExpectedUsedPercent = 0;
  bool WillLastToReset = false;
  int64_t ETASeconds = 0;
  std::string Summary;

  bool operator==(const ProviderPace&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Window", &ProviderPace::Window),
                      F("Stage", &ProviderPace::Stage),
                      F("DeltaPercent", &ProviderPace::DeltaPercent),
                      F("ExpectedUsedPercent", &ProviderPace::ExpectedUsedPercent),
                      F("WillLastToReset", &ProviderPace::WillLastToReset),
                      F("ETASeconds", &ProviderPace::ETASeconds),
                      F("Summary", &ProviderPace::Summary)};
  }
};

struct UsageServiceUsage {
  std::string Service;
  double CreditsUsed = 0;

  bool operator==(const UsageServiceUsage&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Service", &UsageServiceUsage::Service),
                      F("CreditsUsed", &UsageServiceUsage::CreditsUsed)};
  }
};

struct UsageOverTimePoint {
  std::string Day;  // YYYY-MM-DD
  double TotalCreditsUsed = 0;
  std::vector<UsageServiceUsage> Services;  // largest first, at most 8

  bool operator==(const UsageOverTimePoint&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Day", &UsageOverTimePoint::Day),
                      F("TotalCreditsUsed", &UsageOverTimePoint::TotalCreditsUsed),
                      F("Services", &UsageOverTimePoint::Services, record::kNullIfEmpty)};
  }
};

struct ProviderUsageMeta {
  std::vector<UsageWindow> Windows;  // standard windows first, then extras
  std::optional<ProviderStatus> Status;
  std::optional<ProviderCredits> Credits;
  std::optional<ProviderResetCredits> ResetCredits;
  std::shared_ptr<const ProviderCostUsage> Cost;  // null when absent
  std::vector<ProviderPace> Pace;                 // in window key order
  std::vector<UsageOverTimePoint> OverTime;       // oldest first, at most 30

  // The form the display worker's provider-snapshots.json keeps.
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Windows", &ProviderUsageMeta::Windows, record::kNullIfEmpty),
                      F("Status", &ProviderUsageMeta::Status),
                      F("Credits", &ProviderUsageMeta::Credits),
                      F("ResetCredits", &ProviderUsageMeta::ResetCredits),
                      F("Cost", &ProviderUsageMeta::Cost),
                      F("Pace", &ProviderUsageMeta::Pace, record::kNullIfEmpty),
                      F("OverTime", &ProviderUsageMeta::OverTime, record::kNullIfEmpty)};
  }
};

// One provider's reading.
struct ParsedFrame {
  protocol::Frame Frame;
  std::string Provider;
  std::string Source;
  ProviderUsageMeta Meta;
  Time CollectedAt{};            // zero here; set by the serve reader and the display worker
  Time ActivityObservedAt{};     // the tool's own time stamp of the reading
  Time TokenStatsCollectedAt{};  // zero here; set by the display worker
  bool TokenHistoryGrowing = false;
  bool Stale = false;     // no usable figures (error entries)
  bool Terminal = false;  // the entry's error is one no retry clears
};

// "tallymeter returned no providers": the output held no entries at all.
const Error& ErrNoProviders();
// "tallymeter returned a global cli error": no entry gave a frame and one was
// the tool's own failure report (provider and source "cli").
const Error& ErrGlobalCLI();
// "unexpected provider payload": entries exist but none gave a frame.
const Error& ErrUnexpectedPayload();

// The frames of every entry that gives one, in entry order. Usage frames are
// normalised; error-entry frames are not (callers normalise every frame).
[[nodiscard]] Result<std::vector<ParsedFrame>> ParseAllProviders(std::string_view text, Time now = SystemClock().Now());

// The entry reports a failure: "error" is a non-empty object, non-blank
// text, or any other non-null value.
bool ProviderPayloadHasError(const Json& entry);
// The entry gives at least one usage window or carries credits.
bool ProviderPayloadHasUsage(const Json& entry);

[[nodiscard]] Result<ParsedFrame> ParseProviderPayload(const Json& entry, Time now = SystemClock().Now());
ProviderUsageMeta ParseProviderUsageMeta(const Json& entry, Time now = SystemClock().Now());
// Standard windows ("primary", "secondary", "tertiary"), then extra windows.
std::vector<UsageWindow> ParseUsageWindows(const Json& entry, Time now = SystemClock().Now());
// Frame bars from meta windows; windows with a blank id or label are left out.
std::vector<protocol::UsageWindow> UsageWindowsFromWindows(const std::vector<UsageWindow>& windows);

// The YYYY-MM-DD date that text starts with (after trimming), or "".
std::string UsageDayKey(std::string_view text);

}  // namespace glowdeck::tallymeter
