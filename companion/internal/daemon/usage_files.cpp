/*
 * Keeps the last good frame and the per-provider snapshots in two JSON files and turns them back
 * into a usage view. The writers normalise frames, keep those with error text off the disk, and
 * quietly do nothing for a blank home or a zero time; the loaders answer nullopt for a missing or
 * undecodable file. LoadPersistedUsage joins the two: snapshots supply the providers and the last
 * good frame names the current one. Age is judged at read time on copies, so expiry blanks numbers
 * in the result and leaves the files alone.
 */
#include "daemon/usage_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::daemon {

namespace tm = tallymeter;

// A blank home gives an empty path, which the functions below take as "no storage": writing and
// clearing report success, and loading finds nothing.
std::string LastGoodFramePath(std::string_view home) {
  if (TrimSpace(home).empty()) return {};
  return runtimepaths::Path(home, kLastGoodFrameFile);
}

std::string ProviderSnapshotsPath(std::string_view home) {
  if (TrimSpace(home).empty()) return {};
  return runtimepaths::Path(home, kProviderSnapshotsFile);
}

// The limit is inclusive: with a max age of 10 minutes, a stamp exactly 10 minutes old is still
// fresh. A stamp later than now also passes, while a zero time on either side or a non-positive
// limit never does.
bool IsLastGoodFreshAt(Time at, Time now, Duration max_age) {
  if (IsZero(at) || IsZero(now) || max_age <= Duration::zero()) return false;
  return SaturatingSub(now, at) <= max_age;
}

namespace {

Status WriteInPlace(const std::string& path, std::string_view data) {
  // The directory may not exist before the first write, and the file cannot be created without it.
  if (auto st = MakeDirs(filepath::Dir(path), 0755); !st) return st;
  return WriteFilePlain(path, data, 0644);
}

// The two files' own records.
struct LastGoodFile {
  Time savedAt{};
  protocol::Frame frame;
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("savedAt", &LastGoodFile::savedAt), F("frame", &LastGoodFile::frame)};
  }
};

struct SnapshotsFile {
  Time savedAt{};
  std::vector<ProviderSnapshot> providers;
  // Left out of the file when there is no cycle, and then read back as nullopt.
  std::optional<CollectorCycle> lastCycle;
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("savedAt", &SnapshotsFile::savedAt), F("providers", &SnapshotsFile::providers),
                      F("lastCycle", &SnapshotsFile::lastCycle, record::kOmitEmpty)};
  }
};

