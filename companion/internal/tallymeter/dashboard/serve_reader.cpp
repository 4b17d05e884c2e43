/*
 * Turns one snapshot reply and a set of per-provider usage replies into display frames, and
 * refills the serve-usage cache from the same replies. Control runs in a fixed order: the cache
 * generation is read, the snapshot is fetched, its provider ids drive the usage probes, and then
 * each provider is normalized, framed and given a cache entry. The usage probes share a
 * mutex-guarded tally, so single failures are tolerated while one probe succeeds. A failure of the
 * whole fetch empties the cache, and a success stores under the generation read at the start.
 */
#include "tallymeter/dashboard/serve_reader.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "httpclient/url.hpp"
#include "tallymeter/lenient_json.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "tallymeter/provider_status.hpp"

namespace glowdeck::tallymeter {
namespace {

using std::chrono::seconds;

// The snapshot request finishes before the usage probes begin, so this limit and the usage budget
// add up instead of overlapping.
constexpr Duration kSnapshotTimeout = seconds(30);
constexpr Duration kUsageBudget = seconds(40);
// Used when the snapshot's stale-after value is zero or negative.
constexpr Duration kDefaultCacheTTL = seconds(120);
constexpr char kSnapshotPath[] = "/dashboard/v1/snapshot";
constexpr char kUsagePath[] = "/usage";

class DashboardHTTP {
 public:
  DashboardHTTP(std::string endpoint, std::string token, const DashboardReadOptions& options)
      : endpoint_(std::move(endpoint)), token_(std::move(token)), options_(options) {}

  // GET of path plus query with the bearer token; the body of a 2xx reply.
  Result<std::string> Get(const Context& ctx, std::string_view path, std::string_view query) const {
    httpclient::Request req;
    req.url = endpoint_ + std::string(path) + std::string(query);
    req.headers.Set("Authorization", "Bearer " + token_);
    req.ctx = ctx;
    req.max_body_bytes = options_.max_body_bytes;
    req.close = false;
    auto reply = options_.client->Do(std::move(req));
    if (!reply) return Fail(reply.error());
    if (!reply->Success()) return Fail(Errorf("GET {} returned HTTP {}", path, reply->status));
    // A cut body is refused here rather than passed to a decoder. The status is checked first, so
    // an oversized error page is reported by its HTTP status.
    if (reply->body_truncated) return Fail(Errorf("GET {} reply exceeds {} bytes", path, options_.max_body_bytes));
    return std::move(reply->body);
  }

