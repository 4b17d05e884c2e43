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

std::string LastGoodFramePath(std::string_view home) {
  if (TrimSpace(home).empty()) return {};
  return runtimepaths::Path(home, kLastGoodFrameFile);
}

std::string ProviderSnapshotsPath(std::string_view home) {
  if (TrimSpace(home).empty()) return {};
  return runtimepaths::Path(home, kProviderSnapshotsFile);
}

bool IsLastGoodFreshAt(Time at, Time now, Duration max_age) {
  if (IsZero(at) || IsZero(now) || max_age <= Duration::zero()) return false;
  return SaturatingSub(now, at) <= max_age;
}

namespace {

std::string TimeText(Time t) { return FormatRFC3339Nano(t); }

Status WriteInPlace(const std::string& path, std::string_view data) {
  if (auto st = MakeDirs(filepath::Dir(path), 0755); !st) return st;
  return WriteFilePlain(path, data, 0644);
}

// ---- Reading helpers ----

Status ReadTime(const Json& obj, std::string_view name, Time& out) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(Errorf("json: cannot unmarshal {} into field {} of type time.Time", JSONTypeName(*v), name));
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Fail(Errorf("parsing time {} as RFC 3339", Quote(v->get_ref<const std::string&>())));
  out = *t;
  return Ok();
}

// Lists and records: absent or null leave out alone; a wrong type fails.
template <class T, class Decode>
Status ReadList(const Json& obj, std::string_view name, std::vector<T>& out, Decode decode) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(Errorf("json: cannot unmarshal {} into field {}", JSONTypeName(*v), name));
  out.clear();
  for (const Json& item : *v) {
    T value{};
    if (!item.is_null()) {
      if (!item.is_object()) return Fail(Errorf("json: cannot unmarshal {} into field {}", JSONTypeName(item), name));
      if (auto st = decode(item, value); !st) return st;
    }
    out.push_back(std::move(value));
  }
  return Ok();
}

template <class Decode>
Status ReadObject(const Json& obj, std::string_view name, Decode decode) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(Errorf("json: cannot unmarshal {} into field {}", JSONTypeName(*v), name));
  return decode(*v);
}

#define GD_TRY(expr)                 \
  do {                               \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

Status DecodeWindow(const Json& j, tm::UsageWindow& w) {
  GD_TRY(ReadField(j, "ID", w.ID));
  GD_TRY(ReadField(j, "Label", w.Label));
  GD_TRY(ReadField(j, "UsedPercent", w.UsedPercent));
  GD_TRY(ReadField(j, "ResetSec", w.ResetSec));
  GD_TRY(ReadField(j, "WindowMinutes", w.WindowMinutes));
  return Ok();
}

Status DecodeModel(const Json& j, tm::ProviderCostModel& m) {
  GD_TRY(ReadField(j, "Name", m.Name));
  GD_TRY(ReadField(j, "TotalTokens", m.TotalTokens));
  GD_TRY(ReadField(j, "CostUSD", m.CostUSD));
  return Ok();
}

Status DecodeDay(const Json& j, tm::ProviderCostDay& d) {
  GD_TRY(ReadField(j, "Day", d.Day));
  GD_TRY(ReadField(j, "TotalCostUSD", d.TotalCostUSD));
  GD_TRY(ReadField(j, "TotalTokens", d.TotalTokens));
  GD_TRY(ReadList(j, "Models", d.Models, DecodeModel));
  return Ok();
}

Status DecodeCost(const Json& j, tm::ProviderCostUsage& c) {
  GD_TRY(ReadField(j, "CurrencyCode", c.CurrencyCode));
  GD_TRY(ReadTime(j, "UpdatedAt", c.UpdatedAt));
  GD_TRY(ReadField(j, "TodayCostUSD", c.TodayCostUSD));
  GD_TRY(ReadField(j, "Last30DaysCostUSD", c.Last30DaysCostUSD));
  GD_TRY(ReadField(j, "Last30DaysTokens", c.Last30DaysTokens));
  GD_TRY(ReadField(j, "LatestTokens", c.LatestTokens));
  GD_TRY(ReadField(j, "TopModel", c.TopModel));
  GD_TRY(ReadList(j, "Daily", c.Daily, DecodeDay));
  GD_TRY(ReadField(j, "KnownZero", c.KnownZero));
  return Ok();
}

Status DecodePace(const Json& j, tm::ProviderPace& p) {
  GD_TRY(ReadField(j, "Window", p.Window));
  GD_TRY(ReadField(j, "Stage", p.Stage));
  GD_TRY(ReadField(j, "DeltaPercent", p.DeltaPercent));
  GD_TRY(ReadField(j, "ExpectedUsedPercent", p.ExpectedUsedPercent));
  GD_TRY(ReadField(j, "WillLastToReset", p.WillLastToReset));
  GD_TRY(ReadField(j, "ETASeconds", p.ETASeconds));
  GD_TRY(ReadField(j, "Summary", p.Summary));
  return Ok();
}

Status DecodeService(const Json& j, tm::UsageServiceUsage& s) {
  GD_TRY(ReadField(j, "Service", s.Service));
  GD_TRY(ReadField(j, "CreditsUsed", s.CreditsUsed));
  return Ok();
}

Status DecodeOverTime(const Json& j, tm::UsageOverTimePoint& p) {
  GD_TRY(ReadField(j, "Day", p.Day));
  GD_TRY(ReadField(j, "TotalCreditsUsed", p.TotalCreditsUsed));
  GD_TRY(ReadList(j, "Services", p.Services, DecodeService));
  return Ok();
}

void WriteTime(JsonWriter& w, std::string_view key, Time t) { w.Field(key, TimeText(t)); }

template <class T, class Put>
void WriteList(JsonWriter& w, std::string_view key, const std::vector<T>& list, Put put) {
  w.Key(key);
  // An empty list was never set: written as null, as the record's form has it.
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : list) put(item);
  w.EndArray();
}

