#include "errcode/errcode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace glowdeck::errcode {
namespace {

// An error node with an optional code, an optional recovery and an optional
// cause, standing in for the coded errors of other modules.
class TestNode : public ErrorNode, public Coded, public Recoverable {
 public:
  TestNode(std::string message, std::optional<Error> cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Causes() const override { return cause_ ? std::vector<Error>{*cause_} : std::vector<Error>{}; }

 private:
  std::string message_;
  std::optional<Error> cause_;
};

class CodeOnly : public TestNode {
 public:
  CodeOnly(Code code, std::optional<Error> cause = std::nullopt)
      : TestNode("coded " + code, std::move(cause)), code_(std::move(code)) {}
  Code ErrorCode() const override { return code_; }
  std::string RecoveryAction() const override { return ""; }

 private:
  Code code_;
};

// Coded only, without the Recoverable interface.
class PlainCoded : public ErrorNode, public Coded {
 public:
  explicit PlainCoded(Code code, Error cause) : code_(std::move(code)), cause_(std::move(cause)) {}
  std::string Message() const override { return "plain coded: " + cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  Code ErrorCode() const override { return code_; }

 private:
  Code code_;
  Error cause_;
};

// Recoverable only.
class PlainRecoverable : public ErrorNode, public Recoverable {
 public:
  explicit PlainRecoverable(std::string recovery) : recovery_(std::move(recovery)) {}
  std::string Message() const override { return "recoverable"; }
  std::string RecoveryAction() const override { return recovery_; }

