/*
 * Carries out device setup from the command line and from the companion API. RunWithDeps fills
 * missing dependencies with the real ones, picks the mode and runs RunSteps, which checks
 * everything it can before it flashes, pairs and hands over to Apply. Validate-only and dry runs
 * go through the same checks but leave before Apply. ServiceRestore watches the whole run: it is
 * armed just before the installed service is stopped, and its Finish sees every result, so a
 * failed setup tries to bring back the earlier service state.
 */
#include "setup_flow.hpp"

#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "options.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/task_config.hpp"
#include "setup_internal.hpp"
#include "setup_steps.hpp"
#include "tallymeter/command_line.hpp"
#include "transport/discovery.hpp"
#include "usb/control.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"

namespace glowdeck::setup {

namespace {

// Upper bound for a single program run by RunSystemCommand, not for the whole setup.
constexpr auto kCommandTimeout = std::chrono::minutes(20);
constexpr auto kRestoreTimeout = std::chrono::seconds(30);
constexpr char kStopServiceHint[] = "stop the Glowdeck task before replacing the installed executable";

// Resolves the current folder into a 4096-byte buffer, then cuts the string at the terminating
// NUL. A longer path makes getcwd fail and comes back as an error.
Result<std::string> WorkingFolder() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Fail(SyscallError("getwd", errno));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<std::string> LookPathOrError(const std::string& program) {
  if (auto path = childproc::LookPath(program)) return *path;
  return Fail(Errorf("exec: {}: executable file not found in $PATH", Quote(program)));
}

Result<transport::WiFiDiscoveryResult> DiscoverWithSystemScan(const Context& ctx,
                                                              const std::vector<std::string>& candidates) {
  transport::WiFiDiscoveryOptions options;
  options.Candidates = candidates;
  // With scanning disabled only the given candidates are left to the discovery.
  options.Scan = !transport::LANScanDisabled();
  return transport::DiscoverWiFiDevice(ctx, std::move(options));
}

// Puts the background service back the way it was when setup fails after
// touching it.
class ServiceRestore {
 public:
  ServiceRestore(const Context& ctx, const Deps& deps) : ctx_(ctx), deps_(deps) {}

  // Until this is called Finish hands results through untouched, so failures before the service
  // was looked at cause no restore.
  void ArmTask(std::unique_ptr<service::Manager> manager, service::ServiceStatus before) {
    task_ = std::move(manager);
    before_ = std::move(before);
  }
  void StartAttempted() { start_attempted_ = true; }
  void Succeeded() { succeeded_ = true; }

  // Passes a success through and restores only after a failure. An enabled service is started
  // again. One that was "not-loaded" is uninstalled, and one that was loaded but disabled is
  // stopped, both only if setup had tried to start it. If it was neither enabled nor started,
  // stopping it changed nothing that needs undoing.
  Status Finish(Status result) {
    if (!task_ || result || !(before_.Enabled || start_attempted_)) return result;
    // Lets go of the cable first, so the returning service does not find it still held by setup.
    deps_.closeCableSender();
    // The caller's cancellation must not stop the service from coming back.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRestoreTimeout);
    Status restored = before_.Enabled                  ? task_->Start(ctx)
                      : before_.State == "not-loaded" ? task_->Uninstall(ctx)
                                                      : task_->Stop(ctx, true);
    cancel();
    if (restored) return result;
    // The setup error stays first and the restore error is added to it, so neither hides the
    // other.
    return Fail(Join({result.error(), Wrap("restore previous background service", restored.error())}));
  }

