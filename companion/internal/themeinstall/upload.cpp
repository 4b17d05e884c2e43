// Targets, re-pairing, uploads with verification, the screensaver slot and
// the clean-up of old theme files.
#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "httpclient/url.hpp"
#include "themeinstall/steps.hpp"

namespace glowdeck::themeinstall {

// Turns each control byte into a space, so a message holding a line feed still goes out as one
// line. The cast is needed because plain char may be signed: a UTF-8 byte such as 0xC3 would then
// be negative, fall below 0x20 and be blanked. Without a writer the text is dropped.
void WriteLine(const ProgressWriter& out, std::string_view text) {
  if (!out) return;
  std::string clean(text);
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  out(clean);
}

// A zero or negative delay returns before the clock is asked, so ctx is not consulted in that
// case.
Status Session::Sleep(Duration d) const {
  if (d <= Duration::zero()) return Ok();
  return clock->Sleep(ctx, d);
}

// ---- Targets and re-pairing ---------------------------------------------------

std::string StripTargetCredentials(std::string_view raw) {
  const std::string target = TrimSpace(raw);
  auto u = httpclient::ParseURL(target);
  if (!u) return target;
  // The texts and their flags are cleared together; scheme, host, port and path stay. This bare
  // form is what PairThemeInstallTarget stores the token under.
  u->userinfo.clear();
  u->has_userinfo = false;
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->has_fragment = false;
  return u->String();
}

// The decision rests on the message text alone, so it also works for wrapped errors that repeat
// their cause. Changing these phrases, or the transport's wording, changes when WithPairRetry
// pairs again.
bool AuthRequired(const Error& err) {
  const std::string text = ToLower(err.Message());
  return text.find("status=401") != std::string::npos || text.find("pairing token required") != std::string::npos ||
         text.find("unauthorized") != std::string::npos;
}

// Pairs with the target as given, but stores and returns the stripped address with the new token.
// A failing store fails the whole call, so the caller does not go on with a token that was not
// saved; an empty store is skipped.
Result<transport::DeviceTarget> PairThemeInstallTarget(const transport::WiFiTransport& transport,
                                                       const transport::DeviceTarget& target,
                                                       const PairTokenStore& store) {
  auto token = transport.PairDevice(target);
  if (!token) return Fail(token.error());
  const std::string bare = StripTargetCredentials(target.base);
  if (store) {
    if (auto st = store(bare, *token); !st) return Fail(st.error());
  }
  return transport::DeviceTarget{bare, std::move(*token)};
}

// Runs op at most twice: again only after an authorisation failure and a successful pairing, and
// the second result is final whatever it is. The new target stays in the session, so later steps
// start with the fresh token. op must use the target it is handed, since a copy taken earlier
// would repeat the old token.
Status WithPairRetry(Session& s, const std::function<Status(const transport::DeviceTarget& target)>& op) {
  auto st = op(s.target);
  if (st || !AuthRequired(st.error())) return st;
  auto paired = PairThemeInstallTarget(s.transport, s.target, s.store);
  if (!paired) return Fail(paired.error());
  s.target = std::move(*paired);
  return op(s.target);
}

Status UploadAssetWithPairRetry(Session& s, std::string_view device_path, std::string_view file_name,
                                std::string_view data) {
  return WithPairRetry(
      s, [&](const transport::DeviceTarget& t) { return s.transport.UploadAsset(t, device_path, file_name, data); });
}

Status DeleteAssetWithPairRetry(Session& s, std::string_view device_path) {
  return WithPairRetry(s, [&](const transport::DeviceTarget& t) { return s.transport.DeleteAsset(t, device_path); });
}

Status ActivateThemeWithPairRetry(Session& s, std::string_view spec_path) {
  return WithPairRetry(s,
                       [&](const transport::DeviceTarget& t) { return s.transport.ActivateStoredTheme(t, spec_path); });
}

// An empty spec_path is meaningful here: ClearScreensaverBeforeUpload passes it to clear the
// selection.
Status ActivateScreensaverWithPairRetry(Session& s, std::string_view spec_path) {
  return WithPairRetry(s,
                       [&](const transport::DeviceTarget& t) { return s.transport.ActivateScreensaver(t, spec_path); });
}

// ---- Uploads ------------------------------------------------------------------

std::string UploadHealthError::Message() const {
  return fmt::format("device did not answer health check after uploading {}", path_);
}

std::string UploadAssetVerifyError::Message() const {
  // The cause has to be tested first. When the listing itself failed, SettleUpload passes size 0
  // and found false merely as fillers, and the later branches would report a missing file.
  if (cause_) return fmt::format("device asset list failed after uploading {}: {}", path_, cause_->Message());
  if (found_) return fmt::format("uploaded asset {} has size {} bytes, expected {}", path_, actual_, expected_);
  return fmt::format("uploaded asset {} is missing on Glowdeck", path_);
}

// Exposes the listing error to searches along the chain; a wrong size or a missing file has no
// deeper cause.
std::vector<Error> UploadAssetVerifyError::Causes() const {
  if (cause_) return {*cause_};
  return {};
}

// Waits, asks for health, then compares the listed size with the one sent. Health comes first so
// that a device that stopped answering is reported as such and not as a failed listing. Both reads
// use s.target directly, without pairing again.
Status SettleUpload(Session& s, std::string_view device_path, int64_t expected_size) {
  if (auto st = s.Sleep(s.settle_delay); !st) return st;
  const std::string path(device_path);
  if (auto health = s.transport.DeviceHealthSnapshot(s.target); !health) {
    return Fail(Error(std::make_shared<UploadHealthError>(path, health.error())));
  }
  auto assets = s.transport.DeviceAssets(s.target);
  if (!assets) return Fail(Error(std::make_shared<UploadAssetVerifyError>(path, expected_size, 0, false, assets.error())));
  const auto [size, found] = assets->AssetSize(path);
  // Only an exact match counts: 10 bytes sent and 9 listed is a failure. The contents are not
  // compared.
  if (!found || size != expected_size) {
    return Fail(Error(std::make_shared<UploadAssetVerifyError>(path, expected_size, size, found, std::nullopt)));
  }
  s.Verbose(fmt::format("Upload verified: {} bytes={}", path, size));
  return Ok();
}

// Only a failed check leads to another round, and that round sends the whole file again. An error
// from the upload itself ends the loop at once, as does a failed pause. After kUploadAttempts
// rounds the last check's error is returned.
Status UploadAssetAndVerifyWithPairRetry(Session& s, std::string_view device_path, std::string_view file_name,
                                         std::string_view data) {
  for (int attempt = 1;; ++attempt) {
    if (auto st = UploadAssetWithPairRetry(s, device_path, file_name, data); !st) return st;
    auto settled = SettleUpload(s, device_path, static_cast<int64_t>(data.size()));
    if (settled || attempt >= kUploadAttempts) return settled;
    s.Line("Upload verification failed, retrying...");
    s.Verbose(fmt::format("Upload retry {}/{}: {} ({})", attempt + 1, kUploadAttempts, device_path,
                          settled.error().Message()));
    if (auto st = s.Sleep(kRetryPause); !st) return st;
  }
}

// The quiet form builds a new error from text, so callers can no longer find the cause by type or
// identity; any such test must come before this call. A verify error still contributes its own
// message, while a health error is reduced to a fixed phrase.
Error UploadError(std::string_view device_path, const Error& err, bool verbose) {
  if (verbose) return Wrapf(err, "upload failed for {}", device_path);
  if (const auto* v = As<UploadAssetVerifyError>(err)) {
    return Errorf("theme upload did not finish for {}: {}", device_path, v->Message());
  }
  if (As<UploadHealthError>(err) != nullptr) {
    return Errorf("theme upload did not finish for {}: device health check failed after upload", device_path);
  }
  return Errorf("theme upload did not finish for {}", device_path);
}

// ---- Screensaver slot and clean-up ----------------------------------------------

Status ClearScreensaverBeforeUpload(Session& s) {
  auto health = s.transport.DeviceHealthSnapshot(s.target);
  if (!health) return Fail(Wrap("read standby state", health.error()));
  if (health->Standby.Active) {
    // The live theme goes back on screen before the selection is cleared. Without a known path
    // there is nothing to show instead, so the step fails rather than going on.
    const std::string live = TrimSpace(health->Standby.LiveThemePath);
    if (live.empty()) return Fail(NewError("live theme path unavailable while screensaver is showing"));
    s.Line("Taking the current screensaver off screen...");
    if (auto st = ActivateThemeWithPairRetry(s, live); !st) return Fail(Wrap("restore live theme", st.error()));
  }
  s.Line("Clearing the screensaver selection during the install...");
  // This runs even when the screensaver is not showing, because a selected one could still refer
  // to files about to be replaced.
  if (auto st = ActivateScreensaverWithPairRetry(s, ""); !st) {
    return Fail(Wrap("clear screensaver selection", st.error()));
  }
  return Ok();
}

// A failed health read counts as a no. The reason goes to the progress output and not to the
// caller as an error, so clean-up is skipped without failing the install.
bool ScreensaverSweepSafe(Session& s) {
  auto health = s.transport.DeviceHealthSnapshot(s.target);
  if (!health) {
    s.Line(fmt::format("Theme file cleanup: skipped ({})", health.error().Message()));
    return false;
  }
  if (health->Standby.Active) {
    s.Line("Theme file cleanup: skipped while the screensaver is showing");
    return false;
  }
  return true;
}

std::vector<std::string> CleanupSlotAssetPaths(const transport::DeviceAssetsSnapshot& assets, std::string_view prefix,
                                               const std::set<std::string>& keep) {
  std::vector<std::string> paths = assets.PathsWithPrefix(prefix);
  // The old mini GIF is not under the live prefix, so it is added by its exact path, and only if
  // the device lists it.
  if (TrimSpaceView(prefix) == kLiveSlotPrefix && assets.AssetSize(kLegacyMiniGif).second) {
    paths.emplace_back(kLegacyMiniGif);
  }
  std::set<std::string> trimmed_keep;
  for (const auto& k : keep) trimmed_keep.insert(TrimSpace(k));
  std::erase_if(paths, [&](const std::string& p) { return trimmed_keep.contains(TrimSpace(p)); });
  // unique drops only neighbouring duplicates, so the sort must come first. It also gives the
  // deletions a fixed order.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Clean-up is best effort: a failed listing ends it and a failed deletion moves on to the next
// path, both with just a progress line. Anything under the prefix that keep does not name is
// deleted, so keep must be complete.
void CleanupSlotAssets(Session& s, std::string_view prefix, const std::set<std::string>& keep) {
  auto assets = s.transport.DeviceAssets(s.target);
  if (!assets) {
    s.Line(fmt::format("Theme file cleanup: skipped ({})", assets.error().Message()));
    return;
  }
  const auto paths = CleanupSlotAssetPaths(*assets, prefix, keep);
  if (paths.empty()) return;
  s.Line("Cleaning old theme files...");
  for (const auto& p : paths) {
    if (auto st = DeleteAssetWithPairRetry(s, p); !st) {
      s.Line(fmt::format("Theme file cleanup: skipped {} ({})", p, st.error().Message()));
    }
  }
}

// A null pack gives an empty set, which protects nothing when used as keep. Blank paths are left
// out.
std::set<std::string> ThemePackDevicePaths(const themepack::Pack* pack) {
  std::set<std::string> out;
  if (pack == nullptr) return out;
  auto add = [&](const std::string& p) {
    if (std::string t = TrimSpace(p); !t.empty()) out.insert(std::move(t));
  };
  add(pack->ThemeSpecFile.Entry.Path);
  for (const auto& a : pack->Assets) add(a.Entry.Path);
  return out;
}

}  // namespace glowdeck::themeinstall
