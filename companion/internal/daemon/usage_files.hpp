// The display worker's two files in the runtime root, which let a restarted
// worker and the local API show usage at once: last-good-frame.json (the
// last frame sent with fresh usage) and provider-snapshots.json (the
// collector's latest usage per provider and its last cycle). This file owns
// both formats, how they are written (plain in-place writes, mode 0644) and
// read back, the freshness test, and the expiry rules applied to snapshots
// before anyone shows them.
//
// Nothing here caches or locks: writers are the worker's tasks, readers may
// be anyone; a half-written file reads as nothing stored. Every function
// takes `home`, the user's home folder; a blank home means no path, so
// writes are skipped and reads find nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "daemon/bridge_types.hpp"
#include "daemon/tunables.hpp"
#include "protocol/frame.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::daemon {

inline constexpr char kLastGoodFrameFile[] = "last-good-frame.json";
inline constexpr char kProviderSnapshotsFile[] = "provider-snapshots.json";

// One provider's stored usage, in memory and on disk.
struct ProviderSnapshot {
  std::string Provider;  // the provider key
  protocol::Frame Frame;
  std::string Source;
  tallymeter::ProviderUsageMeta Meta;
  Time Collected{};
  bool Retained = false;  // the latest collection did not refresh it
  Time TokenStatsCollected{};
  bool TokenHistorySettled = false;
  Time ActivityObservedAt{};
  bool Terminal = false;   // unavailable in a way retrying will not cure
  bool NoReading = false;  // made from an unavailable reading, nothing usable before

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using S = ProviderSnapshot;
    return std::tuple{F("provider", &S::Provider),
                      F("frame", &S::Frame),
                      F("source", &S::Source, kOmitEmpty),
                      F("meta", &S::Meta),
                      F("collectedAt", &S::Collected),
                      F("retained", &S::Retained, kOmitEmpty),
                      F("tokenStatsCollectedAt", &S::TokenStatsCollected),
                      F("tokenHistorySettled", &S::TokenHistorySettled, kOmitEmpty),
                      F("activityObservedAt", &S::ActivityObservedAt),
                      F("terminal", &S::Terminal, kOmitEmpty),
                      F("noReading", &S::NoReading, kOmitEmpty)};
  }
};
using SnapshotMap = std::map<std::string, ProviderSnapshot>;

// The collector's last successful collection.
struct CollectorCycle {
  Time At{};
  int Providers = 0;  // readings the fetch returned
  int Succeeded = 0;  // usable readings stored

  bool operator==(const CollectorCycle&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("at", &CollectorCycle::At), F("providers", &CollectorCycle::Providers),
                      F("succeeded", &CollectorCycle::Succeeded)};
  }
};

// What the local API is handed; no file form of its own.
struct ProviderUsageSnapshot {
  std::string Provider;
  protocol::Frame Frame;
  std::string Source;
  tallymeter::ProviderUsageMeta Meta;
  Time CollectedAt{};
  bool Retained = false;
  Time TokenStatsCollectedAt{};
  bool TokenHistorySettled = false;
  Time ActivityObservedAt{};
  bool Stale = false;
  bool NoReading = false;
};

struct PersistedUsage {
  Time SavedAt{};
  std::string CurrentProvider;
  std::vector<ProviderUsageSnapshot> Providers;  // display order
};

// Both paths; "" when home is blank or has no runtime root.
std::string LastGoodFramePath(std::string_view home);
std::string ProviderSnapshotsPath(std::string_view home);

// at and now set, max_age positive and now - at <= max_age (a time in the
// future counts as fresh).
bool IsLastGoodFreshAt(Time at, Time now, Duration max_age);

// ---- last-good-frame.json ----------------------------------------------------

// Skipped (no error) for an error frame, a zero time or no path.
[[nodiscard]] Status PersistLastGood(std::string_view home, Time at, const protocol::Frame& frame);

struct StoredLastGood {
  protocol::Frame frame;  // normalised
  Time savedAt{};
};
// Any age; nullopt when missing, unreadable, undecodable or an error frame.
std::optional<StoredLastGood> LoadPersistedLastGoodAnyAge(std::string_view home);
// Only when fresh within LastGoodMaxAge(env).
std::optional<StoredLastGood> LoadPersistedLastGood(std::string_view home, Time now,
                                                    const EnvLookup& env = ProcessEnv());
// A missing file is no error.
[[nodiscard]] Status ClearPersistedLastGood(std::string_view home);

// ---- provider-snapshots.json ---------------------------------------------------

// Sorted by key; error frames left out; skipped for a zero now or no path.
[[nodiscard]] Status PersistProviderSnapshots(std::string_view home, const SnapshotMap& snapshots,
                                              const std::optional<CollectorCycle>& last_cycle, Time now);
// The provider list as written, for telling whether anything changed; ""
// when it cannot be encoded.
std::string EncodeProviderSnapshotsForCompare(const SnapshotMap& snapshots);

struct StoredSnapshots {
  SnapshotMap snapshots;
  Time savedAt{};
};
// Entries keyed by their normalised provider (later entries win), error
// frames skipped, token-statistics times repaired; nullopt when nothing is
// stored.
std::optional<StoredSnapshots> LoadPersistedProviderSnapshotsAnyAge(std::string_view home);
std::optional<CollectorCycle> LoadCollectorCycle(std::string_view home);

// The snapshots for the local API, expired and in display order; nullopt
// when none are stored. A zero now means the current time.
std::optional<PersistedUsage> LoadPersistedUsage(std::string_view home, Time now, const EnvLookup& env = ProcessEnv());

// Keys of the provider order variable that are present, then the rest sorted.
std::vector<std::string> OrderedProviderUsageKeys(const SnapshotMap& snapshots, const EnvLookup& env = ProcessEnv());
bool ProviderUsageSnapshotIsStale(Time now, const ProviderSnapshot& snapshot, const EnvLookup& env = ProcessEnv());

// ---- Expiry, on copies -----------------------------------------------------------

// The normalised frame has token totals or counts, or the meta has a cost.
bool SnapshotHasTokenStats(const ProviderSnapshot& snapshot);
// Token counts and cost dropped unless TokenStatsCollected is fresh.
ProviderSnapshot SnapshotWithFreshTokenStats(Time now, Duration max_age, ProviderSnapshot snapshot);
// Unchanged while Collected is fresh; else stale token statistics dropped
// and the usage cleared.
ProviderSnapshot SnapshotWithExpiredUsageCleared(Time now, Duration max_age, ProviderSnapshot snapshot);
// Usage marked unavailable and its figures removed; status, cost and token
// counts kept.
ProviderSnapshot SnapshotWithUsageCleared(ProviderSnapshot snapshot);

// ---- JSON forms (exposed for the local API and tests) ----------------------------

void WriteJSON(JsonWriter& w, const tallymeter::ProviderUsageMeta& meta);
void WriteJSON(JsonWriter& w, const ProviderSnapshot& snapshot);
void WriteJSON(JsonWriter& w, const CollectorCycle& cycle);
[[nodiscard]] Result<tallymeter::ProviderUsageMeta> UsageMetaFromJSON(const Json& j);
[[nodiscard]] Result<ProviderSnapshot> ProviderSnapshotFromJSON(const Json& j);

}  // namespace glowdeck::daemon
