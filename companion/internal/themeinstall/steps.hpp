// The device steps of a theme install over WiFi, below the install flow
// (install.hpp): the current target and how a re-pair replaces it, uploads
// proved by the device's own listing, the install screen and the live and
// clear frames, the restore of the previous theme, activation proved by the
// device's health, and the clean-up of old files in the slot.
//
// Every step works on one Session, which belongs to one install and is used
// by one thread. Progress goes out as whole lines; their beginnings are
// matched by the local API's install job, so the wording is fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/hello.hpp"
#include "themepack/themepack.hpp"
#include "themespec/spec.hpp"
#include "transport/wifi_transport.hpp"

namespace glowdeck::themeinstall {

// Receives one progress line at a time, without its line feed.
using ProgressWriter = std::function<void(std::string_view line)>;
// Keeps a token obtained by re-pairing, for the target without credentials.
using PairTokenStore = std::function<Status(const std::string& target, const std::string& token)>;
// The current usage frame, drawn after activation and restore.
using LiveFrameFetcher = std::function<Result<protocol::Frame>(const Context& ctx)>;
// Hands one frame line to the device.
using LineSender = std::function<Status(std::string_view line)>;

// Writes one line to out (if any) with control characters replaced: device
// and file texts reach these lines.
void WriteLine(const ProgressWriter& out, std::string_view text);

inline constexpr std::string_view kLiveSlotPrefix = "/themes/u/";
inline constexpr std::string_view kScreensaverSlotPrefix = "/themes/s/";
inline constexpr std::string_view kLegacyMiniGif = "/themes/mini/mini.gif";

inline constexpr int kUploadAttempts = 3;
inline constexpr int kActivationAttempts = 3;
inline constexpr int kHealthPolls = 8;
inline constexpr Duration kRetryPause = std::chrono::milliseconds(1500);
inline constexpr Duration kHealthPollPause = std::chrono::milliseconds(500);
inline constexpr Duration kDefaultSettleDelay = std::chrono::milliseconds(750);

// "theme render not healthy": the expected spec is active but does not
// render.
const Error& ErrThemeRenderNotHealthy();

// One install's shared state.
struct Session {
  Context ctx = Context::Background();
  transport::WiFiTransport transport;
  // The device's base URL and pairing token; a re-pair replaces it and
  // every later step uses the new one.
  transport::DeviceTarget target;
  PairTokenStore store;
  LiveFrameFetcher fetch;
  protocol::DeviceCapabilities caps;
  ProgressWriter out;
  bool verbose = false;
  Clock* clock = &SystemClock();
  // Wait before an upload is verified; zero or less: none.
  Duration settle_delay = kDefaultSettleDelay;

  void Line(std::string_view text) const { WriteLine(out, text); }
  void Verbose(std::string_view text) const {
    if (verbose) Line(text);
  }
  // Waits d on the session's clock; the context's error when it ends first.
  [[nodiscard]] Status Sleep(Duration d) const;
};

// ---- Targets and re-pairing ---------------------------------------------------

// The target without user info, query and fragment; a target that does not
// parse comes back trimmed.
[[nodiscard]] std::string StripTargetCredentials(std::string_view target);
// The device asked for (another) pairing token.
[[nodiscard]] bool AuthRequired(const Error& err);
// Pairs, stores the token for the credential-free target and returns that
// target with the new token; on any failure the target is unusable and the
// error is returned.
[[nodiscard]] Result<transport::DeviceTarget> PairThemeInstallTarget(const transport::WiFiTransport& transport,
                                                                     const transport::DeviceTarget& target,
                                                                     const PairTokenStore& store);
// Runs op with the current target; on an authorisation failure pairs once,
// replaces the target and runs op once more.
[[nodiscard]] Status WithPairRetry(Session& s, const std::function<Status(const transport::DeviceTarget& target)>& op);

[[nodiscard]] Status UploadAssetWithPairRetry(Session& s, std::string_view device_path, std::string_view file_name,
                                              std::string_view data);
[[nodiscard]] Status DeleteAssetWithPairRetry(Session& s, std::string_view device_path);
[[nodiscard]] Status ActivateThemeWithPairRetry(Session& s, std::string_view spec_path);
// An empty path clears the screensaver selection.
[[nodiscard]] Status ActivateScreensaverWithPairRetry(Session& s, std::string_view spec_path);

// ---- Uploads ------------------------------------------------------------------

// Health did not answer after an upload.
class UploadHealthError final : public ErrorNode {
 public:
  UploadHealthError(std::string device_path, Error cause) : path_(std::move(device_path)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string path_;
  Error cause_;
};

// The device's listing does not hold the uploaded file at its size.
class UploadAssetVerifyError final : public ErrorNode {
 public:
  UploadAssetVerifyError(std::string device_path, int64_t expected, int64_t actual, bool found,
                         std::optional<Error> cause)
      : path_(std::move(device_path)), expected_(expected), actual_(actual), found_(found), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override;

