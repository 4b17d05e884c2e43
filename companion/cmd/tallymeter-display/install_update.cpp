/*
 * Installs a firmware release on a Glowdeck display over WiFi, over the cable, or as a cable
 * rescue of a half-written board, and prints progress lines and machine-readable events to one
 * output stream. Run parses the options, refuses while another runtime drives the device, reads
 * the device's hello and uses its board name to pick and download an image. UploadAndVerify then
 * writes the image and WaitAndVerify waits for the device to come back with the new version and
 * the expected identity. The steps share the fields of one run object, so each relies on the
 * earlier ones having filled them. External effects go through the replaceable hooks in
 * InstallUpdateOps, whose constructor wires in the real ones.
 */
#include "install_update.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "command_error.hpp"
#include "daemon/firmware_check.hpp"
#include "daemonhost/runtime_endpoint.hpp"
#include "errcode/errcode.hpp"
#include "firmwareupdate/device_token.hpp"
#include "firmwareupdate/event.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "options.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "transport/discovery.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"
#include "usb/transfer.hpp"
#include "versioning/versioning.hpp"

namespace glowdeck::cli {
namespace {

namespace fw = firmwareupdate;

constexpr char kHintConfirmLive[] =
    "for PR or hardware tests, pass an explicit --manifest-url for the test manifest; for production live updates, "
    "rerun with --confirm-live-update";
constexpr char kHintQuiesce[] =
    "quit the Glowdeck Mac App (or stop the companion daemon), then retry; pass --i-stopped-all-writers only after "
    "every device writer is stopped";
constexpr char kHintDeviceHello[] = "open http://<device-ip>/health or pass --target http://<device-ip>";
constexpr char kHintDownload[] = "check network access and the manifest firmwareUrl/sha256 fields";
constexpr char kHintWiFi[] = "keep Glowdeck powered and on the same WiFi, then retry";
// Chosen only when a rescue failed and its marker can still be loaded, because the next rescue run
// resumes from that marker.
constexpr char kHintHalfWritten[] =
    "Glowdeck was left half-written; keep it connected by Cable and update again, the next attempt rescues it "
    "automatically";
constexpr char kHintReconnectCable[] =
    "reconnect Glowdeck with a data-capable Cable, wait for it to start, then retry once";
constexpr char kHintPowerCycle[] =
    "disconnect Glowdeck from power for 10 seconds, reconnect it, wait until the picture returns, then retry once";
constexpr char kHintCableRequired[] =
    "connect Glowdeck to this Mac with the USB cable, switch to USB-C in Settings, then update again";
constexpr char kHintVerify[] = "wait one minute, then reconnect Glowdeck";
constexpr char kHintIdentity[] = "do not retry the flash; verify the saved Glowdeck device identity";

// The kind decides how the device is found, which upload route is taken and how strictly the
// identity is compared after the restart.
enum class RunKind { kWiFi, kCable, kRescue };

// The environment value wins unless it is blank; "  " counts as unset and falls through to the
// built-in URL. Either result is only the default of --manifest-url, so Run still asks for
// --confirm-live-update when the option itself is not given.
std::string InstallUpdateDefaultManifestURL() {
  if (const char* env = std::getenv(daemon::kFirmwareManifestURLEnv); env != nullptr && !TrimSpaceView(env).empty()) {
    return TrimSpace(env);
  }
  return std::string(daemon::BuildFirmwareManifestURL());
}

// One run of the command: its options, what it learnt so far and where it
// prints.
class InstallUpdateRun {
 public:
  // The hooks installed here capture this, so the object must stay at one address and outlive
  // every use of them. The print hooks are written into the caller's ops, which the run refers to
  // and does not copy.
  InstallUpdateRun(Io& io, InstallUpdateOps& ops) : io_(io), ops_(ops), waiter_(ops.device), recovery_(waiter_) {
    ops_.device.print = [this](std::string_view text) { Line(text); };
    ops_.rescue.print = [this](std::string_view text) { Line(text); };
    waiter_.resolve_cable_port = ops_.resolve_cable_port;
    waiter_.read_cable_hello = ops_.read_cable_hello;
    waiter_.discover = ops_.discover;
    waiter_.emit = [this](const fw::Event& e) { Emit(e); };
  }

  Status Run(const Args& args);

