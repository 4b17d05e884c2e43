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

// The providers object is built first, on the host's home, because the two bind calls then fill in
// its dependencies. The hooks they install capture this, so the object has to stay at one address
// and outlive any use of them.
ProviderRoutes::ProviderRoutes(const CoreAccess& core)
    : configs_(core.configs),
      host_(core.host),
      journal_(core.journal),
      stream_(core.stream),
      providers_(std::make_unique<providers::Providers>(core.host.home())) {
  BindProviders();
  BindSignInDeps();
}

// Each handler is tied to this object, which must therefore live as long as the table can dispatch
// to it. JSONBody is given for PATCH alone, on the two paths where a request changes something
// through its body.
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

std::unique_ptr<ProviderAccess> NewProviderRoutes(Server& server) {
  auto routes = std::make_unique<ProviderRoutes>(server.Access());
  // The raw pointer stays good when the unique_ptr is returned, since moving it does not move the
  // object. Whoever receives the routes must keep them for as long as the status hook can be
  // called.
  server.deps().providerSetupForStatus = [r = routes.get()] { return r->service().ProviderSetupForStatus(); };
  return routes;
}

// The cast is unchecked: providers_ has to hold the object made by NewProviderRoutes, and this
// must not be called before it is set.
ProviderRoutes& Server::providerRoutes() { return static_cast<ProviderRoutes&>(*providers_); }

// The clock and the sleep ask the host on every call, so a replacement made later takes effect.
// The hooks from the options are taken as they stand when this runs.
void ProviderRoutes::BindProviders() {
  providers::ProvidersDeps& p = providers_->deps;
  p.now = [this] { return host_.CurrentTime(); };
  p.sleep = [this](const Context& ctx, Duration d) {
    // An injected sleep wins, which lets waits follow a substitute clock; otherwise the system
    // clock waits.
    return host_.deps().sleep ? host_.deps().sleep(ctx, d) : SystemClock().Sleep(ctx, d);
  };
  // Only the display worker's host has stored usage of its own.
  if (host_.displayWriter()) {
    p.loadUsage = [this](Time now) { return daemon::LoadPersistedUsage(host_.home(), now); };
  }
  p.wakeDisplayStream = host_.options().WakeDisplayStream;
  p.logf = host_.options().Logf;
  p.restartUsageService = host_.options().RestartUsageService;
  p.freshUsageService = host_.options().ReplaceUsageService;
  p.usageServiceInfo = host_.options().UsageServiceInfo;
  p.recordProviderSetupEvents = [this](std::string_view provider, std::string_view label,
                                       const tallymeter::ProviderSetup& setup) {
    // The diagnostic check is derived from the same setup that is recorded, so the two cannot
    // describe different moments.
    RecordProviderSetupEvents(journal_, provider, label, setup, providers::ProviderDiagnosticCheck(false, setup));
  };
}

// The provider and the after value come from the query, not from a body. The answer is 200 with ok
// true whatever the retry led to; the outcome is in the setup it carries.
void ProviderRoutes::HandleProviderRetry(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  tallymeter::ProviderSetup setup = providers_->Retry(req.query("provider"), req.query("after"));
  WriteJSON(res, 200, providers::ProviderSetupResponse{true, std::move(setup)});
}

// The status is 503 for every read error; only the code, message and next action depend on which
// error it was.
void WritePreferencesReadError(Response& res, const Error& err) {
  const providers::PreferencesReadErrorAnswer a = providers::PreferencesReadError(err);
  WriteError(res, 503, a.code, a.message, a.nextAction);
}

}  // namespace glowdeck::companionapi
