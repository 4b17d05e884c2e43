// Provider status vocabulary. The usage tool reports a provider's trouble as
// free text; this turns such text into one readiness status, and a status
// into the guidance the Control Center shows (detail, next action, sign-in
// page). It also keeps the process-wide memory of provider display names.
//
// Everything here is a pure function of its arguments except the display-name
// memory, which is safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"

namespace glowdeck::tallymeter {

// Readiness statuses.
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusTimeout = "timeout";
inline constexpr std::string_view kStatusUnsupported = "unsupported";
inline constexpr std::string_view kStatusConfigError = "config_error";
inline constexpr std::string_view kStatusRateLimited = "rate_limited";
inline constexpr std::string_view kStatusAuthRequired = "auth_required";
inline constexpr std::string_view kStatusNotConfigured = "not_configured";
inline constexpr std::string_view kStatusNoUsageAvailable = "no_usage_available";
inline constexpr std::string_view kStatusEngineIncompatible = "engine_incompatible";
inline constexpr std::string_view kStatusPermissionRequired = "permission_required";
inline constexpr std::string_view kStatusBrowserSignInRequired = "browser_sign_in_required";
inline constexpr std::string_view kStatusEngineError = "engine_error";

// The id of the usage tool's own row in the setup report.
inline constexpr std::string_view kEngineRowID = "tallymeter";

// One row of the setup report. Reported and Cause stay inside the process.
struct ProviderReadiness {
  std::string ID;                // "id"
  std::string Label;             // "label"
  std::optional<bool> Enabled;   // "enabled", left out when absent
  std::string Status;            // "status"
  std::string Source;            // "source", left out when empty
  std::string CollectedAt;       // "collectedAt", left out when empty
  std::string Detail;            // "detail", left out when empty
  std::string NextAction;        // "nextAction", left out when empty
  std::string SignInURL;         // "signInUrl", left out when empty
  std::string Reported;          // never written
  std::string Cause;             // never written

  bool operator==(const ProviderReadiness&) const = default;

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using R = ProviderReadiness;
    return std::tuple{F("id", &R::ID),
                      F("label", &R::Label),
                      F("enabled", &R::Enabled, kOmitEmpty),
                      F("status", &R::Status),
                      F("source", &R::Source, kOmitEmpty),
                      F("collectedAt", &R::CollectedAt, kOmitEmpty),
                      F("detail", &R::Detail, kOmitEmpty),
                      F("nextAction", &R::NextAction, kOmitEmpty),
                      F("signInUrl", &R::SignInURL, kOmitEmpty)};
  }
};

// Writes row as one JSON object with the member names above.
void WriteProviderReadiness(JsonWriter& w, const ProviderReadiness& row);
std::string ProviderReadinessJSON(const ProviderReadiness& row);

// The status an error text of the usage tool stands for; "engine_error" when
// nothing more specific fits (the empty text too).
std::string ClassifyProviderError(std::string_view text);
// lower must already be lower-cased.
bool IsThrottlingDetail(std::string_view lower);
bool NamesUnusableCredential(std::string_view lower);

// The https page of the first browser sign-in marker for id in text, or "".
std::string BrowserSignInPage(std::string_view id, std::string_view text);
// "browser_sign_in_required" when the text carries id's marker, else the
// classification of the text.
std::string ProviderErrorKind(std::string_view id, std::string_view text);

bool ProviderSignInStartable(std::string_view id);

ProviderReadiness ProviderResultWithSignIn(std::string_view id, std::string_view status, std::string_view url);
ProviderReadiness ProviderResult(std::string_view id, std::string_view status);
ProviderReadiness BrowserSignInGuidance(std::string_view id, std::string_view url);
std::string EngineRowDetail(std::string_view status, std::string_view label, std::string_view url);
std::string SignInHost(std::string_view url);

// Fallback label of a provider id: "Provider" for none, known names for the
// common providers, else the id with its first character upper-cased.
std::string HumanLabel(std::string_view id);

// Display-name memory, shared by the whole process and never cleared outside
// tests. Ids are compared byte for byte.
void RememberProviderDisplayName(std::string_view id, std::string_view name);
void RememberProviderNameAsked(std::string_view id);
bool ProviderNameKnownOrAsked(std::string_view id);
// The remembered name, else HumanLabel(id).
std::string ProviderDisplayName(std::string_view id);
// Empties the memory, so each test starts from what a fresh process knows.
void ForgetProviderDisplayNames();

}  // namespace glowdeck::tallymeter
