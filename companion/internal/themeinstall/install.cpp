/*
 * Installs a theme pack on a device, over the USB cable or over WiFi. Install loads the pack from
 * bytes, a URL or a catalog, checks that it fits the wanted slot, and hands it to one of the two
 * paths. Both check the device's capabilities first, show an install screen, upload the assets and
 * send the theme spec last. The WiFi path can also update the firmware, pair again, put the
 * previous theme back after a failure and sweep old files. Device-step failures are wrapped with a
 * step name, an error code and a recovery hint.
 */
#include "themeinstall/install.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "themepack/catalog.hpp"
#include "themepack/themepack.hpp"
#include "themespec/spec.hpp"
#include "transport/wifi_target.hpp"
#include "tallymeter/fetch.hpp"
#include "themeinstall/build_defaults.hpp"
#include "usb/transfer.hpp"

namespace glowdeck::themeinstall {
namespace {

// What an install reports once the pack is active on the device.
Result InstalledResult(const themepack::Pack& pack, const std::string& name, const std::string& slot,
                       const std::string& target, const std::string& spec_path, bool capabilities_known) {
  // LiveFrameShown is not filled in here: the WiFi path sets it afterwards, and the cable path
  // leaves the default.
  Result r;
  r.ThemeID = pack.ThemeSpec.ThemeID;
  r.PackID = pack.manifest.ID;
  r.Name = name;
  r.Slot = slot;
  r.Target = target;
  r.ActivePath = spec_path;
  r.ThemeRevision = pack.ThemeSpec.ThemeRev;
  r.CapabilitiesKnown = capabilities_known;
  return r;
}

using errcode::kProtocolThemeSpecIncompatible;
using errcode::kUpgradeFlashFirmware;

constexpr char kHintWiFi[] = "keep Glowdeck powered and on the same WiFi, then retry theme install";
constexpr char kHintScreensaverWiFi[] = "keep Glowdeck powered and on the same WiFi, then retry the screensaver install";
constexpr char kHintCable[] =
    "connect Glowdeck to this Mac with the USB cable, switch to USB-C in Settings, then retry theme install";
constexpr char kHintTarget[] = "use --target http://<device-ip> with the IP shown on Glowdeck";
constexpr char kHintCheckDevice[] = "check Glowdeck power/WiFi or pass --target http://<device-ip>";
constexpr char kHintRenderHealth[] =
    "keep Glowdeck powered and retry theme install; if this repeats, contact support with `tallymeter-display "
    "health` output";
constexpr char kHintNoStandby[] = "update Glowdeck firmware, then retry the screensaver install";

// Applies when the options bring no HTTP client of their own.
constexpr Duration kDefaultClientTimeout = std::chrono::seconds(60);
constexpr Duration kCableRetryPause = std::chrono::seconds(1);
// Counts the first try too, so there are at most two pauses.
constexpr int kCableUploadTries = 3;

// Wraps the cause in an InstallError, so that callers can still reach the code and the hint. With
// an empty hint, RecoveryAction falls back to the default text for the code.
Error Failure(std::string op, std::string code, Error cause, std::string hint = "") {
  return Error(std::make_shared<InstallError>(std::move(op), std::move(code), std::move(cause), std::move(hint)));
}

// Decides by message text: it needs both the phrase "does not advertise" and the name of a listed
// theme capability. Rewording the validation message would therefore stop the install from going
// on to a firmware update.
bool IsMissingUsageCapabilityError(const Error& err) {
  const std::string text = err.Message();
  if (text.find("does not advertise") == std::string::npos) return false;
  for (const auto& f : themepack::kThemeCapabilities) {
    if (text.find(f.name) != std::string::npos) return true;
  }
  return false;
}

// The pack fails only for features a firmware update would add: update
// first, then check again.
bool CanRetryAfterThemeCapabilityFirmwareUpdate(const Options& o, const themepack::Pack& pack,
                                                const protocol::DeviceCapabilities& caps, const Error& err) {
  // Without an updater, or with updates skipped, nothing could add the features. Unknown
  // capabilities or a device without theme spec support also end the attempt here.
  if (o.SkipFirmwareUpdate || !o.Updater || !caps.Known || !caps.SupportsThemeSpecV1) return false;
  if (!IsMissingUsageCapabilityError(err)) return false;
  protocol::DeviceCapabilities upgraded = caps;
  // Switches on every listed capability in a copy and validates again. If the pack still fails,
  // something other than these features stands in the way and an update would not help.
  for (const auto& f : themepack::kThemeCapabilities) upgraded.*f.flag = true;
  return themepack::ValidateAgainstCapabilities(&pack, upgraded).has_value();
}

// The loaded pack and where it came from; the label is used for the verbose log.
struct Source {
  themepack::Pack pack;
  std::string label;
};

// Pack bytes come first, then a direct URL, then a catalog lookup by theme id. Contradictory
// combinations are refused instead of ranked. Errors from here go back without a step name or
// code.
glowdeck::Result<Source> ResolveSource(const Options& o, const themepack::AddressPolicy& policy) {
  const std::string pack_url = TrimSpace(o.PackURL);
  const std::string catalog_url = TrimSpace(o.CatalogURL);
  const std::string theme_id = TrimSpace(o.ThemeID);
  const std::string digest = TrimSpace(o.PackSHA256);
  if (o.PackBytes) {
    if (!pack_url.empty() || !catalog_url.empty()) return Fail(NewError("use either pack bytes or packUrl/catalogUrl"));
    // The bytes are checked when the caller gave a digest or a positive size; with neither, they
    // are loaded as they are.
    auto pack = !digest.empty() || o.PackSizeBytes > 0
                    ? themepack::LoadZipBytesVerified(*o.PackBytes, digest, o.PackSizeBytes)
                    : themepack::LoadZipBytes("memory", *o.PackBytes);
    if (!pack) return Fail(pack.error());
    return Source{std::move(*pack), "local upload"};
  }
  std::string url = pack_url;
  std::string want_digest = digest;
  int64_t want_size = o.PackSizeBytes;
  if (!pack_url.empty() && !catalog_url.empty()) return Fail(NewError("use either packUrl or catalogUrl, not both"));
  // A direct URL keeps the digest and size from the options. A catalog lookup replaces both with
  // the entry's own values, so the download below is checked against the catalog.
  if (pack_url.empty()) {
    // A theme id alone is enough, since the default catalog is used then. A catalog URL alone also
    // passes, and FindTheme gets an empty id.
    if (catalog_url.empty() && theme_id.empty()) {
      return Fail(NewError("missing theme pack source: pass packUrl or themeId"));
    }
    const std::string catalog_source = catalog_url.empty() ? DefaultCatalogURL() : catalog_url;
    auto catalog = themepack::LoadCatalog(catalog_source, policy);
    if (!catalog) return Fail(catalog.error());
    auto entry = catalog->FindTheme(theme_id);
    if (!entry) return Fail(entry.error());
    auto resolved = themepack::ResolveThemeDownload(catalog_source, *entry, policy);
    if (!resolved) return Fail(resolved.error());
    url = std::move(*resolved);
    want_digest = entry->Digest();
    want_size = entry->Bytes;
  }
  auto pack = themepack::LoadVerified(url, want_digest, want_size, policy);
  if (!pack) return Fail(pack.error());
  // Credentials are removed because the label is written to the log.
  return Source{std::move(*pack), StripTargetCredentials(url)};
}

// The part after the last slash: "assets/cat.gif" gives "cat.gif", a name without a slash is
// returned whole, and one ending in a slash gives "".
std::string BaseName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// ---- Cable ----------------------------------------------------------------------

Status UploadByCable(const Context& ctx, const CableInstallOptions& cable, const ProgressWriter& out, Clock& clock,
                     const std::string& device_path, std::string_view data, const std::string& activate) {
  for (int attempt = 1;; ++attempt) {
    auto st = cable.Upload(ctx, device_path, data, activate);
    // Another try is made just for an interrupted transfer. Success, a cancelled context, the
    // third try or any other error returns at once. Each retry sends the whole file again.
    if (st || ctx.Done() || attempt >= kCableUploadTries || !Is(st.error(), usb::ErrCableTransferInterrupted())) {
      return st;
    }
    WriteLine(out, "Upload interrupted, retrying...");
    // If the pause is cut short, the upload's error is returned and not the one from the sleep.
    if (!clock.Sleep(ctx, kCableRetryPause)) return st;
  }
}

// Runs in a fixed order: checks, Prepare, install screen, assets, then the spec with its
// activation word. Each step ends the install on failure, including the install screen, which the
// WiFi path treats as optional.
glowdeck::Result<Result> InstallCablePack(const Context& ctx, const Options& o, const themepack::Pack& pack,
                                          const std::string& slot, const std::string& name, Clock& clock) {
  const auto& cable = *o.Cable;
  // All three callbacks are tested before the device is touched, so a missing one cannot stop an
  // install halfway.
  if (!cable.Prepare || !cable.Upload || !cable.SendLine) return Fail(NewError("cable theme transfer is unavailable"));
  const auto& caps = cable.Capabilities;
  if (auto st = themepack::ValidateAgainstCapabilities(&pack, caps); !st) {
    return Fail(Failure("theme-pack/capabilities", kProtocolThemeSpecIncompatible, st.error()));
  }
  // A missing screensaver slot is fatal just when the capabilities are known; otherwise the
  // install goes on and the later steps decide.
  if (slot == "screensaver" && caps.Known && !caps.SupportsStandby) {
    return Fail(Failure("theme-pack/capabilities", kProtocolThemeSpecIncompatible,
                        NewError("Glowdeck does not advertise a screensaver slot")));
  }
  if (auto st = cable.Prepare(ctx, slot); !st) return Fail(Failure("theme-pack/prepare", kUpgradeFlashFirmware, st.error()));
  if (auto st = SendInstallingThemeFrameLine(cable.SendLine, caps); !st) {
    return Fail(Failure("theme-pack/install-screen", kUpgradeFlashFirmware, st.error()));
  }
  WriteLine(o.Out, "Uploading theme files by Cable...");
  // Assets go with an empty activation word, which leaves the current theme selected while they
  // arrive.
  for (const auto& asset : pack.Assets) {
    if (auto st = UploadByCable(ctx, cable, o.Out, clock, asset.Entry.Path, asset.Data, ""); !st) {
      return Fail(Failure("theme-pack/upload", kUpgradeFlashFirmware, st.error()));
    }
  }
  const std::string& spec_path = pack.ThemeSpecFile.Entry.Path;
  const std::string activate = slot == "screensaver" ? "screensaver" : "theme";
  // Sent last and with the activation word, so the device switches once the files the spec refers
  // to are there.
  if (auto st = UploadByCable(ctx, cable, o.Out, clock, spec_path, pack.ThemeSpecRaw, activate); !st) {
    return Fail(Failure("theme-pack/activate", kUpgradeFlashFirmware, st.error()));
  }
  WriteLine(o.Out, "Theme transferred and activated by Cable.");
  return InstalledResult(pack, name, slot, std::string(kCableTarget), spec_path, caps.Known);
}

// ---- WiFi -----------------------------------------------------------------------

// One WiFi install, step by step; the members are the install's state.
class WiFiInstall {
 public:
  // Options and pack are kept by reference, so both must outlive this object; Install holds them
  // while Run works. The target and the transport are not set here but at the start of Run.
  WiFiInstall(const Context& ctx, const Options& o, const themepack::Pack& pack, std::string slot, std::string name,
              std::string source_label, Clock& clock)
      : o_(o), pack_(pack), slot_(std::move(slot)), name_(std::move(name)), source_label_(std::move(source_label)) {
    s_.ctx = ctx;
    s_.out = o.Out;
    s_.verbose = o.Verbose;
    s_.clock = &clock;
    s_.store = o.TokenStore;
    s_.fetch = o.FetchLiveFrame ? o.FetchLiveFrame : LiveFrameFetcher(tallymeter::FetchFirstFrame);
    // Zero reads as "not set" and selects the default delay, so a caller cannot ask for no delay
    // by passing zero.
    s_.settle_delay = o.UploadSettleDelay == Duration::zero() ? kDefaultSettleDelay : o.UploadSettleDelay;
  }

