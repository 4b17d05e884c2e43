// Answers shared by the provider routes.
#pragma once

#include <string>

#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "daemon/usage_files.hpp"
#include "base/record.hpp"
#include "companionapi/http.hpp"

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

// The usage route's refresh query: "1", "true" or "yes" in any case.
bool UsageRefreshRequested(std::string_view value);
// Every snapshot is live and was collected at or after `after`; false for
// none.
bool UsageHasFreshSnapshotAfter(const std::vector<daemon::ProviderUsageSnapshot>& snapshots, Time after);

}  // namespace glowdeck::companionapi
