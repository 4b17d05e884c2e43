#include "tallymeter/dashboard/snapshot.hpp"

#include <cmath>
#include <functional>
#include <map>

#include "base/json.hpp"
#include "base/text.hpp"

namespace glowdeck::tallymeter::dashboard {
namespace {

Error TypeError(const Json& v, std::string_view name, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(v), name, want);
}

Status ReadTime(const Json& object, std::string_view name, std::optional<Time>& out) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, name, "time.Time"));
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t) return Fail(Errorf("parsing time {} as RFC 3339 failed", Quote(v->get<std::string>())));
  out = *t;
  return Ok();
}

Status ReadNumber(const Json& object, std::string_view name, std::optional<double>& out) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  if (!v->is_number()) return Fail(TypeError(*v, name, "float64"));
  out = v->get<double>();
  return Ok();
}

Status ReadInt(const Json& object, std::string_view name, std::optional<int64_t>& out) {
  if (!FindMember(object, name)) return Ok();
  int64_t n = 0;
  if (auto s = ReadField(object, name, n); !s) return s;
  out = n;
  return Ok();
}

Status ReadBool(const Json& object, std::string_view name, std::optional<bool>& out) {
  if (!FindMember(object, name)) return Ok();
  bool b = false;
  if (auto s = ReadField(object, name, b); !s) return s;
  out = b;
  return Ok();
}

// The member's JSON text; a parsed tree has lost the original spacing, so
// this is its compact form.
void ReadRaw(const Json& object, std::string_view name, std::string& out) {
  if (const Json* v = FindMember(object, name)) out = v->dump();
}

Status FirstFailure(std::initializer_list<Status> steps) {
  for (const auto& s : steps) {
    if (!s) return s;
  }
  return Ok();
}

template <class T>
Status ReadObject(const Json& v, std::string_view name, T& out, Status (*decode)(const Json&, T&)) {
  if (!v.is_object()) return Fail(TypeError(v, name, "object"));
  return decode(v, out);
}

template <class T>
Status ReadList(const Json& object, std::string_view name, std::vector<T>& out, Status (*decode)(const Json&, T&)) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, name, "array"));
  std::vector<T> items;
  for (const auto& item : *v) {
    T t;
    if (auto s = ReadObject(item, name, t, decode); !s) return s;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return Ok();
}

Status DecodeWindow(const Json& j, DashboardWindow& w) {
  return FirstFailure({ReadField(j, "kind", w.Kind), ReadField(j, "label", w.Label),
                       ReadNumber(j, "usedPercent", w.UsedPercent),
                       ReadNumber(j, "remainingPercent", w.RemainingPercent), ReadTime(j, "resetAt", w.ResetAt)});
}

Status DecodeProvider(const Json& j, DashboardProvider& p) {
  ReadRaw(j, "error", p.Error);
  return FirstFailure({ReadField(j, "id", p.ID), ReadField(j, "name", p.Name), ReadField(j, "source", p.Source),
                       ReadList(j, "windows", p.Windows, DecodeWindow), ReadTime(j, "updatedAt", p.UpdatedAt)});
}

Status DecodeRateWindow(const Json& j, RateWindow& w) {
  return FirstFailure({ReadNumber(j, "usedPercent", w.UsedPercent), ReadInt(j, "windowMinutes", w.WindowMinutes),
                       ReadInt(j, "window_minutes", w.WindowMinutesSnake), ReadTime(j, "resetsAt", w.ResetsAt),
                       ReadTime(j, "resetAt", w.ResetAt),
                       ReadField(j, "isSyntheticPlaceholder", w.IsSyntheticPlaceholder),
                       ReadField(j, "isInformational", w.IsInformational),
                       ReadField(j, "is_informational", w.IsInformationalSnake),
                       ReadBool(j, "usageKnown", w.UsageKnown)});
}

Status ReadOptionalRateWindow(const Json& object, std::string_view name, std::optional<RateWindow>& out) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  RateWindow w;
  if (auto s = ReadObject(*v, name, w, DecodeRateWindow); !s) return s;
  out = std::move(w);
  return Ok();
}

