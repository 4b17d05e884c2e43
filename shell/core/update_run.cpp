/*
 * Carries one update from the manifest request to the started installer. Run picks the limits for
 * its mode, then goes through Check, Download and Install, and turns the first failure into a
 * message that names the stage. Background modes also note the attempt in a marker file before
 * downloading, and idle runs let prepare_install decide whether to go on. The runtime's hold is
 * requested only once the bytes are verified; from then on each way out that leaves the shell
 * running after a granted hold must release it.
 */
#include "shell/core/update_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "httpclient/url.hpp"
#include "shell/core/minisign.hpp"
#include "shell/core/runtime_health.hpp"
#include "shell/core/update_manifest.hpp"
#include "shell/core/update_markers.hpp"
#include "shell/core/version_order.hpp"

namespace glowdeck::shell {
namespace {

constexpr char kUpdaterAgentName[] = "glowdeck-updater";

// XDG_RUNTIME_DIR wins over TMPDIR. A relative value is passed over like an unset one, so the
// installer's path does not depend on the working directory.
std::string DefaultInstallerParent() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (const char* v = std::getenv(name); v != nullptr && filepath::IsAbs(v)) return v;
  }
  return "/tmp";
}

Status StartInstallerDetached(const std::string& path, const std::vector<std::string>& args) {
  childproc::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = childproc::Environ();
  auto started = childproc::StartDetached(cmd);
  if (!started) return Fail(started.error());
  return Ok();
}

