// Provider health as the Control Center shows it beside each provider's
// on/off switch. One decision over sources that can disagree: the usage
// tool's setting (its periodic probe), the readiness record of the last
// exact check (newer while it is young), the display worker's stored
// readings (a fresh usable one proves the provider works, a retained one
// means live usage failed but the last values are still shown), a browser
// sign-in being verified and a recent restart of the usage service.
//
// The functions here are pure; Providers::ProviderDescriptors gathers the
// inputs.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "daemon/usage_files.hpp"
#include "providers/preferences.hpp"
#include "tallymeter/provider_setting.hpp"
#include "tallymeter/setup_probe.hpp"

namespace glowdeck::providers {

struct ProviderReadinessRecord;

// A readiness record decides for at most this long after its check.
inline constexpr Duration kReadinessRecordAppliesFor = std::chrono::seconds(300);

inline constexpr std::string_view kStaleUsageMessage =
    "Live usage is unavailable; the last successful reading is still saved.";
inline constexpr std::string_view kRateLimitMessage =
    "This provider received too many usage checks and is pausing them for a few minutes.";
inline constexpr std::string_view kRateLimitNextAction =
    "Nothing to fix: your sign-in works. Wait a few minutes: Glowdeck checks again on its own and shows usage as "
    "soon as the provider answers. Checking again yourself won't make it faster. If this message is still here "
    "after 30 minutes, create a support report under Support and send it to us.";
inline constexpr std::string_view kBrowserSignInNextAction =
    "Sign in to this provider in your browser, close the browser.";

// What a readiness status stands for in a provider's health line.
struct ReadinessHealth {
  std::string_view state;
  std::string_view message;
  std::string_view nextAction;
};
ReadinessHealth ReadinessHealthFor(std::string_view status);

// Whether the record still decides the provider's health: checked within
// 300 s, not older than the provider's fresh reading, and a "ready" record
// does not overrule a problem the usage tool found after all. fresh_row is
// the provider's fresh usable-usage row, when it has one.
bool ProviderReadinessAppliesToSetting(Time now, const ProviderReadinessRecord& record,
                                       const tallymeter::ProviderSetting& setting,
                                       const tallymeter::ProviderReadiness* fresh_row);

// The sign-in problem hidden behind a "stale" state.
struct StaleSignIn {
  std::string state;
  std::string url;
  std::string nextAction;

  bool operator==(const StaleSignIn&) const = default;
};
StaleSignIn StaleProviderSignIn(bool record_applies, const tallymeter::ProviderSetting& setting,
                                const ProviderReadinessRecord* record);

// Provider (lower-cased, trimmed snapshot name) -> collection time of its
// last reading, RFC 3339 with whole seconds; with only_without_live, only
// readings that are stale or usage-unavailable as stored.
std::map<std::string, std::string> NoReadingSinceByProvider(const daemon::PersistedUsage& usage,
                                                            bool only_without_live);

// What the stored readings say of each provider, gathered once per listing.
// Keys are the snapshot's provider name, else its frame's provider,
// lower-cased and trimmed.
struct ProviderUsageFacts {
  std::map<std::string, Time> lastSuccess;  // the last usable reading
  std::set<std::string> retained;           // usable readings kept from earlier
  std::map<std::string, tallymeter::ProviderReadiness> freshRows;
  std::map<std::string, std::string> noReadingSince;
};
ProviderUsageFacts GatherProviderUsageFacts(Time now, const std::optional<daemon::PersistedUsage>& usage);

// The on/off descriptor of a provider, health left for the caller.
PreferenceDescriptor ProviderDescriptorBase(const tallymeter::ProviderSetting& setting);

}  // namespace glowdeck::providers
