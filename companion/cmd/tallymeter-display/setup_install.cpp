// Checking and installing steps of setup: the port choice, the preflight of
// outside programs, the usage tool check, the source checkout, firmware
// flashing through this program's own `upgrade` command and the program
// copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "setup_internal.hpp"
#include "setup_steps.hpp"

namespace glowdeck::setup {

namespace {

// Goes through stat, so a symlink is judged by what it points to. Anything that exists and is not
// a directory passes; a missing path or failed stat gives false.
bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Compares device and inode rather than text, so another spelling, a symlink or a hard link of one
// file all match. If either path cannot be read the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kValidateOnly: return "validate-only";
    case Mode::kDryRun: return "dry-run";
    case Mode::kApply: break;
  }
  return "apply";
}

// ---- Port and preflight ---------------------------------------------------------

Result<std::string> ChoosePort(const Flow& flow) {
  const std::string port = TrimSpace(flow.options.Port);
  // An explicit port that is about to be flashed goes to the recovery resolver. An empty port, a
  // preview mode or --skip-flash goes to the ordinary one.
  const bool recovery = !port.empty() && flow.apply() && !flow.options.SkipFlash;
  auto resolved = recovery ? flow.deps.resolveRecoveryPort(port) : flow.deps.resolvePort(port);
  if (!resolved) {
    return Fail(NewStepError("select-port", resolved.error(),
                             "connect exactly one Cable Glowdeck or pass its explicit path via --port"));
  }
  // A resolver can succeed and still return blank text; stopping here keeps later steps from
  // running with no port.
  if (TrimSpaceView(*resolved).empty()) {
    return Fail(NewStepError("select-port", NewError("identity resolver returned an empty serial port"),
                             "connect exactly one Cable Glowdeck and retry"));
  }
  return resolved;
}

// The path that was found is dropped, since callers need just the yes or no. On failure the
// lookup's own message goes in brackets after the purpose.
Status RequireSetupCommand(const Deps& deps, const std::string& program, std::string_view purpose,
                           std::string hint) {
  auto found = deps.lookPath(program);
  if (found) return Ok();
  return Fail(NewStepError("dependency-preflight",
                           WrapWithMessage(fmt::format("missing dependency {}: {} ({})", Quote(program), purpose,
                                                       found.error().Message()),
                                           found.error()),
                           std::move(hint), {}, errcode::kSetupDependencyPreflight));
}

Status RunDependencyPreflight(const Flow& flow) {
  // Validate-only and dry-run skip this check, while the pio check below holds in every mode. The
  // first missing program ends the preflight.
  if (flow.apply() && !flow.options.NoService) {
    if (auto st = RequireSetupCommand(flow.deps, "systemctl", "registers the per-user Glowdeck systemd service",
                                      "install systemd and run setup as your normal logged-in user (no "
                                      "administrator required)");
        !st) {
      return st;
    }
  }
  if (flow.transport == "usb" && !flow.options.SkipFlash) {
    return RequireSetupCommand(flow.deps, "pio", "flashes downloaded Glowdeck release firmware over USB",
                               "install PlatformIO CLI with `python3 -m pip install --user platformio`, ensure "
                               "`pio` is in PATH, then rerun setup");
  }
  return Ok();
}

// ---- The usage tool ----------------------------------------------------------------

Result<std::string> EnsureTallymeter(const Flow& flow) {
  auto found = flow.deps.findTallymeter();
  if (found) return found;
  // Nothing is installed here: the code's recovery says how to get the tool.
  return Fail(NewStepError("tallymeter-validate", found.error()));
}

// ---- Source checkout ------------------------------------------------------------------

