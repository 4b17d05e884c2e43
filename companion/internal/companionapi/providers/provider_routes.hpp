// The provider subsystem of the local API: provider retries and sign-in,
// the setup guide, the preference sections, which provider the display
// shows, the usage answer and the latest display frame. ProviderRoutes owns
// the providers service (settings, setup probes, readiness and retries,
// bound to the server's clock, log, display wake and usage service), the
// pending manual usage refresh and the lock of the provider-display hotkey.
//
// Thread safety: handlers run concurrently; state is touched only under the
// lock named beside it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "companionapi/core_access.hpp"
#include "companionapi/providers/preferences.hpp"
#include "companionapi/providers/provider_display.hpp"
#include "companionapi/route_table.hpp"
#include "companionapi/subsystems.hpp"
#include "daemon/usage_files.hpp"
#include "providers/service.hpp"
#include "providers/signin.hpp"

namespace glowdeck::companionapi {

// Operations of the provider subsystem, bound by ProviderRoutes to their
// real defaults; tests replace them before serving.
struct ProviderRoutesDeps {
  // Opens a web page in the user's browser.
  std::function<Status(const std::string& url)> openURL;
  // Starts a sign-in plan: the desktop app, the login command, else its
  // page through openURL.
  std::function<Status(const providers::SignInPlan&)> launchSignIn;
  providers::LookPathFunc lookPath;
  providers::PathExistsFunc pathExists;
};

// The provider subsystem of a Server (Server::providerRoutes()).
class ProviderRoutes final : public ProviderAccess {
 public:
  explicit ProviderRoutes(const CoreAccess& core);
  ProviderRoutes(const ProviderRoutes&) = delete;
  ProviderRoutes& operator=(const ProviderRoutes&) = delete;

  void AddRoutes(RouteTable& table) override;
  providers::Providers& service() override { return *providers_; }

  // POST /v1/providers/retry (provider_routes.cpp).
  void HandleProviderRetry(Request& req, Response& res);
  // GET /v1/display-frame/latest (display_frame.cpp).
  void HandleDisplayFrameLatest(Request& req, Response& res);
  // POST /v1/providers/sign-in and /v1/providers/setup-guide
  // (provider_signin.cpp).
  void HandleProviderSignIn(Request& req, Response& res);
  void HandleProviderSetupGuide(Request& req, Response& res);
  // GET /v1/usage (usage_route.cpp).
  void HandleUsage(Request& req, Response& res);
  // Asks for fresh usage: a fresh usage service when none was asked for in
  // the last 900 s, else a wake of the display worker. Zero now: the clock's.
  void RequestUsageRefresh(Time now);
  // The refresh block for the listed providers' snapshots; clears the
  // pending refresh once all of them are newer.
  providers::UsageRefreshInfo UsageRefreshState(Time now, const std::vector<daemon::ProviderUsageSnapshot>& snapshots);
  // GET /v1/preferences and PATCH /v1/preferences/<id> (preference_routes.cpp).
  void HandlePreferences(Request& req, Response& res);
  void HandlePreference(Request& req, Response& res);
  // GET/PATCH /v1/provider-display, POST /v1/provider-display/next and
  // POST /v1/setup/providers/complete (provider_display.cpp).
  void HandleProviderDisplay(Request& req, Response& res);
  void HandleProviderDisplayNext(Request& req, Response& res);
  void HandleProviderSetupComplete(Request& req, Response& res);
  // Refuses (409, with a failed setup event) or stores the selection, wakes
  // the worker and answers it.
  void SaveProviderDisplay(Response& res, const std::vector<tallymeter::ProviderSetting>& settings,
                           ProviderDisplaySelection selection);
  // The provider settings through the providers' cache, bounded.
  [[nodiscard]] Result<std::vector<tallymeter::ProviderSetting>> ReadProviderSettings(const Context& parent);
  // On/off and health state of each setting, from its descriptor.
  std::vector<ProviderDisplayState> ProviderDisplayStates(const std::vector<tallymeter::ProviderSetting>& settings);

  ProviderRoutesDeps deps;
  // The preference sections; empty stands for the built-in ones.
  PreferenceAdapters preferenceAdapters;

 private:
  void BindProviders();
  void BindSignInDeps();

  ConfigStore& configs_;
  HostFacts& host_;
  SetupJournal& journal_;
  DisplayStreamAccess& stream_;
  // The pending manual usage refresh; zero when none.
  std::mutex usageRefreshMu;
  Time usageRefreshRequestedAt{};  // guarded by usageRefreshMu
  // Serialises POST /v1/provider-display/next; taken before the config store's lock.
  std::mutex providerDisplayNextMu;
  // Last: destroyed first, before the server its background tasks call
  // back into.
  std::unique_ptr<providers::Providers> providers_;
};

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
