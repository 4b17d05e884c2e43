// Records of the usage tool's local server (the serve child) and the pure
// operations on them: decoding the dashboard snapshot and the per-provider
// usage metadata, and deciding which snapshot windows are real usage. The
// snapshot lists every window the tool knows of, placeholders included; only
// the metadata of GET /usage says which of them carry a known figure.
//
// Declared records: member names match exactly, else without regard to case;
// unknown members are ignored; a member of the wrong type fails the decode.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/error.hpp"

namespace glowdeck::tallymeter::dashboard {

struct DashboardWindow {
  std::string Kind;  // the window id; must match a metadata key
  std::string Label;
  std::optional<double> UsedPercent;
  std::optional<double> RemainingPercent;  // read, never used
  std::optional<Time> ResetAt;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("kind", &DashboardWindow::Kind),
                      F("label", &DashboardWindow::Label),
                      F("usedPercent", &DashboardWindow::UsedPercent),
                      F("remainingPercent", &DashboardWindow::RemainingPercent),
                      F("resetAt", &DashboardWindow::ResetAt)};
  }
};

struct DashboardProvider {
  std::string ID;
  std::string Name;
  std::string Source;
  std::vector<DashboardWindow> Windows;
  std::string Error;  // the member's JSON text, "" when missing or null
  std::optional<Time> UpdatedAt;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("id", &DashboardProvider::ID),
                      F("name", &DashboardProvider::Name),
                      F("source", &DashboardProvider::Source),
                      F("windows", &DashboardProvider::Windows),
                      F("error", &DashboardProvider::Error, record::kRaw),
                      F("updatedAt", &DashboardProvider::UpdatedAt)};
  }
};

// The body of GET /dashboard/v1/snapshot.
struct Snapshot {
  int64_t SchemaVersion = 0;
  std::optional<Time> GeneratedAt;  // reference of every countdown
  int64_t StaleAfterSeconds = 0;
  std::vector<DashboardProvider> Providers;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("schemaVersion", &Snapshot::SchemaVersion),
                      F("generatedAt", &Snapshot::GeneratedAt),
                      F("staleAfterSeconds", &Snapshot::StaleAfterSeconds),
                      F("providers", &Snapshot::Providers)};
  }
};

struct RateWindow {
  std::optional<double> UsedPercent;
  std::optional<int64_t> WindowMinutes;
  std::optional<int64_t> WindowMinutesSnake;  // used when WindowMinutes is absent
  std::optional<Time> ResetsAt;
  std::optional<Time> ResetAt;  // used when ResetsAt is absent
  bool IsSyntheticPlaceholder = false;
  bool IsInformational = false;
  bool IsInformationalSnake = false;
  std::optional<bool> UsageKnown;  // absent counts as known

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("usedPercent", &RateWindow::UsedPercent),
                      F("windowMinutes", &RateWindow::WindowMinutes),
                      F("window_minutes", &RateWindow::WindowMinutesSnake),
                      F("resetsAt", &RateWindow::ResetsAt),
                      F("resetAt", &RateWindow::ResetAt),
                      F("isSyntheticPlaceholder", &RateWindow::IsSyntheticPlaceholder),
                      F("isInformational", &RateWindow::IsInformational),
                      F("is_informational", &RateWindow::IsInformationalSnake),
                      F("usageKnown", &RateWindow::UsageKnown)};
  }
};

struct NamedRateWindow {
  std::string ID;     // key, first choice
  std::string Title;  // key, third choice
  std::string Label;  // never a key
  std::string Name;   // key, second choice
  RateWindow Window;
  std::optional<bool> UsageKnown;  // when Window's own is absent

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("id", &NamedRateWindow::ID),
                      F("title", &NamedRateWindow::Title),
                      F("label", &NamedRateWindow::Label),
                      F("name", &NamedRateWindow::Name),
                      F("window", &NamedRateWindow::Window),
                      F("usageKnown", &NamedRateWindow::UsageKnown)};
  }
};

struct UsageMetadata {
  std::optional<RateWindow> Primary;    // key "session"
  std::optional<RateWindow> Secondary;  // key "weekly"
  std::optional<RateWindow> Tertiary;   // key "tertiary"
  std::vector<NamedRateWindow> ExtraRateWindows;
  std::vector<NamedRateWindow> Extra;
  std::vector<NamedRateWindow> ExtraRateWindowsSnake;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("primary", &UsageMetadata::Primary),
                      F("secondary", &UsageMetadata::Secondary),
                      F("tertiary", &UsageMetadata::Tertiary),
                      F("extraRateWindows", &UsageMetadata::ExtraRateWindows),
                      F("extra", &UsageMetadata::Extra),
                      F("extra_rate_windows", &UsageMetadata::ExtraRateWindowsSnake)};
  }
};

// One entry of the body of GET /usage.
struct UsageProvider {
  std::string Provider;
  UsageMetadata Usage;
  std::string Error;  // the member's JSON text, "" when missing or null

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("provider", &UsageProvider::Provider),
                      F("usage", &UsageProvider::Usage),
                      F("error", &UsageProvider::Error, record::kRaw)};
  }
};

// A window confirmed as real usage (not the frame's bar, not the usage
// reader's window).
struct UsageWindow {
  std::string ID;  // the normalised kind
  std::string Label;
  double UsedPercent = 0;  // 0..100
  std::optional<Time> ResetAt;
  std::optional<int64_t> WindowMinutes;
};

struct NormalizedProvider {
  std::string ID;  // trimmed
  std::optional<Time> UpdatedAt;
  bool Unavailable = false;
  std::vector<UsageWindow> Windows;
};

// "unexpected dashboard usage payload": the body is none of the known shapes,
// or a snapshot of schema 0 without providers.
const Error& ErrUnexpectedPayload();

[[nodiscard]] Result<Snapshot> DecodeSnapshot(std::string_view body);

// A JSON array of entries (null gives none), an object whose "providers" is
// an array, or one entry with a non-blank provider.
[[nodiscard]] Result<std::vector<UsageProvider>> DecodeUsage(std::string_view body);

// The first entry whose provider matches id, both trimmed and lower-cased.
std::optional<UsageProvider> UsageForProvider(const std::vector<UsageProvider>& list, std::string_view id);

// Keeps the snapshot windows the metadata confirms as real usage; a provider
// left without windows, or with an error in either record, is unavailable.
NormalizedProvider NormalizeProvider(const DashboardProvider& provider, const UsageProvider& usage);

// A raw error member that is present and neither null nor an empty object.
bool HasProviderError(std::string_view raw);

// NaN and infinities give 0; everything else is limited to 0..100.
double ClampPercent(double v);

}  // namespace glowdeck::tallymeter::dashboard