 private:
  std::string path_;
  int64_t expected_;
  int64_t actual_;
  bool found_;
  std::optional<Error> cause_;
};

// Upload, settle, verify; up to three attempts when the verification fails.
[[nodiscard]] Status UploadAssetAndVerifyWithPairRetry(Session& s, std::string_view device_path,
                                                       std::string_view file_name, std::string_view data);
[[nodiscard]] Status SettleUpload(Session& s, std::string_view device_path, int64_t expected_size);
// The cause the installer reports for a failed upload; only the verbose form
// keeps err in the chain.
[[nodiscard]] Error UploadError(std::string_view device_path, const Error& err, bool verbose);

// ---- Screensaver slot and clean-up ----------------------------------------------

[[nodiscard]] Status ClearScreensaverBeforeUpload(Session& s);
[[nodiscard]] bool ScreensaverSweepSafe(Session& s);
// Deletes the slot's files that are not in keep; failures only write lines.
void CleanupSlotAssets(Session& s, std::string_view prefix, const std::set<std::string>& keep);
[[nodiscard]] std::vector<std::string> CleanupSlotAssetPaths(const transport::DeviceAssetsSnapshot& assets,
                                                             std::string_view prefix,
                                                             const std::set<std::string>& keep);
[[nodiscard]] std::set<std::string> ThemePackDevicePaths(const themepack::Pack* pack);

// ---- Install screen, frames, restore, activation ------------------------------

// The install screen's theme spec, sent byte for byte.
[[nodiscard]] std::string_view InstallScreenSpec();
[[nodiscard]] Status SendInstallingThemeFrameLine(const LineSender& send, const protocol::DeviceCapabilities& caps);
[[nodiscard]] Status SendLiveThemeFrame(Session& s, const transport::DeviceTarget& target);
[[nodiscard]] Status SendClearThemeSpecFrame(Session& s, const transport::DeviceTarget& target);
// Writes "Live usage frame: refreshed" or "...: skipped (...)"; true when sent.
bool SendLiveThemeFrameWithPairRetry(Session& s);
[[nodiscard]] Status SendClearThemeSpecFrameWithPairRetry(Session& s);

// The live theme path to restore after a failed install; "" when none (or
// when the device still shows an install screen).
[[nodiscard]] Result<std::string> CurrentStoredThemePath(Session& s);
// Activates the snapshot again, else clears the install screen. Never fails.
void RestoreThemeInstallScreen(Session& s, std::string_view snapshot_path);

// A failed activation with the step that failed: "theme-pack/activate" or
// "theme-pack/render-health". Its text is the cause's.
class ThemeActivationError final : public ErrorNode {
 public:
  ThemeActivationError(std::string op, Error cause) : op_(std::move(op)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_;
  Error cause_;
};

struct ActivationResult {
  bool live_frame_shown = false;
  std::optional<Error> err;  // a ThemeActivationError
};
[[nodiscard]] ActivationResult ActivateAndVerifyTheme(Session& s, std::string_view spec_path,
                                                      const std::vector<std::string>& gif_paths);
[[nodiscard]] Status VerifyThemeInstallHealth(Session& s, std::string_view spec_path,
                                              const std::vector<std::string>& gif_paths);
[[nodiscard]] Status ValidateThemeHealthSnapshot(std::string_view spec_path, const std::set<std::string>& gifs,
                                                 const transport::DeviceHealthSnapshot& health);
// Every GIF the spec draws, sorted, without duplicates.
[[nodiscard]] std::vector<std::string> RequiredGIFAssets(const themespec::Spec& spec);
[[nodiscard]] std::set<std::string> StringSet(const std::vector<std::string>& items);
[[nodiscard]] std::string GifHealthLastError(std::string_view last_error, std::string_view stage);

[[nodiscard]] bool ThemeInstallRetryableError(const Error& err);
[[nodiscard]] bool ActivationErrorSuggestsDeviceReboot(const Error& err);
[[nodiscard]] bool ThemeActivationRetryableError(const Error& err);

}  // namespace glowdeck::themeinstall