 private:
  // Prints text as one line: one trailing line feed is dropped, control
  // characters replaced, and the line ended.
  void Line(std::string_view text) {
    // The line feed has to go before PrintableText runs, or it would be replaced like any other
    // control character and leave a stray mark at the end of the line.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    io_.out << PrintableText(text) << '\n' << std::flush;
  }
  // Events for which FormatEventLine returns nothing are dropped without a message. The text goes
  // out as formatted, not through Line, and is flushed so that a process reading the output sees
  // each stage as it happens.
  void Emit(const fw::Event& e) {
    if (auto line = fw::FormatEventLine(e)) io_.out << *line << std::flush;
  }
  // Takes a snapshot of the fields as they are now. An event built before the firmware is chosen
  // has an empty Firmware, and callers add the phase, outcome and flags that fit their stage.
  fw::Event Base(const char* stage) const {
    fw::Event e;
    e.Stage = stage;
    e.Firmware = target_firmware_;
    e.Target = EventTarget();
    e.DeviceID = device_id_;
    return e;
  }
  // Both cable kinds report the same target, so a reader of the events cannot tell a rescue from a
  // normal cable update by Target alone.
  std::string EventTarget() const { return kind_ == RunKind::kWiFi ? target_ : std::string(kCableUpdateTarget); }
  bool CableKind() const { return kind_ != RunKind::kWiFi; }

  Status FindRescueBoard();
  Status FindCableDevice();
  Status UploadAndVerify();
  Status Upload(bool& interrupted);
  Status WaitAndVerify();

  Io& io_;
  InstallUpdateOps& ops_;
  // Must be declared before recovery_, which is constructed from it; members are initialised in
  // declaration order.
  fw::RebootWaiter waiter_;
  fw::InterruptedUploadRecovery recovery_;
  Context ctx_ = Context::Background();

