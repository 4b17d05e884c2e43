// The usage tool's command-line client: finding it, reading and checking its
// version, and running its commands. Every command of the tool except the
// long-running serve child goes through RunUsageCommand, hidden, with stdin
// from /dev/null, a timeout, and exactly one TALLYMETER_CONFIG entry naming
// the settings file the companion bootstrapped.
//
// Everything here may be called from many threads at once. The hooks are
// process-wide and meant to be swapped by tests before any run starts.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "tallymeter/engine_answer.hpp"

namespace glowdeck::tallymeter {

inline constexpr char kPinnedVersionEnv[] = "GLOWDECK_TALLYMETER_PINNED_VERSION";
inline constexpr char kBinEnv[] = "TALLYMETER_BIN";
inline constexpr char kTimeoutEnv[] = "TALLYMETER_DISPLAY_TIMEOUT_SECS";
inline constexpr char kWebTimeoutEnv[] = "TALLYMETER_DISPLAY_PROVIDER_WEB_TIMEOUT_SECS";
inline constexpr char kUsageModeEnv[] = "TALLYMETER_DISPLAY_USAGE_MODE";
inline constexpr char kConfigEnv[] = "TALLYMETER_CONFIG";

// The client's name on this platform.
inline constexpr char kClientName[] = "tallymeter-cli";

// Minimum client versions, quoted exactly like this in errors.
inline constexpr char kMinimumUsageVersion[] = "0.23";      // usage, cost, doctor
inline constexpr char kMinimumServeVersion[] = "0.44.0";    // the serve child
inline constexpr char kServeFeature[] = "dashboard snapshot API";

// Run timeouts that do not depend on the environment.
inline constexpr Duration kVersionTimeout = std::chrono::seconds(2);
inline constexpr Duration kInventoryReadTimeout = std::chrono::seconds(5);

// major.minor[.patch]; prints "0.23" for 0.23.0 and "0.44.1" otherwise.
struct LooseVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;

  std::string String() const;
  auto operator<=>(const LooseVersion&) const = default;
};

// The leftmost major.minor[.patch] in text (after trimming), so
// "tallymeter-cli v0.44.1 (abc)" gives 0.44.1; "invalid version %q" without.
[[nodiscard]] Result<LooseVersion> ParseLooseVersion(std::string_view text);
std::optional<LooseVersion> ExtractLooseVersion(std::string_view text);

// Standard output of a run together with its failure, if any: a failed run
// may still have printed something.
struct CommandOutcome {
  std::string out;
  std::optional<Error> err;
};

// (ctx, timeout, client path, arguments) -> outcome.
using CommandRunner =
    std::function<CommandOutcome(const Context&, Duration, const std::string&, const std::vector<std::string>&)>;

// Runs the client with args, bound to ctx and to timeout, with the command
// environment. A run that ends because its context ended reports the
// context's reason ("context deadline exceeded" / "context canceled") with
// the output collected so far. A failed exit status gives a
// childproc::ExitError carrying the first and last 32 KiB of stderr.
CommandOutcome RunUsageCommand(const Context& ctx, Duration timeout, const std::string& path,
                               const std::vector<std::string>& args);

// Replaceable entry points, each RunUsageCommand at start.
struct CommandHooks {
  CommandRunner usage = RunUsageCommand;              // usage runs and the inventory read made for them
  CommandRunner version = RunUsageCommand;            // "--version"
  CommandRunner provider_settings = RunUsageCommand;  // inventory, health probes, switching
  CommandRunner token_stats = RunUsageCommand;        // token and cost statistics
  // The running companion's own executable path.
  std::function<Result<std::string>()> executable_path;
  // Limit of a "--version" run (and at least the setup probe's budget for
  // it); tests on a slow machine widen it.
  Duration version_timeout = kVersionTimeout;
};
CommandHooks& Hooks();

