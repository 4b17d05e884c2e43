/*
 * Decodes the two bodies of the local server and joins them into the windows that show real usage.
 * DecodeSnapshot and DecodeUsage parse the bodies, UsageForProvider picks the matching usage
 * entry, and NormalizeProvider combines it with the snapshot's provider. There the metadata is
 * indexed by normalised key, snapshot windows without a confirmed entry are dropped, and
 * positional windows that repeat a named one are removed.
 */
#include "tallymeter/dashboard/snapshot.hpp"

#include <cmath>
#include <functional>
#include <map>

#include "base/json.hpp"
#include "base/text.hpp"

namespace glowdeck::tallymeter::dashboard {
namespace {

// text is the list's own source text: error members keep their bytes ("{ }"
// is an error, "{}" is not).
Result<std::vector<UsageProvider>> DecodeUsageList(const Json& list, std::optional<std::string_view> text) {
  std::vector<UsageProvider> out;
  if (auto st = record::ReadValue(list, "providers", out, text); !st) return Fail(st.error());
  return out;
}

// ---- Normalising ----

struct WindowMetadata {
  bool usageKnown = true;
  bool synthetic = false;
  std::optional<int64_t> windowMinutes;
  std::optional<Time> metadataReset;
  // True for the three positional windows; only these can be dropped as duplicates.
  bool structuralAlias = false;
};

std::string NormalizeKey(std::string_view s) { return ToLower(TrimSpace(s)); }

// Merges the two spellings of each member, preferring WindowMinutes and ResetsAt. The percentage
// is left behind because the figure shown comes from the snapshot.
WindowMetadata FromRateWindow(const RateWindow& w) {
  WindowMetadata m;
  m.usageKnown = w.UsageKnown.value_or(true);
  m.synthetic = w.IsSyntheticPlaceholder || w.IsInformational || w.IsInformationalSnake;
  m.windowMinutes = w.WindowMinutes ? w.WindowMinutes : w.WindowMinutesSnake;
  m.metadataReset = w.ResetsAt ? w.ResetsAt : w.ResetAt;
  return m;
}

// Order matters, as later entries overwrite earlier ones. A named window with id " Weekly "
// replaces the positional "weekly" entry and is then no longer structural.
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
      // FromRateWindow has already turned an absent flag into true, so the raw member is consulted
      // again; otherwise an outer UsageKnown of false would be lost.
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

// Identity needs a reset time on both sides: two windows at 0 % without one stay separate. A
// missing length does not count against a match, but two different lengths do.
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
    if (!doc->is_object()) {
      return Fail(Errorf("json: cannot unmarshal {} into field snapshot of type object", JSONTypeName(*doc)));
    }
    if (auto st = record::Read(*doc, s, body); !st) return Fail(st.error());
  }
  // A null body ends here too, since it leaves the defaults. Schema 0 with a provider passes, as
  // does schema 1 without any.
  if (s.SchemaVersion == 0 && s.Providers.empty()) return Fail(ErrUnexpectedPayload());
  return s;
}

Result<std::vector<UsageProvider>> DecodeUsage(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(ErrUnexpectedPayload());
  if (doc->is_null()) return std::vector<UsageProvider>{};
  if (doc->is_array()) {
    // A failed decode falls through to the next shape; for an array that ends in the general
    // payload error, so the detail is dropped.
    if (auto list = DecodeUsageList(*doc, body)) return list;
  }
  if (!doc->is_object()) return Fail(ErrUnexpectedPayload());
  std::string_view key;
  if (const Json* providers = record::detail::Lookup(*doc, "providers", &key); providers && providers->is_array()) {
    if (auto list = DecodeUsageList(*providers, record::detail::MemberSlice(body, key))) return list;
  }
  UsageProvider one;
  // Unknown members are ignored, so even {} can be read as an entry. The non-blank provider is
  // what rejects it.
  if (record::Read(*doc, one, body) && !TrimSpace(one.Provider).empty()) return std::vector<UsageProvider>{one};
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
  // NaN must be caught first because clamp would pass it through; infinity gives 0, not 100.
  if (std::isnan(v) || std::isinf(v)) return 0;
  return std::clamp(v, 0.0, 100.0);
}

NormalizedProvider NormalizeProvider(const DashboardProvider& provider, const UsageProvider& usage) {
  NormalizedProvider out;
  out.ID = TrimSpace(provider.ID);
  out.UpdatedAt = provider.UpdatedAt;
  // An error in either record wins over any windows, but the id and update time are already filled
  // in.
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
    // The snapshot's own reset time wins; the window length exists only in the metadata.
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