 private:
  std::string endpoint_;
  std::string token_;
  // Held by reference, so the options must outlive this object, and their client must be set
  // before Get is called, because Get dereferences it.
  const DashboardReadOptions& options_;
};

struct UsageFetch {
  std::vector<dashboard::UsageProvider> entries;
  std::vector<std::string> raw_bodies;  // in the order the requests completed
};

// Asks for each id's usage and keeps whatever succeeds. With three ids and one failure, the result
// holds the other two. It fails when there were ids and none answered, or when the shared probe
// itself reports an error. No ids gives an empty success.
Result<UsageFetch> FetchDashboardUsage(const Context& ctx, const std::vector<std::string>& ids,
                                       const DashboardHTTP& http) {
  // Must not grow or move once the probes start: each probe works out its slot from the address of
  // its setting in this vector.
  std::vector<ProviderSetting> settings;
  for (const auto& id : ids) settings.push_back(ProviderSetting{.ID = id, .Enabled = true});

  std::mutex mu;
  std::optional<Error> first_failure;                             // guarded by mu
  std::set<std::string> answered;                                 // guarded by mu
  std::vector<std::string> raw_bodies;                            // guarded by mu
  std::vector<std::vector<dashboard::UsageProvider>> decoded(ids.size());  // one slot per probe

  // Placeholders that the shared probe makes for failed providers are not
  // needed here: each probe keeps its decoded list in its own slot.
  auto probe = [&](const ProviderSetting& setting, Duration timeout) -> CommandOutcome {
    auto [probe_ctx, cancel] = WithTimeout(ctx, timeout);
    auto failed = [&](Error err) {
      std::lock_guard lock(mu);
      // First in time, not in id order, so which error is kept can differ between runs.
      if (!first_failure) first_failure = err;
      return CommandOutcome{"", err};
    };
    auto body = http.Get(probe_ctx, kUsagePath, "?provider=" + httpclient::QueryEscape(setting.ID));
    // The deadline covers the request alone; decoding below is not bound by it.
    cancel();
    if (!body) return failed(body.error());
    auto list = dashboard::DecodeUsage(*body);
    if (!list) return failed(Wrap("decode dashboard usage", list.error()));
    if (!dashboard::UsageForProvider(*list, setting.ID)) {
      return failed(Errorf("dashboard usage has no entry for provider {}", Quote(setting.ID)));
    }
    // Pointer distance from the start of settings gives the index: the third setting yields slot
    // 2. This holds only while the argument refers to an element of that vector and not to a copy.
    const size_t slot = static_cast<size_t>(&setting - settings.data());
    std::lock_guard lock(mu);
    answered.insert(setting.ID);
    raw_bodies.push_back(std::move(*body));
    decoded[slot] = std::move(*list);
    // An empty list marks success to the shared probe. The real data travels through decoded and
    // raw_bodies, and only the error of the combined outcome is read.
    return CommandOutcome{"[]", std::nullopt};
  };
  CommandOutcome combined = ProbeEnabledProviders(ctx, kUsageBudget, settings, probe);
  if (combined.err) return Fail(*combined.err);

  std::lock_guard lock(mu);
  // When nothing answered and no probe recorded an error either, the deadline is reported as the
  // cause.
  if (!ids.empty() && answered.empty()) return Fail(first_failure ? *first_failure : DeadlineExceeded());
  std::set<std::string> unanswered;
  for (const auto& id : ids) {
    if (!answered.contains(id)) unanswered.insert(id);
  }
  UsageFetch out;
  // Walking the slots gives entries in id order, whatever order the replies came in. A reply may
  // list further providers, so an entry whose Provider equals an id that did not answer is left
  // out.
  for (auto& list : decoded) {
    for (auto& entry : list) {
      if (!unanswered.contains(entry.Provider)) out.entries.push_back(std::move(entry));
    }
  }
  out.raw_bodies = std::move(raw_bodies);
  return out;
}

// Provider key -> the last object the child returned for it.
std::map<std::string, Json> RawObjectsByProvider(const std::vector<std::string>& bodies) {
  std::map<std::string, Json> out;
  for (const auto& body : bodies) {
    auto entries = ExtractProvidersFromRawJSON(body);
    if (!entries) continue;
    for (auto& entry : *entries) {
      if (!entry.is_object()) continue;
      // Trimmed and lower-cased to match the key used for frames and cache entries, so "Codex" and
      // "codex" meet. A later body overwrites an earlier one.
      std::string key = TrimLower(FirstString(entry, {"provider"}));
      out[key] = std::move(entry);
    }
  }
  return out;
}

// A missing or past reset gives 0, never a negative count. Fractions are cut off: 90.9 seconds
// left becomes 90.
int64_t SecondsUntil(Time reference, const std::optional<Time>& at) {
  if (!at || *at <= reference) return 0;
  return std::chrono::duration_cast<seconds>(*at - reference).count();
}

}  // namespace

const Error& ErrDashboardServeUnavailable() {
  static const Error e = NewError("dashboard serve unavailable");
  return e;
}

// Accepts an error given as an object or as a plain string. Blank or unparsable text is not
// terminal, and other JSON types are classified as empty text.
bool ProviderErrorJSONIsTerminal(std::string_view raw) {
  if (TrimSpaceView(raw).empty()) return false;
  auto doc = ParseJSON(raw);
  if (!doc) return false;
  std::string text;
  if (doc->is_object()) {
    text = FirstString(*doc, {"message", "kind"});
  } else if (doc->is_string()) {
    text = doc->get<std::string>();
  }
  return ClassifyProviderError(text) == kStatusUnsupported;
}

ParsedFrame ParsedFrameFromDashboardProvider(const dashboard::NormalizedProvider& normalized,
                                             const dashboard::DashboardProvider& provider, Time now,
                                             Time generated_at, std::string_view usage_error) {
  const std::string key = TrimLower(provider.ID);
  std::string label = TrimSpace(provider.Name);
  if (label.empty()) label = HumanLabel(key);
  // Countdowns run from the moment the child made the snapshot.
  const Time reference = IsZero(generated_at) ? now : generated_at;

  std::vector<UsageWindow> meta;
  for (const auto& w : normalized.Windows) {
    // llround takes halves away from zero, so 49.5 becomes 50 and 50.5 becomes 51.
    meta.push_back(UsageWindow{.ID = w.ID,
                               .Label = w.Label,
                               .UsedPercent = static_cast<int64_t>(std::llround(w.UsedPercent)),
                               .ResetSec = SecondsUntil(reference, w.ResetAt),
                               .WindowMinutes = w.WindowMinutes.value_or(0)});
  }
  protocol::Frame frame;
  frame.V = 2;
  frame.Provider = key;
  frame.Label = label;
  frame.UsageWindows = UsageWindowsFromWindows(meta);
  // Session and Weekly are filled by position, first and second window, without looking at the
  // window ids.
  if (!frame.UsageWindows.empty()) {
    frame.Session = frame.UsageWindows[0].Percent;
    frame.ResetSec = frame.UsageWindows[0].ResetSec;
  }
  if (frame.UsageWindows.size() >= 2) frame.Weekly = frame.UsageWindows[1].Percent;
  // This clears the frame only; Meta.Windows below still receives the windows built above.
  if (normalized.Unavailable) {
    frame.UsageUnavailable = true;
    frame.UsageWindows.clear();
    frame.Session = frame.Weekly = frame.ResetSec = 0;
  }

  ParsedFrame out;
  out.Frame = protocol::Normalize(frame);
  out.Provider = key;
  out.Source = kDashboardSource;
  out.Meta.Windows = std::move(meta);
  // Keeps the zero time when the snapshot had none; the fallback to now applies to countdowns
  // only.
  out.CollectedAt = generated_at;
  out.ActivityObservedAt = provider.UpdatedAt.value_or(Time{});
  out.Stale = out.Frame.UsageUnavailable;
  out.Terminal = ProviderErrorJSONIsTerminal(provider.Error) || ProviderErrorJSONIsTerminal(usage_error);
  return out;
}

std::optional<std::string> ServeUsageItem(const Json* raw_object, bool usage_available,
                                          const dashboard::DashboardProvider& provider) {
  std::optional<Json> object;
  if (raw_object) object = *raw_object;
  // An error in the child's own usage object wins. Otherwise a snapshot error that parses to
  // something other than null replaces the whole object, so usage is not cached beside it.
  if (!(object && ProviderPayloadHasError(*object)) && !TrimSpaceView(provider.Error).empty()) {
    if (auto err = ParseJSON(provider.Error); err && !err->is_null()) {
      object = Json{{"provider", provider.ID}, {"error", *err}};
    }
  }
  if (!object) return std::nullopt;
  // The frame shows usage but this object carries neither usage nor an error, so no entry is made
  // for it.
  if (usage_available && !ProviderPayloadHasError(*object) && !ProviderPayloadHasUsage(*object)) return std::nullopt;
  JsonWriter w;
  w.Value(*object);
  auto text = w.Finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<std::vector<ParsedFrame>> FetchDashboardProviders(const Context& ctx, const DashboardServeInfo& info,
                                                         Time now) {
  return FetchDashboardProvidersWith(ctx, info, now, DashboardReadOptions{});
}

Result<std::vector<ParsedFrame>> FetchDashboardProvidersWith(const Context& ctx, const DashboardServeInfo& info,
                                                             Time now, const DashboardReadOptions& given) {
  DashboardReadOptions options = given;
  if (!options.client) options.client = std::make_shared<const httpclient::Client>();
  if (options.cache == nullptr) options.cache = &DefaultServeUsageCache();
  if (options.clock == nullptr) options.clock = &SystemClock();
  ServeUsageCache& cache = *options.cache;

  // Read before the first request, so that a Forget at a later point of the fetch makes this
  // number outdated by the time of the store.
  const uint64_t generation = cache.Generation();
  auto failed = [&](const Error& err) -> Result<std::vector<ParsedFrame>> {
    cache.Forget();
    return Fail(err);
  };

  std::string endpoint = TrimSpace(info.Endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const std::string token = TrimSpace(info.Token);
  if (endpoint.empty() || token.empty() || !info.Running || !info.Healthy) {
    return failed(ErrDashboardServeUnavailable());
  }
  if (IsZero(now)) now = options.clock->Now();
  const DashboardHTTP http(endpoint, token, options);

  auto [snapshot_ctx, cancel_snapshot] = WithTimeout(ctx, kSnapshotTimeout);
  auto body = http.Get(snapshot_ctx, kSnapshotPath, "");
  cancel_snapshot();
  if (!body) return failed(body.error());
  auto snapshot = dashboard::DecodeSnapshot(*body);
  if (!snapshot) return failed(Wrap("decode dashboard snapshot", snapshot.error()));

  std::vector<std::string> ids;
  for (const auto& p : snapshot->Providers) ids.push_back(p.ID);
  auto usage = FetchDashboardUsage(ctx, ids, http);
  if (!usage) return failed(usage.error());
  const auto raw_objects = RawObjectsByProvider(usage->raw_bodies);

  const Time generated_at = snapshot->GeneratedAt.value_or(Time{});
  std::vector<ParsedFrame> frames;
  ServeUsageCache::Entries entries;
  for (const auto& provider : snapshot->Providers) {
    auto found = dashboard::UsageForProvider(usage->entries, provider.ID);
    const dashboard::UsageProvider entry = found.value_or(dashboard::UsageProvider{});
    auto normalized = dashboard::NormalizeProvider(provider, entry);
    ParsedFrame frame = ParsedFrameFromDashboardProvider(normalized, provider, now, generated_at, entry.Error);
    // NormalizeProvider ran on an empty entry above, so whatever it produced is wiped, Meta
    // included. Label and Terminal stay, which lets a terminal snapshot error still show.
    if (!found) {
      frame.Frame.UsageUnavailable = true;
      frame.Frame.UsageWindows.clear();
      frame.Frame.UsageSlots.clear();
      frame.Frame.Session = frame.Frame.Weekly = frame.Frame.ResetSec = 0;
      frame.Frame = protocol::Normalize(frame.Frame);
      frame.Meta.Windows.clear();
      frame.Stale = true;
    }
    const std::string key = TrimLower(provider.ID);
    auto raw = raw_objects.find(key);
    if (auto item = ServeUsageItem(raw == raw_objects.end() ? nullptr : &raw->second,
                                   !frame.Frame.UsageUnavailable, provider)) {
      entries[key] = std::move(*item);
    }
    frames.push_back(std::move(frame));
  }

  // Age counts from the making of the snapshot, not from its arrival, so a slow fetch does not
  // lengthen the life of the entries.
  Time stored_at = snapshot->GeneratedAt.value_or(options.clock->Now());
  Duration ttl = snapshot->StaleAfterSeconds > 0 ? Duration(seconds(snapshot->StaleAfterSeconds)) : kDefaultCacheTTL;
  // The frames are returned whether or not the cache accepts this store.
  cache.Store(generation, std::move(entries), stored_at, ttl);
  return frames;
}

}  // namespace glowdeck::tallymeter
