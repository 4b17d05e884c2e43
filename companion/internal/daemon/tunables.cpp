/*
 * Turns environment text into the daemon's durations, counts and provider keys. A reader fetches
 * its variable through the lookup it is handed, where unset and empty both arrive as an empty
 * string, then parses it and takes a built-in default when parsing fails. Whole-second settings
 * share one integer parser and one clamping helper, while the max-age settings take Go duration
 * text and have no upper clamp. Provider names pass through a single key form, so lists and
 * lookups agree on spelling.
 */
#include "daemon/tunables.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/text.hpp"

namespace glowdeck::daemon {

using std::chrono::minutes;
using std::chrono::seconds;

// The lookup is a function-local static, so the returned reference stays valid as a default
// argument for the life of the process. The name is copied because getenv needs a terminated
// string, which a string_view does not promise.
const EnvLookup& ProcessEnv() {
  static const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return env;
}

namespace {

// An empty std::function would throw when called, so it is treated as an environment with nothing
// set.
std::string Lookup(const EnvLookup& env, std::string_view name) {
  auto v = env ? env(name) : std::nullopt;
  return v ? *v : std::string();
}

// strconv.Atoi on the trimmed value: an optional sign, decimal digits only.
std::optional<int64_t> ParseInteger(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects a lone sign and a doubled one such as "+-5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (!neg && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  // The lowest int64_t has a magnitude one above the highest, so the negative side is allowed one
  // more.
  if (neg && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  // Negating while still unsigned wraps instead of overflowing: 5 becomes 2^64 - 5, which casts to
  // -5, and the lowest int64_t survives too.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Positive whole seconds, clamped in seconds so huge values cannot overflow
// the nanosecond count.
Duration WholeSeconds(const EnvLookup& env, std::string_view name, int64_t def, int64_t lo, int64_t hi) {
  auto n = ParseInteger(TrimSpace(Lookup(env, name)));
  // Zero and negative values take the default before any clamp, so a cycle timeout of "0" gives
  // 180 s, not the 5 s minimum.
  int64_t secs = (n && *n > 0) ? *n : def;
  // A bound of 0 switches off that side of the clamp, as ColdStartTimeout does for both.
  if (lo > 0) secs = std::max(secs, lo);
  if (hi > 0) secs = std::min(secs, hi);
  // Unclamped values still have to fit in a Duration.
  secs = std::min<int64_t>(secs, std::numeric_limits<int64_t>::max() / 1'000'000'000);
  return seconds(secs);
}

Duration PositiveDuration(std::string_view text, Duration def) {
  auto d = ParseGoDuration(text);
  return (d && *d > Duration::zero()) ? *d : def;
}

}  // namespace


Duration CycleTimeout(const EnvLookup& env) { return WholeSeconds(env, kCycleTimeoutEnv, 180, 5, 600); }

// A positive variable wins over the worker's interval, and either is then held to 30..60 s: a
// worker interval of 2 s gives 30 s. With neither usable the answer is 60 s.
Duration CollectorInterval(Duration worker_interval, const EnvLookup& env) {
  auto n = ParseInteger(TrimSpace(Lookup(env, kCollectorIntervalEnv)));
  Duration d;
  if (n && *n > 0) {
    // Capping first keeps a huge number from overflowing the conversion to Duration; the final
    // clamp narrows it further.
    d = seconds(std::min<int64_t>(*n, 3600));
  } else if (worker_interval > Duration::zero()) {
    d = worker_interval;
  } else {
    return seconds(60);
  }
  return std::clamp<Duration>(d, seconds(30), seconds(60));
}

Duration ActivityPoll(const EnvLookup& env) { return WholeSeconds(env, kActivityPollEnv, 2, 1, 10); }
Duration FetchTimeout(const EnvLookup& env) { return WholeSeconds(env, kFetchTimeoutEnv, 600, 60, 900); }
Duration ActivityHold(const EnvLookup& env) { return WholeSeconds(env, kActivityHoldEnv, 180, 5, 600); }
Duration ActivityMaxAge(const EnvLookup& env) { return WholeSeconds(env, kActivityMaxEnv, 300, 30, 1800); }

// Unlike the whole-second readers, a parsed 0 or negative number goes to the clamp and becomes 1;
// only text that does not parse gives 2.
int ActivityIdleEvidence(const EnvLookup& env) {
  auto n = ParseInteger(TrimSpace(Lookup(env, kActivityIdleEvidenceEnv)));
  if (!n) return 2;
  return static_cast<int>(std::clamp<int64_t>(*n, 1, 10));
}

Duration ColdStartTimeout(const EnvLookup& env) { return WholeSeconds(env, kColdStartTimeoutEnv, 2, 0, 0); }

Duration ProviderSnapshotMaxAge(const EnvLookup& env) {
  return PositiveDuration(TrimSpace(Lookup(env, kProviderLastGoodMaxAgeEnv)), minutes(10));
}

Duration CollectorWarmupMaxAge(const EnvLookup& env) {
  return PositiveDuration(TrimSpace(Lookup(env, kCollectorWarmupMaxAgeEnv)), minutes(7));
}

Duration LastGoodMaxAge(const EnvLookup& env) { return PositiveDuration(Lookup(env, kLastGoodMaxAgeEnv), minutes(10)); }

std::string NormalizeProviderKey(std::string_view provider) { return TrimSpace(ToLower(provider)); }

std::vector<std::string> UniqueProviderKeys(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string key = NormalizeProviderKey(name);
    // The set keeps its own copy of the key, so moving the key into the result afterwards is fine.
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> CollectorProviderOrder(const EnvLookup& env) {
  std::string value = TrimSpace(Lookup(env, kProviderOrderEnv));
  if (value.empty()) return {};
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    // The last piece is pushed before the loop ends, so "a,b," yields "a", "b" and an empty piece,
    // which UniqueProviderKeys drops.
    pieces.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return UniqueProviderKeys(pieces);
}

Duration DefaultIntervalForTransport(std::string_view transport) {
  return EqualFold(TrimSpace(transport), "wifi") ? seconds(30) : seconds(2);
}

}  // namespace glowdeck::daemon