void EndProcessNow(int code) {
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // output is written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

std::string UpdateFailedMessage(std::string_view website_host) {
  return fmt::format(
      "The update could not be installed. Check your internet connection and try again; if this keeps happening, "
      "download the latest installer from {}.",
      website_host);
}

std::vector<std::string> InstallerArguments(const std::vector<std::string>& shell_args,
                                            const std::vector<std::string>& run_args) {
  // What follows "/ARGS" is passed on, so the run's own arguments come last: shell_args {"a"} and
  // run_args {"b"} give "/P", "/UPDATE", "/R", "/ARGS", "a", "b".
  std::vector<std::string> out{"/P", "/UPDATE", "/R", "/ARGS"};
  out.insert(out.end(), shell_args.begin(), shell_args.end());
  out.insert(out.end(), run_args.begin(), run_args.end());
  return out;
}

Status CheckInstallerPayload(std::string_view bytes) {
  // The literal is split because E is a hex digit: written in one piece, the escape would read on
  // as \x7fE. An empty payload matches neither prefix and is refused.
  if (bytes.starts_with("\x7f" "ELF") || bytes.starts_with("#!")) return Ok();
  return Fail(NewError("the downloaded file is not an installer program"));
}

Result<std::string> WriteInstallerFile(const std::string& parent, std::string_view bytes) {
  // mkdtemp replaces the six X in place, so from the next line on tmpl holds the real folder name.
  std::string tmpl = filepath::Join({parent, "glowdeck-update-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdtemp", tmpl, errno));
  // mkdtemp makes the folder 0700: nobody else can put a file in it or
  // swap the installer before it starts.
  const std::string path = filepath::Join({tmpl, "glowdeck-control-center-installer"});
  // O_EXCL fails if the name already exists, and O_NOFOLLOW fails on a symbolic link. The mode
  // includes execute permission because this file is started directly. O_CLOEXEC keeps a program
  // started meanwhile from inheriting the write descriptor, which on Linux could make running the
  // installer fail as busy.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // The first error is the one reported: fsync runs only after a full write, and a close error
  // counts only if nothing failed before. The descriptor is closed in every case.
  Status written = WriteAll(fd, bytes, path);
  if (written && ::fsync(fd) != 0) written = Fail(PathError("sync", path, errno));
  if (::close(fd) != 0 && written) written = Fail(PathError("close", path, errno));
  // The file goes first, since rmdir removes only an empty folder.
  if (!written) {
    (void)::unlink(path.c_str());
    (void)::rmdir(tmpl.c_str());
    return Fail(written.error());
  }
  return path;
}

// The hooks not set here start out empty. The caller must provide request_update_hold and
// release_update_hold, and prepare_install for idle runs, because Run calls them unchecked;
// send_shell_update may stay empty.
UpdateRun::UpdateRun()
    : note_launch_update_attempt(&NoteLaunchUpdateAttempt),
      app_data_dir(&AppDataDir),
      installer_parent(&DefaultInstallerParent),
      start_installer(&StartInstallerDetached),
      exit_process(&EndProcessNow) {}

httpclient::Client UpdateRun::MakeClient(Duration total) const {
  httpclient::Client client;
  client.timeout = total;
  client.follow_redirects = true;
  client.max_redirects = kMaxUpdateRedirects;
  // The installer runs with the user's rights: every hop stays on TLS.
  client.check_redirect = [](const httpclient::Url& target, int) -> Status {
    if (target.scheme != "https") return Fail(NewError("refusing a redirect away from https"));
    return Ok();
  };
  client.round_trip = round_trip;
  return client;
}

Result<std::optional<UpdateRun::Offer>> UpdateRun::Check(const UpdateLimits& limits) const {
  // The shell's own version is parsed first, so a malformed one fails before any request is sent.
  auto current = ParseReleaseVersion(current_version);
  if (!current) return Fail(current.error());
  httpclient::Request req;
  req.url = ExpandUpdateEndpoint(endpoint, current_version);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", fmt::format("{}/{}", kUpdaterAgentName, current_version));
  req.max_body_bytes = kMaxManifestBytes;
  req.read_timeout = limits.read;
  req.ca_pem = ca_pem;
  auto resp = MakeClient(limits.check).Do(std::move(req));
  if (!resp) return Fail(resp.error());
  // A cut-off body is refused here and never reaches the manifest parser.
  if (resp->body_truncated) return Fail(NewError("the update manifest is larger than 1 MiB"));
  auto offered = ReadUpdateCheckReply(resp->status, resp->body, *current);
  if (!offered) return Fail(offered.error());
  // Callers must tell three answers apart: an error, an empty optional when nothing newer is
  // offered, and a filled Offer.
  if (!*offered) return std::optional<Offer>();
  return std::optional<Offer>(Offer{(*offered)->version, (*offered)->url, (*offered)->signature});
}

Result<std::string> UpdateRun::Download(const Offer& offer, const UpdateLimits& limits) const {
  httpclient::Request req;
  req.url = offer.url;
  req.headers.Set("Accept", "application/octet-stream");
  req.headers.Set("User-Agent", fmt::format("{}/{}", kUpdaterAgentName, current_version));
  req.max_body_bytes = kMaxInstallerBytes;
  // A declared length over the cap ends the request early; the body_truncated check below catches
  // a body that outgrows the cap without declaring it.
  req.refuse_declared_over_limit = true;
  req.read_timeout = limits.read;
  req.ca_pem = ca_pem;
  auto resp = MakeClient(limits.download).Do(std::move(req));
  if (!resp) return Fail(resp.error());
  if (!resp->Success()) {
    std::string status = HttpStatusText(resp->status);
    // Drops the five characters of "HTTP ", so "HTTP 404 Not Found" is reported as "404 Not
    // Found".
    if (status.starts_with("HTTP ")) status.erase(0, 5);
    return Fail(Errorf("`Download request failed with status: {}`", status));
  }
  if (resp->body_truncated) return Fail(NewError("the installer is larger than 512 MiB"));
  // The signature covers the whole body and is checked before the bytes leave this method, so
  // Install is never handed unverified data.
  if (auto verified = VerifyMinisignBase64(public_key, offer.signature, resp->body); !verified) {
    return Fail(verified.error());
  }
  return std::move(resp->body);
}

Status UpdateRun::Install(std::string_view bytes, const std::vector<std::string>& run_args) const {
  // Refusing here, before the write, leaves nothing on disk to clean up.
  if (auto ok = CheckInstallerPayload(bytes); !ok) return ok;
  auto path = WriteInstallerFile(installer_parent(), bytes);
  if (!path) return Fail(path.error());
  if (auto started = start_installer(*path, InstallerArguments(shell_args, run_args)); !started) {
    return Fail(started.error());
  }
  // On success neither the hold nor a marker is cleaned up: the idle relaunch marker has to
  // outlive this process for the next start to find it.
  exit_process(0);
  return Ok();
}

UpdateResult UpdateRun::Run(UpdateMode mode) const {
  const bool background = mode != UpdateMode::User;
  const UpdateLimits& limits = background ? background_limits : user_limits;
  std::optional<std::string> launch_marker_path;
  std::optional<std::string> idle_marker_path;
  std::vector<std::string> run_args;
  bool took_over = false;

  if (background) {
    // A background run needs this folder to note its attempt, so it stops before any request if
    // there is none.
    auto dir = app_data_dir();
    if (!dir) return std::unexpected("no folder for the launch update marker: " + dir.error().Message());
    launch_marker_path = filepath::Join({*dir, kLaunchAttemptMarker});
    if (mode == UpdateMode::Idle) {
      run_args.emplace_back(kAfterIdleUpdateArg);
      idle_marker_path = filepath::Join({*dir, kIdleRelaunchMarker});
    }
  }
  if (endpoint.empty()) return std::unexpected(std::string("updater unavailable: no update address is set"));
  if (public_key.empty()) {
    return std::unexpected(std::string("updater unavailable: this build has no update signing key"));
  }
  if (!HasPrefixFold(endpoint, "https://")) {
    return std::unexpected(std::string("updater unavailable: the update address must be https"));
  }

  auto offer = Check(limits);
  if (!offer) return std::unexpected("update check failed: " + offer.error().Message());
  if (!*offer) return UpdateOutcome::NoNewerVersion;
  const Offer& update = **offer;

  if (background) {
    // Noted before the download, so a download that fails still uses up this version's attempt for
    // the day. The hook also answers false when the marker can't be written, which ends the run as
    // TriedRecently.
    if (!note_launch_update_attempt(*launch_marker_path, update.version, now())) return UpdateOutcome::TriedRecently;
    if (mode == UpdateMode::Launch && send_shell_update) send_shell_update(update.version);
  }
  log(fmt::format("downloading update {}", update.version));
  auto bytes = Download(update, limits);
  if (!bytes) return std::unexpected("update download failed: " + bytes.error().Message());

  // Only Refused stops the run; NoRuntime goes on like Granted. Asking this late means a slow
  // download never keeps the runtime held.
  if (request_update_hold() == UpdateHold::Refused) {
    // Forgetting the attempt lets the next background run try this version again without waiting a
    // day.
    if (launch_marker_path) DeleteMarker(*launch_marker_path);
    return UpdateOutcome::HoldRefused;
  }
  if (mode == UpdateMode::Idle) {
    switch (prepare_install(idle_marker_path)) {
      case InstallDecision::SkipInstall:
        release_update_hold();
        DeleteMarker(*launch_marker_path);
        return UpdateOutcome::WindowOpened;
      case InstallDecision::InstallForeground:
        // With the path cleared, the failure cleanup below leaves the relaunch marker alone.
        idle_marker_path.reset();
        took_over = true;
        break;
      case InstallDecision::InstallHidden:
        break;
    }
  }
  log(fmt::format("installing update {}", update.version));
  Status installed = Install(*bytes, run_args);
  // Reached only when exit_process returns.
  if (installed) return UpdateOutcome::NoNewerVersion;

  // No relaunch will follow a failed install, so the marker must not stay to vouch for a later
  // start.
  if (idle_marker_path) DeleteMarker(*idle_marker_path);
  if (mode == UpdateMode::Idle) {
    std::lock_guard lock(shell->update_mu);
    UpdateState& state = shell->update_state;
    // After a takeover a user is waiting for certain; otherwise the flag tells whether a window
    // opened during the update. The flag is then cleared so that it can't affect the next run.
    if (took_over) {
      state.update_phase = kPhaseIdleCheckUserWaiting;
    } else {
      state.update_phase = state.window_opened_during_update ? kPhaseIdleCheckUserWaiting : kPhaseIdleCheck;
    }
    state.window_opened_during_update = false;
  }
  // Comes after the phase is put back, so the shell's state is settled before the hold is given
  // up.
  release_update_hold();
  return std::unexpected("update install failed: " + installed.error().Message());
}

void ReportUserUpdateResult(const UpdateResult& result, std::string_view website_host,
                            const std::function<void(std::string_view)>& log,
                            const std::function<void(std::string)>& show_message_box) {
  if (!result) {
    // The detailed reason goes to the log alone; the user sees the general text with the download
    // host.
    log(result.error());
    show_message_box(UpdateFailedMessage(website_host));
    return;
  }
  switch (*result) {
    case UpdateOutcome::NoNewerVersion:
      show_message_box("Glowdeck Control Center is up to date.");
      break;
    case UpdateOutcome::HoldRefused:
      log("update deferred: a firmware update or theme install owns the runtime");
      show_message_box(
          "The update was not installed because a Glowdeck update or theme install is running. Try again when it "
          "has finished.");
      break;
    // Run gives these two only in background modes, so a user run has nothing to show for them.
    case UpdateOutcome::TriedRecently:
    case UpdateOutcome::WindowOpened:
      break;
  }
}

}  // namespace glowdeck::shell
