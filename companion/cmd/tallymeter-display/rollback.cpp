/*
 * Puts the last known-good companion program, the firmware or both back, guided by the recorded
 * release state. RunRollbackWith resolves port, home and state first, then runs the companion half
 * and the firmware half in that order, with one service stop shared between them. The
 * restart_pending flag links its two lambdas: stop_service sets it, and fail reads it to decide
 * whether an error must also restart the service. The firmware half builds an argument list and
 * calls restore-known-good in this process. A successful run ends with one restart.
 */
#include "rollback.hpp"

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "command_error.hpp"
#include "errcode/errcode.hpp"
#include "firmwareupdate/known_good.hpp"
#include "options.hpp"
#include "restore_known_good.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/manager.hpp"
#include "service/operations.hpp"
#include "usb/resolve.hpp"

namespace glowdeck::cli {
namespace {

struct RollbackOptions {
  std::string port;
  std::string image;
  std::string manifest;
  std::string script_path;
  bool skip_verify = false;
  bool skip_companion = false;
  bool skip_firmware = false;
  std::vector<std::string> backup_dirs;
};

Result<RollbackOptions> ParseRollbackOptions(const Args& args, Io& io) {
  RollbackOptions o;
  OptionSet set("rollback", io.err);
  set.String(&o.port, "port", "", "required explicit serial port for firmware rollback");
  set.String(&o.image, "image", "", "firmware image path (default from last-known-good state)");
  set.String(&o.manifest, "manifest", "", "manifest path (default from last-known-good state)");
  set.String(&o.script_path, "script-path", "", "path to esp8266-restore.sh (auto-detect when empty)");
  set.Bool(&o.skip_verify, "skip-verify", false, "skip restore manifest/device verification");
  set.Bool(&o.skip_companion, "skip-companion", false, "skip companion binary rollback");
  set.Bool(&o.skip_firmware, "skip-firmware", false, "skip firmware rollback");
  set.StringList(&o.backup_dirs, "backup-dir", "backup directory to search for fallback rollback image (repeatable)");
  if (auto st = set.Parse(args); !st) return Fail(st.error());
  return o;
}

void FillRollbackDeps(RollbackDeps& d) {
  if (!d.resolvePort) d.resolvePort = [](const std::string& port) { return usb::ResolvePort(port); };
  if (!d.homeDir) d.homeDir = runtimepaths::UserHomeDir;
  if (!d.loadReleaseState) d.loadReleaseState = [](std::string_view home) { return firmwareupdate::LoadReleaseState(home); };
  if (!d.stopService) d.stopService = StopBackgroundServiceWithTimeout;
  if (!d.restartService) d.restartService = [](std::string_view home) { return service::RestartLaunchAgent(home); };
  if (!d.copyFile) {
    d.copyFile = [](const std::string& source, const std::string& destination, mode_t mode) {
      return firmwareupdate::CopyRegularFileAtomic(source, destination, mode);
    };
  }
  if (!d.restoreKnownGood) {
    d.restoreKnownGood = [](const Args& args, Io& io) {
      RestoreKnownGoodDeps restore;
      // Rollback has already stopped the service and restarts it itself. Without this pass-through
      // the inner command would pause it again and start it before rollback has finished.
      restore.pauseService = [] { return LaunchAgentFinish([](Status result) { return result; }); };
      return RunRestoreKnownGoodWith(args, io, std::move(restore));
    };
  }
}

Error RollbackError(std::string op, errcode::Code code, Error err) {
  return NewCommandError(std::move(op), std::move(code), std::move(err));
}

// The arguments of the in-process restore-known-good; its baud stays at
// the default.
Args RestoreArgs(const RollbackOptions& o, const std::string& port, const std::string& image,
                 const std::string& manifest) {
  Args args;
  auto add = [&args](std::string_view name, const std::string& value) {
    // An empty value drops the flag as well, so restore-known-good uses its own default: with no
    // --image, for example, it searches the backup folders. A --backup-dir of blanks is trimmed to
    // nothing and dropped the same way.
    if (value.empty()) return;
    args.emplace_back(name);
    args.push_back(value);
  };
  add("--port", port);
  add("--image", image);
  add("--manifest", manifest);
  add("--script-path", TrimSpace(o.script_path));
  for (const std::string& dir : o.backup_dirs) add("--backup-dir", TrimSpace(dir));
  if (o.skip_verify) args.emplace_back("--skip-verify");
  return args;
}

}  // namespace

Status StopBackgroundServiceWithTimeout(std::string_view home) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRollbackServiceStopTimeout);
  Status stopped = service::New(runtimepaths::DisplayStreamLaunchAgentLabel(), std::string(home), false)
                       ->Stop(ctx, true);
  // Called only once Stop has returned, to release the timeout; earlier, it would end the context
  // that Stop still works under.
  cancel();
  return stopped;
}

Status RunRollback(const Args& args, Io& io) { return RunRollbackWith(args, io, {}); }