// Fixes the order of the entries, so equal snapshot sets give equal text in the file and in the
// comparison form.
std::vector<std::string> SortedKeys(const SnapshotMap& snapshots) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : snapshots) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Steps shared by the file and its comparison form: sorted keys, provider
// normalised (else the map key), frame normalised, error frames left out.
std::vector<ProviderSnapshot> SnapshotsForFile(const SnapshotMap& snapshots) {
  std::vector<ProviderSnapshot> out;
  for (const auto& key : SortedKeys(snapshots)) {
    // Works on a copy, so the caller's map keeps its frames and provider names as they were.
    ProviderSnapshot s = snapshots.at(key);
    s.Provider = NormalizeProviderKey(s.Provider);
    if (s.Provider.empty()) s.Provider = key;
    s.Frame = protocol::Normalize(s.Frame);
    if (!TrimSpace(s.Frame.Error).empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// The whole file decoded; nullopt when it is missing or any part of it does
// not decode.
template <class T>
std::optional<T> ReadRecordFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  auto file = record::Unmarshal<T>(*data);
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace

// ---- JSON forms ------------------------------------------------------------------

void WriteJSON(JsonWriter& w, const tm::ProviderUsageMeta& meta) { record::Write(w, meta); }
void WriteJSON(JsonWriter& w, const ProviderSnapshot& s) { record::Write(w, s); }
void WriteJSON(JsonWriter& w, const CollectorCycle& c) { record::Write(w, c); }

Result<tm::ProviderUsageMeta> UsageMetaFromJSON(const Json& j) {
  tm::ProviderUsageMeta m;
  // A JSON null stands for an empty meta; other non-objects are errors. ProviderSnapshotFromJSON
  // is stricter and refuses null as well.
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into meta", JSONTypeName(j)));
  if (auto st = record::Read(j, m); !st) return Fail(st.error());
  return m;
}

Result<ProviderSnapshot> ProviderSnapshotFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into providerSnapshot", JSONTypeName(j)));
  ProviderSnapshot s;
  if (auto st = record::Read(j, s); !st) return Fail(st.error());
  return s;
}

// ---- last-good-frame.json ----------------------------------------------------------

Status PersistLastGood(std::string_view home, Time at, const protocol::Frame& frame) {
  std::string path = LastGoodFramePath(home);
  if (!TrimSpace(frame.Error).empty() || IsZero(at) || path.empty()) return Ok();
  auto text = record::Marshal(LastGoodFile{at, protocol::Normalize(frame)});
  if (!text) return Fail(text.error());
  return WriteInPlace(path, *text);
}

// Applies no age limit and returns the save time so that the caller can. The frame is normalised
// and checked for error text again, because the file's content is not assumed to have come through
// PersistLastGood.
std::optional<StoredLastGood> LoadPersistedLastGoodAnyAge(std::string_view home) {
  auto file = ReadRecordFile<LastGoodFile>(LastGoodFramePath(home));
  if (!file) return std::nullopt;
  StoredLastGood out{std::move(file->frame), file->savedAt};
  out.frame = protocol::Normalize(out.frame);
  if (!TrimSpace(out.frame.Error).empty()) return std::nullopt;
  return out;
}

// Adds the age check to the loader above. At the default of 10 minutes, a frame saved 11 minutes
// ago gives nullopt, yet its file stays on disk.
std::optional<StoredLastGood> LoadPersistedLastGood(std::string_view home, Time now, const EnvLookup& env) {
  auto stored = LoadPersistedLastGoodAnyAge(home);
  if (!stored || !IsLastGoodFreshAt(stored->savedAt, now, LastGoodMaxAge(env))) return std::nullopt;
  return stored;
}

Status ClearPersistedLastGood(std::string_view home) {
  std::string path = LastGoodFramePath(home);
  if (path.empty()) return Ok();
  // A file that is already gone counts as cleared, so repeated calls succeed.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return Ok();
}

// ---- provider-snapshots.json ---------------------------------------------------------

Status PersistProviderSnapshots(std::string_view home, const SnapshotMap& snapshots,
                                const std::optional<CollectorCycle>& last_cycle, Time now) {
  std::string path = ProviderSnapshotsPath(home);
  if (IsZero(now) || path.empty()) return Ok();
  // Replaces the whole file, even when no snapshot survives the filter. The snapshot loader then
  // reports nullopt, but LoadCollectorCycle can still read the cycle.
  auto text = record::Marshal(SnapshotsFile{now, SnapshotsForFile(snapshots), last_cycle});
  if (!text) return Fail(text.error());
  return WriteInPlace(path, *text);
}

// Covers the entries only, without the save time or the cycle, so a later save of unchanged
// snapshots compares equal. A failed encoding gives an empty string.
std::string EncodeProviderSnapshotsForCompare(const SnapshotMap& snapshots) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& s : SnapshotsForFile(snapshots)) record::Write(w, s);
  w.EndArray();
  auto text = w.Finish();
  return text ? *text : std::string();
}

