// Puts one theme pack onto a Glowdeck as its live theme or its screensaver,
// over WiFi or through the cable hooks of the local API. Install() is the
// whole order of one install: the pack's source, the slot, the device's
// capabilities (firmware first when only optional features are missing),
// the screensaver rules, the restore snapshot, the install screen, uploads
// proved by the device's listing, activation proved by its health, and the
// clean-up of the old theme's files.
//
// Everything the installer says goes to Options::Out as progress lines; the
// local API turns them into job progress, so the wording is fixed. The
// target is shown, logged and returned only without its credentials.
//
// Install runs on the caller's thread and takes no locks; the caller makes
// sure only one install runs per device.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "errcode/errcode.hpp"
#include "httpclient/client.hpp"
#include "protocol/hello.hpp"
#include "themeinstall/steps.hpp"
#include "themepack/remote.hpp"

namespace glowdeck::themeinstall {

// Runs the device's firmware update before the install. Answers the target
// the install goes on with: the update may have paired the device, so its
// token can be new; a blank base keeps the target as it was.
using FirmwareUpdater = std::function<glowdeck::Result<transport::DeviceTarget>(
    const Context& ctx, const transport::DeviceTarget& target, const std::string& manifest_url)>;

struct CableInstallOptions {
  protocol::DeviceCapabilities Capabilities;  // read by the caller
  std::function<Status(const Context& ctx, const std::string& slot)> Prepare;
  std::function<Status(std::string_view line)> SendLine;
  // activate: "" for assets; "theme" or "screensaver" for the spec, which
  // the device then activates itself.
  std::function<Status(const Context& ctx, const std::string& device_path, std::string_view data,
                       const std::string& activate)>
      Upload;
};

struct Options {
  std::string Slot;  // "live" or "screensaver"; blank is "live"
  std::string PackURL;
  std::optional<std::string> PackBytes;  // taken as the source when present, even empty
  std::string PackSHA256;
  int64_t PackSizeBytes = 0;  // <= 0: not given
  std::string CatalogURL;
  std::string ThemeID;
  // WiFi base URL and pairing token; without a token,
  // TALLYMETER_DISPLAY_DEVICE_TOKEN's.
  transport::DeviceTarget Target;
  std::string FirmwareManifestURL;
  bool SkipFirmwareUpdate = false;
  bool AllowUnknown = false;
  bool Verbose = false;
  ProgressWriter Out;
  httpclient::ClientPtr HTTPClient;  // none: a client with a 60 s timeout
  FirmwareUpdater Updater;
  PairTokenStore TokenStore;
  // 0: 750 ms; negative: no wait.
  Duration UploadSettleDelay{0};
  LiveFrameFetcher FetchLiveFrame;  // none: the usage tool's first frame
  std::optional<CableInstallOptions> Cable;

  // Waits between retries, health polls and upload pacing, and the time
  // frames are aged to; tests pass a clock whose waits return at once.
  Clock* clock = nullptr;  // none: the system clock
  // Which addresses catalog and pack downloads may reach; tests reaching a
  // loopback double pass another.
  const themepack::AddressPolicy* address_policy = nullptr;
};

struct Result {
  std::string ThemeID;
  std::string PackID;
  std::string Name;
  std::string Slot;
  std::string Target;  // without credentials; "cable://glowdeck" over the cable
  std::string ActivePath;
  int64_t ThemeRevision = 0;
  bool CapabilitiesKnown = false;
  bool LiveFrameShown = false;  // not serialised

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("themeId", &Result::ThemeID),       F("packId", &Result::PackID),
                      F("name", &Result::Name),             F("slot", &Result::Slot),
                      F("target", &Result::Target),         F("activePath", &Result::ActivePath),
                      F("themeRev", &Result::ThemeRevision), F("capabilitiesKnown", &Result::CapabilitiesKnown)};
  }
};

// A failed install step: "<op>: <cause>", with a code and a recovery hint.
class InstallError final : public ErrorNode, public errcode::Coded, public errcode::Recoverable {
 public:
  InstallError(std::string op, errcode::Code code, Error cause, std::string hint)
      : op_(std::move(op)), code_(std::move(code)), cause_(std::move(cause)), hint_(std::move(hint)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  errcode::Code ErrorCode() const override { return code_; }
  std::string RecoveryAction() const override;
  const std::string& op() const { return op_; }

 private:
  std::string op_;
  errcode::Code code_;
  Error cause_;
  std::string hint_;
};

inline constexpr char kCableTarget[] = "cable://glowdeck";
inline constexpr char kCatalogURLEnv[] = "GLOWDECK_THEME_CATALOG_URL";

// The catalog an install by theme id reads when none is given: the
// environment's GLOWDECK_THEME_CATALOG_URL, else the build's setting, which
// is empty unless a deployment names one.
[[nodiscard]] std::string DefaultCatalogURL();
// The firmware manifest handed to the updater when the options name none.
[[nodiscard]] std::string DefaultFirmwareManifestURL();

// The profile used when the device's capabilities cannot be read and
// unknown capabilities are allowed.
[[nodiscard]] protocol::DeviceCapabilities LocalFallbackCapabilities();

// "Glowdeck installs updates only over the USB cable": the firmware update
// returns it (wrapped) when the device refuses firmware over WiFi.
const Error& ErrCableOnlyUpdates();

[[nodiscard]] glowdeck::Result<Result> Install(const Context& ctx, Options options);

}  // namespace glowdeck::themeinstall