 private:
  std::string recovery_;
};

TEST(ErrcodeTest, OfFindsTheFirstCodeInTheChain) {
  const Error transport = Error(std::make_shared<CodeOnly>(kTransportSerialOpen));
  EXPECT_EQ(kTransportSerialOpen, Of(transport));

  // A transport error inside plain message wraps keeps its code.
  const Error wrapped = Wrap("send frame", Wrap("open port", transport));
  EXPECT_EQ("send frame: open port: coded transport/serial-open", wrapped.Message());
  EXPECT_EQ(kTransportSerialOpen, Of(wrapped));
  EXPECT_EQ(kTransportSerialOpen, Of(std::optional<Error>(wrapped)));

  // The outermost coded error wins over the one it wraps.
  const Error outer = Error(std::make_shared<CodeOnly>(kRuntimeSerialWrite, wrapped));
  EXPECT_EQ(kRuntimeSerialWrite, Of(Wrap("cycle", outer)));

  // Joined errors are searched in order.
  EXPECT_EQ(kTransportSerialOpen, Of(Join({NewError("first"), transport, outer})));

  EXPECT_EQ("", Of(NewError("plain")));
  EXPECT_EQ("", Of(Wrap("ctx", NewError("plain"))));
  EXPECT_EQ("", Of(std::optional<Error>()));
}

TEST(ErrcodeTest, RecoveryIsLookedUpIndependentlyOfTheCode) {
  const Error inner = Error(std::make_shared<PlainRecoverable>("Reconnect."));
  const Error outer = Error(std::make_shared<PlainCoded>(kRuntimeUnknown, Wrap("ctx", inner)));
  EXPECT_EQ(kRuntimeUnknown, Of(outer));
  EXPECT_EQ("Reconnect.", Recovery(outer));
  EXPECT_EQ("Reconnect.", Recovery(std::optional<Error>(Wrap("top", outer))));

  // A Recoverable node earlier in the chain wins even with an empty text:
  // the first node that has the capability answers.
  const Error shadowing = Error(std::make_shared<CodeOnly>(kRuntimeSerialWrite, inner));
  EXPECT_EQ("", Recovery(shadowing));

  EXPECT_EQ("", Recovery(NewError("plain")));
  EXPECT_EQ("", Recovery(std::optional<Error>()));
}

TEST(ErrcodeTest, DefaultRecoveryTable) {
  const struct {
    const char* code;
    const char* sentence;
  } table[] = {
      {"protocol/device-hello-unavailable",
       "Proceed with capability fallback or reconnect the board to retry handshake."},
      {"protocol/frame-encode", "Reduce optional payload fields and retry."},
      {"protocol/frame-too-large", "Use a shorter frame payload or device profile with larger `maxFrameBytes`."},
      {"protocol/theme-spec-incompatible",
       "Use a ThemeSpec compatible with device capabilities (`maxThemeSpecBytes`, `maxThemePrimitives`, fallback "
       "theme)."},
      {"protocol/theme-spec-invalid",
       "Fix ThemeSpec schema/fields and retry (`tallymeter-display theme-validate --spec ...`)."},
      {"rollback/companion-restore", "Verify known-good companion snapshot exists and is readable."},
      {"rollback/firmware-restore", "Provide a valid firmware backup image/manifest and retry rollback."},
      {"rollback/launchagent-restart", "Restart launch agent manually with `launchctl bootout/bootstrap/kickstart`."},
      {"rollback/missing-known-good",
       "Provide explicit rollback inputs (`--image`, `--manifest`) or run upgrade to capture known-good state."},
      {"rollback/state-load",
       "Run one successful `tallymeter-display upgrade` first or provide explicit rollback flags."},
      {"runtime/cycle-timeout",
       "Daemon cycle timed out; Control Center stays online while the daemon retries. If persistent, run "
       "`tallymeter-display doctor` to verify device health."},
      {"runtime/device-pairing-required",
       "Open Glowdeck Control Center to repair pairing; the daemon will not send frames without a saved pairing "
       "token."},
      {"runtime/display-writer-locked", "Keep only one Glowdeck Companion daemon running for this macOS user."},
      {"runtime/frame-encode", "Inspect payload size and optional fields; reduce frame footprint."},
      {"runtime/frame-too-large", "Inspect payload size and optional fields; reduce frame footprint."},
      {"runtime/no-providers", "Open a provider once in Tallymeter, then retry."},
      {"runtime/serial-resolve", "Reconnect the board or pass `--port` to `tallymeter-display daemon`."},
      {"runtime/serial-write", "Check cable/device power; daemon will retry automatically."},
      {"runtime/tallymeter-binary", "Install Tallymeter CLI or set `TALLYMETER_BIN`."},
      {"runtime/tallymeter-command", "Retry; if persistent run `tallymeter usage --json` manually and inspect output."},
      {"runtime/tallymeter-parse", "Update Tallymeter and check provider JSON output format."},
      {"runtime/tallymeter-version",
       "Update Tallymeter to version 0.23 or newer, then rerun `tallymeter-display doctor`."},
      {"setup/dependency-preflight", "Install the missing setup dependency shown above, then rerun setup."},
      {"setup/flash-firmware", "Fix PlatformIO/USB flash issue and rerun setup."},
      {"setup/install-binary", "Verify write permissions under `~/Library` and rerun setup."},
      {"setup/install-recovery-assets", "Verify write permissions under `~/Library` and rerun setup."},
      {"setup/launchagent-bootstrap",
       "Inspect `launchctl print gui/$(id -u)/com.tallymeter-display.daemon` and daemon logs."},
      {"setup/launchagent-kickstart",
       "Inspect `launchctl print gui/$(id -u)/com.tallymeter-display.daemon` and daemon logs."},
      {"setup/launchagent-verify",
       "Inspect `launchctl print gui/$(id -u)/com.tallymeter-display.daemon` and daemon logs."},
      {"setup/list-ports", "Reconnect the board and retry port selection."},
      {"setup/locate-repository", "Run from repo root or pass `--skip-flash` if already flashed."},
      {"setup/resolve-executable", "Verify local user environment and retry."},
      {"setup/resolve-home", "Verify local user environment and retry."},
      {"setup/select-port", "Reconnect the board and retry port selection."},
      {"setup/serial-probe", "Disconnect/reconnect the board and rerun setup."},
      {"setup/tallymeter-install", "Install Tallymeter manually, then rerun setup."},
      // Only a build that packages the usage tool names an install command.
      {"setup/tallymeter-validate",
       sizeof(GLOWDECK_TALLYMETER_PACKAGE_INSTALL) > 1
           ? "Install Tallymeter CLI (`" GLOWDECK_TALLYMETER_PACKAGE_INSTALL "`) and rerun setup."
           : "Install Tallymeter CLI, put `tallymeter` on PATH or set `TALLYMETER_BIN`, and rerun setup."},
      {"setup/unsupported-hardware", "Pick matching `--firmware-env` for connected board."},
      {"setup/write-launchagent", "Verify write permissions under `~/Library` and rerun setup."},
      {"setup/write-runtime-config", "Verify write permissions under `~/Library` and rerun setup."},
      {"transport/cable-firmware-too-old", "Update Glowdeck over WiFi first, then reconnect the Cable."},
      {"transport/foreign-serial-device",
       "Disconnect the other serial device and connect Glowdeck with a data-capable Cable."},
      {"transport/multiple-glowdecks", "Leave exactly one matching Glowdeck connected and retry."},
      {"transport/no-matching-glowdeck",
       "Connect the expected Glowdeck by Cable and retry. Foreign serial devices are ignored."},
      {"transport/no-serial-ports", "Reconnect the board with a data-capable USB cable and retry."},
      {"transport/no-usb-serial-ports", "Reconnect the board with a data-capable USB cable and retry."},
      {"transport/serial-close-timeout", "Retry; if persistent, restart the daemon to clear stale serial handles."},
      {"transport/serial-open", "Release the port (`lsof <port>`), reconnect device, then retry."},
      {"transport/serial-port-not-found",
       "Check `ls /dev/cu.usb*`, reconnect the device, then retry with a valid `--port`."},
      {"transport/serial-probe", "Disconnect/reconnect the board and re-run `tallymeter-display setup`."},
      {"transport/serial-write", "Wait for reconnect or run `tallymeter-display doctor` to verify serial health."},
      {"upgrade/flash-firmware", "Fix flash/setup error details and rerun `tallymeter-display upgrade`."},
      {"upgrade/launchagent-restart", "Restart launch agent manually with `launchctl bootout/bootstrap/kickstart`."},
      {"upgrade/port-busy", "Stop processes using the serial port (`lsof <port>`) and retry upgrade."},
      {"upgrade/resolve-port", "Reconnect the board or pass a valid `--port`."},
      {"upgrade/snapshot-companion", "Ensure companion install dir is writable, then retry upgrade."},
      {"upgrade/state-write", "Verify write permissions under `~/Library/Application Support/tallymeter-display`."},
      {"upgrade/version-guard", "Use a compatible firmware target/version or update companion/firmware together."},
  };
  std::set<std::string> codes;
  for (const auto& row : table) {
    EXPECT_EQ(row.sentence, DefaultRecovery(row.code)) << row.code;
    codes.insert(row.code);
  }
  EXPECT_EQ(58u, codes.size());
}

TEST(ErrcodeTest, DefaultRecoveryMatchesExactly) {
  for (const char* code : {"runtime/unknown", "Runtime/Display-Writer-Locked", "runtime/display-writer-locked ",
                           " setup/list-ports", "setup", "", "transport/serial"}) {
    EXPECT_EQ("", DefaultRecovery(code)) << '"' << code << '"';
  }
}

TEST(ErrcodeTest, ConstantsNameTheirCodes) {
  // A typo in a constant would silently lose its recovery sentence.
  const char* constants[] = {
      kProtocolDeviceHelloUnavailable,
      kProtocolFrameEncode,
      kProtocolFrameTooLarge,
      kProtocolThemeSpecIncompatible,
      kProtocolThemeSpecInvalid,
      kRollbackCompanionRestore,
      kRollbackFirmwareRestore,
      kRollbackLaunchAgentRestart,
      kRollbackMissingKnownGood,
      kRollbackStateLoad,
      kRuntimeCycleTimeout,
      kRuntimeDevicePairingRequired,
      kRuntimeDisplayWriterLocked,
      kRuntimeFrameEncode,
      kRuntimeFrameTooLarge,
      kRuntimeNoProviders,
      kRuntimeSerialResolve,
      kRuntimeSerialWrite,
      kRuntimeTallymeterBinary,
      kRuntimeTallymeterCommand,
      kRuntimeTallymeterParse,
      kRuntimeTallymeterVersion,
      kSetupDependencyPreflight,
      kSetupFlashFirmware,
      kSetupInstallBinary,
      kSetupInstallRecoveryAssets,
      kSetupLaunchAgentBootstrap,
      kSetupLaunchAgentKickstart,
      kSetupLaunchAgentVerify,
      kSetupListPorts,
      kSetupLocateRepository,
      kSetupResolveExecutable,
      kSetupResolveHome,
      kSetupSelectPort,
      kSetupSerialProbe,
      kSetupTallymeterInstall,
      kSetupTallymeterValidate,
      kSetupUnsupportedHardware,
      kSetupWriteLaunchAgent,
      kSetupWriteRuntimeConfig,
      kTransportCableFirmwareTooOld,
      kTransportForeignSerialDevice,
      kTransportMultipleGlowdecks,
      kTransportNoMatchingGlowdeck,
      kTransportNoSerialPorts,
      kTransportNoUSBSerialPorts,
      kTransportSerialCloseTimeout,
      kTransportSerialOpen,
      kTransportSerialPortNotFound,
      kTransportSerialProbe,
      kTransportSerialWrite,
      kUpgradeFlashFirmware,
      kUpgradeLaunchAgentRestart,
      kUpgradePortBusy,
      kUpgradeResolvePort,
      kUpgradeSnapshotCompanion,
      kUpgradeStateWrite,
      kUpgradeVersionGuard,
  };
  std::set<std::string> distinct;
  for (const char* code : constants) {
    EXPECT_NE("", DefaultRecovery(code)) << code;
    distinct.insert(code);
  }
  EXPECT_EQ(58u, distinct.size());
  EXPECT_EQ("", DefaultRecovery(kRuntimeUnknown));
}

}  // namespace
}  // namespace glowdeck::errcode