Status DecodeNamedWindow(const Json& j, NamedRateWindow& w) {
  Status window = Ok();
  if (const Json* v = FindMember(j, "window")) window = ReadObject(*v, "window", w.Window, DecodeRateWindow);
  return FirstFailure({ReadField(j, "id", w.ID), ReadField(j, "title", w.Title), ReadField(j, "label", w.Label),
                       ReadField(j, "name", w.Name), window, ReadBool(j, "usageKnown", w.UsageKnown)});
}

Status DecodeMetadata(const Json& j, UsageMetadata& m) {
  return FirstFailure({ReadOptionalRateWindow(j, "primary", m.Primary),
                       ReadOptionalRateWindow(j, "secondary", m.Secondary),
                       ReadOptionalRateWindow(j, "tertiary", m.Tertiary),
                       ReadList(j, "extraRateWindows", m.ExtraRateWindows, DecodeNamedWindow),
                       ReadList(j, "extra", m.Extra, DecodeNamedWindow),
                       ReadList(j, "extra_rate_windows", m.ExtraRateWindowsSnake, DecodeNamedWindow)});
}

Status DecodeUsageProvider(const Json& j, UsageProvider& p) {
  ReadRaw(j, "error", p.Error);
  Status usage = Ok();
  if (const Json* v = FindMember(j, "usage")) usage = ReadObject(*v, "usage", p.Usage, DecodeMetadata);
  return FirstFailure({ReadField(j, "provider", p.Provider), usage});
}

Result<std::vector<UsageProvider>> DecodeUsageList(const Json& list) {
  std::vector<UsageProvider> out;
  for (const auto& item : list) {
    UsageProvider p;
    if (auto s = ReadObject(item, "providers", p, DecodeUsageProvider); !s) return Fail(s.error());
    out.push_back(std::move(p));
  }
  return out;
}

// ---- Normalising ----

struct WindowMetadata {
  bool usageKnown = true;
  bool synthetic = false;
  std::optional<int64_t> windowMinutes;
  std::optional<Time> metadataReset;
  bool structuralAlias = false;
};

std::string NormalizeKey(std::string_view s) { return ToLower(TrimSpace(s)); }

WindowMetadata FromRateWindow(const RateWindow& w) {
  WindowMetadata m;
  m.usageKnown = w.UsageKnown.value_or(true);
  m.synthetic = w.IsSyntheticPlaceholder || w.IsInformational || w.IsInformationalSnake;
  m.windowMinutes = w.WindowMinutes ? w.WindowMinutes : w.WindowMinutesSnake;
  m.metadataReset = w.ResetsAt ? w.ResetsAt : w.ResetAt;
  return m;
}

std::map<std::string, WindowMetadata> IndexUsageMetadata(const UsageMetadata& usage) {
  std::map<std::string, WindowMetadata> index;
  auto structural = [&](const std::optional<RateWindow>& w, const char* key) {
    if (!w) return;
    WindowMetadata m = FromRateWindow(*w);
    m.structuralAlias = true;
    index[key] = m;
  };
  structural(usage.Primary, "session");
  structural(usage.Secondary, "weekly");
  structural(usage.Tertiary, "tertiary");
  auto named = [&](const std::vector<NamedRateWindow>& list) {
    for (const auto& n : list) {
      std::string key = NormalizeKey(n.ID);
      if (key.empty()) key = NormalizeKey(n.Name);
      if (key.empty()) key = NormalizeKey(n.Title);
      if (key.empty()) continue;
      WindowMetadata m = FromRateWindow(n.Window);
      m.usageKnown = n.Window.UsageKnown ? *n.Window.UsageKnown : n.UsageKnown.value_or(true);
      index[key] = m;
    }
  };
  named(usage.ExtraRateWindows);
  named(usage.ExtraRateWindowsSnake);
  named(usage.Extra);
  return index;
}

struct Candidate {
  UsageWindow window;
  bool structural = false;
};

bool SamePercent(double a, double b) { return std::fabs(a - b) <= 1e-9; }

bool SameWindowIdentity(const UsageWindow& a, const UsageWindow& b) {
  if (!SamePercent(a.UsedPercent, b.UsedPercent)) return false;
  if (!a.ResetAt || !b.ResetAt || *a.ResetAt != *b.ResetAt) return false;
  if (a.WindowMinutes && b.WindowMinutes && *a.WindowMinutes != *b.WindowMinutes) return false;
  return true;
}

}  // namespace