  std::string home_;
  RunKind kind_ = RunKind::kWiFi;
  // The normalised base URL for WiFi, or the kCableUpdateTarget constant for both cable kinds.
  std::string target_;
  // Set only for the cable kinds, by FindRescueBoard or FindCableDevice.
  std::string port_;
  // Read from the device, except when resuming a rescue: then only Board and Firmware are filled,
  // from the marker.
  protocol::DeviceHello hello_;
  protocol::DeviceCapabilities caps_;
  // Trimmed id from the hello. It is empty when a rescue is resumed, until WaitAndVerify learns it
  // from the restarted device.
  std::string device_id_;
  // Comes from the saved configuration for cable and from the token preflight for WiFi; a rescue
  // leaves it empty.
  std::string token_;
  std::string target_firmware_;
  std::string image_path_;
  // Stays default-constructed when a rescue is resumed, since no manifest is read then.
  fw::ReleaseFirmwareArtifact artifact_;
  // Holds a value exactly when resuming_ is true; Run and Upload dereference it on that basis.
  std::optional<fw::RescueMarker> marker_;
  bool resuming_ = false;
  bool verbose_ = false;
};

Error InstallFailure(std::string op, const char* code, Error cause, std::string hint = {}) {
  return NewCommandError(std::move(op), code, std::move(cause), std::move(hint));
}

// The order matters: the confirmation and the check for other writers come before the device is
// contacted, and the device is read before the manifest because its board name selects the
// artifact. Every failure up to the token preflight returns before the Mac App is paused, so none
// of them has a pause to undo.
Status InstallUpdateRun::Run(const Args& args) {
  OptionSet set("install-update", io_.err);
  std::string target_arg, manifest_url;
  bool force = false, confirm_live = false, skip_pause = false, writers_stopped = false;
  set.String(&target_arg, "target", "", "Glowdeck URL, for example http://192.168.1.42");
  set.String(&manifest_url, "manifest-url", ops_.default_manifest_url, "firmware manifest URL");
  set.Bool(&force, "force", false, "install even when the device already reports the latest firmware");
  set.Bool(&confirm_live, "confirm-live-update", false, "allow installing from the default live firmware manifest");
  set.Bool(&skip_pause, "skip-launchagent-pause", false, "internal: keep the Mac App running while updating firmware");
  set.Bool(&writers_stopped, "i-stopped-all-writers", false,
           "update even though another Glowdeck runtime is running (you stopped every device writer yourself)");
  set.Bool(&verbose_, "verbose", false, "show manifest, asset, and local firmware file details");
  if (auto st = set.Parse(args); !st) return st;

  if (!set.WasSet("manifest-url") && !confirm_live) {
    return Fail(InstallFailure("confirm-live-update", errcode::kUpgradeFlashFirmware,
                               NewError("refusing to install from the live firmware manifest without "
                                        "--confirm-live-update"),
                               kHintConfirmLive));
  }
  auto home = ops_.user_home();
  if (!home) return Fail(InstallFailure("resolve-home", errcode::kUpgradeStateWrite, home.error()));
  home_ = *home;

  // Only the exact value "1" counts. Either this or --i-stopped-all-writers short-circuits the
  // test below, so no health request is sent at all.
  const bool parent_paused = ops_.getenv(kParentPausedEnv).value_or("") == "1";
  if (!writers_stopped && !parent_paused && ops_.other_runtime_writer_alive(home_)) {
    return Fail(InstallFailure("quiesce-device-writers", errcode::kUpgradeFlashFirmware,
                               NewError("another Glowdeck runtime is running and polling the device; stop it first or "
                                        "pass --i-stopped-all-writers"),
                               kHintQuiesce));
  }

  // The cable keywords match in any letter case, with surrounding blanks or trailing slashes. This
  // trimmed copy serves only that comparison; the WiFi branch normalises the original argument
  // itself.
  std::string kind_text = TrimSpace(target_arg);
  while (!kind_text.empty() && kind_text.back() == '/') kind_text.pop_back();
  if (EqualFold(kind_text, kCableRescueUpdateTarget)) {
    kind_ = RunKind::kRescue;
    if (auto st = FindRescueBoard(); !st) return st;
  } else if (EqualFold(kind_text, kCableUpdateTarget)) {
    kind_ = RunKind::kCable;
    if (auto st = FindCableDevice(); !st) return st;
  } else {
    auto normalized = fw::NormalizeHTTPBaseURL(target_arg);
    if (!normalized) return Fail(InstallFailure("resolve-target", errcode::kUpgradeFlashFirmware, normalized.error()));
    target_ = *normalized;
    auto hello = ops_.device.FetchDeviceHello(ctx_, target_, "");
    if (!hello) {
      return Fail(InstallFailure("device-hello", errcode::kUpgradeFlashFirmware, hello.error(), kHintDeviceHello));
    }
    hello_ = *hello;
  }
  // Replaces whatever spelling the user typed with the one constant that later comparisons and
  // events use.
  if (CableKind()) target_ = kCableUpdateTarget;

  caps_ = protocol::CapabilitiesFromHello(hello_);
  device_id_ = TrimSpace(hello_.DeviceID);
  fw::Event found = Base(fw::kStageValidatingArtifact);
  found.Phase = fw::kPhaseInstalling;
  // No release has been chosen at this point, so the event names none.
  found.Firmware.clear();
  found.HelloVerified = true;
  Emit(found);
  Line("Checking device...");
  Line(fmt::format("Device: {} firmware {}", caps_.Board, caps_.Firmware));

  // A resumed rescue has to finish with the image whose write was broken off, so the manifest, the
  // version comparison and the download are all skipped and the marker supplies version and path.
  if (resuming_) {
    target_firmware_ = marker_->TargetFirmware;
    image_path_ = marker_->ImagePath;
    Line(fmt::format("Resuming firmware write: {}", target_firmware_));
  } else {
    Line("Checking firmware...");
    manifest_url = TrimSpace(manifest_url);
    auto manifest = ops_.release.FetchReleaseFirmwareManifestURL(ctx_, manifest_url);
    if (!manifest) {
      return Fail(InstallFailure("fetch-firmware-manifest", errcode::kUpgradeFlashFirmware, manifest.error()));
    }
    // For a rescue of an answering board the name comes from the probe's hello, so all kinds that
    // reach this point select by board in the same way.
    auto artifact = fw::SelectLatestFirmwareArtifactForBoard(*manifest, caps_.Board);
    if (!artifact) return Fail(InstallFailure("select-firmware", errcode::kUpgradeVersionGuard, artifact.error()));
    artifact_ = *artifact;
    target_firmware_ = fw::NormalizeReleaseVersion(artifact_.FirmwareVersion);

    auto installed = versioning::ParseSemVer(caps_.Firmware);
    if (!installed) {
      return Fail(InstallFailure("parse-current-firmware", errcode::kUpgradeVersionGuard, installed.error()));
    }
    auto wanted = versioning::ParseSemVer(target_firmware_);
    if (!wanted) return Fail(InstallFailure("parse-target-firmware", errcode::kUpgradeVersionGuard, wanted.error()));
    // An equal or newer installed version ends the run as a success. With 1.4.0 wanted, a device
    // on 1.4.0 or 1.4.1 stops here and one on 1.3.9 goes on; reinstalling or going back to an
    // older release therefore needs --force.
    if (installed->Compare(*wanted) >= 0 && !force) {
      Line(fmt::format("Firmware: already current ({})", caps_.Firmware));
      fw::Event current = Base(fw::kStageVerifyingHealth);
      current.Phase = fw::kPhaseComplete;
      current.Outcome = fw::kOutcomeAlreadyCurrent;
      current.Firmware = caps_.Firmware;
      current.ObservedFirmware = caps_.Firmware;
      current.ArtifactValidated = true;
      current.HelloVerified = true;
      Emit(current);
      return Ok();
    }
    Line(fmt::format("Updating firmware: {} -> {}", caps_.Firmware, target_firmware_));
    if (verbose_) {
      Line(fmt::format("Firmware manifest: {}", manifest_url));
      Line(fmt::format("Firmware asset: {}", TrimSpace(artifact_.Asset)));
    }
    auto image = ops_.release.DownloadManifestFirmwareArtifact(ctx_, home_, *manifest, artifact_);
    if (!image) {
      return Fail(InstallFailure("download-firmware", errcode::kUpgradeFlashFirmware, image.error(), kHintDownload));
    }
    image_path_ = *image;
    if (verbose_) Line(fmt::format("Firmware downloaded: {} sha256={}", image_path_, TrimSpace(artifact_.SHA256)));
  }

  fw::Event uploading = Base(fw::kStageUploading);
  uploading.Phase = fw::kPhaseInstalling;
  uploading.ArtifactValidated = true;
  uploading.HelloVerified = true;
  Emit(uploading);

  if (kind_ == RunKind::kWiFi) {
    // Only WiFi needs this step, as FindCableDevice has already taken the token from the
    // configuration. Doing it before the pause means an authorisation failure leaves the Mac App
    // running.
    auto token = fw::EnsureFirmwareUpdateDeviceToken(ops_.device, ctx_, home_, target_, device_id_);
    if (!token) {
      return Fail(InstallFailure("device-auth-preflight", errcode::kUpgradeFlashFirmware, token.error(), kHintWiFi));
    }
    token_ = *token;
  }

  if (skip_pause) return UploadAndVerify();
  Line("Pausing Mac App during firmware update...");
  // The returned function must be called once the work is over. UploadAndVerify is its argument
  // and so runs to the end first, which keeps the pause in force through the upload and the
  // restart check, and hands over the status whether it succeeded or failed.
  LaunchAgentFinish finish = BeginUpgradeLaunchAgentRecovery(home_, ops_.launch_agent);
  return finish(UploadAndVerify());
}

// Chooses between a board that answers and one an earlier rescue left half-written. With a
// resumable marker for port A: no answering board, or one on port B, resumes the write on A; a
// board answering on A is treated as a fresh rescue. A board on B is then left for a later run.
Status InstallUpdateRun::FindRescueBoard() {
  std::optional<usb::CableDevice> board;
  std::optional<Error> last;
  // Stops at the first answer. Running out of probes is not yet a failure, because a half-written
  // board may be unable to answer and is found through the marker instead.
  for (int attempt = 1; attempt <= kCableRescueProbes && !board; ++attempt) {
    auto found = ops_.find_legacy_board();
    if (found) {
      board = *found;
    } else {
      last = found.error();
      Line(fmt::format("Cable rescue probe {}/{} failed: {}", attempt, kCableRescueProbes, found.error().Message()));
    }
  }
  std::optional<fw::RescueMarker> resumable = ops_.rescue.ResumableRescueMarker(home_);
  if (resumable && (!board || !EqualFold(TrimSpace(resumable->Port), TrimSpace(board->Port)))) {
    if (board) {
      Line(fmt::format("Cable rescue: the Glowdeck on {} is left half-written; rescuing it before the one on {}",
                       resumable->Port, board->Port));
    }
    resuming_ = true;
    marker_ = resumable;
    port_ = resumable->Port;
    // There is no hello to read from the board being resumed, so Run gets one rebuilt from the
    // marker with just the fields it prints and compares; the device id stays empty.
    hello_ = {};
    hello_.Board = resumable->Board;
    hello_.Firmware = resumable->Firmware;
    return Ok();
  }
  if (!board) {
    // The last probe's error explains the failure best; the generic text covers the case where no
    // probe recorded one.
    return Fail(InstallFailure("cable-rescue-device", errcode::kUpgradeFlashFirmware,
                               last.value_or(NewError("no Glowdeck found for cable rescue"))));
  }
  // A board answers on the marked port, so the marker no longer stands for
  // a half-written board there; the flasher would refuse a fresh write while
  // it lasts.
  if (auto saved = fw::LoadRescueMarker(home_, ops_.device.clock->Now());
      saved && EqualFold(TrimSpace(saved->Port), TrimSpace(board->Port))) {
    // Failing to remove the marker ends the run here, before the download and the pause, rather
    // than letting the flasher refuse later.
    if (auto st = fw::ClearRescueMarker(home_); !st) {
      return Fail(InstallFailure("cable-rescue-device", errcode::kUpgradeFlashFirmware,
                                 Wrap("clear stale rescue marker", st.error())));
    }
    Line(fmt::format("Cable rescue: cleared the stale rescue marker of {}; the Glowdeck there answers again",
                     board->Port));
  }
  port_ = board->Port;
  hello_ = board->Hello;
  return Ok();
}

// Works only for a device already paired by cable: the saved configuration must be in cable mode
// and hold both an id and a token. A board without them has to go through the rescue kind.
Status InstallUpdateRun::FindCableDevice() {
  auto config = runtimeconfig::Load(home_);
  if (!config) return Fail(InstallFailure("load-cable-config", errcode::kUpgradeFlashFirmware, config.error()));
  const std::string configured_id = TrimSpace(config->DeviceID);
  if (runtimeconfig::NormalizeConnectionMode(config->ConnectionMode) != "cable" || configured_id.empty() ||
      TrimSpace(config->DeviceToken).empty()) {
    return Fail(InstallFailure("cable-preflight", errcode::kUpgradeFlashFirmware,
                               NewError("paired Cable Glowdeck is required")));
  }
  auto port = ops_.resolve_cable_port(ctx_, configured_id);
  if (!port) return Fail(InstallFailure("cable-device-hello", errcode::kUpgradeFlashFirmware, port.error()));
  auto hello = ops_.read_cable_hello(ctx_, *port);
  if (!hello) return Fail(InstallFailure("cable-device-hello", errcode::kUpgradeFlashFirmware, hello.error()));
  const std::string reported = TrimSpace(hello->DeviceID);
  // The port was looked up by id, but the hello read from it must confirm that id before port_ is
  // set, so a different Glowdeck on that port is not flashed with this one's token.
  if (!EqualFold(reported, configured_id)) {
    return Fail(InstallFailure("cable-device-hello", errcode::kUpgradeFlashFirmware,
                               Errorf("cable Glowdeck identity changed from {} to {}", PrintableText(configured_id),
                                      PrintableText(reported))));
  }
  port_ = *port;
  hello_ = *hello;
  token_ = TrimSpace(config->DeviceToken);
  return Ok();
}

// Writes the image by the route of the current kind. The caller passes interrupted as false and
// should read it only after a failure: the rescue route leaves it alone, and the WiFi route may
// set it even though recovery then turns the result into a success.
Status InstallUpdateRun::Upload(bool& interrupted) {
  if (kind_ == RunKind::kRescue) {
    auto image = ReadFile(image_path_);
    if (!image) return Fail(image.error());
    fw::RescueMarker marker;
    if (resuming_) {
      // The file may have changed on disk since the first attempt, and mixing two images would
      // leave an unusable board, so the comparison comes before the flasher is called.
      if (!fw::RescueImageMatchesMarker(*image, *marker_)) {
        return Fail(NewError("the cached firmware image changed since the failed write; nothing was written"));
      }
      marker = *marker_;
    } else {
      // These are the values a later run reads back to resume: the port and board to address, the
      // version to report, and the path and hash to find and check the image.
      marker.Port = port_;
      marker.Board = caps_.Board;
      marker.Firmware = caps_.Firmware;
      marker.TargetFirmware = target_firmware_;
      marker.ImagePath = image_path_;
      marker.ImageSHA256 = fw::SHA256Hex(*image);
    }
    return ops_.rescue.FlashCableRescueWithRetry(ctx_, home_, *image, resuming_, marker);
  }
  if (kind_ == RunKind::kCable) {
    std::string path = image_path_;
    // A compressed asset is sent from the file next to the plain image. For image path
    // /cache/fw.bin and asset fw.bin.gz, /cache/fw.bin.gz is read; that file must exist or the
    // upload fails before anything is sent.
    if (TrimLower(artifact_.Asset).ends_with(".gz")) path += ".gz";
    auto payload = ReadFile(path);
    if (!payload) return Fail(payload.error());
    // Starting at -1 lets the first 0% through. After that a line is printed only when the whole
    // percentage changes: with a total of 300 bytes, 1 and 2 sent both give 0 and print once, and
    // 3 gives 1. The callback refers to this local variable, so it must not be kept beyond the
    // transfer call.
    int last_percent = -1;
    auto progress = [&](int64_t sent, int64_t total) {
      const int percent = total > 0 ? static_cast<int>(sent * 100 / total) : 0;
      if (percent == last_percent) return;
      last_percent = percent;
      Line(fmt::format("Writing firmware: {}%", percent));
    };
    auto st = ops_.transfer_firmware(ctx_, port_, device_id_, token_, *payload,
                                     protocol::HasFeature(hello_, "cable-transfer-v2"), progress);
    interrupted = !st && Is(st.error(), usb::ErrCableTransferInterrupted());
    return st;
  }
  // A set upload_ota hook replaces the device client's own upload; both take the same arguments.
  auto st = ops_.upload_ota ? ops_.upload_ota(ctx_, target_, image_path_, token_, caps_.Firmware)
                            : ops_.device.UploadFirmwareOTA(ctx_, target_, image_path_, token_, caps_.Firmware);
  // Classified from the raw upload status, before recovery. A lost connection does not prove that
  // the image failed to arrive, so recovery gets the target version and device id and has the
  // final say on the result.
  interrupted = !st && fw::FirmwareUploadConnectionInterrupted(st.error());
  return recovery_.RecoverInterruptedFirmwareUpload(ctx_, target_, target_firmware_, device_id_, st);
}

// On failure it picks one hint for the user. The kind gives the first choice and the two specific
// errors further down may overwrite it, so their order sets the precedence: the cable-only hint
// wins over the power-cycle hint, and both win over the general ones.
Status InstallUpdateRun::UploadAndVerify() {
  Line("Uploading firmware...");
  bool interrupted = false;
  if (auto st = Upload(interrupted); !st) {
    const Error& err = st.error();
    std::string hint;
    if (kind_ == RunKind::kWiFi) {
      // Needed only when the connection broke during the upload; a failure of another kind skips
      // it. The original upload error is still what gets reported.
      if (interrupted) recovery_.RestoreStoredThemeAfterAbortedUpload(ctx_, target_, token_);
      hint = kHintWiFi;
    } else if (kind_ == RunKind::kRescue && fw::LoadRescueMarker(home_, ops_.device.clock->Now())) {
      hint = kHintHalfWritten;
    } else {
      // Also reached by a rescue that failed with no marker to load, but the interrupted event
      // below is sent for normal cable updates only.
      hint = kHintReconnectCable;
      if (interrupted && kind_ == RunKind::kCable) {
        fw::Event e = Base(fw::kStageUploading);
        e.Phase = fw::kPhaseAttention;
        e.Outcome = fw::kOutcomeInterrupted;
        e.RetryPolicy = fw::kRetryReconnectCable;
        Emit(e);
      }
    }
    if (Is(err, fw::ErrFirmwareMustRestart())) {
      fw::Event e = Base(fw::kStageUploading);
      e.RetryPolicy = fw::kRetryPowerCycle;
      Emit(e);
      hint = kHintPowerCycle;
    }
    if (Is(err, fw::ErrFirmwareUpdateCableOnly())) {
      fw::Event e = Base(fw::kStageUploading);
      e.RetryPolicy = fw::kRetryCableRequired;
      Emit(e);
      hint = kHintCableRequired;
    }
    return Fail(InstallFailure("ota-upload", errcode::kUpgradeFlashFirmware, err, hint));
  }
  fw::Event rebooting = Base(fw::kStageRebooting);
  rebooting.Phase = fw::kPhaseInstalling;
  rebooting.ArtifactValidated = rebooting.UploadAccepted = rebooting.HelloVerified = true;
  Emit(rebooting);
  Line("Restarting Glowdeck...");
  return WaitAndVerify();
}

// Success means that the device answered again and, except for a rescue, reported the id it had
// before. The caller reaches this only after an accepted upload, so failures here concern the
// restart and not the write.
Status InstallUpdateRun::WaitAndVerify() {
  const std::string start_target = target_;
  std::string final_target = CableKind() ? std::string(kCableUpdateTarget) : target_;
  Result<protocol::DeviceHello> after = Fail(NewError("no hello"));
  if (CableKind()) {
    // A rescue is tied to its port because its device id may be empty; a normal cable update
    // passes no port and relies on the id.
    after = waiter_.WaitForCableFirmwareVersion(
        ctx_, target_firmware_, device_id_, kind_ == RunKind::kRescue ? port_ : std::string(), ops_.cable_reboot_wait);
  } else {
    // The device may return under another address, so the URL found here, not the starting one, is
    // used for the hello and for the final event.
    auto found = waiter_.WaitForHTTPFirmwareVersionWithDiscovery(ctx_, home_, target_, target_firmware_,
                                                                 ops_.wifi_reboot_wait, device_id_);
    if (found) {
      final_target = *found;
      after = ops_.device.FetchDeviceHello(ctx_, final_target, "");
    } else {
      // WiFi may fail to come back although the new firmware runs, so a device that is also
      // plugged in gets a second chance over the cable. If it answers there, the run counts as
      // verified with the cable as its final target.
      auto cable =
          waiter_.WaitForCableFirmwareVersion(ctx_, target_firmware_, device_id_, "", ops_.cable_check_after_wifi);
      if (cable) {
        final_target = kCableUpdateTarget;
        after = *cable;
      } else {
        // The text carries both failures, while the WiFi error stays the wrapped cause.
        after = Fail(WrapWithMessage(
            fmt::format("{}; cable check: {}", found.error().Message(), cable.error().Message()), found.error()));
      }
    }
  }
  if (!after) {
    if (CableKind()) {
      fw::Event e = Base(fw::kStageRebooting);
      e.Phase = fw::kPhaseAttention;
      e.RetryPolicy = fw::kRetryPowerCycle;
      e.ArtifactValidated = e.UploadAccepted = e.HelloVerified = true;
      Emit(e);
    }
    return Fail(InstallFailure("post-update-verify", errcode::kUpgradeFlashFirmware, after.error(), kHintVerify));
  }
  std::string expected = device_id_;
  const std::string reported = TrimSpace(after->DeviceID);
  // A rescue may have started without a known id, so the one reported now is accepted and the
  // comparison below cannot fail for it.
  if (kind_ == RunKind::kRescue) expected = reported;
  if (!EqualFold(reported, expected)) {
    return Fail(InstallFailure(
        "post-update-device-identity", errcode::kUpgradeFlashFirmware,
        Errorf("updated Glowdeck identity changed: expected={} got={}", Quote(expected), Quote(reported)),
        kHintIdentity));
  }
  if (kind_ == RunKind::kRescue) {
    // Stored before the event is built, so that the verified event carries the id the rescued
    // device reported.
    device_id_ = expected;
    // The marker goes only after the new firmware has answered; removing it earlier would lose the
    // means to resume. A failure is just a warning, because the device itself is already updated.
    if (auto st = fw::ClearRescueMarker(home_); !st) {
      Line(fmt::format("warning: firmware updated, but clearing the rescue marker failed: {}", st.error().Message()));
    }
  }
  fw::Event verified = Base(fw::kStageVerifyingHealth);
  verified.Phase = fw::kPhaseInstalling;
  verified.ObservedFirmware = target_firmware_;
  verified.Target = final_target;
  verified.ArtifactValidated = verified.UploadAccepted = verified.HelloVerified = true;
  Emit(verified);
  if (kind_ == RunKind::kWiFi && final_target != start_target && final_target != kCableUpdateTarget) {
    if (auto token = fw::EnsureFirmwareUpdateDeviceToken(ops_.device, ctx_, home_, final_target, device_id_); !token) {
      Line(fmt::format("warning: firmware updated, but saving the rediscovered Glowdeck address failed: {}",
                       token.error().Message()));
    }
  }
  Line(fmt::format("Done: firmware {} installed", target_firmware_));
  return Ok();
}

}  // namespace

// The defaults talk to real hardware, network and environment; callers of RunInstallUpdateWith can
// replace single hooks. The default manifest URL is read from the environment when the object is
// built, so changing the variable afterwards has no effect on it.
InstallUpdateOps::InstallUpdateOps()
    : resolve_cable_port([](const Context& ctx, const std::string& device_id) {
        return usb::ResolveGlowdeckControlPortContext(ctx, "", device_id);
      }),
      read_cable_hello(
          [](const Context& ctx, const std::string& port) { return usb::ReadDeviceHelloContext(ctx, port); }),
      transfer_firmware([](const Context& ctx, const std::string& port, const std::string& device_id,
                           const std::string& token, std::string_view payload, bool fast,
                           const usb::TransferProgress& progress) {
        return usb::TransferFirmware(ctx, port, device_id, token, payload, fast, progress);
      }),
      find_legacy_board(usb::FindLegacyCableGlowdeck),
      discover([](const Context& ctx, transport::WiFiDiscoveryOptions options) {
        // Subnet sweeps stay off where the environment says so (tests, CI).
        if (transport::LANScanDisabled()) options.Scan = false;
        return transport::DiscoverWiFiDevice(ctx, std::move(options));
      }),
      user_home(runtimepaths::UserHomeDir),
      other_runtime_writer_alive([](std::string_view home) { return OtherRuntimeWriterAlive(home); }),
      getenv([](const char* name) -> std::optional<std::string> {
        // Keeps an unset variable apart from an empty one and copies the text, since the pointer
        // may become invalid when the environment changes.
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      }),
      default_manifest_url(InstallUpdateDefaultManifestURL()) {}

Status RunInstallUpdate(const Args& args, Io& io) { return RunInstallUpdateWith(args, io, InstallUpdateOps()); }

// Takes ops by value because the run keeps a reference to it and installs its print hooks there;
// the parameter outlives the local run object.
Status RunInstallUpdateWith(const Args& args, Io& io, InstallUpdateOps ops) {
  InstallUpdateRun run(io, ops);
  return run.Run(args);
}

// Asks the default origin and the one recorded under home whether a runtime there writes to the
// display. Silence counts as no runtime, but an unclear answer counts as a writer, so the update
// is held back in doubt.
bool OtherRuntimeWriterAlive(std::string_view home, Duration timeout, std::string_view default_origin) {
  std::vector<std::string> origins{std::string(default_origin)};
  if (!home.empty()) {
    // A missing, unreadable or malformed endpoint file is no error; only the default origin is
    // asked then.
    if (auto text = ReadFile(daemonhost::RuntimeEndpointPath(home))) {
      daemonhost::RuntimeEndpoint endpoint;
      if (auto json = ParseJSON(*text); json && record::Read(*json, endpoint)) {
        const std::string origin = TrimSpace(endpoint.origin);
        if (!origin.empty() && origin != default_origin) origins.push_back(origin);
      }
    }
  }
  httpclient::Client client;
  client.timeout = timeout;
  for (std::string origin : origins) {
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    httpclient::Request req;
    req.url = origin + "/v1/runtime-health";
    // Limits the reply to 65536 bytes, so an unrelated server on that port cannot make the check
    // read without end.
    req.max_body_bytes = 64 * 1024;
    auto res = client.Do(std::move(req));
    if (!res) continue;
    auto json = ParseFirstJSON(res->body);
    if (!json || !json->first.is_object()) return true;
    auto it = json->first.find("displayWriter");
    // Only an explicit false clears this origin: {"displayWriter":false} moves on to the next one,
    // while {}, {"displayWriter":"no"} and {"displayWriter":true} all report a writer. The HTTP
    // status is not looked at.
    if (it == json->first.end() || !it->is_boolean() || it->get<bool>()) return true;
  }
  return false;
}

}  // namespace glowdeck::cli
