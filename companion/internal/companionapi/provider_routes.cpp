// The provider routes of the API and the binding of the providers object to
// this server: its clock and waits, the display worker's stored usage, the
// display wake, the log, the usage service and the setup event log.
#include "base/text.hpp"
#include "companionapi/provider_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/setup_step.hpp"
#include "daemon/usage_files.hpp"
#include "providers/diagnostics.hpp"

namespace glowdeck::companionapi {

void Server::BindProviders() {
  providers::ProvidersDeps& p = providers_->deps;
  p.now = [this] { return CurrentTime(); };
  p.sleep = [this](const Context& ctx, Duration d) {
    return deps.sleep ? deps.sleep(ctx, d) : SystemClock().Sleep(ctx, d);
  };
  // Only the display worker's host has stored usage of its own.
  if (displayWriter()) {
    p.loadUsage = [this](Time now) { return daemon::LoadPersistedUsage(home_, now); };
  }
  p.wakeDisplayStream = options_.WakeDisplayStream;
  p.logf = options_.Logf;
  p.restartUsageService = options_.RestartUsageService;
  p.freshUsageService = options_.ReplaceUsageService;
  p.usageServiceInfo = options_.UsageServiceInfo;
  p.recordProviderSetupEvents = [this](std::string_view provider, std::string_view label,
                                       const tallymeter::ProviderSetup& setup) {
    RecordProviderSetupEvents(*this, provider, label, setup, providers::ProviderDiagnosticCheck(false, setup));
  };
  deps.providerSetupForStatus = [this] { return providers_->ProviderSetupForStatus(); };
}

void Server::HandleProviderRetry(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  tallymeter::ProviderSetup setup = providers_->Retry(req.query("provider"), req.query("after"));
  WriteJSON(res, 200, providers::ProviderSetupResponse{true, std::move(setup)});
}

void WritePreferencesReadError(Response& res, const Error& err) {
  const providers::PreferencesReadErrorAnswer a = providers::PreferencesReadError(err);
  WriteError(res, 503, a.code, a.message, a.nextAction);
}

}  // namespace glowdeck::companionapi