Status RunRollbackWith(const Args& args, Io& io, RollbackDeps deps) {
  FillRollbackDeps(deps);
  auto o = ParseRollbackOptions(args, io);
  if (!o) return Fail(o.error());
  // Checked before anything is resolved, so this refusal needs neither a port nor a release state.
  if (o->skip_companion && o->skip_firmware) {
    return Fail(NewError("rollback requested with --skip-companion and --skip-firmware; nothing to do"));
  }

  std::string port;
  // A companion-only rollback needs no port, so --port may be missing then. When firmware is
  // wanted, a bad port fails here, before either half has changed anything.
  if (!o->skip_firmware) {
    auto resolved = deps.resolvePort(TrimSpace(o->port));
    if (!resolved) return Fail(RollbackError("resolve-port", errcode::kRollbackFirmwareRestore, resolved.error()));
    port = *resolved;
  }
  auto home = deps.homeDir();
  if (!home) return Fail(RollbackError("resolve-home", errcode::kRollbackStateLoad, home.error()));
  auto state = deps.loadReleaseState(*home);
  if (!state) return Fail(RollbackError("load-release-state", errcode::kRollbackStateLoad, state.error()));

  // Once the service is stopped, every way out starts it again.
  bool restart_pending = false;
  // Before the stop this is a plain failure. Afterwards it tries the restart first and joins a
  // restart failure behind err, so the original cause stays on top. The flag is not cleared, so
  // the result has to be returned at once: a second call would restart again.
  auto fail = [&](Error err) -> Status {
    if (!restart_pending) return Fail(std::move(err));
    Status restarted = deps.restartService(*home);
    if (restarted) return Fail(std::move(err));
    return Fail(Join({std::move(err), RollbackError("restart-background-service",
                                                    errcode::kRollbackLaunchAgentRestart, restarted.error())}));
  };
  auto stop_service = [&]() -> Status {
    // Both halves call this; when the companion half has stopped the service, the firmware half's
    // call does nothing.
    if (restart_pending) return Ok();
    // Set before the stop is tried, because a failed stop may have taken effect in part, such as
    // disabled but still running. The restart in fail covers that case too.
    restart_pending = true;
    if (auto stopped = deps.stopService(*home); !stopped) {
      return Fail(RollbackError("stop-background-service", errcode::kRollbackLaunchAgentRestart, stopped.error()));
    }
    return Ok();
  };

  if (!o->skip_companion) {
    // The checks from here to stop_service return through plain Fail, as the service still runs. A
    // missing snapshot therefore causes no interruption.
    const std::string snapshot = TrimSpace(state->LastKnownGood.CompanionBinary);
    if (snapshot.empty()) {
      return Fail(RollbackError("rollback-companion", errcode::kRollbackMissingKnownGood,
                                NewError("no last-known-good companion snapshot in release state")));
    }
    if (!FileExistsNotDir(snapshot)) {
      return Fail(RollbackError("rollback-companion", errcode::kRollbackCompanionRestore,
                                Errorf("known-good companion snapshot missing: {}", snapshot)));
    }
    const std::string root = runtimepaths::Root(*home);
    if (root.empty()) {
      return Fail(RollbackError("rollback-companion", errcode::kRollbackCompanionRestore,
                                NewError("user config directory is unavailable")));
    }
    const std::string bin = filepath::Join({root, "bin"});
    if (auto made = MakeDirs(bin, 0755); !made) {
      return Fail(RollbackError("rollback-companion", errcode::kRollbackCompanionRestore, made.error()));
    }
    const std::string destination = filepath::Join({bin, firmwareupdate::kInstalledCompanionName});
    if (auto stopped = stop_service(); !stopped) return fail(stopped.error());
    // The mode is given outright, not taken from the snapshot: one saved as 0700 is installed as
    // 0755.
    if (auto copied = deps.copyFile(snapshot, destination, 0755); !copied) {
      return fail(RollbackError("rollback-companion", errcode::kRollbackCompanionRestore, copied.error()));
    }
    io.out << fmt::format("rollback companion: restored {} -> {}\n", snapshot, destination);
  }

  if (!o->skip_firmware) {
    // The inputs are settled before this half asks for the stop. fell_back only adds a message
    // here; the search for a backup happens inside restore-known-good.
    const firmwareupdate::RollbackFirmwareInputs inputs =
        firmwareupdate::ResolveRollbackFirmwareInputs(o->image, o->manifest, *state);
    if (inputs.fell_back) {
      io.out << fmt::format(
          "rollback firmware: known-good state image missing ({}); falling back to backup discovery\n",
          TrimSpace(state->LastKnownGood.FirmwareImage));
    }
    // The restore script needs the port the daemon may hold.
    if (auto stopped = stop_service(); !stopped) return fail(stopped.error());
    io.out.flush();
    if (auto restored = deps.restoreKnownGood(RestoreArgs(*o, port, inputs.image, inputs.manifest), io);
        !restored) {
      return fail(RollbackError("rollback-firmware", errcode::kRollbackFirmwareRestore, restored.error()));
    }
  }

  // From here the restart is a step of its own and no longer clean-up. Its failure is returned
  // alone, under restart-launchagent, and fails the run although the requested halves are done.
  restart_pending = false;
  if (auto restarted = deps.restartService(*home); !restarted) {
    return Fail(RollbackError("restart-launchagent", errcode::kRollbackLaunchAgentRestart, restarted.error()));
  }
  io.out << "rollback complete\n";
  return Ok();
}

}  // namespace glowdeck::cli