 private:
  const Context& ctx_;
  // Held by reference, so the Deps must outlive this object; RunWithDeps creates them first.
  const Deps& deps_;
  std::unique_ptr<service::Manager> task_;
  service::ServiceStatus before_;
  bool start_attempted_ = false;
  bool succeeded_ = false;
};

// Stops the installed service before anything is replaced, and arms the
// restore.
Status StopInstalledService(const Context& ctx, const Flow& flow, ServiceRestore& restore) {
  auto home = flow.deps.homeDir();
  if (!home) return Fail(NewStepError("resolve-home", home.error()));
  std::unique_ptr<service::Manager> m = flow.deps.serviceForHome(*home);
  // Has to be read before the stop, since afterwards the earlier enabled state could no longer be
  // told.
  service::StatusResult status = m->Status(ctx);
  if (status.err) return Fail(NewStepError("service-status", *status.err));
  // Taken before the move, because m is empty once the restore owns the manager. The object itself
  // stays in place, so the reference remains good.
  service::Manager& manager = *m;
  // Armed ahead of the stop, so a stop that fails partway is also followed by a restore.
  restore.ArmTask(std::move(m), status.status);
  if (auto stopped = manager.Stop(ctx, true); !stopped) {
    return Fail(NewStepError("stop-service", stopped.error(), kStopServiceHint));
  }
  return Ok();
}

// What the cable told setup about the device.
struct CableIdentity {
  std::string port;
  // Set whenever device_id is set, which ReadIdentityAndPair relies on when it reuses an earlier
  // hello.
  std::optional<protocol::DeviceHello> hello;
  std::string device_id;
  // Stays empty when the device does not report the auth capability.
  std::string token;
};

// Opens the port to prove it works, unless a flash is about to do that anyway. A failed probe ends
// setup only when flashing was asked for and the failure is not a close timeout. With --skip-flash
// any failure is just a warning, and a close timeout is a warning in every case.
Status ProbeChosenPort(const Flow& flow, const std::string& port) {
  if (!flow.options.SkipFlash && flow.apply()) {
    flow.out() << "Serial probe: skipped (flash step verifies port access)\n";
    return Ok();
  }
  auto probed = flow.deps.probePort(port);
  if (probed) return Ok();
  if (flow.options.SkipFlash) {
    flow.out() << fmt::format("warning: serial probe failed ({}); continuing because --skip-flash\n",
                              probed.error().Message());
  } else if (errcode::Of(probed.error()) == errcode::kTransportSerialCloseTimeout) {
    flow.out() << fmt::format("warning: serial probe close timed out ({}); continuing\n", probed.error().Message());
  } else {
    return Fail(NewStepError("serial-probe", probed.error(),
                             "disconnect and reconnect the board, check cable quality, then rerun setup"));
  }
  return Ok();
}

// The board check: a hello that cannot be read skips it.
Status CheckBoard(const Flow& flow, const std::string& env, CableIdentity& cable) {
  const std::vector<std::string> expected = FirmwareTargetExpectedIDs(env);
  // A firmware environment without a list of boards cannot be compared, so the device is not even
  // asked.
  if (expected.empty()) return Ok();
  auto hello = flow.deps.readDeviceHello(cable.port);
  // Closed before the result is looked at, so the cable is released when the read failed too.
  flow.deps.closeCableSender();
  if (!hello) return Ok();
  // Kept even if the board name turns out blank: a --skip-flash run reuses this identity for
  // pairing.
  cable.hello = protocol::Normalize(*hello);
  cable.device_id = TrimSpace(cable.hello->DeviceID);
  const std::string board = TrimLower(cable.hello->Board);
  if (board.empty()) return Ok();
  // Ignores letter case. A mismatch stops setup here, before any firmware is written.
  if (!ListContainsFold(expected, board)) {
    return Fail(NewStepError("unsupported-hardware",
                             Errorf("device board {} is incompatible with firmware env {}", Quote(board), Quote(env)),
                             "select a matching --firmware-env for the connected board or connect the expected "
                             "hardware"));
  }
  flow.out() << fmt::format("Detected device board: {} (protocol={})\n", board, cable.hello->ProtocolVersion);
  return Ok();
}

// Writes firmware only in apply mode over USB; a WiFi setup takes the skip branch whatever the
// options say. The other modes print what was validated and return success. A missing repository
// is only reported, since the release firmware does not come from it.
Status FlashSection(const Context& ctx, const Flow& flow, const std::string& repository, const std::string& exe,
                    const std::string& port, const std::string& env) {
  if (flow.options.SkipFlash || flow.transport != "usb") {
    flow.out() << "Firmware flash: skipped (--skip-flash)\n";
    return Ok();
  }
  flow.out() << (TrimSpaceView(repository).empty()
                     ? std::string("Repository: not found (release firmware flash does not require it)\n")
                     : fmt::format("Repository: {}\n", repository));
  flow.out() << fmt::format("Firmware environment: {}\n", env);
  if (!flow.apply()) {
    flow.out() << fmt::format("Release firmware flash: validated ({})\n", ModeName(flow.mode));
    return Ok();
  }
  flow.out() << "Flashing release firmware ...\n";
  if (auto flashed = FlashFirmware(ctx, flow, exe, port, env); !flashed) return flashed;
  flow.out() << "Firmware flash: ok\n";
  return Ok();
}

// Identity read, connection-mode check and pairing of an apply run over
// the cable.
Status ReadIdentityAndPair(const Context& ctx, const Flow& flow, CableIdentity& cable) {
  // The hello from CheckBoard is reused only if nothing was flashed. After a flash it describes
  // the firmware that was replaced, so the device is read again; the same happens when CheckBoard
  // found no device id.
  if (!(flow.options.SkipFlash && !cable.device_id.empty())) {
    auto hello = flow.deps.readDeviceHello(cable.port);
    flow.deps.closeCableSender();
    constexpr char kHint[] = "keep the flashed Glowdeck connected by Cable and rerun setup";
    if (!hello) return Fail(NewStepError("read-cable-identity", hello.error(), kHint));
    // The id is what pairing and the runtime configuration are tied to, so a hello without one
    // cannot be used.
    if (TrimSpaceView(hello->DeviceID).empty()) {
      return Fail(NewStepError("read-cable-identity", NewError("device hello did not include deviceId"), kHint));
    }
    cable.hello = protocol::Normalize(*hello);
    cable.device_id = TrimSpace(cable.hello->DeviceID);
  }
  const std::string mode = TrimLower(cable.hello->Capabilities.Transport.Mode);
  // A blank mode is let through. Only a device that names another mode, such as wifi, is refused,
  // before pairing.
  if (!mode.empty() && mode != "cable") {
    return Fail(NewStepError("validate-connection-mode",
                             Errorf("Glowdeck is in {} mode; USB setup cannot switch WiFi to Cable", mode),
                             "switch to USB-C in Glowdeck Control Center, then rerun setup"));
  }
  // A device without the auth capability needs no pairing; success with an empty token is the
  // normal result for it.
  if (!cable.hello->Capabilities.Auth) return Ok();
  auto token = flow.deps.pairCableDevice(ctx, cable.port, cable.device_id);
  flow.deps.closeCableSender();
  if (!token) {
    return Fail(NewStepError("pair-cable-device", token.error(),
                             "keep the selected Glowdeck connected by Cable and rerun setup"));
  }
  cable.token = std::move(*token);
  flow.out() << "Cable pairing: ok\n";
  return Ok();
}

std::string InstalledBinaryPath(const std::string& home) {
  return runtimepaths::Path(home, "bin", "tallymeter-display");
}

// Describes the steps of Apply without doing them, so a change to what Apply writes needs a
// matching change here. The target is printed in its display form.
void PrintDryRun(const Flow& flow, const std::string& home, const std::string& display_target) {
  std::ostream& out = flow.out();
  out << fmt::format("Dry-run: would install companion binary to {}\n", InstalledBinaryPath(home));
  out << fmt::format("Dry-run: would ensure backup dir {}\n", runtimepaths::Path(home, "backups"));
  if (!TrimSpaceView(flow.options.Theme).empty()) {
    out << fmt::format("Dry-run: would apply runtime theme setting {}\n", Quote(flow.options.Theme));
  }
  if (flow.transport != "wifi") {
    out << "Dry-run: would configure identity-resolved Cable mode\n";
  } else {
    out << fmt::format("Dry-run: would configure LaunchAgent for WiFi target {}\n", display_target);
  }
  if (!flow.options.NoService) {
    out << fmt::format("Dry-run: would write background service configuration {}\n",
                       service::TaskConfigPath(home, service::kDefaultLabel));
  }
  out << "Dry-run complete. No changes applied.\n";
}

struct ApplyInputs {
  std::string home;
  std::string exe;
  // Empty when neither the option nor a repository supplied a folder.
  std::string scripts_dir;
  // The form used for printing and for the service configuration; full_target goes only to the
  // runtime configuration.
  std::string display_target;
  // The target as given, including any device token; empty for USB.
  std::string full_target;
  CableIdentity cable;
};

// Makes the lasting changes, in an order where each step relies on the ones before: the binary,
// the recovery scripts, the runtime configuration, the service configuration, then the start. An
// error returns at once and leaves the finished steps in place; only the service state is put
// back, by ServiceRestore.
Status Apply(const Context& ctx, const Flow& flow, const ApplyInputs& in, ServiceRestore& restore) {
  std::ostream& out = flow.out();
  // RunSteps already stopped the service before the flash. The stop is repeated now that flashing
  // and pairing are over, just before the executable is replaced.
  if (flow.transport == "usb" && !flow.options.SkipFlash && !flow.options.NoService) {
    if (auto stopped = flow.deps.serviceForHome(in.home)->Stop(ctx, true); !stopped) {
      return Fail(NewStepError("stop-service", stopped.error(), kStopServiceHint));
    }
  }
  out << "Installing companion binary ...\n";
  auto installed = InstallBinaryForPlatform(in.exe, in.home);
  if (!installed) {
    return Fail(NewStepError("install-binary", installed.error(),
                             "verify write permission for $HOME/Library/Application Support/tallymeter-display/bin"));
  }
  out << fmt::format("Companion binary: {}\n", *installed);

  auto assets = InstallRecoveryAssets(in.scripts_dir, in.home);
  if (!assets) {
    return Fail(NewStepError("install-recovery-assets", assets.error(),
                             "verify write permission for $HOME/Library/Application Support/tallymeter-display"));
  }
  // An empty first path means there were no scripts to copy. That is not an error, and the backup
  // folder is still reported.
  if (assets->first.empty()) {
    out << "Recovery restore script: not installed (repository scripts unavailable)\n";
  } else {
    out << fmt::format("Recovery restore script: {} (copied from {})\n", assets->first, in.scripts_dir);
  }
  out << fmt::format("Recovery backup dir: {}\n", assets->second);

  // Written before the service starts, so the service comes up with the new transport, identity
  // and token.
  if (auto applied = ApplyRuntimeConfig(flow.deps, in.home, flow.options.Theme, flow.transport, in.full_target,
                                        in.cable.device_id, in.cable.token, &out);
      !applied) {
    return Fail(NewStepError("write-runtime-config", applied.error(),
                             "use --theme classic|crt|mini or --theme none to clear"));
  }
  // Left blank for Cable, where the device is found by its identity and no port is fixed in the
  // service configuration.
  std::string service_target;
  if (flow.transport != "wifi") {
    out << "Launch agent serial mode: identity-resolved\n";
  } else {
    out << fmt::format("Launch agent WiFi target: {}\n", in.display_target);
    service_target = in.display_target;
  }
  // Leaves before any service file is written, but the binary and the runtime configuration above
  // are already in place.
  if (flow.options.NoService) {
    out << "Background service: not installed (--no-service); run `tallymeter-display daemon` to show usage\n"
        << "Setup complete.\n";
    return Ok();
  }
  // Given the installed copy rather than the program now running, so the service does not depend
  // on where setup was started from.
  if (auto written = WriteServiceConfig(in.home, *installed, flow.transport, service_target, "");
      !written) {
    return Fail(NewStepError("write-launchagent", written.error(), "verify write permission for $HOME/Library/LaunchAgents"));
  }
  out << "Starting background service ...\n";
  // Marked before the reload, because a reload that fails may already have loaded the service.
  // Finish then takes it back even if no service was enabled before.
  restore.StartAttempted();
  if (auto started = ReloadLaunchAgent(ctx, flow.deps); !started) return started;
  restore.Succeeded();
  out << "Background service: running\n"
      << "Setup complete.\n"
      << "Re-run `tallymeter-display setup` anytime; it is safe and idempotent.\n";
  return Ok();
}

// Goes from checks that change nothing to steps that do. Transport, connection mode, dependencies
// and the Tallymeter CLI are settled before the service is stopped; port, firmware environment and
// board are settled before the flash. Moving a check further down would let a plain mistake in the
// options cost the user a stopped service or a flashed device.
Status RunSteps(const Context& ctx, Flow& flow, ServiceRestore& restore) {
  const Options& o = flow.options;
  std::ostream& out = flow.out();
  flow.transport = NormalizeSetupTransport(o.Transport);
  if (flow.transport.empty()) flow.transport = "usb";
  if (flow.transport != "usb" && flow.transport != "wifi") {
    return Fail(NewStepError("validate-transport", Errorf("unsupported transport {}", Quote(o.Transport)),
                             "use --transport wifi or --transport usb"));
  }
  ApplyInputs in;
  auto home = flow.deps.homeDir();
  if (!home) return Fail(NewStepError("resolve-home", home.error()));
  in.home = *home;
  // Setup does not switch a device between WiFi and Cable, so a conflict with the configured mode
  // ends the run here.
  if (auto valid = ValidateRuntimeConnectionMode(in.home, flow.transport); !valid) {
    return Fail(NewStepError("validate-connection-mode", valid.error(),
                             "switch connection mode in Glowdeck Control Center before running setup"));
  }
  const std::string target = NormalizeSetupTarget(o.Target);
  in.full_target = flow.transport == "wifi" ? target : "";
  in.display_target = SplitDeviceTargetToken(target).first;
  // If splitting leaves nothing in front of the token, the whole target is shown instead.
  if (in.display_target.empty()) in.display_target = target;
  if (flow.transport == "wifi") {
    out << "Glowdeck setup uses WiFi. USB-C only powers the customer device; no USB serial port is expected.\n";
  }
  out << fmt::format("Launch agent transport: {}\n", flow.transport);
  if (!in.display_target.empty()) out << fmt::format("Launch agent target: {}\n", in.display_target);

  if (auto ready = RunDependencyPreflight(flow); !ready) return ready;
  out << "Setup preflight: ok\n";
  // Discovery runs only when changes will be applied. It replaces both forms of the target
  // together, so the printed one and the stored one cannot drift apart.
  if (flow.transport == "wifi" && flow.apply()) {
    std::tie(in.display_target, in.full_target) =
        DiscoverSetupWiFiTarget(ctx, in.display_target, in.full_target, flow.deps);
  }
  auto tallymeter = EnsureTallymeter(flow);
  if (!tallymeter) return Fail(tallymeter.error());
  out << fmt::format("Tallymeter CLI: {}\n", *tallymeter);

  // Done before a port is chosen and probed, so the running service is not using the cable at the
  // same time. With --no-service nothing is stopped and no restore is armed.
  if (flow.apply() && !o.NoService) {
    if (auto stopped = StopInstalledService(ctx, flow, restore); !stopped) return stopped;
  }
  if (flow.transport == "usb") {
    auto port = ChoosePort(flow);
    if (!port) return Fail(port.error());
    in.cable.port = *port;
    out << fmt::format("Serial port: {}\n", in.cable.port);
    // Choosing a port may have opened the shared cable sender, which would get in the way of the
    // probe.
    flow.deps.closeCableSender();
    if (auto probed = ProbeChosenPort(flow, in.cable.port); !probed) return probed;
  }
  auto exe = flow.deps.executablePath();
  if (!exe) return Fail(NewStepError("resolve-executable", exe.error()));
  in.exe = *exe;
  std::string env_name = TrimSpace(o.FirmwareEnv);
  if (env_name.empty()) env_name = kDefaultFirmwareEnv;
  // Checked for WiFi as well, although no firmware is flashed there, so a misspelled name is
  // reported in either case.
  const std::optional<std::string> env = ResolveFirmwareEnvironment(env_name);
  if (!env) {
    return Fail(NewStepError("validate-firmware-env", Errorf("unsupported firmware environment {}", Quote(env_name)),
                             "use esp8266_smalltv_st7789 (default) or lilygo_t_display_s3"));
  }
  if (flow.transport == "usb") {
    // Must come before FlashSection, or firmware for another board could be written.
    if (auto board = CheckBoard(flow, *env, in.cable); !board) return board;
  }
  auto repository = LocateRepository(flow.deps);
  const std::string repo = repository ? *repository : std::string();
  in.scripts_dir = TrimSpace(o.RecoveryScriptsDir);
  // A folder given by option wins. Otherwise a repository at /src/app gives /src/app/scripts, and
  // without a repository it stays empty.
  if (in.scripts_dir.empty() && !repo.empty()) in.scripts_dir = repo + "/scripts";
  if (auto flashed = FlashSection(ctx, flow, repo, in.exe, in.cable.port, *env); !flashed) return flashed;
  // Comes after the flash because the identity and the token must belong to the firmware the
  // device now runs.
  if (flow.transport == "usb" && flow.apply()) {
    if (auto paired = ReadIdentityAndPair(ctx, flow, in.cable); !paired) return paired;
  }
  // By now the checks and the port probe have run for real; what was held back is the service
  // stop, the flash and the pairing.
  if (flow.mode == Mode::kValidateOnly) {
    out << "Validation complete. No changes applied.\n";
    return Ok();
  }
  if (flow.mode == Mode::kDryRun) {
    PrintDryRun(flow, in.home, in.display_target);
    return Ok();
  }
  return Apply(ctx, flow, in, restore);
}

}  // namespace

// Fills only the members that are unset, so a caller can replace a single operation and keep the
// real ones for the rest.
Deps WithDefaults(Deps d) {
  if (d.out == nullptr) d.out = &std::cout;
  if (!d.cwd) d.cwd = WorkingFolder;
  if (!d.executablePath) {
    d.executablePath = []() -> Result<std::string> {
      std::string path = cli::ExecutablePath("");
      if (path.empty()) return Fail(NewError("executable path unavailable"));
      return path;
    };
  }
  if (!d.homeDir) d.homeDir = [] { return runtimepaths::UserHomeDir(); };
  if (!d.uid) d.uid = [] { return static_cast<int>(::getuid()); };
  // Uses the shared default sender, the one closeCableSender closes.
  if (!d.resolvePort) d.resolvePort = [](const std::string& port) { return usb::DefaultSender().ResolvePort(port, ""); };
  if (!d.resolveRecoveryPort) d.resolveRecoveryPort = [](const std::string& port) { return usb::ResolvePort(port); };
  if (!d.probePort) d.probePort = [](const std::string& port) { return usb::ProbePort(port); };
  if (!d.readDeviceHello) d.readDeviceHello = [](const std::string& port) { return usb::ReadDeviceHello(port); };
  if (!d.pairCableDevice) {
    d.pairCableDevice = [](const Context& ctx, const std::string& port, const std::string& id) {
      return usb::PairDevice(ctx, port, id);
    };
  }
  if (!d.closeCableSender) d.closeCableSender = [] { usb::CloseDefaultSender(); };
  if (!d.discoverWiFi) d.discoverWiFi = DiscoverWithSystemScan;
  if (!d.findTallymeter) d.findTallymeter = [] { return tallymeter::FindBinary(); };
  if (!d.lookPath) d.lookPath = LookPathOrError;
  // Must be set before serviceForHome below, whose lambda copies runCommand and homeDir as they
  // are at that moment. The copies also keep it working after this record has been moved.
  if (!d.runCommand) d.runCommand = RunSystemCommand;
  if (!d.sleep) d.sleep = [](const Context& ctx, Duration pause) { return ctx.Sleep(pause); };
  if (!d.withConfigLock) {
    d.withConfigLock = [](const std::string& home, const std::function<Status()>& fn) {
      return runtimeconfig::WithConfigLock(home, fn);
    };
  }
  if (!d.serviceForHome) {
    // The one service manager of this platform, running its programs
    // through the record's runner; "" is the user's home.
    d.serviceForHome = [run = d.runCommand, home_dir = d.homeDir](const std::string& home) {
      std::string h = home;
      if (h.empty()) {
        auto found = home_dir();
        // If the lookup fails the home stays empty and is passed on like that, as this function
        // has no way to return an error.
        if (found) h = *found;
      }
      service::Runner runner = [run](const Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) { return run(ctx, "", program, args); };
      return service::New(service::kDefaultLabel, h, false, std::move(runner));
    };
  }
  return d;
}

// Runs one program to its end and returns its trimmed output along with any error. Standard error
// is added only when the program exited with a failure, so warnings from a successful run do not
// mix with its output.
service::RunOutput RunSystemCommand(const Context& ctx, const std::string& dir, const std::string& program,
                                    const std::vector<std::string>& args) {
  std::string path = program;
  // A name without a slash, such as systemctl, is looked up in PATH; one with a slash, such as
  // ./tool, is used as it stands.
  if (program.find('/') == std::string::npos) {
    auto found = LookPathOrError(program);
    if (!found) return {"", found.error()};
    path = *found;
  }
  // Derived from the caller's context, so the run ends at the caller's cancellation or after 20
  // minutes, whichever comes first.
  auto [bounded, cancel] = WithTimeout(ctx, kCommandTimeout);
  childproc::Command cmd{.path = path, .args = args, .env = childproc::Environ(), .dir = dir};
  childproc::Hide(cmd);
  childproc::RunResult r = childproc::Run(bounded, cmd);
  cancel();
  std::string output = std::move(r.out);
  if (r.err) {
    if (const auto* exit = As<childproc::ExitError>(*r.err)) output += exit->stderr_text();
  }
  return {TrimSpace(output), std::move(r.err)};
}

Status RunWithDeps(const Context& ctx, const Options& options, Deps given) {
  // Declared ahead of flow and restore because ServiceRestore keeps a reference to it until Finish
  // returns.
  const Deps deps = WithDefaults(std::move(given));
  Flow flow{options, deps};
  // If both options are given, validate-only wins over dry-run.
  flow.mode = options.ValidateOnly ? Mode::kValidateOnly : options.DryRun ? Mode::kDryRun : Mode::kApply;
  flow.out() << "tallymeter-display setup\n" << fmt::format("Mode: {}\n", ModeName(flow.mode));
  ServiceRestore restore(ctx, deps);
  Status result = RunSteps(ctx, flow, restore);
  // Reached for every outcome, since RunSteps reports failures through its result.
  return restore.Finish(std::move(result));
}

Status Run(const Context& ctx, const Options& options) { return RunWithDeps(ctx, options, Deps{}); }

// Dependencies for a setup started inside the companion API. The home folder is copied from the
// store, so setup works on the same one. Configuration changes go through the store's own lock,
// and since the store is captured by reference it must outlive the returned record.
Deps DepsInsideAPI(companionapi::ConfigStore& configs) {
  Deps deps;
  deps.homeDir = [home = configs.home()]() -> Result<std::string> { return home; };
  deps.withConfigLock = [&configs](const std::string& config_home, const std::function<Status()>& fn) {
    return configs.WithLock(config_home, fn);
  };
  return deps;
}

}  // namespace glowdeck::setup

