// Steps of setup that leave lasting state: the service configuration and
// the service start, the recovery assets, the runtime configuration, and
// finding the WiFi device.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/task_config.hpp"
#include "setup_internal.hpp"
#include "setup_steps.hpp"

namespace glowdeck::setup {

namespace {

// Ten checks have nine pauses between them, so ReloadLaunchAgent waits at most 9 x 500 ms = 4.5 s
// in pauses, plus the time the status calls take.
constexpr int kStatusChecks = 10;
constexpr auto kStatusPause = std::chrono::milliseconds(500);

// stat follows symbolic links, so a link to a regular file passes. A directory, a missing path or
// a path that can't be examined all give false, without telling them apart.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- Service configuration ---------------------------------------------------------

Result<std::string> WriteServiceConfig(std::string_view home, const std::string& executable,
                                       std::string_view transport, std::string_view target, std::string_view port) {
  return service::WriteTaskConfig(home, service::kDefaultLabel, executable,
                                  TaskConfigArguments(transport, target, port));
}

// Installs and starts the agent, then polls until its state counts as running. Each stage fails
// under its own step name, because StepCode derives the printed error code from that name.
Status ReloadLaunchAgent(const Context& ctx, const Deps& deps) {
  auto home = deps.homeDir();
  if (!home) return Fail(home.error());
  std::unique_ptr<service::Manager> m = deps.serviceForHome(*home);
  // Install has to succeed before Start is tried; on failure the function returns here and nothing
  // is started or polled.
  if (auto st = m->Install(ctx); !st) {
    return Fail(NewStepError("launchagent-bootstrap", st.error(),
                             "check LaunchAgent plist path/permissions and rerun setup"));
  }
  if (auto st = m->Start(ctx); !st) {
    return Fail(NewStepError("launchagent-kickstart", st.error(),
                             "inspect daemon.err.log and run tallymeter-display service start"));
  }
  // These two outlive the loop so that the final error can be built from them: the newest status
  // error, and the newest status that was read but did not count as running. Neither one clears
  // the other.
  std::optional<Error> last_failure;
  service::ServiceStatus last;
  for (int check = 1; check <= kStatusChecks; ++check) {
    service::StatusResult r = m->Status(ctx);
    // A failed status call does not end the polling; it is only remembered, and a later check can
    // still succeed.
    if (r.err) {
      last_failure = r.err;
    } else {
      if (ServiceRunningState(r.status.State)) return Ok();
      last = r.status;
    }
    // No pause follows the tenth check, since nothing would be read after it. A failed sleep ends
    // the wait at once and its status is returned as it is, without a step name or recovery hint.
    if (check < kStatusChecks) {
      if (auto slept = deps.sleep(ctx, kStatusPause); !slept) return slept;
    }
  }
  // The remembered status error is the cause only when no status text was kept. If check 3
  // returned text and check 10 failed, the generic cause is used and the text of check 3 is
  // attached as output. Testing last_failure first also keeps the dereference below from reaching
  // an empty optional.
  const Error cause = (!last_failure || !TrimSpaceView(last.Raw).empty())
                          ? NewError("launch agent not in running/waiting state")
                          : *last_failure;
  return Fail(NewStepError("launchagent-verify", cause,
                           "inspect daemon.err.log and run tallymeter-display service status",
                           TailLines(last.Raw, 20)));
}

// ---- Recovery assets -----------------------------------------------------------------

Result<std::pair<std::string, std::string>> InstallRecoveryAssets(std::string_view scripts_dir,
                                                                 std::string_view home) {
  // An empty path is taken to mean an empty home. The backups directory is made before the scripts
  // are looked at, so it exists even when there are no scripts to install.
  const std::string backups = runtimepaths::Path(home, "backups");
  if (backups.empty()) return Fail(NewError("home directory is empty"));
  if (auto made = MakeDirs(backups, 0755); !made) return Fail(made.error());
  const std::string source = TrimSpace(scripts_dir);
  const std::string restore = filepath::Join({source, "esp8266-restore.sh"});
  const std::string backup = filepath::Join({source, "esp8266-backup.sh"});
  // Absent scripts are not an error: the caller gets an empty restore path next to the backups
  // path. Both files must be there, so one alone is not installed. A blank scripts_dir stops at
  // the first test and no file is looked up for it.
  if (source.empty() || !IsRegularFile(restore) || !IsRegularFile(backup)) {
    return std::pair<std::string, std::string>{"", backups};
  }
  const std::string scripts = runtimepaths::Path(home, "scripts");
  if (auto made = MakeDirs(scripts, 0755); !made) return Fail(made.error());
  // The restore script is copied first; if the second copy fails, the first one stays in place.
  // Mode 0755 makes the copies executable.
  for (std::string_view name : {"esp8266-restore.sh", "esp8266-backup.sh"}) {
    if (auto copied = CopyFileAtomic(filepath::Join({source, name}), filepath::Join({scripts, name}), 0755);
        !copied) {
      return Fail(copied.error());
    }
  }
  // The path returned is that of the installed copy, so it does not depend on scripts_dir staying
  // around.
  return std::pair<std::string, std::string>{filepath::Join({scripts, "esp8266-restore.sh"}), backups};
}

// ---- Connection mode and runtime configuration ------------------------------------------

std::string SetupConnectionMode(std::string_view transport) {
  // The command line says "usb" where the runtime configuration says "cable"; " USB " gives
  // "cable" too, as the transport is normalised first. Other words are left to the runtime
  // configuration's own normaliser.
  if (NormalizeSetupTransport(transport) == "usb") return "cable";
  return runtimeconfig::NormalizeConnectionMode(transport);
}

Status ValidateRuntimeConnectionModeConfig(std::string_view mode, const runtimeconfig::Config& config) {
  // Only a move to WiFi can be refused, and mode must already be normalised because it is compared
  // exactly. Either sign of a cable binding is enough: a stored cable mode, or automatic cable
  // binding being switched off.
  if (mode == "wifi" &&
      (runtimeconfig::NormalizeConnectionMode(config.ConnectionMode) == "cable" || config.CableAutoBindDisabled)) {
    return Fail(NewError("Glowdeck must confirm the Cable-to-WiFi transition before the host switches to WiFi"));
  }
  return Ok();
}

// Reads the configuration without taking the lock, so the answer holds only for that moment.
// ChangeRuntimeConfig runs the same check again on the copy loaded under the lock.
Status ValidateRuntimeConnectionMode(std::string_view home, std::string_view transport) {
  auto config = runtimeconfig::Load(home);
  if (!config) return Fail(config.error());
  return ValidateRuntimeConnectionModeConfig(SetupConnectionMode(transport), *config);
}

namespace {

// The change setup makes to a loaded configuration; true when a field
// changed. Nothing is printed before every check has passed.
Result<bool> ChangeRuntimeConfig(runtimeconfig::Config& config, std::string_view theme_option,
                                 std::string_view transport, std::string_view full_target,
                                 std::string_view device_id_option, std::string_view token_option,
                                 std::vector<std::string>& lines) {
  const std::string mode = SetupConnectionMode(transport);
  // This has to come before ConnectionMode is assigned. Checked afterwards, a stored "cable" would
  // already read "wifi" and that half of the test could not refuse the change.
  if (auto ok = ValidateRuntimeConnectionModeConfig(mode, config); !ok) return Fail(ok.error());
  bool changed = false;
  if (!mode.empty() && mode != config.ConnectionMode) {
    config.ConnectionMode = mode;
    lines.push_back(fmt::format("Runtime config: connectionMode={}", mode));
    changed = true;
  }
  auto [public_target, pairing_token] = SplitDeviceTargetToken(full_target);
  if (!public_target.empty() && public_target != config.DeviceTarget) {
    config.DeviceTarget = public_target;
    changed = true;
  }
  // A target without a token leaves the stored token alone; an empty value never erases it here.
  if (!pairing_token.empty() && pairing_token != config.DeviceToken) {
    config.DeviceToken = pairing_token;
    changed = true;
  }
  const std::string device_id = TrimSpace(device_id_option);
  if (mode == "cable" && !device_id.empty()) {
    // The stored target and token belong to the stored device, so they carry over only when the id
    // matches, ignoring case. With "AB12" stored, "ab12" keeps both, while "CD34" starts with an
    // empty target. DeviceTarget may already hold the value assigned above.
    const bool same = EqualFold(config.DeviceID, device_id);
    const std::string cable_token = TrimSpace(token_option);
    const std::string target = same ? config.DeviceTarget : std::string();
    // A token given as an option wins; otherwise the stored one is reused for the same device, and
    // a different device gets none.
    const std::string token = !cable_token.empty() ? cable_token : same ? config.DeviceToken : std::string();
    config.SetActiveDevice(device_id, target, token);
    changed = true;
  }
  const std::string theme = TrimSpace(theme_option);
  if (!theme.empty() && runtimeconfig::ClearThemeValue(theme)) {
    config.Theme.clear();
    lines.push_back("Runtime config: cleared theme override");
    changed = true;
  } else if (!theme.empty()) {
    // An unknown theme fails after earlier fields of config may have changed. That touches only
    // the loaded copy, because ApplyRuntimeConfig returns on this error before it saves.
    const std::string normalized = runtimeconfig::NormalizeTheme(theme);
    if (normalized.empty()) return Fail(Errorf("unsupported theme {}", Quote(theme)));
    config.Theme = normalized;
    lines.push_back(fmt::format("Runtime config: theme={}", normalized));
    changed = true;
  } else if (runtimeconfig::NormalizeTheme(config.Theme).empty()) {
    config.Theme = "mini";
    lines.push_back("Runtime config: theme=mini (default)");
    changed = true;
  }
  if (!public_target.empty()) lines.push_back(fmt::format("Runtime config: deviceTarget={}", public_target));
  if (mode == "cable" && !device_id.empty()) lines.push_back(fmt::format("Runtime config: deviceId={}", device_id));
  return changed;
}

}  // namespace

Status ApplyRuntimeConfig(const Deps& deps, const std::string& home, std::string_view theme,
                          std::string_view transport, std::string_view full_target, std::string_view device_id,
                          std::string_view token, std::ostream* out) {
  std::vector<std::string> lines;
  // Load, change and save run under one lock. If the load happened outside it, another holder
  // could save in between and its change would be overwritten.
  Status st = deps.withConfigLock(home, [&]() -> Status {
    auto config = runtimeconfig::Load(home);
    if (!config) return Fail(config.error());
    auto changed = ChangeRuntimeConfig(*config, theme, transport, full_target, device_id, token, lines);
    if (!changed) return Fail(changed.error());
    // With nothing changed the save is skipped and the stored configuration is not rewritten.
    if (!*changed) return Ok();
    return runtimeconfig::Save(home, *config);
  });
  if (out != nullptr) {
    for (const std::string& line : lines) *out << line << "\n";
  }
  return st;
}

// ---- WiFi discovery ----------------------------------------------------------------------

std::pair<std::string, std::string> DiscoverSetupWiFiTarget(const Context& ctx, const std::string& display_target,
                                                            const std::string& full_target, const Deps& deps) {
  auto [public_target, token] = SplitDeviceTargetToken(full_target);
  const std::string base = public_target.empty() ? TrimSpace(display_target) : public_target;
  auto result = deps.discoverWiFi(ctx, UniqueStrings({base, display_target}));
  if (!result) {
    *deps.out << fmt::format(
        "warning: Glowdeck auto-discovery did not find a stable IP ({}). Continuing with {}.\n"
        "If setup cannot reach the device, open the Glowdeck screen/status page and rerun with --target "
        "http://<device-ip>.\n",
        result.error().Message(), display_target);
    // Failed discovery is only a warning; setup goes on with the pair it was given, token
    // included.
    return {display_target, full_target};
  }
  const std::string found = TrimSpace(result->Target);
  if (found.empty()) return {display_target, full_target};
  if (SameSetupTarget(display_target, found)) {
    *deps.out << fmt::format("Glowdeck device: reachable at {}\n", found);
  } else {
    *deps.out << fmt::format("Glowdeck device: discovered at {}; using this instead of {}\n", found, display_target);
  }
  // The token was split off before discovery and is put back on the found address; without one,
  // the second element is just the trimmed address.
  return {found, TargetWithSetupToken(found, token)};
}

// An agent that is loaded but waiting or about to be spawned counts as up, so ReloadLaunchAgent
// stops polling for it. The words are matched exactly, including case.
bool ServiceRunningState(std::string_view state) {
  return state == "running" || state == "waiting" || state == "spawn scheduled";
}

}  // namespace glowdeck::setup
