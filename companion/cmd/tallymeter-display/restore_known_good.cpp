/*
 * Resolves the inputs of a restore, then runs the restore script with the background service
 * paused. RunRestoreKnownGoodWith fills unset deps, parses the flags and resolves port, script,
 * backup folders, image and manifest in that order; a failure up to there returns before the
 * service is touched. After the pause, results have to leave through the finish step, since that
 * is what restarts the service. The script gets port and image as arguments and the other settings
 * in its environment, and its output is copied to io while it runs.
 */
#include "restore_known_good.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "options.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"

namespace glowdeck::cli {
namespace {

struct RestoreOptions {
  std::string port;
  std::string image;
  int64_t baud = kDefaultRestoreBaud;
  std::string script_path;
  std::string manifest;
  bool skip_verify = false;
  std::vector<std::string> backup_dirs;
};

// The option set is given pointers into o and fills them in Parse, so o has to outlive it. The
// range of --baud is left to the caller: 0 parses here and is refused there.
Result<RestoreOptions> ParseRestoreOptions(const Args& args, Io& io) {
  RestoreOptions o;
  OptionSet set("restore-known-good", io.err);
  set.String(&o.port, "port", "", "required explicit serial recovery port");
  set.String(&o.image, "image", "", "backup image path (auto-select newest known-good backup when empty)");
  set.Int(&o.baud, "baud", kDefaultRestoreBaud, "esptool serial baud rate");
  set.String(&o.script_path, "script-path", "", "path to esp8266-restore.sh (auto-detect when empty)");
  set.String(&o.manifest, "manifest", "", "manifest path (default: <image>.manifest)");
  set.Bool(&o.skip_verify, "skip-verify", false, "skip manifest/device verification (unsafe, legacy fallback)");
  set.StringList(&o.backup_dirs, "backup-dir", "backup directory to search when --image is empty (repeatable)");
  if (auto st = set.Parse(args); !st) return Fail(st.error());
  return o;
}

// This process's environment with the script's own variables set afresh:
// an inherited MANIFEST must not stand in for a skipped verification.
std::vector<std::string> RestoreScriptEnv(int64_t baud, bool skip_verify, const std::string& manifest) {
  std::vector<std::string> env;
  for (std::string& entry : childproc::Environ()) {
    // Inherited copies are dropped before the new ones are appended, so none of the three names
    // appears twice. With baud 115200, verification skipped and an empty manifest, the script sees
    // BAUD=115200, SKIP_VERIFY=1 and no MANIFEST at all.
    if (entry.starts_with("BAUD=") || entry.starts_with("SKIP_VERIFY=") || entry.starts_with("MANIFEST=")) continue;
    env.push_back(std::move(entry));
  }
  env.push_back(fmt::format("BAUD={}", baud));
  env.push_back(fmt::format("SKIP_VERIFY={}", skip_verify ? "1" : "0"));
  if (!manifest.empty()) env.push_back("MANIFEST=" + manifest);
  return env;
}

// Fills null fields alone, so a caller can replace one effect, as rollback does with pauseService,
// and keep the real others. tools is left as given.
void FillRestoreDeps(RestoreKnownGoodDeps& d) {
  if (!d.resolvePort) d.resolvePort = [](const std::string& port) { return usb::ResolvePort(port); };
  if (!d.closeSender) d.closeSender = usb::CloseDefaultSender;
  if (!d.places) d.places = firmwareupdate::CurrentKnownGoodPlaces;
  // Wrapped in a lambda because the function has a defaulted parameter, which a plain function
  // pointer would not carry.
  if (!d.pauseService) d.pauseService = [] { return PauseBackgroundServiceForRestore(); };
  if (!d.runScript) d.runScript = RunRestoreScript;
}

}  // namespace

// Stops the service at once but restarts it only when the returned step is called, so a caller
// that drops the step leaves the service stopped.
LaunchAgentFinish PauseBackgroundServiceForRestore(LaunchAgentHooks hooks) {
  if (hooks.stop) (void)hooks.stop();
  else (void)service::StopLaunchAgent(false);  // a busy port reports itself next
  const std::string home = runtimepaths::UserHomeDir().value_or("");
  return [home, hooks = std::move(hooks)](Status result) -> Status {
    Status restarted = hooks.restart ? hooks.restart(home) : service::RestartLaunchAgent(home);
    if (restarted) return result;
    Error failure = Errorf(
        "restart background service with `tallymeter-display service start` (restart failure: {})",
        restarted.error().Message());
    // With both failed, the run's error comes first and the restart advice second. A failed
    // restart alone turns a good result into a failure.
    if (!result) return Fail(Join({result.error(), failure}));
    return Fail(failure);
  };
}

Status RunRestoreScript(const Context& ctx, const RestoreScriptRun& run, Io& io) {
  childproc::Command cmd{.path = run.script, .args = run.args, .env = run.env, .dir = run.dir};
  auto started = childproc::Process::Start(ctx, cmd, {.pipe_stdout = true, .pipe_stderr = true});
  if (!started) return Fail(started.error());
  childproc::Process& child = **started;
  struct pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::ostream* sinks[2] = {&io.out, &io.err};
  int open_streams = 2;
  char buf[4096];
  // Both pipes are drained in one loop: read one after the other, a child blocked on a full stderr
  // pipe would never close stdout.
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll ignores negative descriptors, so -1 retires this stream while the other goes on.
        // End of file and a read error are treated alike.
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      sinks[i]->write(buf, n);
      sinks[i]->flush();
    }
  }
  if (std::optional<Error> failed = child.Wait()) return Fail(*failed);
  return Ok();
}

