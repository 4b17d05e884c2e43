// Machine-readable error codes ("area/reason") that error values carry beside
// their message, with a recovery sentence for the user. The display worker
// logs them, the local API and the command line show them.
//
// An error node opts in by mixing Coded and/or Recoverable into its
// glowdeck::ErrorNode subclass:
//
//   class TransportError : public glowdeck::ErrorNode,
//                          public errcode::Coded, public errcode::Recoverable {...};
//
// Of and Recovery then find them anywhere in a wrap chain. All functions here
// are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::errcode {

// "area/reason"; areas in use: setup, upgrade, rollback, runtime, protocol,
// service, transport. Compared as plain strings, exactly.
using Code = std::string;

// Capability of an error node: a machine-readable code.
class Coded {
 public:
  virtual ~Coded() = default;
  virtual Code ErrorCode() const = 0;
};

// Capability of an error node: a sentence telling the user what to do.
class Recoverable {
 public:
  virtual ~Recoverable() = default;
  virtual std::string RecoveryAction() const = 0;
};

// The code of the first node in the chain (the error itself, then its causes
// in order) that is Coded; "" when none is.
[[nodiscard]] Code Of(const Error& err);
[[nodiscard]] Code Of(const std::optional<Error>& err);

// The RecoveryAction of the first Recoverable node in the chain; "" when none.
// Independent of Of: the two may come from different nodes.
[[nodiscard]] std::string Recovery(const Error& err);
[[nodiscard]] std::string Recovery(const std::optional<Error>& err);

// The default recovery sentence of a known code; "" for any other code
// (including a differently cased spelling of a known one).
[[nodiscard]] std::string DefaultRecovery(std::string_view code);

// The codes with a default recovery sentence. Plain character arrays so they
// convert to Code and compare with it without ceremony.
inline constexpr char kProtocolDeviceHelloUnavailable[] = "protocol/device-hello-unavailable";
inline constexpr char kProtocolFrameEncode[] = "protocol/frame-encode";
inline constexpr char kProtocolFrameTooLarge[] = "protocol/frame-too-large";
inline constexpr char kProtocolThemeSpecIncompatible[] = "protocol/theme-spec-incompatible";
inline constexpr char kProtocolThemeSpecInvalid[] = "protocol/theme-spec-invalid";

inline constexpr char kRollbackCompanionRestore[] = "rollback/companion-restore";
inline constexpr char kRollbackFirmwareRestore[] = "rollback/firmware-restore";
inline constexpr char kRollbackLaunchAgentRestart[] = "rollback/launchagent-restart";
inline constexpr char kRollbackMissingKnownGood[] = "rollback/missing-known-good";
inline constexpr char kRollbackStateLoad[] = "rollback/state-load";

inline constexpr char kRuntimeCycleTimeout[] = "runtime/cycle-timeout";
inline constexpr char kRuntimeDevicePairingRequired[] = "runtime/device-pairing-required";
inline constexpr char kRuntimeDisplayWriterLocked[] = "runtime/display-writer-locked";
inline constexpr char kRuntimeFrameEncode[] = "runtime/frame-encode";
inline constexpr char kRuntimeFrameTooLarge[] = "runtime/frame-too-large";
inline constexpr char kRuntimeNoProviders[] = "runtime/no-providers";
inline constexpr char kRuntimeSerialResolve[] = "runtime/serial-resolve";
inline constexpr char kRuntimeSerialWrite[] = "runtime/serial-write";
inline constexpr char kRuntimeTallymeterBinary[] = "runtime/tallymeter-binary";
inline constexpr char kRuntimeTallymeterCommand[] = "runtime/tallymeter-command";
inline constexpr char kRuntimeTallymeterParse[] = "runtime/tallymeter-parse";
inline constexpr char kRuntimeTallymeterVersion[] = "runtime/tallymeter-version";
// Raised by the display worker for failures it cannot classify; it has no
// default recovery sentence.
inline constexpr char kRuntimeUnknown[] = "runtime/unknown";

inline constexpr char kSetupDependencyPreflight[] = "setup/dependency-preflight";
inline constexpr char kSetupFlashFirmware[] = "setup/flash-firmware";
inline constexpr char kSetupInstallBinary[] = "setup/install-binary";
inline constexpr char kSetupInstallRecoveryAssets[] = "setup/install-recovery-assets";
inline constexpr char kSetupLaunchAgentBootstrap[] = "setup/launchagent-bootstrap";
inline constexpr char kSetupLaunchAgentKickstart[] = "setup/launchagent-kickstart";
inline constexpr char kSetupLaunchAgentVerify[] = "setup/launchagent-verify";
inline constexpr char kSetupListPorts[] = "setup/list-ports";
inline constexpr char kSetupLocateRepository[] = "setup/locate-repository";
inline constexpr char kSetupResolveExecutable[] = "setup/resolve-executable";
inline constexpr char kSetupResolveHome[] = "setup/resolve-home";
inline constexpr char kSetupSelectPort[] = "setup/select-port";
inline constexpr char kSetupSerialProbe[] = "setup/serial-probe";
inline constexpr char kSetupTallymeterInstall[] = "setup/tallymeter-install";
inline constexpr char kSetupTallymeterValidate[] = "setup/tallymeter-validate";
inline constexpr char kSetupUnsupportedHardware[] = "setup/unsupported-hardware";
inline constexpr char kSetupWriteLaunchAgent[] = "setup/write-launchagent";
inline constexpr char kSetupWriteRuntimeConfig[] = "setup/write-runtime-config";

// No per-user service manager answers `systemctl --user` (service commands;
// the desktop shell reads it from the companion's error report).
inline constexpr char kServiceNoUserManager[] = "service/no-user-manager";

inline constexpr char kTransportCableFirmwareTooOld[] = "transport/cable-firmware-too-old";
inline constexpr char kTransportForeignSerialDevice[] = "transport/foreign-serial-device";
inline constexpr char kTransportMultipleGlowdecks[] = "transport/multiple-glowdecks";
inline constexpr char kTransportNoMatchingGlowdeck[] = "transport/no-matching-glowdeck";
inline constexpr char kTransportNoSerialPorts[] = "transport/no-serial-ports";
inline constexpr char kTransportNoUSBSerialPorts[] = "transport/no-usb-serial-ports";
inline constexpr char kTransportSerialCloseTimeout[] = "transport/serial-close-timeout";
inline constexpr char kTransportSerialOpen[] = "transport/serial-open";
inline constexpr char kTransportSerialPortNotFound[] = "transport/serial-port-not-found";
inline constexpr char kTransportSerialProbe[] = "transport/serial-probe";
inline constexpr char kTransportSerialWrite[] = "transport/serial-write";

inline constexpr char kUpgradeFlashFirmware[] = "upgrade/flash-firmware";
inline constexpr char kUpgradeLaunchAgentRestart[] = "upgrade/launchagent-restart";
inline constexpr char kUpgradePortBusy[] = "upgrade/port-busy";
inline constexpr char kUpgradeResolvePort[] = "upgrade/resolve-port";
inline constexpr char kUpgradeSnapshotCompanion[] = "upgrade/snapshot-companion";
inline constexpr char kUpgradeStateWrite[] = "upgrade/state-write";
inline constexpr char kUpgradeVersionGuard[] = "upgrade/version-guard";

}  // namespace glowdeck::errcode