  glowdeck::Result<Result> Run();

 private:
  glowdeck::Result<protocol::DeviceCapabilities> Capabilities();
  Status CheckCapabilitiesAndFirmware();
  Status ShowInstallScreen();
  Status UploadFiles();
  Status Activate();
  void WatchUploadRetries();

  const Options& o_;
  const themepack::Pack& pack_;
  const std::string slot_;
  const std::string name_;
  const std::string source_label_;
  Session s_;
  // The device address without credentials, for messages and the result.
  std::string display_target_;
  // Path of the theme stored before the install, used for restoring. It stays empty when it could
  // not be read.
  std::string snapshot_;
  // True while the install screen is up and still has to be taken down if a step fails.
  bool screen_showing_ = false;
  bool live_frame_shown_ = false;
};

// Asks the device at the current s_.target, so it can be called again after an update has changed
// the address. When no usable answer comes, AllowUnknown decides between an error and the built-in
// profile.
glowdeck::Result<protocol::DeviceCapabilities> WiFiInstall::Capabilities() {
  auto caps = s_.transport.DeviceCapabilities(s_.target);
  if (caps && caps->Known) {
    s_.Verbose(fmt::format("Device: board={} protocol={} target={}", caps->Board, caps->NegotiatedProtocolVersion,
                           display_target_));
    return caps;
  }
  if (!o_.AllowUnknown) {
    // Two failures are kept apart: no answer at all gets a hint about power and address, while an
    // answer without capabilities counts as incompatible.
    if (!caps) {
      return Fail(Failure("theme-pack/check-device", kUpgradeFlashFirmware,
                          Wrapf(caps.error(), "Glowdeck is not reachable at {}", display_target_), kHintCheckDevice));
    }
    return Fail(Failure("theme-pack/capabilities", kProtocolThemeSpecIncompatible,
                        themespec::ErrDeviceCapabilitiesUnavailable()));
  }
  s_.Line("Checking device: using local fallback profile");
  if (!caps) {
    s_.Verbose(fmt::format("Device warning: hello unavailable for {}: {}", display_target_, caps.error().Message()));
  } else {
    s_.Verbose(fmt::format("Device warning: capabilities unknown on {}", display_target_));
  }
  // This profile is marked as known, so the later checks compare the pack with its assumed limits
  // instead of skipping them.
  return LocalFallbackCapabilities();
}

// Validates the pack, optionally updates the firmware, then asks the device again and validates a
// second time. On success s_.caps describes the device as it is after the update.
Status WiFiInstall::CheckCapabilitiesAndFirmware() {
  auto caps = Capabilities();
  if (!caps) return Fail(caps.error());
  s_.caps = *caps;
  // A failed check is let through when an update could supply the missing features; the second
  // check below then has the last word.
  if (auto st = themepack::ValidateAgainstCapabilities(&pack_, s_.caps);
      !st && !CanRetryAfterThemeCapabilityFirmwareUpdate(o_, pack_, s_.caps, st.error())) {
    return Fail(Failure("theme-pack/capabilities", kProtocolThemeSpecIncompatible, st.error()));
  }
  // Leaving early here or at the next test cannot let an unfit pack through: with updates skipped
  // or no updater, the check above has already returned its error.
  if (o_.SkipFirmwareUpdate) {
    s_.Verbose("Firmware check: skipped");
    return Ok();
  }
  if (!o_.Updater) return Ok();
  std::string manifest = TrimSpace(o_.FirmwareManifestURL);
  if (manifest.empty()) manifest = DefaultFirmwareManifestURL();
  auto updated = o_.Updater(s_.ctx, s_.target, manifest);
  if (!updated) {
    // A device that takes updates just over the cable gets the cable hint, since retrying over
    // WiFi would not help.
    return Fail(Failure("theme-pack/check-firmware", kUpgradeFlashFirmware, updated.error(),
                        Is(updated.error(), ErrCableOnlyUpdates()) ? kHintCable : kHintWiFi));
  }
  // The device may be at another address after the update. Base and token are replaced together
  // because they belong to the same target; a blank base keeps the old pair.
  if (!TrimSpaceView(updated->base).empty()) s_.target = {TrimSpace(updated->base), TrimSpace(updated->token)};
  s_.Line("Rechecking device after firmware update...");
  caps = Capabilities();
  if (!caps) return Fail(caps.error());
  s_.caps = *caps;
  if (auto st = themepack::ValidateAgainstCapabilities(&pack_, s_.caps); !st) {
    return Fail(Failure("theme-pack/capabilities", kProtocolThemeSpecIncompatible, st.error()));
  }
  return Ok();
}

// The screen itself is optional: if it cannot be shown, that is logged and the install goes on. A
// failed pairing is fatal, because the uploads that follow need access to the same device.
Status WiFiInstall::ShowInstallScreen() {
  auto send = [this] {
    // Read anew on each call, so the second send uses the target that pairing has just stored.
    const transport::DeviceTarget target = s_.target;
    return SendInstallingThemeFrameLine([&](std::string_view line) { return s_.transport.SendLine(target, line); },
                                        s_.caps);
  };
  auto st = send();
  if (!st && AuthRequired(st.error())) {
    auto paired = PairThemeInstallTarget(s_.transport, s_.target, s_.store);
    if (!paired) return Fail(Failure("theme-pack/pair", kUpgradeFlashFirmware, paired.error(), kHintWiFi));
    s_.target = std::move(*paired);
    st = send();
  }
  if (!st) {
    s_.Line(fmt::format("Install screen: skipped ({})", st.error().Message()));
    return Ok();
  }
  // Set after a successful send, so a screen that was not shown is not restored later.
  screen_showing_ = true;
  s_.Line("Install screen: showing on Glowdeck");
  return Ok();
}

// Replaces the transport with one that reports its upload retries. The user sees one plain line
// for the whole install, however many retries follow; the verbose log gets one line for each.
void WiFiInstall::WatchUploadRetries() {
  // Shared ownership keeps a single flag even if the observer is copied along with the transport.
  auto reported = std::make_shared<bool>(false);
  // The observer keeps a plain pointer to s_, so this object must stay where it is as long as the
  // transport is in use.
  Session* s = &s_;
  s_.transport = s_.transport.WithAssetUploadRetryObserver([s, reported](const transport::AssetUploadRetry& r) {
    if (!*reported) {
      *reported = true;
      s->Line("Upload interrupted, retrying...");
    }
    std::string why;
    if (r.Err) {
      why = " " + TrimSpace(r.Err->Message());
    } else if (r.StatusCode > 0) {
      why = fmt::format(" status={}", r.StatusCode);
    }
    // The number shown is the coming try: with r.Attempt 1 and r.MaxAttempts 3 it prints 2/3.
    s->Verbose(fmt::format("Retrying upload: path={} attempt={}/{}{}", r.DevicePath, r.Attempt + 1, r.MaxAttempts, why));
  });
}

// Assets go first and the spec last, so a break in between leaves no new spec that refers to
// missing files. The first failure stops the rest.
Status WiFiInstall::UploadFiles() {
  s_.Line("Uploading theme files...");
  auto upload = [this](const themepack::File& f) -> Status {
    const std::string& path = f.Entry.Path;
    // The device path decides where the file goes; the name passed beside it is the last part of
    // its path in the pack.
    if (auto st = UploadAssetAndVerifyWithPairRetry(s_, path, BaseName(f.Entry.File), f.Data); !st) {
      return Fail(Failure("theme-pack/upload", kUpgradeFlashFirmware, UploadError(path, st.error(), o_.Verbose),
                          kHintWiFi));
    }
    return Ok();
  };
  for (const auto& asset : pack_.Assets) {
    if (auto st = upload(asset); !st) return st;
    s_.Verbose(fmt::format("Uploaded asset: {} bytes={}", asset.Entry.Path, asset.Data.size()));
  }
  // Works on a copy, since the pack is const, and sends the raw spec bytes from the pack.
  themepack::File spec = pack_.ThemeSpecFile;
  spec.Data = pack_.ThemeSpecRaw;
  if (auto st = upload(spec); !st) return st;
  s_.Verbose(fmt::format("Uploaded theme spec: {} bytes={}", spec.Entry.Path, spec.Data.size()));
  return Ok();
}

// A screensaver is selected without the render check that a live theme gets. For a live theme, a
// failed render check has its own step name and hint.
Status WiFiInstall::Activate() {
  const std::string& spec_path = pack_.ThemeSpecFile.Entry.Path;
  if (slot_ == "screensaver") {
    // The screensaver sits in its own slot, so the live theme hidden by the install screen has to
    // come back first. Clearing the flag keeps Run from restoring a second time if the selection
    // then fails.
    if (screen_showing_) {
      RestoreThemeInstallScreen(s_, snapshot_);
      screen_showing_ = false;
    }
    s_.Line("Selecting screensaver...");
    if (auto st = ActivateScreensaverWithPairRetry(s_, spec_path); !st) {
      return Fail(Failure("theme-pack/activate", kUpgradeFlashFirmware, st.error(), kHintScreensaverWiFi));
    }
    return Ok();
  }
  s_.Line("Activating theme...");
  auto activation = ActivateAndVerifyTheme(s_, spec_path, RequiredGIFAssets(pack_.ThemeSpec));
  // Stored before the error is looked at, so it holds the outcome either way.
  live_frame_shown_ = activation.live_frame_shown;
  if (!activation.err) return Ok();
  // The inner cause is taken out, because the step name is added again below and would otherwise
  // appear twice.
  const auto* failure = As<ThemeActivationError>(*activation.err);
  const Error cause = failure != nullptr ? failure->cause() : *activation.err;
  if (failure != nullptr && failure->op() == "theme-pack/render-health") {
    return Fail(Failure("theme-pack/render-health", kUpgradeFlashFirmware, cause, kHintRenderHealth));
  }
  return Fail(Failure("theme-pack/activate", kUpgradeFlashFirmware, cause, kHintWiFi));
}

// Prepares transport and target, checks the device, takes the restore snapshot, runs the device
// steps and sweeps old files at the end. The order matters: the snapshot must be read before the
// install screen and the activation change what the device shows.
glowdeck::Result<Result> WiFiInstall::Run() {
  s_.Verbose(fmt::format("Theme source: {}", source_label_));
  httpclient::ClientPtr client = o_.HTTPClient ? o_.HTTPClient : httpclient::NewClient(kDefaultClientTimeout);
  s_.transport = transport::WiFiTransport(client);
  Clock* clock = s_.clock;
  // Pauses inside the transport go through the install's clock, so a clock passed in the options
  // controls them too. The pointer is captured by value and does not depend on this local
  // variable.
  s_.transport.sleep = [clock](const Context& ctx, Duration d) { return clock->Sleep(ctx, d); };
  auto base = transport::NormalizeWiFiTarget(o_.Target.base);
  if (!base) return Fail(Failure("theme-pack/resolve-target", kUpgradeFlashFirmware, base.error(), kHintTarget));
  // A target handed over without a token takes the environment's, as a
  // typed --target does.
  std::string token = TrimSpace(o_.Target.token);
  if (token.empty()) {
    const char* env = std::getenv(transport::kDeviceTokenEnv);
    token = env ? TrimSpace(env) : std::string();
  }
  s_.target = {std::move(*base), std::move(token)};
  display_target_ = StripTargetCredentials(s_.target.base);
  s_.Line("Checking device...");
  if (auto st = CheckCapabilitiesAndFirmware(); !st) return Fail(st.error());
  if (slot_ == "screensaver") {
    // Checked before the slot is cleared, so a device known to lack a screensaver slot is left
    // untouched.
    if (s_.caps.Known && !s_.caps.SupportsStandby) {
      return Fail(Failure("theme-pack/capabilities", kProtocolThemeSpecIncompatible,
                          NewError("Glowdeck does not advertise a screensaver slot"), kHintNoStandby));
    }
    if (auto st = ClearScreensaverBeforeUpload(s_); !st) {
      return Fail(Failure("theme-pack/screensaver-slot", kUpgradeFlashFirmware, st.error()));
    }
  }
  // A missing snapshot does not stop the install; it is logged, and a later restore gets an empty
  // path.
  if (auto snap = CurrentStoredThemePath(s_); snap) {
    snapshot_ = *snap;
  } else {
    s_.Verbose(fmt::format("Restore snapshot: skipped ({})", snap.error().Message()));
  }
  // From here on a failure puts the previous theme back (or clears the
  // install screen) before it is returned.
  auto device_steps = [this]() -> Status {
    if (auto st = ShowInstallScreen(); !st) return st;
    WatchUploadRetries();
    if (auto st = UploadFiles(); !st) return st;
    return Activate();
  };
  if (auto st = device_steps(); !st) {
    // Skipped when the install screen was not shown, or when Activate has already taken it down.
    if (screen_showing_) RestoreThemeInstallScreen(s_, snapshot_);
    return Fail(st.error());
  }
  const bool live = slot_ == "live";
  // Reached after a successful activation, so a failed install does not run this sweep. The live
  // slot is swept in every case, the screensaver slot just when ScreensaverSweepSafe agrees. The
  // pack's own device paths are passed along with the slot's prefix.
  if (live || ScreensaverSweepSafe(s_)) {
    CleanupSlotAssets(s_, live ? kLiveSlotPrefix : kScreensaverSlotPrefix, ThemePackDevicePaths(&pack_));
  }
  const std::string& spec_path = pack_.ThemeSpecFile.Entry.Path;
  s_.Line(fmt::format("Done: {} {} installed on {}", live ? "theme" : "screensaver", pack_.manifest.ID,
                      display_target_));
  s_.Verbose(fmt::format("Active theme path: {} themeId={} rev={}", spec_path, pack_.ThemeSpec.ThemeID,
                         pack_.ThemeSpec.ThemeRev));
  Result r = InstalledResult(pack_, name_, slot_, display_target_, spec_path, s_.caps.Known);
  r.LiveFrameShown = live_frame_shown_;
  return r;
}

}  // namespace

// Step name and cause, as in "theme-pack/upload: timed out"; with a blank step name the cause
// stands alone.
std::string InstallError::Message() const {
  if (TrimSpaceView(op_).empty()) return cause_.Message();
  return fmt::format("{}: {}", op_, cause_.Message());
}

// A specific hint wins; a blank one gives the default advice for the error code.
std::string InstallError::RecoveryAction() const {
  std::string hint = TrimSpace(hint_);
  return hint.empty() ? errcode::DefaultRecovery(code_) : hint;
}

// One shared instance, built on first use. An updater returns it so that the firmware check can
// recognize it with Is and choose the cable hint.
const Error& ErrCableOnlyUpdates() {
  static const Error err = NewError("Glowdeck installs updates only over the USB cable");
  return err;
}

// The environment variable wins unless it is unset or blank; then the address set at build time is
// used.
std::string DefaultCatalogURL() {
  if (const char* env = std::getenv(kCatalogURLEnv)) {
    if (std::string v = TrimSpace(env); !v.empty()) return v;
  }
  return build::kThemeCatalogURL;
}

// There is no built-in default here: an unset variable gives "", and the updater receives that
// empty text.
std::string DefaultFirmwareManifestURL() {
  const char* env = std::getenv("TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL");
  return env ? TrimSpace(env) : std::string();
}

// Stands in for a device that does not report its capabilities, when the caller allows that. The
// values are assumptions and not read from the device, so a pack that passes against them may
// still be refused later.
protocol::DeviceCapabilities LocalFallbackCapabilities() {
  protocol::DeviceCapabilities c;
  c.Known = true;
  c.ProtocolVersion = 2;
  c.SupportedProtocolVersions = {2, 1};
  c.PreferredProtocolVersion = 2;
  c.NegotiatedProtocolVersion = 2;
  c.Board = "assumed-usb-profile";
  c.SupportsTheme = true;
  c.SupportsThemeSpecV1 = true;
  c.SupportsStoredThemes = true;
  // All three size limits are 1024 bytes, so packs are measured against the same small bound for
  // frames, sent specs and stored specs.
  c.MaxFrameBytes = 1024;
  c.MaxThemeSpecBytes = 1024;
  c.MaxStoredThemeSpecBytes = 1024;
  c.MaxThemePrimitives = 32;
  c.BuiltinThemes = {"classic", "crt", "mini"};
  c.ActiveTransport = "wifi";
  return c;
}

// Takes the options by value, so the references held by the install steps stay valid until it
// returns. The pack is loaded and checked against the slot before the device is contacted, so a
// bad source or a wrong slot changes nothing there.
glowdeck::Result<Result> Install(const Context& ctx, Options o) {
  Clock& clock = o.clock != nullptr ? *o.clock : SystemClock();
  const auto& policy = o.address_policy != nullptr ? *o.address_policy : themepack::DefaultAddressPolicy();
  auto source = ResolveSource(o, policy);
  if (!source) return Fail(source.error());
  const themepack::Pack& pack = source->pack;
  std::string slot = TrimSpace(o.Slot);
  if (slot.empty()) slot = "live";
  // Needs the manifest, which is why the slot is checked after loading. A blank slot has become
  // "live" by now.
  if (auto st = pack.manifest.CheckSlot(slot); !st) {
    return Fail(Failure("theme-pack/usage", kProtocolThemeSpecIncompatible, st.error(),
                        fmt::format("pick a pack with usage {} for this slot", slot)));
  }
  std::string name = TrimSpace(pack.manifest.Name);
  if (name.empty()) name = pack.manifest.ID;
  WriteLine(o.Out, fmt::format("Preparing theme: {}", name));
  // The presence of cable options picks the path; a failed cable install does not fall back to
  // WiFi.
  if (o.Cable) return InstallCablePack(ctx, o, pack, slot, name, clock);
  return WiFiInstall(ctx, o, pack, slot, name, source->label, clock).Run();
}

}  // namespace glowdeck::themeinstall