namespace glowdeck::cli {

Status RunSetup(const Args& args, Io& io) {
  setup::Options o;
  OptionSet set("setup", io.err);
  set.String(&o.Port, "port", "", "optional serial candidate path (identity-resolved when empty)");
  set.String(&o.Transport, "transport", "usb", "device transport for LaunchAgent: wifi|usb");
  set.String(&o.Target, "target", "", "WiFi target base URL, for example http://192.168.1.50");
  set.Bool(&o.AssumeYes, "yes", false, "auto-select defaults without prompts");
  set.Bool(&o.SkipFlash, "skip-flash", false, "skip firmware flashing");
  set.String(&o.FirmwareEnv, "firmware-env", setup::kDefaultFirmwareEnv,
             "release firmware environment to flash (examples: esp8266_smalltv_st7789, lilygo_t_display_s3)");
  set.String(&o.Theme, "theme", "",
             "optional runtime theme override: classic|crt|mini|none (empty keeps existing setting, defaults new "
             "installs to mini)");
  set.Bool(&o.ValidateOnly, "validate-only", false, "validate setup prerequisites only; do not change system state");
  set.Bool(&o.DryRun, "dry-run", false, "show setup actions without applying changes");
  set.Bool(&o.NoService, "no-service", false,
           "configure the device without stopping, installing or starting the background service (run "
           "`tallymeter-display daemon` yourself)");
  set.String(&o.RecoveryScriptsDir, "recovery-scripts", "",
             "folder holding esp8266-restore.sh and esp8266-backup.sh (default: this program's source checkout)");
  if (auto parsed = set.Parse(args); !parsed) return parsed;
  // Trimmed in one place, so a value made only of blanks counts as not given in the steps that
  // follow.
  for (std::string* text : {&o.Port, &o.Transport, &o.Target, &o.FirmwareEnv, &o.Theme, &o.RecoveryScriptsDir}) {
    *text = TrimSpace(*text);
  }
  setup::Deps deps;
  // Only the output is replaced, so progress goes to the command's own stream; WithDefaults
  // supplies the rest.
  deps.out = &io.out;
  return setup::RunWithDeps(Context::Background(), o, std::move(deps));
}

// Lets the API start a setup by installing a hook on the server. The hook keeps a plain pointer to
// that server, so it must not be called after the server is gone. Options the request does not
// carry, such as port, theme and dry-run, keep their defaults.
void BindSetupToServer(companionapi::Server& server) {
  companionapi::Server* api = &server;
  server.deps().runSetup = [api](const Context& ctx, const companionapi::SetupRunOptions& given) {
    setup::Options o{.Transport = given.Transport,
                     .Target = given.Target,
                     .AssumeYes = given.AssumeYes,
                     .SkipFlash = given.SkipFlash,
                     .ValidateOnly = given.ValidateOnly};
    // The dependencies are built anew for each run. No output stream is set, so progress goes to
    // standard output.
    return setup::RunWithDeps(ctx, o, setup::DepsInsideAPI(api->configStore()));
  };
}

}  // namespace glowdeck::cli
