// Whether newer firmware exists for the device: the release manifest
// (firmware-manifest.json) is read over HTTP, the newest release for the
// device's board is compared with the firmware it reports, and the answer
// becomes the frame's "update" block. Answers, failures included, are cached
// in the worker state for 6 hours per board and firmware, so a device that
// stays the same costs at most one request per 6 hours.
//
// Runs in the cycle task; the cache is part of RuntimeState.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/tunables.hpp"
#include "daemon/worker.hpp"
#include "httpclient/client.hpp"
#include "protocol/frame.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::daemon {

inline constexpr char kFirmwareManifestURLEnv[] = "TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL";
// How long one answer stands for the same board and firmware.
inline constexpr Duration kFirmwareUpdateCacheTTL = std::chrono::hours(6);
inline constexpr size_t kMaxUpdateErrorBytes = 160;
inline constexpr int64_t kMaxFirmwareManifestBytes = 128 * 1024;

// One release image of the manifest.
struct FirmwareArtifact {
  std::string Board;            // "board"
  std::string FirmwareVersion;  // "firmwareVersion"
  std::string Severity;         // "severity"
  std::string Message;          // "message"
  std::string FirmwareURL;      // "firmwareUrl"
  std::string FilesystemURL;    // "filesystemUrl"
  std::string SHA256;           // "sha256"
};

// The build's default manifest location (the GLOWDECK_FIRMWARE_MANIFEST_URL
// cache setting); empty unless a deployment sets it.
[[nodiscard]] std::string_view BuildFirmwareManifestURL();

struct FirmwareCheckOptions {
  // The manifest used when the environment names none. Empty leaves the
  // check off: the maker's release location is a deployment setting, and a
  // build without one must not query an arbitrary host.
  std::string defaultManifestURL{BuildFirmwareManifestURL()};
  EnvLookup env = ProcessEnv();
  // Null: a client with a 5 s limit that honours the environment's proxy.
  httpclient::ClientPtr client;
};

// The manifest location from the environment (else the default), or
// nullopt when the check is turned off ("-", "off", "disabled", or blank).
[[nodiscard]] std::optional<std::string> FirmwareManifestURL(const FirmwareCheckOptions& options);

// Reads the manifest and answers for the device; "disabled" without a
// request when the check is off.
[[nodiscard]] Result<protocol::UpdateState> FetchFirmwareUpdateState(const Context& ctx,
                                                                     const protocol::DeviceCapabilities& caps,
                                                                     const FirmwareCheckOptions& options = {});

// The newest parseable release for the device's board, compared with its
// firmware: "update_available", "current" or "no_board_release".
[[nodiscard]] Result<protocol::UpdateState> SelectFirmwareUpdate(const std::vector<FirmwareArtifact>& artifacts,
                                                                 const protocol::DeviceCapabilities& caps);

// The manifest's "artifacts"; other keys are ignored.
[[nodiscard]] Result<std::vector<FirmwareArtifact>> DecodeFirmwareManifest(std::string_view body);

// Trimmed; longer than 160 bytes: the first 160 (cut at a character
// boundary), trimmed again, and "...".
[[nodiscard]] std::string TruncateUpdateError(std::string_view text);

// Sets frame->Update from the cache or a fresh check. Leaves the frame alone
// when there is no frame or the device reports no board or firmware.
void AttachFirmwareUpdateState(const Context& ctx, RuntimeState& state, protocol::Frame* frame, const RuntimeDeps& deps,
                               const protocol::DeviceCapabilities& caps);

}  // namespace glowdeck::daemon
