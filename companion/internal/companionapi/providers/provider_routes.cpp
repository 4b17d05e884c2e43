// The provider routes of the API and the binding of the providers object to
// this server: its clock and waits, the display worker's stored usage, the
// display wake, the log, the usage service and the setup event log.
#include "companionapi/providers/provider_routes.hpp"

#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/setup_step.hpp"
#include "daemon/usage_files.hpp"
#include "providers/diagnostics.hpp"

namespace glowdeck::companionapi {

ProviderRoutes::ProviderRoutes(Server& s) : s_(s), providers_(std::make_unique<providers::Providers>(s.home())) {
  BindProviders();
  BindSignInDeps();
}

void ProviderRoutes::AddRoutes(RouteTable& table) {
  auto bind = [this](void (ProviderRoutes::*method)(Request&, Response&)) { return RouteTable::Bind(this, method); };
  table.Add("/v1/providers/retry", bind(&ProviderRoutes::HandleProviderRetry));
  table.Add("/v1/display-frame/latest", bind(&ProviderRoutes::HandleDisplayFrameLatest));
  table.Add("/v1/providers/sign-in", bind(&ProviderRoutes::HandleProviderSignIn));
  table.Add("/v1/providers/setup-guide", bind(&ProviderRoutes::HandleProviderSetupGuide));
  table.Add("/v1/preferences", bind(&ProviderRoutes::HandlePreferences));
  table.Add("/v1/preferences/", bind(&ProviderRoutes::HandlePreference), JSONBody({"PATCH"}));
  table.Add("/v1/provider-display", bind(&ProviderRoutes::HandleProviderDisplay), JSONBody({"PATCH"}));
  table.Add("/v1/provider-display/next", bind(&ProviderRoutes::HandleProviderDisplayNext));
  table.Add("/v1/setup/providers/complete", bind(&ProviderRoutes::HandleProviderSetupComplete));
  table.Add("/v1/usage", bind(&ProviderRoutes::HandleUsage));
}

std::unique_ptr<ProviderAccess> NewProviderRoutes(Server& server) { return std::make_unique<ProviderRoutes>(server); }

ProviderRoutes& Server::providerRoutes() { return static_cast<ProviderRoutes&>(*providers_); }

void ProviderRoutes::BindProviders() {
  providers::ProvidersDeps& p = providers_->deps;
  p.now = [this] { return s_.CurrentTime(); };
  p.sleep = [this](const Context& ctx, Duration d) {
    return s_.deps.sleep ? s_.deps.sleep(ctx, d) : SystemClock().Sleep(ctx, d);
  };
  // Only the display worker's host has stored usage of its own.
  if (s_.displayWriter()) {
    p.loadUsage = [this](Time now) { return daemon::LoadPersistedUsage(s_.home(), now); };
  }
  p.wakeDisplayStream = s_.options().WakeDisplayStream;
  p.logf = s_.options().Logf;
  p.restartUsageService = s_.options().RestartUsageService;
  p.freshUsageService = s_.options().ReplaceUsageService;
  p.usageServiceInfo = s_.options().UsageServiceInfo;
  p.recordProviderSetupEvents = [this](std::string_view provider, std::string_view label,
                                       const tallymeter::ProviderSetup& setup) {
    RecordProviderSetupEvents(s_, provider, label, setup, providers::ProviderDiagnosticCheck(false, setup));
  };
  s_.deps.providerSetupForStatus = [this] { return providers_->ProviderSetupForStatus(); };
}

void ProviderRoutes::HandleProviderRetry(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  tallymeter::ProviderSetup setup = providers_->Retry(req.query("provider"), req.query("after"));
  WriteJSON(res, 200, providers::ProviderSetupResponse{true, std::move(setup)});
}

void WritePreferencesReadError(Response& res, const Error& err) {
  const providers::PreferencesReadErrorAnswer a = providers::PreferencesReadError(err);
  WriteError(res, 503, a.code, a.message, a.nextAction);
}

}  // namespace glowdeck::companionapi
