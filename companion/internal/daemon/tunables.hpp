// The display worker's environment tunables. Each is read when its user asks
// (nothing is cached), trimmed, and silently replaced by its default when it
// is absent, malformed or out of range; clamps are applied after parsing.
// Readers take the environment as a lookup so tests need not touch the
// process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace glowdeck::daemon {

inline constexpr char kCycleTimeoutEnv[] = "TALLYMETER_DISPLAY_CYCLE_TIMEOUT_SECS";
inline constexpr char kCollectorIntervalEnv[] = "TALLYMETER_DISPLAY_COLLECTOR_INTERVAL_SECS";
inline constexpr char kActivityPollEnv[] = "TALLYMETER_DISPLAY_ACTIVITY_POLL_SECS";
inline constexpr char kFetchTimeoutEnv[] = "TALLYMETER_DISPLAY_FETCH_TIMEOUT_SECS";
inline constexpr char kActivityHoldEnv[] = "TALLYMETER_DISPLAY_ACTIVITY_HOLD_SECS";
inline constexpr char kActivityMaxEnv[] = "TALLYMETER_DISPLAY_ACTIVITY_MAX_SECS";
inline constexpr char kActivityIdleEvidenceEnv[] = "TALLYMETER_DISPLAY_ACTIVITY_IDLE_EVIDENCE";
inline constexpr char kColdStartTimeoutEnv[] = "TALLYMETER_DISPLAY_COLDSTART_TIMEOUT_SECS";
inline constexpr char kProviderOrderEnv[] = "TALLYMETER_DISPLAY_PROVIDER_ORDER";
inline constexpr char kProviderLastGoodMaxAgeEnv[] = "TALLYMETER_DISPLAY_PROVIDER_LAST_GOOD_MAX_AGE";
inline constexpr char kCollectorWarmupMaxAgeEnv[] = "TALLYMETER_DISPLAY_COLLECTOR_WARMUP_MAX_AGE";
inline constexpr char kLastGoodMaxAgeEnv[] = "TALLYMETER_DISPLAY_LAST_GOOD_MAX_AGE";

// name -> value, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
const EnvLookup& ProcessEnv();

Duration CycleTimeout(const EnvLookup& env = ProcessEnv());                       // 180 s, 5..600 s
Duration CollectorInterval(Duration worker_interval, const EnvLookup& env = ProcessEnv());  // 30..60 s
Duration ActivityPoll(const EnvLookup& env = ProcessEnv());                       // 2 s, 1..10 s
Duration FetchTimeout(const EnvLookup& env = ProcessEnv());                       // 600 s, 60..900 s
Duration ActivityHold(const EnvLookup& env = ProcessEnv());                       // 180 s, 5..600 s
Duration ActivityMaxAge(const EnvLookup& env = ProcessEnv());                     // 300 s, 30..1800 s
int ActivityIdleEvidence(const EnvLookup& env = ProcessEnv());                    // 2, 1..10
Duration ColdStartTimeout(const EnvLookup& env = ProcessEnv());                   // 2 s, no clamp
Duration ProviderSnapshotMaxAge(const EnvLookup& env = ProcessEnv());             // 10 min
Duration CollectorWarmupMaxAge(const EnvLookup& env = ProcessEnv());              // 7 min
// Of the last good frame; the value is not trimmed. 10 min by default; the
// background service sets 168h.
Duration LastGoodMaxAge(const EnvLookup& env = ProcessEnv());

// Lower-cased, then trimmed: the one form provider names are compared in.
std::string NormalizeProviderKey(std::string_view provider);
// TALLYMETER_DISPLAY_PROVIDER_ORDER split at ",", as keys, empty and
// repeated keys dropped, first-seen order kept.
std::vector<std::string> CollectorProviderOrder(const EnvLookup& env = ProcessEnv());
// The same rules over a list of names.
std::vector<std::string> UniqueProviderKeys(const std::vector<std::string>& names);

// 30 s for "wifi" (trimmed, any case), 2 s for anything else.
Duration DefaultIntervalForTransport(std::string_view transport);

}  // namespace glowdeck::daemon
