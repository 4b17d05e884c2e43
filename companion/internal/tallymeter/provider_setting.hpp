// One entry of the usage tool's provider inventory. Kept apart from the
// inventory operations so the serve-usage cache and the setup probe can read
// entries without pulling in the command runners.
#pragma once

#include <string>

namespace glowdeck::tallymeter {

// "checking" (not probed yet), "healthy", "no_usage_available",
// "browser_sign_in_required", "unsupported", "rate_limited", "auth_required",
// "setup_required", "unavailable".
using ProviderHealthState = std::string;
// "operational", "degraded", "outage", "unknown".
using ProviderServiceState = std::string;

inline constexpr const char* kHealthChecking = "checking";
inline constexpr const char* kHealthHealthy = "healthy";
inline constexpr const char* kHealthNoUsageAvailable = "no_usage_available";
inline constexpr const char* kHealthBrowserSignInRequired = "browser_sign_in_required";
inline constexpr const char* kHealthUnsupported = "unsupported";
inline constexpr const char* kHealthRateLimited = "rate_limited";
inline constexpr const char* kHealthAuthRequired = "auth_required";
inline constexpr const char* kHealthSetupRequired = "setup_required";
inline constexpr const char* kHealthUnavailable = "unavailable";

inline constexpr const char* kServiceOperational = "operational";
inline constexpr const char* kServiceDegraded = "degraded";
inline constexpr const char* kServiceOutage = "outage";
inline constexpr const char* kServiceUnknown = "unknown";

struct ProviderSetting {
  std::string ID;  // lower case: a-z, 0-9, ".", "_", "-"
  std::string Label;
  bool Enabled = false;
  bool DefaultEnabled = false;
  ProviderHealthState Health = kHealthChecking;
  ProviderServiceState Service = kServiceUnknown;
  std::string Reported;   // the provider's error text as the tool reported it
  std::string SignInURL;  // browser sign-in page, when the tool names one

  bool operator==(const ProviderSetting&) const = default;
};

}  // namespace glowdeck::tallymeter
