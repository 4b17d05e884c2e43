// The usage tool's provider inventory: which AI providers it can read and
// which are switched on. Reads the inventory command (JSON or text lines) and
// caches its output per state of the client and settings files; probes every
// enabled provider in parallel under one time budget (usage runs and health
// probes); classifies health answers; switches providers through the tool's
// own commands.
//
// Every operation may be called from any thread. The inventory cache and the
// switching lock are process-wide; probe tasks live only within one
// ProbeEnabledProviders call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/provider_setting.hpp"

namespace glowdeck::tallymeter {

// "unavailable": the client, the inventory or the switch command failed.
// "version": the client is older than the inventory commands need.
using ProviderSettingsErrorKind = std::string;
inline constexpr const char* kSettingsUnavailable = "unavailable";
inline constexpr const char* kSettingsVersion = "version";

// Inventory commands need at least this client version.
inline constexpr const char* kProviderSettingsMinimumVersion = "0.27.0";

class ProviderSettingsError final : public ErrorNode {
 public:
  ProviderSettingsError(ProviderSettingsErrorKind kind, std::optional<Error> cause)
      : kind_(std::move(kind)), cause_(std::move(cause)) {}
  // The cause's text, or "provider settings error" without one.
  std::string Message() const override;
  std::vector<Error> Causes() const override;
  const ProviderSettingsErrorKind& kind() const { return kind_; }

 private:
  ProviderSettingsErrorKind kind_;
  std::optional<Error> cause_;
};

Error NewProviderSettingsError(ProviderSettingsErrorKind kind, std::optional<Error> cause);
// The kind of the first ProviderSettingsError in err's chain; "unavailable"
// when there is none.
ProviderSettingsErrorKind ProviderSettingsErrorKindOf(const Error& err);

// Runs one provider's command with the time left in the shared budget.
using ProviderProbe = std::function<CommandOutcome(const ProviderSetting&, Duration timeout)>;

// At most this many probe commands run at once per call.
inline constexpr int kMaxParallelProbes = 8;

// A provider id the usage tool may name: 1 to 80 bytes of lower-case ASCII
// letters, digits, '-', '_' and '.'. The inventory and the setup probe skip
// any other.
bool ValidProviderID(std::string_view id);

// ---- Inventory -------------------------------------------------------------

// The inventory for the local API's provider preferences and the display
// worker: finds the client, checks its version, reads and parses the list.
// Failures are ProviderSettingsErrors.
[[nodiscard]] Result<std::vector<ProviderSetting>> FetchProviderInventory(const Context& ctx);
struct InventoryAndClient {
  std::vector<ProviderSetting> settings;
  std::string client;
};
[[nodiscard]] Result<InventoryAndClient> FetchProviderInventoryWithClient(const Context& ctx);

// Drops the cached inventory; a read already running will not store its
// answer.
void ForgetProviderInventory();

// The raw output of "config providers", from the cache while the client and
// the settings file keep their path, size and modification time.
CommandOutcome ReadProviderInventory(const Context& ctx, Duration timeout, const std::string& client,
                                     const CommandRunner& run);

// Fails with kind "version" below 0.27.0, "unavailable" when the version
// cannot be read.
[[nodiscard]] Status CheckProviderSettingsVersion(const Context& ctx, const std::string& client);

// The JSON form (an array of {provider, displayName, enabled,
// defaultEnabled}), else the text form. Invalid and repeated ids are skipped;
// labels are remembered as display names.
[[nodiscard]] Result<std::vector<ProviderSetting>> ParseProviderSettings(std::string_view output);
[[nodiscard]] Result<std::vector<ProviderSetting>> ParseProviderSettingsText(std::string_view output);

// ---- Probes ----------------------------------------------------------------

// Usage of every enabled provider as one JSON array, from the serve cache
// when ctx asks for it and it is complete, else by one usage run per enabled
// provider sharing min(timeout, 40 s). A failed inventory read gives no
// output and "read provider inventory: ..."; otherwise the probes' outcome.
[[nodiscard]] CommandOutcome RunUsageAllEnabled(const Context& ctx, Duration timeout, const std::string& client,
                                                const std::vector<std::string>& extra_args);

// Runs probe for every enabled setting, at most 8 at once and started in
// inventory order, all within budget. Each provider contributes the entries
// of its output, or one error entry when the output is not one JSON value.
// The array keeps inventory order ("[]" when empty). An error comes with it
// only when no entry at all was made: ctx's end reason, else the last
// provider's run error; the caller decides what an empty list means.
[[nodiscard]] CommandOutcome ProbeEnabledProviders(const Context& ctx, Duration budget,
                                                   const std::vector<ProviderSetting>& settings,
                                                   const ProviderProbe& probe);

// {"provider":id,"label":label,"error":{"kind":"probe","message":...}}: a
// provider whose run failed or printed nothing readable, as an error entry.
std::string SilentProbePayload(const std::optional<Error>& err, const ProviderSetting& setting);

// ---- Health ----------------------------------------------------------------

// The inventory with health and service state for every enabled provider. A
// failed health probe marks the providers without an answer "unavailable"
// and never fails the call.
[[nodiscard]] Result<std::vector<ProviderSetting>> FetchProviderSettings(const Context& ctx);

[[nodiscard]] CommandOutcome RunProviderHealthProbe(const Context& ctx, Duration timeout, const std::string& client,
                                                    const std::vector<ProviderSetting>& settings);

struct ProviderHealth {
  ProviderHealthState health;
  ProviderServiceState service;
  std::string reported;
  std::string signInURL;

  bool operator==(const ProviderHealth&) const = default;
};
// Provider id (trimmed, lower-cased) -> health; later entries replace
// earlier ones.
std::map<std::string, ProviderHealth> ParseProviderHealth(std::string_view output);
ProviderHealthState ClassifyProviderHealth(std::string_view text);
ProviderServiceState ClassifyProviderService(std::string_view indicator);

// ---- Switching -------------------------------------------------------------

// Switches a provider on or off through the tool ("config enable|disable
// <id>"). Ids match exactly. Switching "claude" on first grants the tool
// access to that provider's local credentials. Every attempt on a known id
// drops the serve cache and the cached inventory.
[[nodiscard]] Status SetProviderEnabled(const Context& ctx, const std::string& id, bool enabled);

// The credential grant SetProviderEnabled runs before switching "claude" on;
// GrantClaudeCredentials unless a test replaces it.
std::function<Status()>& GrantClaudeCredentialsHook();

}  // namespace glowdeck::tallymeter