// The two answer caches of the module.
EngineAnswer<LooseVersion>& VersionAnswer();
// Raw output of "config providers", stamped over the client and the
// settings file.
EngineAnswer<std::string>& InventoryAnswer();

// ---- Finding the client and its version --------------------------------------

[[nodiscard]] Result<std::string> FindBinary();
struct AppManagedPayload {
  std::string app_dir;
  std::string client;
};
[[nodiscard]] Result<AppManagedPayload> FindAppManagedPayload(std::string_view version);
// The first symbolic link on the way from base down to target ("" when
// none); a target outside base is reported itself.
[[nodiscard]] Result<std::string> FirstSymlinkInPathUnder(std::string_view base, std::string_view target);
// An existing non-folder (links followed) with an execute permission bit.
bool IsExecutable(const std::string& path);

// The version text of the client, cached per engine stamp.
[[nodiscard]] Result<std::string> InstalledVersion(const Context& ctx, const std::string& path);
[[nodiscard]] Result<LooseVersion> InstalledLooseVersion(const Context& ctx, const std::string& path);
// Runs "--version" through the version hook, uncached.
[[nodiscard]] Result<LooseVersion> ReportedVersion(const Context& ctx, const std::string& path, Duration timeout);
// "Tallymeter %s is too old; need >= %s", or "... too old for the %s; ..."
// when feature is given.
[[nodiscard]] Status CheckMinimumVersion(const Context& ctx, const std::string& path, std::string_view minimum,
                                         std::string_view feature = {});

// ---- Environment of every command --------------------------------------------

// Bootstraps the settings file, then EnvironmentWithConfig of its path. A
// bootstrap failure means no command may start.
[[nodiscard]] Result<std::vector<std::string>> CommandEnvironment(std::string_view settings_path);
// The companion's environment without any "TALLYMETER_CONFIG=" entry and with
// one for settings_path appended last. With a blank path, an environment
// that already names a non-blank TALLYMETER_CONFIG is kept as it is.
std::vector<std::string> EnvironmentWithConfig(std::string_view settings_path);
std::vector<std::string> EnvironmentWithConfig(std::string_view settings_path, const std::vector<std::string>& base);

// The settings path a caller put into ctx (trimmed), or "".
Context WithConfigPath(const Context& ctx, std::string path);
std::string ConfigPathFromContext(const Context& ctx);

// ---- Settings from the environment (read at every call) ----------------------

// TALLYMETER_DISPLAY_TIMEOUT_SECS when a positive integer, else 300 s.
Duration CommandTimeout();
// TALLYMETER_DISPLAY_PROVIDER_WEB_TIMEOUT_SECS clamped to 2..8, else 3.
int64_t ProviderScopedWebTimeoutSeconds();
// One provider's run: CommandTimeout()/8 within 4..12 s.
Duration SingleProviderRunTimeout();
// All enabled providers' usage runs and health probes share this.
Duration ProviderRunsBudget();
// TALLYMETER_DISPLAY_USAGE_MODE: "used" -> (true, set); "remain"/"remaining"
// -> (false, set); else (false, not set).
std::pair<bool, bool> UsageBarsShowUsedFromEnv();
// Bars show the spent share unless the user asked for the remaining share.
bool UsageBarsShowUsed();

// A context with ctx's values but not its deadline: it ends when the
// returned cancel is called or when ctx is cancelled explicitly ("context
// canceled"), not when ctx merely reaches its deadline, so commands started
// for a caller that gave up still run to their own timeouts.
std::pair<Context, CancelFunc> WithoutDeadline(const Context& ctx);

// Pinned clients are managed on other platforms only.
[[nodiscard]] Result<std::string> PreparePinnedCLI(const Context& ctx, std::string_view archive_path, bool reuse_running);
[[nodiscard]] Result<std::string> ValidatePinnedCLI(const Context& ctx, std::string_view app_path);

}  // namespace glowdeck::tallymeter