std::string WalkUpToRepositoryRoot(std::string_view start) {
  std::string dir = filepath::Clean(start);
  for (;;) {
    if (RegularFile(filepath::Join({dir, "firmware_esp32", "platformio.ini"})) &&
        RegularFile(filepath::Join({dir, "companion", "CMakeLists.txt"}))) {
      return dir;
    }
    // The walk ends when Dir gives back its own argument, as at the file system root. From
    // /src/deck/companion/build it tries that folder, then /src/deck/companion, then /src/deck,
    // where both marker files match.
    const std::string parent = filepath::Dir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

Result<std::string> LocateRepository(const Deps& deps) {
  // Only the program's own checkout: a tree that merely holds the working
  // folder must not supply scripts that setup installs and later runs.
  auto exe = deps.executablePath();
  // A failed or blank executable path ends in the same "not found" error as a walk without a
  // match; the lookup's own error is not passed on.
  if (exe && !TrimSpaceView(*exe).empty()) {
    if (std::string root = WalkUpToRepositoryRoot(filepath::Dir(*exe)); !root.empty()) return root;
  }
  return Fail(NewError("repository root not found"));
}

// ---- Firmware ---------------------------------------------------------------------------

std::string FlashRecoveryHint(std::string_view output, std::string_view port) {
  const std::string lower = ToLower(output);
  // The output was lowered first, so these needles must stay in lower case: "Could not open port"
  // matches "could not open".
  for (std::string_view busy : {"failed to connect", "could not open", "resource busy"}) {
    if (lower.find(busy) != std::string::npos) {
      return fmt::format("ensure no process holds {}, run `tallymeter-display service stop`, then rerun setup", port);
    }
  }
  return "check USB cable/device, then retry setup or pass an explicit --port";
}

Status FlashFirmware(const Context& ctx, const Flow& flow, const std::string& exe, const std::string& port,
                     const std::string& env) {
  // Tested before the service is stopped, so an empty path fails with the service left as it was.
  if (TrimSpaceView(exe).empty()) {
    return Fail(NewStepError("flash-firmware", NewError("tallymeter-display executable path is empty"),
                             "rerun setup from the installed tallymeter-display binary or pass --skip-flash and run "
                             "`tallymeter-display upgrade`"));
  }
  (void)flow.deps.serviceForHome("")->Stop(ctx, false);
  // The result of the stop is ignored, so flashing goes ahead even if it failed. Nothing here
  // starts the service again; that is left to later steps.
  service::RunOutput r = flow.deps.runCommand(ctx, "", exe, {"upgrade", "--port", port, "--firmware-env", env});
  // The hint is chosen from the whole output, while the error keeps just its last 30 lines.
  if (r.err) return Fail(NewStepError("flash-firmware", *r.err, FlashRecoveryHint(r.out, port), TailLines(r.out, 30)));
  return Ok();
}

// ---- Program copy --------------------------------------------------------------------------

Status CopyFileAtomic(const std::string& source, const std::string& destination, mode_t mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(PathError("open", source, errno));
  // The copy is built under a temporary name and renamed at the end. Rename works within one file
  // system, so this path must be on the same one as the destination.
  const std::string temp = TemporaryPathFor(destination, SystemClock().Now());
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(in);
    return Fail(PathError("open", temp, e));
  }
  // Removes the temporary file but closes nothing, so both descriptors must be closed before it is
  // called.
  auto fail = [&](Error e) -> Status {
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  std::string buf(1 << 16, '\0');
  for (;;) {
    // Reads at most 65536 bytes a round. A 150000-byte file can arrive as 65536, 65536 and 18928,
    // then 0 for the end.
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(in);
      ::close(out);
      return fail(PathError("read", source, e));
    }
    // Passes n bytes, not the whole buffer, whose tail may still hold data from the round before.
    if (auto st = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), temp); !st) {
      ::close(in);
      ::close(out);
      return fail(st.error());
    }
  }
  ::close(in);
  // Durable before it replaces the old copy.
  const bool synced = ::fsync(out) == 0;
  const int sync_err = errno;
  // close comes first in the condition so that it runs even after a failed fsync. The fsync error
  // is the one reported when both fail.
  if (::close(out) != 0 || !synced) return fail(PathError("sync", temp, synced ? errno : sync_err));
  // The umask trims the mode given to open: 0755 under umask 077 becomes 0700. Setting it again
  // before the rename means the file appears under its final name with the right mode.
  if (::chmod(temp.c_str(), mode) != 0) return fail(PathError("chmod", temp, errno));
  // Rename swaps the name in one step, so a running old copy keeps its own inode. If it fails, the
  // old destination stays and the temporary file is removed.
  if (::rename(temp.c_str(), destination.c_str()) != 0) return fail(PathError("rename", temp, errno));
  return Ok();
}

Result<std::string> InstallBinaryForPlatform(const std::string& exe, std::string_view home) {
  const std::string folder = runtimepaths::Path(home, "bin");
  if (folder.empty()) return Fail(NewError("home directory is empty"));
  if (auto made = MakeDirs(folder, 0755); !made) return Fail(made.error());
  const std::string destination = filepath::Join({folder, "tallymeter-display"});
  // Copying a file onto itself is pointless, so a run from the installed copy returns here with
  // its mode untouched. On a first install the destination is missing, SameFile is false and the
  // copy goes ahead.
  if (SameFile(exe, destination)) return destination;
  if (auto copied = CopyFileAtomic(exe, destination, 0755); !copied) return Fail(copied.error());
  return destination;
}

}  // namespace glowdeck::setup