Status RunRestoreKnownGood(const Args& args, Io& io) { return RunRestoreKnownGoodWith(args, io, {}); }

Status RunRestoreKnownGoodWith(const Args& args, Io& io, RestoreKnownGoodDeps deps) {
  FillRestoreDeps(deps);
  auto o = ParseRestoreOptions(args, io);
  if (!o) return Fail(o.error());
  if (o->baud <= 0) return Fail(Errorf("invalid --baud: {}", o->baud));

  auto port = deps.resolvePort(TrimSpace(o->port));
  if (!port) return Fail(Wrap("resolve serial port", port.error()));
  deps.closeSender();

  const firmwareupdate::KnownGoodPlaces places = deps.places();
  auto script = firmwareupdate::ResolveRestoreScriptPath(places, TrimSpace(o->script_path));
  if (!script) return Fail(script.error());
  auto dirs = firmwareupdate::ResolveBackupSearchDirs(places, o->backup_dirs);
  if (!dirs) return Fail(dirs.error());
  auto image = firmwareupdate::ResolveRestoreImage(places, TrimSpace(o->image), *dirs);
  if (!image) return Fail(image.error());
  auto manifest = firmwareupdate::ResolveRestoreManifestPath(places, *image, TrimSpace(o->manifest), o->skip_verify);
  if (!manifest) return Fail(manifest.error());

  // Looked up before the pause, so a machine without pio fails with the service still running.
  const bool has_pio = deps.tools.look_path ? deps.tools.look_path("pio").has_value()
                                            : childproc::LookPath("pio").has_value();
  if (!has_pio) {
    return Fail(Wrap("platformio CLI not found in PATH (needed by restore script)",
                     firmwareupdate::ExecutableNotFound("pio")));
  }

  const LaunchAgentFinish finish = deps.pauseService();
  const Context ctx = Context::Background();
  // This has to follow the pause, as the service itself could be the holder before it. From here
  // each return goes through finish.
  if (auto free = firmwareupdate::EnsureSerialPortNotBusy(ctx, *port, deps.tools); !free) {
    return finish(Fail(free.error()));
  }

  io.out << fmt::format("restore script: {}\n", *script) << fmt::format("restore image: {}\n", *image);
  if (o->skip_verify) io.out << "manifest verification: skipped (--skip-verify)\n";
  else io.out << fmt::format("manifest: {}\n", *manifest);
  io.out << fmt::format("serial port: {}\n", *port) << fmt::format("baud: {}\n", o->baud);
  io.out.flush();

  const RestoreScriptRun run{*script, {*port, *image}, RestoreScriptEnv(o->baud, o->skip_verify, *manifest),
                             filepath::Dir(*script)};
  if (auto ran = deps.runScript(ctx, run, io); !ran) {
    return finish(Fail(Wrap("restore-known-good failed", ran.error())));
  }
  return finish(Ok());
}

}  // namespace glowdeck::cli