void WriteCost(JsonWriter& w, const tm::ProviderCostUsage& c) {
  w.BeginObject();
  w.Field("CurrencyCode", c.CurrencyCode);
  WriteTime(w, "UpdatedAt", c.UpdatedAt);
  w.Field("TodayCostUSD", c.TodayCostUSD);
  w.Field("Last30DaysCostUSD", c.Last30DaysCostUSD);
  w.Field("Last30DaysTokens", c.Last30DaysTokens);
  w.Field("LatestTokens", c.LatestTokens);
  w.Field("TopModel", c.TopModel);
  WriteList(w, "Daily", c.Daily, [&](const tm::ProviderCostDay& d) {
    w.BeginObject();
    w.Field("Day", d.Day);
    w.Field("TotalCostUSD", d.TotalCostUSD);
    w.Field("TotalTokens", d.TotalTokens);
    WriteList(w, "Models", d.Models, [&](const tm::ProviderCostModel& m) {
      w.BeginObject();
      w.Field("Name", m.Name);
      w.Field("TotalTokens", m.TotalTokens);
      w.Field("CostUSD", m.CostUSD);
      w.EndObject();
    });
    w.EndObject();
  });
  w.Field("KnownZero", c.KnownZero);
  w.EndObject();
}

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
    ProviderSnapshot s = snapshots.at(key);
    s.Provider = NormalizeProviderKey(s.Provider);
    if (s.Provider.empty()) s.Provider = key;
    s.Frame = protocol::Normalize(s.Frame);
    if (!TrimSpace(s.Frame.Error).empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

void WriteSnapshotList(JsonWriter& w, const std::vector<ProviderSnapshot>& list) {
  w.BeginArray();
  for (const auto& s : list) WriteJSON(w, s);
  w.EndArray();
}

Result<Json> ReadJSONFile(const std::string& path) {
  if (path.empty()) return Fail(NewError("no path"));
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return ParseJSON(*data);
}

}  // namespace

// ---- JSON forms ------------------------------------------------------------------

