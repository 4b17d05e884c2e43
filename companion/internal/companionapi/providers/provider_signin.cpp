// Provider sign-in and the setup guide: both open something on the desktop
// the companion runs on, which is the user's own.
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "companionapi/providers/build_defaults.hpp"
#include "companionapi/providers/provider_routes.hpp"
#include "companionapi/reply.hpp"
#include "providers/signin.hpp"

namespace glowdeck::companionapi {

std::string_view BuiltSetupGuideURL() { return build::kSetupGuideURL; }

std::string SetupGuideURL(const std::function<std::string(std::string_view name)>& getenv) {
  if (std::string url = TrimSpace(getenv ? getenv(kSetupGuideURLEnv) : ""); !url.empty()) return url;
  return TrimSpace(BuiltSetupGuideURL());
}

void ProviderRoutes::BindSignInDeps() {
  deps.openURL = [](const std::string& url) { return providers::OpenURL(url); };
  deps.launchSignIn = [this](const providers::SignInPlan& plan) -> Status {
    if (plan.action == providers::kSignInApp) return providers::OpenApp(plan.target);
    if (plan.action == providers::kSignInCLILogin) return providers::StartCLILogin(plan.target, plan.args);
    return deps.openURL(plan.url);
  };
  deps.lookPath = providers::LookPathOutsideWorkingFolder;
  deps.pathExists = FileExists;
}

void ProviderRoutes::HandleProviderSignIn(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  const std::string provider = TrimLower(req.query("provider"));
  if (std::string url = providers_->ProviderSignInURL(provider); !url.empty()) {
    if (!deps.openURL(url)) {
      WriteError(res, 500, "provider_sign_in_failed", "The browser could not be opened.",
                 fmt::format("Open {} in your browser, sign in.", url));
      return;
    }
    WriteJSON(res, 200, ProviderSignInResponse{.Action = std::string(providers::kSignInBrowser), .URL = url});
    return;
  }
  auto plan = providers::PlanProviderSignIn(provider, host_.home(), deps.lookPath, deps.pathExists);
  if (!plan) {
    WriteError(res, 404, "provider_sign_in_unavailable", "This provider has no sign-in Glowdeck can start.",
               "Sign in to the provider's app.");
    return;
  }
  if (!deps.launchSignIn(*plan)) {
    WriteError(res, 500, "provider_sign_in_failed", "The sign-in could not be started.",
               plan->url.empty() ? std::string("Sign in to the provider's app.")
                                 : fmt::format("Open {} in your browser.", plan->url));
    return;
  }
  WriteJSON(res, 200, ProviderSignInResponse{.Action = plan->action, .URL = plan->url});
}

void ProviderRoutes::HandleProviderSetupGuide(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  const std::string url = SetupGuideURL(host_.deps().getenv);
  // No maker page configured: nothing to open, answered as a browser failure.
  if (url.empty() || !deps.openURL(url)) {
    WriteError(res, 500, "provider_setup_guide_failed", "The browser could not be opened.",
               url.empty() ? std::string("Open the Glowdeck setup guide in your browser.")
                           : fmt::format("Open {} in your browser.", url));
    return;
  }
  WriteJSON(res, 200, ProviderSetupGuideResponse{.URL = url});
}

}  // namespace glowdeck::companionapi
