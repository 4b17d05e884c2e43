// Which provider the Glowdeck shows: "automatic" (the display worker moves
// among the enabled providers) or "fixed" (one provider, always). The choice
// lives in config.json (providerDisplay), where the worker reads it each
// cycle; the routes read, change and advance it, and close the provider step
// of setup (providerSelectionSetupComplete).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "companionapi/records.hpp"
#include "daemon/usage_files.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "tallymeter/provider_setting.hpp"

namespace glowdeck::companionapi {

inline constexpr std::string_view kDisplayModeAutomatic = "automatic";
inline constexpr std::string_view kDisplayModeFixed = "fixed";

struct ProviderDisplaySelection {
  std::string Mode;
  std::vector<std::string> ProviderIDs;
  bool Configured = false;
  bool Valid = false;

  bool operator==(const ProviderDisplaySelection&) const = default;

  static constexpr auto JsonFields() {
    using namespace record;
    using S = ProviderDisplaySelection;
    return std::tuple{F("mode", &S::Mode), F("providerIds", &S::ProviderIDs), F("configured", &S::Configured),
                      F("valid", &S::Valid)};
  }
};

struct ProviderDisplayResponse {
  bool OK = true;
  ProviderDisplaySelection Selection;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &ProviderDisplayResponse::OK), F("selection", &ProviderDisplayResponse::Selection)};
  }
};

struct ProviderDisplayRequest {
  std::string Mode;
  std::vector<std::string> ProviderIDs;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("mode", &ProviderDisplayRequest::Mode),
                      F("providerIds", &ProviderDisplayRequest::ProviderIDs)};
  }
};

struct ProviderSetupCompleteResponse {
  bool OK = true;
  SetupProgress Setup;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &ProviderSetupCompleteResponse::OK), F("setup", &ProviderSetupCompleteResponse::Setup)};
  }
};

// A refusal of a selection, answered with 409.
struct DisplayRefusal {
  std::string_view code;
  std::string_view message;
  std::string_view nextAction;

  bool operator==(const DisplayRefusal&) const = default;
};

// One provider as the provider preferences show it: on/off and health.
struct ProviderDisplayState {
  std::string id;
  bool on = false;
  std::string state;  // the health state
};

// Lower-cased and trimmed; empty and repeated ids dropped, order kept.
std::vector<std::string> NormalizeProviderIDs(const std::vector<std::string>& ids);
// The selection as shown: automatic always lists the enabled providers in
// settings order; without a stored one, automatic and configured only for a
// paired device from before the setup flag.
ProviderDisplaySelection EffectiveProviderDisplay(const std::vector<tallymeter::ProviderSetting>& settings,
                                                  const runtimeconfig::Config& config);
std::optional<DisplayRefusal> ValidateProviderDisplay(const ProviderDisplaySelection& selection,
                                                      const std::vector<tallymeter::ProviderSetting>& settings);
// An automatic selection that leaves out an enabled provider.
bool AutomaticMissesEnabledProvider(const ProviderDisplaySelection& selection,
                                    const std::vector<tallymeter::ProviderSetting>& settings);

// Providers whose stored reading can be shown: neither stale nor marked
// unavailable (a later snapshot of an id overrides an earlier one).
std::set<std::string> UsableDisplayProviders(const std::optional<daemon::PersistedUsage>& usage);
// The provider after current among those that are on, healthy or stale, and
// usable, wrapping; the first when current is none of them. nullopt with
// fewer than two.
std::optional<std::string> NextDisplayProvider(const std::vector<ProviderDisplayState>& providers,
                                               const std::set<std::string>& usable, std::string_view current);

}  // namespace glowdeck::companionapi
