// The setup probe: can this computer show AI usage, and if not, why? Checks
// the usage engine (the tool's client), its settings file and its version,
// then asks it for every enabled provider's usage (or one provider's) and
// turns each answer into a readiness row.
//
// Probes may run at once from many threads; each owns its report. The only
// shared state touched is the display-name memory and the inventory cache,
// both locked where they live. Neither entry point fails: every failure is a
// status in the report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "tallymeter/provider_status.hpp"

namespace glowdeck::tallymeter {

inline constexpr std::string_view kSetupReady = "ready";
inline constexpr std::string_view kSetupRequired = "setup_required";

// Binary sources.
inline constexpr std::string_view kSourceAppManaged = "app_managed";
inline constexpr std::string_view kSourceOverride = "override";
inline constexpr std::string_view kSourceBundled = "bundled";
inline constexpr std::string_view kSourceSystem = "system";
inline constexpr std::string_view kSourcePath = "path";

// Budgets of a probe. The full probe's provider runs and its inventory read
// are not cut by the caller's deadline, only by an explicit cancel.
inline constexpr Duration kProbeVersionBudget = std::chrono::seconds(2);
inline constexpr Duration kProbeAllProvidersBudget = std::chrono::seconds(40);
inline constexpr Duration kProbeInventoryTimeout = std::chrono::seconds(5);
inline constexpr Duration kProbeSingleBudget = std::chrono::seconds(95);
inline constexpr Duration kProbeSingleUsageTimeout = std::chrono::seconds(90);

struct EngineReadiness {
  std::string Status;          // "status"
  std::string Version;         // "version", left out when empty
  std::string MinimumVersion;  // "minimumVersion", left out when empty
  std::string Path;            // "path", left out when empty
  std::string Source;          // "source", left out when empty
  std::string ConfigPath;      // "configPath", left out when empty
  bool Writable = false;       // "configWritable", always written

  bool operator==(const EngineReadiness&) const = default;

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using E = EngineReadiness;
    return std::tuple{F("status", &E::Status),
                      F("version", &E::Version, kOmitEmpty),
                      F("minimumVersion", &E::MinimumVersion, kOmitEmpty),
                      F("path", &E::Path, kOmitEmpty),
                      F("source", &E::Source, kOmitEmpty),
                      F("configPath", &E::ConfigPath, kOmitEmpty),
                      F("configWritable", &E::Writable)};
  }
};

struct ProviderSetup {
  std::string Status;     // "status": "ready" or "setup_required"
  std::string CheckedAt;  // "checkedAt": when the probe started, RFC 3339 UTC
  EngineReadiness Engine;                   // "engine"
  std::vector<ProviderReadiness> Providers;  // "providers", null when none

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("status", &ProviderSetup::Status), F("checkedAt", &ProviderSetup::CheckedAt),
                      F("engine", &ProviderSetup::Engine),
                      F("providers", &ProviderSetup::Providers, record::kNullIfEmpty)};
  }
};

// The report as JSON, members in declared order.
std::string ProviderSetupJSON(const ProviderSetup& setup);

// All enabled providers. home is accepted and not used.
[[nodiscard]] ProviderSetup ProbeProviderSetup(const Context& ctx, std::string_view home);
// The provider whose id is provider trimmed and lower-cased; a blank id gives
// the full report.
[[nodiscard]] ProviderSetup ProbeProviderSetupForProvider(const Context& ctx, std::string_view home,
                                                          std::string_view provider);
// The common body; provider empty for the full report. clock stamps CheckedAt.
[[nodiscard]] ProviderSetup ProbeProviderSetupWithClock(const Context& ctx, std::string_view provider,
                                                        const Clock& clock);

// Where the engine's path comes from: "app_managed", "override", "bundled",
// "system" or "path".
std::string BinarySource(std::string_view path);

// One row per provider of a usage output, sorted by id; the tool's own row
// when the runs were cut short or nothing could be read.
std::vector<ProviderReadiness> ProviderReadinessFromOutput(std::string_view output, const std::optional<Error>& run_err,
                                                           const std::optional<Error>& ctx_err);
// The row of id in such an output.
ProviderReadiness ExactProviderReadinessFromOutput(std::string_view id, std::string_view output,
                                                   const std::optional<Error>& run_err,
                                                   const std::optional<Error>& ctx_err);
// Adds the inventory's labels and switches to the rows (reading the
// inventory only when some row still needs a name or nothing is ready).
std::vector<ProviderReadiness> ProvidersWithSwitchState(const Context& ctx, const std::string& engine_path,
                                                        std::vector<ProviderReadiness> rows);

// (status, detail) of a failed engine run.
std::pair<std::string, std::string> EngineFailure(std::string_view output, const std::optional<Error>& run_err,
                                                  const std::optional<Error>& parse_err);
std::string EngineSettingsError(std::string_view output, const std::optional<Error>& run_err);
// The error object's "kind", trimmed, is "config" in any letter case.
bool ErrorKindIsConfig(const Json& error_object);
// The error's text, plus a blank and the captured stderr of a failed exit.
std::string CommandErrorDetail(const std::optional<Error>& err);
// A deadline expiry or a cancellation, directly or wrapped.
bool CutShort(const std::optional<Error>& err);
// Lower-cased and trimmed when 1..40 of [a-z0-9+._-], else "".
std::string SafeProviderSource(std::string_view text);

}  // namespace glowdeck::tallymeter
