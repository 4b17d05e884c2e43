#include "errcode/errcode.hpp"

#include <array>
#include <utility>

// The install command in the setup/tallymeter-validate sentence is a build
// setting: a package build for a system that packages the usage tool names
// its command; otherwise none is named, as no package can be assumed.
#ifndef GLOWDECK_TALLYMETER_PACKAGE_INSTALL
#define GLOWDECK_TALLYMETER_PACKAGE_INSTALL ""
#endif

namespace glowdeck::errcode {
namespace {

constexpr char kWriteLibrary[] = "Verify write permissions under `~/Library` and rerun setup.";
constexpr char kInspectLaunchAgent[] =
    "Inspect `launchctl print gui/$(id -u)/com.tallymeter-display.daemon` and daemon logs.";
constexpr char kRestartLaunchAgent[] = "Restart launch agent manually with `launchctl bootout/bootstrap/kickstart`.";
constexpr char kReduceFrame[] = "Inspect payload size and optional fields; reduce frame footprint.";
constexpr char kVerifyEnvironment[] = "Verify local user environment and retry.";
constexpr char kRetryPortSelection[] = "Reconnect the board and retry port selection.";
constexpr std::string_view kInstallTallymeter =
    sizeof(GLOWDECK_TALLYMETER_PACKAGE_INSTALL) > 1
        ? "Install Tallymeter CLI (`" GLOWDECK_TALLYMETER_PACKAGE_INSTALL "`) and rerun setup."
        : "Install Tallymeter CLI, put `tallymeter` on PATH or set `TALLYMETER_BIN`, and rerun setup.";
constexpr char kDataCapableCable[] = "Reconnect the board with a data-capable USB cable and retry.";

constexpr std::array<std::pair<std::string_view, std::string_view>, 58> kDefaults{{
    {kProtocolDeviceHelloUnavailable, "Proceed with capability fallback or reconnect the board to retry handshake."},
    {kProtocolFrameEncode, "Reduce optional payload fields and retry."},
    {kProtocolFrameTooLarge, "Use a shorter frame payload or device profile with larger `maxFrameBytes`."},
    {kProtocolThemeSpecIncompatible,
     "Use a ThemeSpec compatible with device capabilities (`maxThemeSpecBytes`, `maxThemePrimitives`, fallback "
     "theme)."},
    {kProtocolThemeSpecInvalid,
     "Fix ThemeSpec schema/fields and retry (`tallymeter-display theme-validate --spec ...`)."},
    {kRollbackCompanionRestore, "Verify known-good companion snapshot exists and is readable."},
    {kRollbackFirmwareRestore, "Provide a valid firmware backup image/manifest and retry rollback."},
    {kRollbackLaunchAgentRestart, kRestartLaunchAgent},
    {kRollbackMissingKnownGood,
     "Provide explicit rollback inputs (`--image`, `--manifest`) or run upgrade to capture known-good state."},
    {kRollbackStateLoad, "Run one successful `tallymeter-display upgrade` first or provide explicit rollback flags."},
    {kRuntimeCycleTimeout,
     "Daemon cycle timed out; Control Center stays online while the daemon retries. If persistent, run "
     "`tallymeter-display doctor` to verify device health."},
    {kRuntimeDevicePairingRequired,
     "Open Glowdeck Control Center to repair pairing; the daemon will not send frames without a saved pairing "
     "token."},
    {kRuntimeDisplayWriterLocked, "Keep only one Glowdeck Companion daemon running for this macOS user."},
    {kRuntimeFrameEncode, kReduceFrame},
    {kRuntimeFrameTooLarge, kReduceFrame},
    {kRuntimeNoProviders, "Open a provider once in Tallymeter, then retry."},
    {kRuntimeSerialResolve, "Reconnect the board or pass `--port` to `tallymeter-display daemon`."},
    {kRuntimeSerialWrite, "Check cable/device power; daemon will retry automatically."},
    {kRuntimeTallymeterBinary, "Install Tallymeter CLI or set `TALLYMETER_BIN`."},
    {kRuntimeTallymeterCommand, "Retry; if persistent run `tallymeter usage --json` manually and inspect output."},
    {kRuntimeTallymeterParse, "Update Tallymeter and check provider JSON output format."},
    {kRuntimeTallymeterVersion, "Update Tallymeter to version 0.23 or newer, then rerun `tallymeter-display doctor`."},
    {kSetupDependencyPreflight, "Install the missing setup dependency shown above, then rerun setup."},
    {kSetupFlashFirmware, "Fix PlatformIO/USB flash issue and rerun setup."},
    {kSetupInstallBinary, kWriteLibrary},
    {kSetupInstallRecoveryAssets, kWriteLibrary},
    {kSetupLaunchAgentBootstrap, kInspectLaunchAgent},
    {kSetupLaunchAgentKickstart, kInspectLaunchAgent},
    {kSetupLaunchAgentVerify, kInspectLaunchAgent},
    {kSetupListPorts, kRetryPortSelection},
    {kSetupLocateRepository, "Run from repo root or pass `--skip-flash` if already flashed."},
    {kSetupResolveExecutable, kVerifyEnvironment},
    {kSetupResolveHome, kVerifyEnvironment},
    {kSetupSelectPort, kRetryPortSelection},
    {kSetupSerialProbe, "Disconnect/reconnect the board and rerun setup."},
    {kSetupTallymeterInstall, "Install Tallymeter manually, then rerun setup."},
    {kSetupTallymeterValidate, kInstallTallymeter},
    {kSetupUnsupportedHardware, "Pick matching `--firmware-env` for connected board."},
    {kSetupWriteLaunchAgent, kWriteLibrary},
    {kSetupWriteRuntimeConfig, kWriteLibrary},
    {kTransportCableFirmwareTooOld, "Update Glowdeck over WiFi first, then reconnect the Cable."},
    {kTransportForeignSerialDevice,
     "Disconnect the other serial device and connect Glowdeck with a data-capable Cable."},
    {kTransportMultipleGlowdecks, "Leave exactly one matching Glowdeck connected and retry."},
    {kTransportNoMatchingGlowdeck,
     "Connect the expected Glowdeck by Cable and retry. Foreign serial devices are ignored."},
    {kTransportNoSerialPorts, kDataCapableCable},
    {kTransportNoUSBSerialPorts, kDataCapableCable},
    {kTransportSerialCloseTimeout, "Retry; if persistent, restart the daemon to clear stale serial handles."},
    {kTransportSerialOpen, "Release the port (`lsof <port>`), reconnect device, then retry."},
    {kTransportSerialPortNotFound, "Check `ls /dev/cu.usb*`, reconnect the device, then retry with a valid `--port`."},
    {kTransportSerialProbe, "Disconnect/reconnect the board and re-run `tallymeter-display setup`."},
    {kTransportSerialWrite, "Wait for reconnect or run `tallymeter-display doctor` to verify serial health."},
    {kUpgradeFlashFirmware, "Fix flash/setup error details and rerun `tallymeter-display upgrade`."},
    {kUpgradeLaunchAgentRestart, kRestartLaunchAgent},
    {kUpgradePortBusy, "Stop processes using the serial port (`lsof <port>`) and retry upgrade."},
    {kUpgradeResolvePort, "Reconnect the board or pass a valid `--port`."},
    {kUpgradeSnapshotCompanion, "Ensure companion install dir is writable, then retry upgrade."},
    {kUpgradeStateWrite, "Verify write permissions under `~/Library/Application Support/tallymeter-display`."},
    {kUpgradeVersionGuard, "Use a compatible firmware target/version or update companion/firmware together."},
}};

}  // namespace

Code Of(const Error& err) {
  const Coded* coded = As<Coded>(err);
  return coded ? coded->ErrorCode() : Code();
}

Code Of(const std::optional<Error>& err) { return err ? Of(*err) : Code(); }

std::string Recovery(const Error& err) {
  const Recoverable* rec = As<Recoverable>(err);
  return rec ? rec->RecoveryAction() : std::string();
}

std::string Recovery(const std::optional<Error>& err) { return err ? Recovery(*err) : std::string(); }

std::string DefaultRecovery(std::string_view code) {
  for (const auto& [known, sentence] : kDefaults) {
    if (known == code) return std::string(sentence);
  }
  return {};
}

}  // namespace glowdeck::errcode
