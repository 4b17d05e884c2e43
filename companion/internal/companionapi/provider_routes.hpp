// Answers shared by the provider routes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "companionapi/route_table.hpp"
#include "daemon/usage_files.hpp"

namespace glowdeck::companionapi {

// 503 for a provider settings read that failed: "update required" when the
// usage tool is too old for provider settings, else "unavailable".
void WritePreferencesReadError(Response& res, const Error& err);

// POST /v1/providers/sign-in: what was started; url is "" when no page was
// opened.
struct ProviderSignInResponse {
  bool OK = true;
  std::string Action;
  std::string URL;

  static constexpr auto JsonFields() {
    using namespace record;
    using R = ProviderSignInResponse;
    return std::tuple{F("ok", &R::OK), F("action", &R::Action), F("url", &R::URL)};
  }
};

// POST /v1/providers/setup-guide.
struct ProviderSetupGuideResponse {
  bool OK = true;
  std::string URL;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &ProviderSetupGuideResponse::OK), F("url", &ProviderSetupGuideResponse::URL)};
  }
};

// The maker's setup guide page opened by POST /v1/providers/setup-guide:
// GLOWDECK_SETUP_GUIDE_URL from the environment, trimmed, when not blank;
// else the build's setting of the same name (empty unless the build names
// a page, and the route then has nothing to open). Read at each request.
inline constexpr std::string_view kSetupGuideURLEnv = "GLOWDECK_SETUP_GUIDE_URL";
std::string SetupGuideURL(const std::function<std::string(std::string_view name)>& getenv);
// The build's setting alone.
std::string_view BuiltSetupGuideURL();

// The usage route's refresh query: "1", "true" or "yes" in any case.
bool UsageRefreshRequested(std::string_view value);
// Every snapshot is live and was collected at or after `after`; false for
// none.
bool UsageHasFreshSnapshotAfter(const std::vector<daemon::ProviderUsageSnapshot>& snapshots, Time after);

}  // namespace glowdeck::companionapi
