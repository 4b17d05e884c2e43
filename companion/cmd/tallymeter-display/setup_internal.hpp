// The steps of the setup flow, shared by its source files and its tests.
// Each works on one run's options and filled-in dependency record.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "runtimeconfig/runtimeconfig.hpp"
#include "setup_flow.hpp"

namespace glowdeck::setup {

enum class Mode { kValidateOnly, kDryRun, kApply };

// One run: options, defaults filled in, the mode and the normalised
// transport.
struct Flow {
  const Options& options;
  const Deps& deps;
  Mode mode = Mode::kApply;
  std::string transport;  // "usb" or "wifi"

  std::ostream& out() const { return *deps.out; }
  bool apply() const { return mode == Mode::kApply; }
};

std::string_view ModeName(Mode mode);

// ---- Checks and installation ------------------------------------------------

[[nodiscard]] Result<std::string> ChoosePort(const Flow& flow);
[[nodiscard]] Status RunDependencyPreflight(const Flow& flow);
[[nodiscard]] Status RequireSetupCommand(const Deps& deps, const std::string& program, std::string_view purpose,
                                         std::string hint);
[[nodiscard]] Result<std::string> EnsureTallymeter(const Flow& flow);
// The source checkout the running program lies in (never the working
// folder's): "repository root not found" when there is none.
[[nodiscard]] Result<std::string> LocateRepository(const Deps& deps);
// The first folder from start upwards holding firmware_esp32/platformio.ini
// and companion/CMakeLists.txt as files; "" when there is none.
std::string WalkUpToRepositoryRoot(std::string_view start);
[[nodiscard]] Status FlashFirmware(const Context& ctx, const Flow& flow, const std::string& exe,
                                   const std::string& port, const std::string& env);
std::string FlashRecoveryHint(std::string_view output, std::string_view port);
// <root>/bin/tallymeter-display at 0755; left alone when exe is that very
// file.
[[nodiscard]] Result<std::string> InstallBinaryForPlatform(const std::string& exe, std::string_view home);
[[nodiscard]] Status CopyFileAtomic(const std::string& source, const std::string& destination, mode_t mode);

// ---- Service and runtime configuration ---------------------------------------

[[nodiscard]] Result<std::string> WriteServiceConfig(std::string_view home, const std::string& executable,
                                                    std::string_view transport, std::string_view target,
                                                    std::string_view port);
// A service state that counts as running (or about to run).
bool ServiceRunningState(std::string_view state);
// Install, start, then up to 10 status checks 500 ms apart.
[[nodiscard]] Status ReloadLaunchAgent(const Context& ctx, const Deps& deps);
// Copies esp8266-restore.sh and esp8266-backup.sh from scripts_dir (when
// both are there) into <root>/scripts; makes <root>/backups. Returns the
// copied restore script ("" when none) and the backup folder.
[[nodiscard]] Result<std::pair<std::string, std::string>> InstallRecoveryAssets(std::string_view scripts_dir,
                                                                              std::string_view home);

std::string SetupConnectionMode(std::string_view transport);
[[nodiscard]] Status ValidateRuntimeConnectionModeConfig(std::string_view mode, const runtimeconfig::Config& config);
[[nodiscard]] Status ValidateRuntimeConnectionMode(std::string_view home, std::string_view transport);
// One load-change-save under deps.withConfigLock; saves only when a field
// changed. Lines go to out when it is not null.
[[nodiscard]] Status ApplyRuntimeConfig(const Deps& deps, const std::string& home, std::string_view theme,
                                        std::string_view transport, std::string_view full_target,
                                        std::string_view device_id, std::string_view token, std::ostream* out);
// (display target, full target), replaced by the address the device
// answered at; never fails.
std::pair<std::string, std::string> DiscoverSetupWiFiTarget(const Context& ctx, const std::string& display_target,
                                                            const std::string& full_target, const Deps& deps);

}  // namespace glowdeck::setup