void WriteJSON(JsonWriter& w, const tm::ProviderUsageMeta& meta) {
  w.BeginObject();
  WriteList(w, "Windows", meta.Windows, [&](const tm::UsageWindow& x) {
    w.BeginObject();
    w.Field("ID", x.ID);
    w.Field("Label", x.Label);
    w.Field("UsedPercent", x.UsedPercent);
    w.Field("ResetSec", x.ResetSec);
    w.Field("WindowMinutes", x.WindowMinutes);
    w.EndObject();
  });
  w.Key("Status");
  if (meta.Status) {
    w.BeginObject();
    w.Field("Indicator", meta.Status->Indicator);
    w.Field("Description", meta.Status->Description);
    WriteTime(w, "UpdatedAt", meta.Status->UpdatedAt);
    w.Field("URL", meta.Status->URL);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("Credits");
  if (meta.Credits) {
    w.BeginObject();
    w.Field("Remaining", meta.Credits->Remaining);
    WriteTime(w, "UpdatedAt", meta.Credits->UpdatedAt);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("ResetCredits");
  if (meta.ResetCredits) {
    w.BeginObject();
    w.Field("AvailableCount", meta.ResetCredits->AvailableCount);
    WriteTime(w, "NextExpiresAt", meta.ResetCredits->NextExpiresAt);
    WriteTime(w, "UpdatedAt", meta.ResetCredits->UpdatedAt);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("Cost");
  if (meta.Cost) {
    WriteCost(w, *meta.Cost);
  } else {
    w.Null();
  }
  WriteList(w, "Pace", meta.Pace, [&](const tm::ProviderPace& p) {
    w.BeginObject();
    w.Field("Window", p.Window);
    w.Field("Stage", p.Stage);
    w.Field("DeltaPercent", p.DeltaPercent);
    w.Field("ExpectedUsedPercent", p.ExpectedUsedPercent);
    w.Field("WillLastToReset", p.WillLastToReset);
    w.Field("ETASeconds", p.ETASeconds);
    w.Field("Summary", p.Summary);
    w.EndObject();
  });
  WriteList(w, "OverTime", meta.OverTime, [&](const tm::UsageOverTimePoint& p) {
    w.BeginObject();
    w.Field("Day", p.Day);
    w.Field("TotalCreditsUsed", p.TotalCreditsUsed);
    WriteList(w, "Services", p.Services, [&](const tm::UsageServiceUsage& s) {
      w.BeginObject();
      w.Field("Service", s.Service);
      w.Field("CreditsUsed", s.CreditsUsed);
      w.EndObject();
    });
    w.EndObject();
  });
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const ProviderSnapshot& s) {
  w.BeginObject();
  w.Field("provider", s.Provider);
  w.Key("frame");
  protocol::WriteJSON(w, s.Frame);
  w.FieldOmitEmpty("source", s.Source);
  w.Key("meta");
  WriteJSON(w, s.Meta);
  WriteTime(w, "collectedAt", s.Collected);
  w.FieldOmitEmpty("retained", s.Retained);
  WriteTime(w, "tokenStatsCollectedAt", s.TokenStatsCollected);
  w.FieldOmitEmpty("tokenHistorySettled", s.TokenHistorySettled);
  WriteTime(w, "activityObservedAt", s.ActivityObservedAt);
  w.FieldOmitEmpty("terminal", s.Terminal);
  w.FieldOmitEmpty("noReading", s.NoReading);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const CollectorCycle& c) {
  w.BeginObject();
  WriteTime(w, "at", c.At);
  w.Field("providers", c.Providers);
  w.Field("succeeded", c.Succeeded);
  w.EndObject();
}

Result<tm::ProviderUsageMeta> UsageMetaFromJSON(const Json& j) {
  tm::ProviderUsageMeta m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into meta", JSONTypeName(j)));
  auto st = [&]() -> Status {
    GD_TRY(ReadList(j, "Windows", m.Windows, DecodeWindow));
    GD_TRY(ReadObject(j, "Status", [&](const Json& v) -> Status {
      tm::ProviderStatus s;
      GD_TRY(ReadField(v, "Indicator", s.Indicator));
      GD_TRY(ReadField(v, "Description", s.Description));
      GD_TRY(ReadTime(v, "UpdatedAt", s.UpdatedAt));
      GD_TRY(ReadField(v, "URL", s.URL));
      m.Status = s;
      return Ok();
    }));
    GD_TRY(ReadObject(j, "Credits", [&](const Json& v) -> Status {
      tm::ProviderCredits c;
      GD_TRY(ReadField(v, "Remaining", c.Remaining));
      GD_TRY(ReadTime(v, "UpdatedAt", c.UpdatedAt));
      m.Credits = c;
      return Ok();
    }));
    GD_TRY(ReadObject(j, "ResetCredits", [&](const Json& v) -> Status {
      tm::ProviderResetCredits r;
      GD_TRY(ReadField(v, "AvailableCount", r.AvailableCount));
      GD_TRY(ReadTime(v, "NextExpiresAt", r.NextExpiresAt));
      GD_TRY(ReadTime(v, "UpdatedAt", r.UpdatedAt));
      m.ResetCredits = r;
      return Ok();
    }));
    GD_TRY(ReadObject(j, "Cost", [&](const Json& v) -> Status {
      auto c = std::make_shared<tm::ProviderCostUsage>();
      GD_TRY(DecodeCost(v, *c));
      m.Cost = std::move(c);
      return Ok();
    }));
    GD_TRY(ReadList(j, "Pace", m.Pace, DecodePace));
    GD_TRY(ReadList(j, "OverTime", m.OverTime, DecodeOverTime));
    return Ok();
  }();
  if (!st) return Fail(st.error());
  return m;
}

Result<ProviderSnapshot> ProviderSnapshotFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into providerSnapshot", JSONTypeName(j)));
  ProviderSnapshot s;
  auto st = [&]() -> Status {
    GD_TRY(ReadField(j, "provider", s.Provider));
    if (const Json* f = FindMember(j, "frame")) {
      auto frame = protocol::FrameFromJSON(*f);
      if (!frame) return Fail(frame.error());
      s.Frame = std::move(*frame);
    }
    GD_TRY(ReadField(j, "source", s.Source));
    if (const Json* m = FindMember(j, "meta")) {
      auto meta = UsageMetaFromJSON(*m);
      if (!meta) return Fail(meta.error());
      s.Meta = std::move(*meta);
    }
    GD_TRY(ReadTime(j, "collectedAt", s.Collected));
    GD_TRY(ReadField(j, "retained", s.Retained));
    GD_TRY(ReadTime(j, "tokenStatsCollectedAt", s.TokenStatsCollected));
    GD_TRY(ReadField(j, "tokenHistorySettled", s.TokenHistorySettled));
    GD_TRY(ReadTime(j, "activityObservedAt", s.ActivityObservedAt));
    GD_TRY(ReadField(j, "terminal", s.Terminal));
    GD_TRY(ReadField(j, "noReading", s.NoReading));
    return Ok();
  }();
  if (!st) return Fail(st.error());
  return s;
}

// ---- last-good-frame.json ----------------------------------------------------------

Status PersistLastGood(std::string_view home, Time at, const protocol::Frame& frame) {
  std::string path = LastGoodFramePath(home);
  if (!TrimSpace(frame.Error).empty() || IsZero(at) || path.empty()) return Ok();
  protocol::Frame normalised = protocol::Normalize(frame);
  JsonWriter w;
  w.BeginObject();
  w.Field("savedAt", TimeText(at));
  w.Key("frame");
  protocol::WriteJSON(w, normalised);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return WriteInPlace(path, *text);
}

std::optional<StoredLastGood> LoadPersistedLastGoodAnyAge(std::string_view home) {
  auto j = ReadJSONFile(LastGoodFramePath(home));
  if (!j || !j->is_object()) return std::nullopt;
  StoredLastGood out;
  if (!ReadTime(*j, "savedAt", out.savedAt)) return std::nullopt;
  if (const Json* f = FindMember(*j, "frame")) {
    auto frame = protocol::FrameFromJSON(*f);
    if (!frame) return std::nullopt;
    out.frame = std::move(*frame);
  }
  out.frame = protocol::Normalize(out.frame);
  if (!TrimSpace(out.frame.Error).empty()) return std::nullopt;
  return out;
}

std::optional<StoredLastGood> LoadPersistedLastGood(std::string_view home, Time now, const EnvLookup& env) {
  auto stored = LoadPersistedLastGoodAnyAge(home);
  if (!stored || !IsLastGoodFreshAt(stored->savedAt, now, LastGoodMaxAge(env))) return std::nullopt;
  return stored;
}

Status ClearPersistedLastGood(std::string_view home) {
  std::string path = LastGoodFramePath(home);
  if (path.empty()) return Ok();
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return Ok();
}

// ---- provider-snapshots.json ---------------------------------------------------------

Status PersistProviderSnapshots(std::string_view home, const SnapshotMap& snapshots,
                                const std::optional<CollectorCycle>& last_cycle, Time now) {
  std::string path = ProviderSnapshotsPath(home);
  if (IsZero(now) || path.empty()) return Ok();
  JsonWriter w;
  w.BeginObject();
  w.Field("savedAt", TimeText(now));
  w.Key("providers");
  WriteSnapshotList(w, SnapshotsForFile(snapshots));
  if (last_cycle) {
    w.Key("lastCycle");
    WriteJSON(w, *last_cycle);
  }
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return WriteInPlace(path, *text);
}

std::string EncodeProviderSnapshotsForCompare(const SnapshotMap& snapshots) {
  JsonWriter w;
  WriteSnapshotList(w, SnapshotsForFile(snapshots));
  auto text = w.Finish();
  return text ? *text : std::string();
}

std::optional<StoredSnapshots> LoadPersistedProviderSnapshotsAnyAge(std::string_view home) {
  auto j = ReadJSONFile(ProviderSnapshotsPath(home));
  if (!j || !j->is_object()) return std::nullopt;
  StoredSnapshots out;
  if (!ReadTime(*j, "savedAt", out.savedAt)) return std::nullopt;
  std::vector<ProviderSnapshot> entries;
  if (const Json* list = FindMember(*j, "providers")) {
    if (!list->is_array()) return std::nullopt;
    for (const Json& item : *list) {
      if (item.is_null()) {
        entries.emplace_back();
        continue;
      }
      auto s = ProviderSnapshotFromJSON(item);
      if (!s) return std::nullopt;
      entries.push_back(std::move(*s));
    }
  }
  if (const Json* cycle = FindMember(*j, "lastCycle"); cycle && !cycle->is_object()) return std::nullopt;
  for (auto& s : entries) {
    std::string key = NormalizeProviderKey(s.Provider);
    if (key.empty()) key = NormalizeProviderKey(s.Frame.Provider);
    if (key.empty()) continue;
    s.Provider = key;
    s.Frame = protocol::Normalize(s.Frame);
    if (!TrimSpace(s.Frame.Error).empty()) continue;
    // Files from before the statistics had their own time stamp.
    if (SnapshotHasTokenStats(s) && IsZero(s.TokenStatsCollected)) {
      s.TokenStatsCollected = !IsZero(s.ActivityObservedAt) ? s.ActivityObservedAt : s.Collected;
    }
    out.snapshots[key] = std::move(s);
  }
  if (out.snapshots.empty()) return std::nullopt;
  return out;
}

std::optional<CollectorCycle> LoadCollectorCycle(std::string_view home) {
  auto j = ReadJSONFile(ProviderSnapshotsPath(home));
  if (!j || !j->is_object()) return std::nullopt;
  const Json* c = FindMember(*j, "lastCycle");
  if (!c || !c->is_object()) return std::nullopt;
  CollectorCycle cycle;
  if (!ReadTime(*c, "at", cycle.At) || !ReadField(*c, "providers", cycle.Providers) ||
      !ReadField(*c, "succeeded", cycle.Succeeded)) {
    return std::nullopt;
  }
  return cycle;
}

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
  if (snapshot.Retained) return true;
  return !IsLastGoodFreshAt(snapshot.Collected, now, ProviderSnapshotMaxAge(env));
}

std::optional<PersistedUsage> LoadPersistedUsage(std::string_view home, Time now, const EnvLookup& env) {
  auto stored = LoadPersistedProviderSnapshotsAnyAge(home);
  if (!stored || stored->snapshots.empty()) return std::nullopt;
  if (IsZero(now)) now = SystemClock().Now();
  PersistedUsage usage;
  usage.SavedAt = stored->savedAt;
  if (auto last = LoadPersistedLastGoodAnyAge(home)) usage.CurrentProvider = NormalizeProviderKey(last->frame.Provider);
  Duration max_age = ProviderSnapshotMaxAge(env);
  for (const auto& key : OrderedProviderUsageKeys(stored->snapshots, env)) {
    const ProviderSnapshot& original = stored->snapshots.at(key);
    ProviderSnapshot s = SnapshotWithExpiredUsageCleared(now, max_age, SnapshotWithFreshTokenStats(now, max_age, original));
    s.Frame = protocol::Normalize(s.Frame);
    std::string provider = NormalizeProviderKey(s.Frame.Provider);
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
  s.TokenStatsCollected = Time{};
  s.TokenHistorySettled = false;
  return s;
}

ProviderSnapshot SnapshotWithExpiredUsageCleared(Time now, Duration max_age, ProviderSnapshot s) {
  if (IsLastGoodFreshAt(s.Collected, now, max_age)) return s;
  return SnapshotWithUsageCleared(SnapshotWithFreshTokenStats(now, max_age, std::move(s)));
}

ProviderSnapshot SnapshotWithUsageCleared(ProviderSnapshot s) {
  s.Frame = protocol::Normalize(s.Frame);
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
