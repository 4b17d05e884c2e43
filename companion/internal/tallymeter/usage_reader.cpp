/*
 * Turns the raw JSON text of a usage report into one frame per provider entry, accepting several
 * spellings and locations for the same fact. ParseAllProviders splits the text into entries and
 * hands each to ParseProviderPayload, which sends error entries to ParseErrorPayload and builds a
 * usage frame from the rest. The small parsers in the unnamed namespace each read one section of
 * an entry and return an empty result when it holds nothing usable, so one odd section does not
 * cost the others. Lookup lists are in order of preference. The only state held between calls is
 * constant, and the current time is passed in.
 */
#include "tallymeter/usage_reader.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "tallymeter/lenient_json.hpp"
#include "tallymeter/provider_status.hpp"

namespace glowdeck::tallymeter {

// Built on the first call and then shared, so the error is ready whenever another static
// initialiser might ask for it. The two functions below work the same way, and ParseAllProviders
// matches entry errors against ErrGlobalCLI.
const Error& ErrNoProviders() {
  static const Error e = NewError("tallymeter returned no providers");
  return e;
}

const Error& ErrGlobalCLI() {
  static const Error e = NewError("tallymeter returned a global cli error");
  return e;
}

const Error& ErrUnexpectedPayload() {
  static const Error e = NewError("unexpected provider payload");
  return e;
}

namespace {

// The service cap is applied twice: to each parsed point, and again after points of the same day
// are merged.
constexpr size_t kMaxServicesPerDay = 8;
constexpr size_t kMaxOverTimeDays = 30;

// Whole seconds from now until t, truncated; 0 when t is not in the future.
int64_t SecondsUntil(Time t, Time now) {
  // Returning early keeps the result from going negative. Truncation means 90.9 seconds gives 90,
  // and 0.4 seconds gives 0, the same as a time already past.
  if (t <= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(SaturatingSub(t, now)).count();
}

// Missing text, unreadable text and a past instant all give 0, so callers cannot tell them apart
// and treat 0 as having no countdown.
int64_t SecondsUntilRFC3339(std::string_view text, Time now) {
  if (text.empty()) return 0;
  auto t = ParseRFC3339(text);
  return t ? SecondsUntil(*t, now) : 0;
}

int64_t ClampPercent(int64_t v) { return std::clamp<int64_t>(v, 0, 100); }

bool UsageWindowUnavailable(const Json& object) {
  if (!object.is_object()) return false;
  // An absent flag stays nullopt, which equals neither true nor false below. Only an explicit
  // usageKnown of false or an informational flag of true rules a window out.
  auto read_bool = [&](const char* key) -> std::optional<bool> {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return AnyToBool(*it);
  };
  if (read_bool("usageKnown") == std::optional<bool>(false)) return true;
  return read_bool("isInformational") == std::optional<bool>(true) ||
         read_bool("is_informational") == std::optional<bool>(true);
}

// A known usage percentage, clamped to 0..100, or nullopt when unknown. An
// unavailable window object on the way makes it unknown outright.
std::optional<int64_t> KnownUsagePercentAtPaths(const Json& object, Keys paths) {
  if (UsageWindowUnavailable(object)) return std::nullopt;
  for (std::string_view path : paths) {
    const Json* v = GetPath(object, path);
    if (v == nullptr) continue;
    if (v->is_object()) {
      // Returns instead of moving on, so a window marked unavailable is not replaced by a figure
      // from a less preferred path.
      if (UsageWindowUnavailable(*v)) return std::nullopt;
      if (auto n = IntAtPathsWithPresence(*v, {"usedPercent", "used_percent", "percent", "usagePercent"})) {
        return ClampPercent(*n);
      }
      // An object without a readable percentage says nothing either way, so the next path gets its
      // turn.
      continue;
    }
    // Covers a bare value in place of a window object: "primary": 42 gives 42, and 130 is clamped
    // to 100.
    if (auto n = AnyToInt(*v)) return ClampPercent(*n);
  }
  return std::nullopt;
}

int64_t ResetSecondsFromWindowMap(const Json& object, Time now) {
  // A stated number of seconds wins over a reset instant, even when it is 0 or negative: -5
  // becomes 0 and the instant is not consulted.
  if (auto n = IntAtPathsWithPresence(object, {"resetSecs", "resetSeconds", "reset_after_seconds"})) {
    return std::max<int64_t>(*n, 0);
  }
  return SecondsUntilRFC3339(FirstString(object, {"resetsAt", "resetAt", "resets_at"}), now);
}

std::optional<UsageWindow> ParseUsageWindowMap(const Json& object, std::string_view id, std::string_view label,
                                               Time now) {
  auto pct = KnownUsagePercentAtPaths(object, {"usedPercent", "used_percent", "percent", "usagePercent"});
  // Without a known percentage there is no window at all, so an unknown reading does not show up
  // as 0 percent used.
  if (!pct) return std::nullopt;
  UsageWindow w;
  w.ID = TrimLower(id);
  w.Label = TrimSpace(label);
  w.UsedPercent = *pct;
  w.ResetSec = ResetSecondsFromWindowMap(object, now);
  w.WindowMinutes = IntAtPathsWithPresence(object, {"windowMinutes", "window_minutes"}).value_or(0);
  return w;
}

std::string LabelOr(const Json& object, std::string_view fallback_id) {
  std::string label = FirstString(object, {"label", "title", "name"});
  return label.empty() ? HumanLabel(fallback_id) : label;
}

void AppendExtraWindows(const Json& entry, Time now, std::vector<UsageWindow>& out) {
  const Json* container = GetPath(entry, "usage.extra");
  // The first path that resolves is the only one used, whatever its type. If it holds neither an
  // object nor an array, no extra windows are added and later paths are not tried.
  if (container == nullptr) container = GetPath(entry, "extra");
  if (container == nullptr) container = GetPath(entry, "usage.extraRateWindows");
  if (container == nullptr) container = GetPath(entry, "extraRateWindows");
  if (container == nullptr) return;
  if (container->is_object()) {
    // nlohmann keeps object members sorted by key, bytewise.
    for (const auto& [key, value] : container->items()) {
      if (!value.is_object()) continue;
      if (auto w = ParseUsageWindowMap(value, key, LabelOr(value, key), now)) out.push_back(std::move(*w));
    }
    return;
  }
  if (!container->is_array()) return;
  int position = 0;
  for (const auto& element : *container) {
    // Counted before the type check, so generated ids follow the place in the array: in [5, {...}]
    // the object without an id becomes extra-2.
    ++position;
    if (!element.is_object()) continue;
    std::string id = FirstString(element, {"id", "key", "name"});
    if (id.empty()) id = fmt::format("extra-{}", position);
    std::string label = LabelOr(element, id);
    auto window = element.find("window");
    // An element may carry its figures in a nested "window" object. The id and label still come
    // from the outer element; percentage, reset and length come from the nested one.
    const Json& values = (window != element.end() && window->is_object()) ? *window : element;
    if (auto w = ParseUsageWindowMap(values, id, label, now)) out.push_back(std::move(*w));
  }
}

std::optional<ProviderStatus> ParseStatus(const Json& entry) {
  auto it = entry.find("status");
  if (it == entry.end() || !it->is_object()) return std::nullopt;
  ProviderStatus s;
  s.Indicator = FirstString(*it, {"indicator", "status"});
  s.Description = FirstString(*it, {"description", "summary", "message"});
  s.URL = FirstString(*it, {"url", "statusPageURL", "statusLinkURL"});
  s.UpdatedAt = FirstRFC3339AtPaths(*it, {"updatedAt"});
  // A time stamp alone is not a status, so it does not keep the record.
  if (s.Indicator.empty() && s.Description.empty() && s.URL.empty()) return std::nullopt;
  return s;
}

std::optional<ProviderCredits> ParseCredits(const Json& entry) {
  auto it = entry.find("credits");
  if (it == entry.end() || !it->is_object()) return std::nullopt;
  auto remaining = FloatAtPaths(*it, {"remaining", "remainingCredits", "balance"});
  // A balance of 0 is a real reading and is kept; only a missing or unreadable one drops the
  // record.
  if (!remaining) return std::nullopt;
  return ProviderCredits{.Remaining = *remaining, .UpdatedAt = FirstRFC3339AtPaths(*it, {"updatedAt"})};
}

std::optional<ProviderResetCredits> ParseResetCredits(const Json& entry) {
  const Json* c = GetPath(entry, "usage.codexResetCredits");
  if (c == nullptr) c = GetPath(entry, "codexResetCredits");
  if (c == nullptr || !c->is_object()) return std::nullopt;
  ProviderResetCredits r;
  // Missing and negative counts both become 0, which lets the list below supply the number.
  int64_t count = std::max<int64_t>(IntAtPathsWithPresence(*c, {"availableCount", "available_count"}).value_or(0), 0);
  auto credits = c->find("credits");
  if (credits != c->end() && credits->is_array()) {
    int64_t available = 0;
    for (const auto& e : *credits) {
      if (!e.is_object()) continue;
      std::string status = TrimLower(FirstString(e, {"status"}));
      // A credit with no status counts as available. Skipping the others here also keeps their
      // expiry times out of NextExpiresAt.
      if (!status.empty() && status != "available") continue;
      ++available;
      Time expires = FirstRFC3339AtPaths(e, {"expires_at", "expiresAt"});
      // A zero time means not set, so it must not win the comparison for the earliest expiry.
      if (!IsZero(expires) && (IsZero(r.NextExpiresAt) || expires < r.NextExpiresAt)) r.NextExpiresAt = expires;
    }
    // A positive stated count takes precedence over the list. With no stated count and three
    // credits, one of them "used", the result is 2.
    if (count == 0) count = available;
  }
  r.AvailableCount = count;
  r.UpdatedAt = FirstRFC3339AtPaths(*c, {"updatedAt", "updated_at"});
  if (r.AvailableCount == 0 && IsZero(r.NextExpiresAt) && IsZero(r.UpdatedAt)) return std::nullopt;
  return r;
}

std::vector<ProviderPace> ParsePace(const Json& entry) {
  std::vector<ProviderPace> out;
  auto it = entry.find("pace");
  if (it == entry.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    if (!value.is_object()) continue;
    ProviderPace p;
    p.Window = TrimLower(key);
    p.Stage = FirstString(value, {"stage"});
    p.DeltaPercent = IntAtPathsWithPresence(value, {"deltaPercent"}).value_or(0);
    p.ExpectedUsedPercent = IntAtPathsWithPresence(value, {"expectedUsedPercent"}).value_or(0);
    p.WillLastToReset = BoolAtPaths(value, {"willLastToReset"});
    p.ETASeconds = IntAtPathsWithPresence(value, {"etaSeconds"}).value_or(0);
    p.Summary = FirstString(value, {"summary"});
    // Numbers alone do not keep an entry; it needs a stage or a summary.
    if (p.Stage.empty() && p.Summary.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Largest first; ties by lower-cased name; then cut to the first 8.
void OrderAndCutServices(std::vector<UsageServiceUsage>& services) {
  // Sorting must come before the cut so that the smallest users are the ones dropped. Names that
  // differ only in case and have equal credits keep their input order.
  std::stable_sort(services.begin(), services.end(), [](const UsageServiceUsage& a, const UsageServiceUsage& b) {
    if (a.CreditsUsed != b.CreditsUsed) return a.CreditsUsed > b.CreditsUsed;
    return ToLower(a.Service) < ToLower(b.Service);
  });
  if (services.size() > kMaxServicesPerDay) services.resize(kMaxServicesPerDay);
}

std::vector<UsageServiceUsage> ParseServiceList(const Json* value) {
  std::vector<UsageServiceUsage> out;
  auto keep = [&](std::string name, double credits) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative
    // amounts; a NaN would break the ordering the sort relies on.
    if (TrimSpaceView(name).empty() || !(credits > 0)) return;
    out.push_back({std::move(name), credits});
  };
  if (value == nullptr) return out;
  // Two shapes are accepted: an object mapping service names to credits, such as {"chat": 3}, and
  // an array of objects naming the service and its credits.
  if (value->is_object()) {
    for (const auto& [key, v] : value->items()) {
      if (auto credits = AnyToFloat(v)) keep(TrimSpace(key), *credits);
    }
  } else if (value->is_array()) {
    for (const auto& e : *value) {
      if (!e.is_object()) continue;
      if (auto credits = FloatAtPaths(e, {"creditsUsed", "credits", "usage"})) {
        keep(FirstString(e, {"service", "label", "name"}), *credits);
      }
    }
  }
  OrderAndCutServices(out);
  return out;
}

std::optional<UsageOverTimePoint> ParseUsageOverTimePoint(const Json& element) {
  UsageOverTimePoint p;
  p.Day = UsageDayKey(FirstString(element, {"day", "date", "dayKey"}));
  if (p.Day.empty()) return std::nullopt;
  auto services = element.find("services");
  p.Services = ParseServiceList(services == element.end() ? nullptr : &*services);
  auto total = FloatAtPaths(element, {"totalCreditsUsed", "total", "creditsUsed"});
  // Handles flat records, where the element itself names one service and its credits. The total
  // was read first because it doubles as that service's amount.
  if (p.Services.empty()) {
    std::string name = FirstString(element, {"service", "label", "name"});
    if (!name.empty() && total) p.Services.push_back({name, *total});
  }
  // With no stated total, the services kept in the list are summed: 3 and 1.5 give 4.5. A stated
  // total is used as it is, even if the services add up to something else.
  if (!total) {
    double sum = 0;
    for (const auto& s : p.Services) sum += s.CreditsUsed;
    total = sum;
  }
  p.TotalCreditsUsed = std::max(*total, 0.0);
  if (p.TotalCreditsUsed == 0 && p.Services.empty()) return std::nullopt;
  return p;
}

// Combines points of the same day, as a list of single credit events may hold many for one day.
// Two chat events of 2 and 3 become one chat entry of 5 and a day total of 5. Totals are added
// separately from services, so credits not assigned to a service still count.
std::vector<UsageOverTimePoint> MergeUsageOverTimePoints(const std::vector<UsageOverTimePoint>& points) {
  struct Day {
    double total = 0;
    std::vector<UsageServiceUsage> services;  // first-seen order before sorting
  };
  // The keys are fixed-width year-month-day text, so the map's text order is also date order. The
  // cut to the newest days below depends on this.
  std::map<std::string, Day> days;  // ascending day keys
  for (const auto& p : points) {
    std::string key = TrimSpace(p.Day);
    if (key.empty()) continue;
    Day& d = days[key];
    if (p.TotalCreditsUsed > 0) d.total += p.TotalCreditsUsed;
    for (const auto& s : p.Services) {
      if (!(s.CreditsUsed > 0)) continue;
      std::string name = TrimSpace(s.Service);
      // Names are matched exactly after trimming, so "Chat" and "chat" stay separate services.
      auto it = std::find_if(d.services.begin(), d.services.end(),
                             [&](const UsageServiceUsage& have) { return have.Service == name; });
      if (it == d.services.end()) {
        d.services.push_back({name, s.CreditsUsed});
      } else {
        it->CreditsUsed += s.CreditsUsed;
      }
    }
  }
  std::vector<UsageOverTimePoint> out;
  for (auto& [key, d] : days) {
    OrderAndCutServices(d.services);
    out.push_back({key, d.total, std::move(d.services)});
  }
  // Drops the oldest days from the front: 35 days lose the first 5. The size check must come
  // first, or the iterator arithmetic would step before the beginning.
  if (out.size() > kMaxOverTimeDays) out.erase(out.begin(), out.end() - kMaxOverTimeDays);
  return out;
}

// Tries the possible locations in order and uses the first that yields at least one valid point.
// Lists are not combined across locations, since they may describe the same usage and would then
// be counted twice.
std::vector<UsageOverTimePoint> ParseUsageOverTime(const Json& entry) {
  for (std::string_view path :
       {"openaiDashboard.usageBreakdown", "openaiDashboard.dailyBreakdown", "openaiDashboard.creditEvents",
        "usageBreakdown", "dailyBreakdown", "creditEvents", "usage.overTime", "usage.history", "credits.events"}) {
    const Json* list = GetPath(entry, path);
    if (list == nullptr || !list->is_array()) continue;
    std::vector<UsageOverTimePoint> points;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      if (auto p = ParseUsageOverTimePoint(e)) points.push_back(std::move(*p));
    }
    if (!points.empty()) return MergeUsageOverTimePoints(points);
  }
  return {};
}

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Builds a frame without figures for an entry that reports a failure. The caller must have checked
// ProviderPayloadHasError first, because at("error") throws when the key is absent.
Result<ParsedFrame> ParseErrorPayload(const Json& entry) {
  std::string id = TrimLower(FirstString(entry, {"provider", "id", "slug", "name"}));
  std::string source = TrimLower(FirstString(entry, {"source"}));
  // The tool's own failure belongs to no provider, so it becomes an error that ParseAllProviders
  // can recognise instead of a frame.
  if (id == "cli" && source == "cli") return Fail(ErrGlobalCLI());
  if (id.empty()) return Fail(NewError("provider error payload has no identity"));
  std::string label = FirstString(entry, {"label", "displayName"});
  if (label.empty()) label = HumanLabel(id);
  std::string text;
  const Json& err = entry.at("error");
  // An error of any other type, such as true or a number, leaves the text empty and still produces
  // a stale frame.
  if (err.is_object()) {
    text = FirstString(err, {"message", "kind"});
  } else if (err.is_string()) {
    text = err.get<std::string>();
  }
  ParsedFrame pf;
  pf.Frame.V = 1;
  pf.Frame.Provider = id;
  pf.Frame.Label = label;
  pf.Frame.UsageUnavailable = true;
  pf.Provider = id;
  pf.Source = source;
  pf.Stale = true;
  pf.Terminal = ClassifyProviderError(text) == kStatusUnsupported;
  return pf;
}

}  // namespace

// Checks the first ten characters as a real calendar date and ignores what follows, so a full time
// stamp is reduced to its written date with no time zone conversion.
std::string UsageDayKey(std::string_view text) {
  std::string_view t = TrimSpaceView(text);
  if (t.size() < 10) return {};
  std::string_view d = t.substr(0, 10);
  auto digits = [&](size_t from, size_t n, int& out) {
    out = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (d[i] < '0' || d[i] > '9') return false;
      out = out * 10 + (d[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0;
  if (!digits(0, 4, year) || d[4] != '-' || !digits(5, 2, month) || d[7] != '-' || !digits(8, 2, day)) return {};
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it is used as an index into kDays.
  if (month < 1 || month > 12 || day < 1) return {};
  int max_day = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day > max_day) return {};
  return std::string(d);
}

bool ProviderPayloadHasError(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("error");
  if (it == entry.end() || it->is_null()) return false;
  if (it->is_object()) return !it->empty();
  // Borrows the stored string instead of copying it, which is valid because is_string was just
  // checked.
  if (it->is_string()) return !TrimSpaceView(it->get_ref<const std::string&>()).empty();
  return true;
}

std::vector<UsageWindow> ParseUsageWindows(const Json& entry, Time now) {
  struct Standard {
    const char* id;
    const char* label;
    std::vector<std::string_view> paths;
  };
  static const Standard kStandard[] = {
      {"primary", "Session", {"usage.primary", "primary"}},
      {"secondary", "Weekly", {"usage.secondary", "secondary", "openaiDashboard.secondaryLimit"}},
      {"tertiary", "Tertiary", {"usage.tertiary", "tertiary", "openaiDashboard.tertiaryLimit"}},
  };
  std::vector<UsageWindow> out;
  if (!entry.is_object()) return out;
  // Gives at most one window per standard id. A path whose object has no known percentage is
  // passed over, so "secondary" can still be filled from the openaiDashboard limit.
  for (const auto& s : kStandard) {
    for (std::string_view path : s.paths) {
      const Json* v = GetPath(entry, path);
      if (v == nullptr || !v->is_object()) continue;
      if (auto w = ParseUsageWindowMap(*v, s.id, s.label, now)) {
        out.push_back(std::move(*w));
        break;
      }
    }
  }
  AppendExtraWindows(entry, now, out);
  return out;
}

bool ProviderPayloadHasUsage(const Json& entry) {
  if (!entry.is_object()) return false;
  if (!ParseUsageWindows(entry).empty()) return true;
  for (std::string_view path : {"credits", "openaiDashboard.credits", "openaiDashboard.balance"}) {
    const Json* v = GetPath(entry, path);
    // Presence is enough here: even a credits object without a readable balance counts, although
    // ParseCredits would drop it.
    if (v != nullptr && !v->is_null()) return true;
  }
  return false;
}

std::vector<protocol::UsageWindow> UsageWindowsFromWindows(const std::vector<UsageWindow>& windows) {
  std::vector<protocol::UsageWindow> out;
  for (const auto& w : windows) {
    if (TrimSpaceView(w.ID).empty() || TrimSpaceView(w.Label).empty()) continue;
    out.push_back({.ID = w.ID, .Label = w.Label, .Percent = w.UsedPercent, .ResetSec = w.ResetSec});
  }
  return out;
}

// Each section is parsed on its own, so one that is missing or of the wrong type leaves only its
// own field empty.
ProviderUsageMeta ParseProviderUsageMeta(const Json& entry, Time now) {
  ProviderUsageMeta meta;
  if (!entry.is_object()) return meta;
  meta.Windows = ParseUsageWindows(entry, now);
  meta.Status = ParseStatus(entry);
  meta.Credits = ParseCredits(entry);
  meta.ResetCredits = ParseResetCredits(entry);
  meta.Pace = ParsePace(entry);
  meta.OverTime = ParseUsageOverTime(entry);
  return meta;
}

Result<ParsedFrame> ParseProviderPayload(const Json& entry, Time now) {
  if (!entry.is_object()) return Fail(ErrUnexpectedPayload());
  // Errors are checked before usage, so an entry with both gives an error frame and its figures
  // are not read.
  if (ProviderPayloadHasError(entry)) return ParseErrorPayload(entry);

  std::string id = FirstString(entry, {"provider", "id", "slug", "name"});
  std::string source = FirstString(entry, {"source"});
  std::string own_label = FirstString(entry, {"label", "displayName", "name"});
  // Either an id or a label is enough. With only a label, the provider id stays empty; with only
  // an id, the label is derived from it.
  if (id.empty() && own_label.empty()) return Fail(NewError("provider identity missing in tallymeter output"));
  std::string label = own_label.empty() ? HumanLabel(id) : own_label;

  // These look-ups also accept bare numbers, which ParseUsageWindows does not, since it takes
  // objects only. An entry with just "primary": 42 has no bars and gets its session figure here.
  auto session = KnownUsagePercentAtPaths(entry, {"usage.primary", "primary", "session"});
  auto weekly =
      KnownUsagePercentAtPaths(entry, {"usage.secondary", "secondary", "weekly", "openaiDashboard.secondaryLimit"});

  std::string reset_window = "primary";
  std::string reset_text = FirstStringAtPaths(entry, {"usage.primary.resetsAt", "primary.resetsAt"});
  if (reset_text.empty()) {
    // Remembers which window the reset text came from, because that name becomes part of the reset
    // source key.
    reset_window = "secondary";
    reset_text = FirstStringAtPaths(entry, {"usage.secondary.resetsAt"});
  }
  int64_t reset_secs = SecondsUntilRFC3339(reset_text, now);
  // Decided before the bars may replace the countdown below.
  std::string reset_source = reset_secs > 0 ? protocol::ResetSourceKey(id, reset_window) : std::string();

  ParsedFrame pf;
  pf.ActivityObservedAt =
      FirstRFC3339AtPaths(entry, {"usage.updatedAt", "openaiDashboard.updatedAt", "credits.updatedAt", "updatedAt"});
  pf.Meta = ParseProviderUsageMeta(entry, now);
  std::vector<protocol::UsageWindow> bars = UsageWindowsFromWindows(pf.Meta.Windows);

  protocol::Frame f;
  f.V = 2;
  f.Provider = id;
  f.Label = label;
  // Bars take precedence, and the separately read values fill in when there are too few of them.
  // The 0 used as a last resort is told apart from a real 0 by the unavailable flags below.
  f.Session = !bars.empty() ? bars[0].Percent : session.value_or(0);
  f.ResetSec = !bars.empty() ? bars[0].ResetSec : reset_secs;
  f.Weekly = bars.size() >= 2 ? bars[1].Percent : weekly.value_or(0);
  f.ResetSource = reset_source;
  f.UsageUnavailable = bars.empty() && !session && !weekly;
  f.SessionUnavailable = !session;
  f.WeeklyUnavailable = !weekly;
  // Moving the bars has to come after every read of them above, since the vector should not be
  // relied on afterwards.
  f.UsageWindows = std::move(bars);

  pf.Frame = protocol::Normalize(f);
  pf.Provider = id;
  pf.Source = source;
  return pf;
}

Result<std::vector<ParsedFrame>> ParseAllProviders(std::string_view text, Time now) {
  auto entries = ExtractProvidersFromRawJSON(text);
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return Fail(ErrNoProviders());
  std::vector<ParsedFrame> frames;
  bool global_cli = false;
  for (const auto& entry : *entries) {
    // One bad entry does not spoil the rest: non-objects are skipped, and a failed entry only
    // matters if no frame results.
    if (!entry.is_object()) continue;
    auto pf = ParseProviderPayload(entry, now);
    if (pf) {
      frames.push_back(std::move(*pf));
    } else if (Is(pf.error(), ErrGlobalCLI())) {
      global_cli = true;
    }
  }
  if (!frames.empty()) return frames;
  // The tool's own failure is the more telling cause, so it wins over the general error. Other
  // entry errors, such as a missing identity, are reported as an unexpected payload.
  return Fail(global_cli ? ErrGlobalCLI() : ErrUnexpectedPayload());
}

}  // namespace glowdeck::tallymeter