std::optional<StoredSnapshots> LoadPersistedProviderSnapshotsAnyAge(std::string_view home) {
  auto file = ReadRecordFile<SnapshotsFile>(ProviderSnapshotsPath(home));
  if (!file) return std::nullopt;
  StoredSnapshots out;
  out.savedAt = file->savedAt;
  std::vector<ProviderSnapshot>& entries = file->providers;
  for (auto& s : entries) {
    std::string key = NormalizeProviderKey(s.Provider);
    // The entry's own provider decides the key and the frame's is the fallback; with neither, the
    // entry is dropped.
    if (key.empty()) key = NormalizeProviderKey(s.Frame.Provider);
    if (key.empty()) continue;
    s.Provider = key;
    s.Frame = protocol::Normalize(s.Frame);
    if (!TrimSpace(s.Frame.Error).empty()) continue;
    // Files from before the statistics had their own time stamp.
    if (SnapshotHasTokenStats(s) && IsZero(s.TokenStatsCollected)) {
      // Uses the activity time, else the collection time. Left at zero, the stamp would never
      // count as fresh, and SnapshotWithFreshTokenStats would wipe the statistics.
      s.TokenStatsCollected = !IsZero(s.ActivityObservedAt) ? s.ActivityObservedAt : s.Collected;
    }
    // Entries whose names reduce to one key collapse here, and the last one in the file wins.
    out.snapshots[key] = std::move(s);
  }
  // A file with no usable entry looks the same to the caller as no file at all.
  if (out.snapshots.empty()) return std::nullopt;
  return out;
}

// Does not depend on the snapshots being usable, but the file is decoded as a whole, so a provider
// entry that fails to decode loses the cycle too.
std::optional<CollectorCycle> LoadCollectorCycle(std::string_view home) {
  auto file = ReadRecordFile<SnapshotsFile>(ProviderSnapshotsPath(home));
  if (!file) return std::nullopt;
  return file->lastCycle;
}

// Configured providers come first, then the rest in key order. With snapshots for claude, codex
// and gemini and an order of "gemini,other", the result is gemini, claude, codex; "other" has no
// snapshot and is skipped.
std::vector<std::string> OrderedProviderUsageKeys(const SnapshotMap& snapshots, const EnvLookup& env) {
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const auto& key : CollectorProviderOrder(env)) {
    if (snapshots.contains(key) && used.insert(key).second) out.push_back(key);
  }
  for (const auto& [key, s] : snapshots) {  // std::map: already in byte order
    if (!used.contains(key)) out.push_back(key);
  }
  return out;
}

bool ProviderUsageSnapshotIsStale(Time now, const ProviderSnapshot& snapshot, const EnvLookup& env) {
  // A retained snapshot is stale however recently it was collected.
  if (snapshot.Retained) return true;
  return !IsLastGoodFreshAt(snapshot.Collected, now, ProviderSnapshotMaxAge(env));
}

