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
#include "base/error.hpp"

namespace glowdeck::tallymeter::dashboard {

struct DashboardWindow {
  std::string Kind;  // the window id; must match a metadata key
  std::string Label;
  std::optional<double> UsedPercent;
  std::optional<double> RemainingPercent;  // read, never used
  std::optional<Time> ResetAt;
};

struct DashboardProvider {
  std::string ID;
  std::string Name;
  std::string Source;
  std::vector<DashboardWindow> Windows;
  std::string Error;  // the member's JSON text, "" when missing or null
  std::optional<Time> UpdatedAt;
};

// The body of GET /dashboard/v1/snapshot.
struct Snapshot {
  int64_t SchemaVersion = 0;
  std::optional<Time> GeneratedAt;  // reference of every countdown
  int64_t StaleAfterSeconds = 0;
  std::vector<DashboardProvider> Providers;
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
};

struct NamedRateWindow {
  std::string ID;     // key, first choice
  std::string Title;  // key, third choice
  std::string Label;  // never a key
  std::string Name;   // key, second choice
  RateWindow Window;
  std::optional<bool> UsageKnown;  // when Window's own is absent
};

struct UsageMetadata {
  std::optional<RateWindow> Primary;    // key "session"
  std::optional<RateWindow> Secondary;  // key "weekly"
  std::optional<RateWindow> Tertiary;   // key "tertiary"
  std::vector<NamedRateWindow> ExtraRateWindows;
  std::vector<NamedRateWindow> Extra;
  std::vector<NamedRateWindow> ExtraRateWindowsSnake;
};

// One entry of the body of GET /usage.
struct UsageProvider {
  std::string Provider;
  UsageMetadata Usage;
  std::string Error;  // the member's JSON text, "" when missing or null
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