const Error& ErrUnexpectedPayload() {
  static const Error e = NewError("unexpected dashboard usage payload");
  return e;
}

Result<Snapshot> DecodeSnapshot(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  Snapshot s;
  if (!doc->is_null()) {
    if (!doc->is_object()) return Fail(TypeError(*doc, "snapshot", "object"));
    auto st = FirstFailure({ReadField(*doc, "schemaVersion", s.SchemaVersion), ReadTime(*doc, "generatedAt", s.GeneratedAt),
                            ReadField(*doc, "staleAfterSeconds", s.StaleAfterSeconds),
                            ReadList(*doc, "providers", s.Providers, DecodeProvider)});
    if (!st) return Fail(st.error());
  }
  if (s.SchemaVersion == 0 && s.Providers.empty()) return Fail(ErrUnexpectedPayload());
  return s;
}

Result<std::vector<UsageProvider>> DecodeUsage(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(ErrUnexpectedPayload());
  if (doc->is_null()) return std::vector<UsageProvider>{};
  if (doc->is_array()) {
    if (auto list = DecodeUsageList(*doc)) return list;
  }
  if (!doc->is_object()) return Fail(ErrUnexpectedPayload());
  if (const Json* providers = FindMember(*doc, "providers"); providers && providers->is_array()) {
    if (auto list = DecodeUsageList(*providers)) return list;
  }
  UsageProvider one;
  if (DecodeUsageProvider(*doc, one) && !TrimSpace(one.Provider).empty()) return std::vector<UsageProvider>{one};
  return Fail(ErrUnexpectedPayload());
}

std::optional<UsageProvider> UsageForProvider(const std::vector<UsageProvider>& list, std::string_view id) {
  const std::string want = NormalizeKey(id);
  for (const auto& p : list) {
    if (NormalizeKey(p.Provider) == want) return p;
  }
  return std::nullopt;
}

bool HasProviderError(std::string_view raw) {
  std::string_view t = TrimSpaceView(raw);
  return !t.empty() && t != "null" && t != "{}";
}

double ClampPercent(double v) {
  if (std::isnan(v) || std::isinf(v)) return 0;
  return std::clamp(v, 0.0, 100.0);
}

NormalizedProvider NormalizeProvider(const DashboardProvider& provider, const UsageProvider& usage) {
  NormalizedProvider out;
  out.ID = TrimSpace(provider.ID);
  out.UpdatedAt = provider.UpdatedAt;
  if (HasProviderError(provider.Error) || HasProviderError(usage.Error)) {
    out.Unavailable = true;
    return out;
  }
  const auto index = IndexUsageMetadata(usage.Usage);
  std::vector<Candidate> candidates;
  for (const auto& w : provider.Windows) {
    std::string key = NormalizeKey(w.Kind);
    std::string label = TrimSpace(w.Label);
    if (key.empty() || label.empty() || !w.UsedPercent) continue;
    auto it = index.find(key);
    if (it == index.end() || !it->second.usageKnown || it->second.synthetic) continue;
    Candidate c;
    c.window.ID = key;
    c.window.Label = label;
    c.window.UsedPercent = ClampPercent(*w.UsedPercent);
    c.window.ResetAt = w.ResetAt ? w.ResetAt : it->second.metadataReset;
    c.window.WindowMinutes = it->second.windowMinutes;
    c.structural = it->second.structuralAlias;
    candidates.push_back(std::move(c));
  }
  // A positional window that repeats a named one is the same bar twice.
  for (size_t i = 0; i < candidates.size(); ++i) {
    bool alias = false;
    if (candidates[i].structural) {
      for (size_t j = 0; j < candidates.size() && !alias; ++j) {
        alias = j != i && !candidates[j].structural && SameWindowIdentity(candidates[i].window, candidates[j].window);
      }
    }
    if (!alias) out.Windows.push_back(candidates[i].window);
  }
  out.Unavailable = out.Windows.empty();
  return out;
}

}  // namespace glowdeck::tallymeter::dashboard