std::optional<PersistedUsage> LoadPersistedUsage(std::string_view home, Time now, const EnvLookup& env) {
  auto stored = LoadPersistedProviderSnapshotsAnyAge(home);
  if (!stored || stored->snapshots.empty()) return std::nullopt;
  // Against a zero time no stamp is fresh, so every provider would come out expired; the system
  // clock steps in.
  if (IsZero(now)) now = SystemClock().Now();
  PersistedUsage usage;
  usage.SavedAt = stored->savedAt;
  // A missing or unusable last good frame is no failure; the first provider in display order takes
  // its place at the end.
  if (auto last = LoadPersistedLastGoodAnyAge(home)) usage.CurrentProvider = NormalizeProviderKey(last->frame.Provider);
  Duration max_age = ProviderSnapshotMaxAge(env);
  for (const auto& key : OrderedProviderUsageKeys(stored->snapshots, env)) {
    const ProviderSnapshot& original = stored->snapshots.at(key);
    // Token statistics and usage limits expire separately, each by its own stamp. With a 10 minute
    // limit, a snapshot collected 12 minutes ago whose statistics are 3 minutes old loses its
    // limits but keeps its token totals and cost.
    ProviderSnapshot s = SnapshotWithExpiredUsageCleared(now, max_age, SnapshotWithFreshTokenStats(now, max_age, original));
    s.Frame = protocol::Normalize(s.Frame);
    std::string provider = NormalizeProviderKey(s.Frame.Provider);
    // The frame may name a different provider from the entry; only a blank name is filled from the
    // key, while the outer Provider is always the key.
    s.Frame.Provider = provider.empty() ? key : provider;
    if (s.Frame.UsageMode.empty()) s.Frame.UsageMode = "used";
    ProviderUsageSnapshot out;
    out.Provider = key;
    out.Frame = std::move(s.Frame);
    out.Source = TrimSpace(s.Source);
    out.Meta = std::move(s.Meta);
    out.CollectedAt = s.Collected;
    out.Retained = s.Retained;
    out.TokenStatsCollectedAt = s.TokenStatsCollected;
    out.TokenHistorySettled = s.TokenHistorySettled;
    out.ActivityObservedAt = s.ActivityObservedAt;
    // Judged on the stored snapshot. Staleness does not imply blank numbers: a retained snapshot
    // collected within the limit is marked stale but keeps its readings.
    out.Stale = ProviderUsageSnapshotIsStale(now, original, env);
    out.NoReading = s.NoReading;
    usage.Providers.push_back(std::move(out));
  }
  if (usage.CurrentProvider.empty() && !usage.Providers.empty()) usage.CurrentProvider = usage.Providers.front().Provider;
  return usage;
}

// ---- Expiry ------------------------------------------------------------------------------

bool SnapshotHasTokenStats(const ProviderSnapshot& snapshot) {
  protocol::Frame f = protocol::Normalize(snapshot.Frame);
  return f.TokenTotalsKnown || f.SessionTokens > 0 || f.WeekTokens > 0 || f.TotalTokens > 0 ||
         snapshot.Meta.Cost != nullptr;
}

ProviderSnapshot SnapshotWithFreshTokenStats(Time now, Duration max_age, ProviderSnapshot s) {
  if (IsLastGoodFreshAt(s.TokenStatsCollected, now, max_age)) return s;
  s.Frame.SessionTokens = 0;
  s.Frame.WeekTokens = 0;
  s.Frame.TotalTokens = 0;
  s.Frame.TokenTotalsKnown = false;
  s.Meta.Cost = nullptr;
  // The stamp goes together with the numbers, so the cleared statistics cannot pass as fresh
  // later.
  s.TokenStatsCollected = Time{};
  s.TokenHistorySettled = false;
  return s;
}

// While the collection time is fresh this returns the snapshot untouched, old token statistics
// included. That is why LoadPersistedUsage runs SnapshotWithFreshTokenStats on its own first.
ProviderSnapshot SnapshotWithExpiredUsageCleared(Time now, Duration max_age, ProviderSnapshot s) {
  if (IsLastGoodFreshAt(s.Collected, now, max_age)) return s;
  return SnapshotWithUsageCleared(SnapshotWithFreshTokenStats(now, max_age, std::move(s)));
}

ProviderSnapshot SnapshotWithUsageCleared(ProviderSnapshot s) {
  s.Frame = protocol::Normalize(s.Frame);
  // The flags go with the zeros below, so a cleared reading can be told from a real 0. Token
  // totals and cost are not touched here, since they follow their own stamp.
  s.Frame.UsageUnavailable = true;
  s.Frame.SessionUnavailable = true;
  s.Frame.WeeklyUnavailable = true;
  s.Frame.Session = 0;
  s.Frame.Weekly = 0;
  s.Frame.ResetSec = 0;
  s.Frame.UsageWindows.clear();
  s.Frame.UsageSlots.clear();
  s.Meta.Windows.clear();
  s.Meta.Credits.reset();
  s.Meta.ResetCredits.reset();
  s.Meta.Pace.clear();
  s.Meta.OverTime.clear();
  return s;
}

}  // namespace glowdeck::daemon
