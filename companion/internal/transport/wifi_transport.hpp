// The client of the display's HTTP routes: hello and capabilities, health,
// the asset store, theme and screensaver activation, pairing and frames.
//
// Every request goes to the normalised base of its DeviceTarget (see
// wifi_target.hpp) through a client built with SerializeDeviceHTTPClient, so
// it waits its turn at the display's gate; the target's token goes only in
// X-Glowdeck-Token and only on the routes that need it (hello, frame, asset
// upload and delete, activation, pairing). Redirects are replies like any other, never
// followed. Reply bodies are read through a cap (hello and health 64 KiB,
// others 1 MiB); a success whose body went past its cap is refused.
//
// WiFiTransport is a small value: copies share the client. Any number of
// threads may use one at once. Nothing is retried except pairing (3
// attempts, 500 ms apart) and uploads (3 attempts, 1.5 s apart).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "protocol/hello.hpp"
#include "transport/device_transport.hpp"
#include "transport/reply_status.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::transport {

// GET /health as this client reads it; absent keys read as zero values.
struct DeviceThemeSpecHealth {
  bool Active = false;           // "active"
  std::string Path;              // "path"
  std::string Hash;              // "hash"
  bool RenderOk = false;         // "renderOk"
  std::string RenderError;       // "renderError"
  std::string RenderErrorAsset;  // "renderErrorAsset"
  int64_t RenderFailures = 0;    // "renderFailures"
};

struct DeviceGifHealth {
  std::string ActivePath;         // "activePath"
  bool FilePresent = false;       // "filePresent"
  bool DecoderAllocated = false;  // "decoderAllocated"
  bool DecoderOpen = false;       // "decoderOpen"
  std::string LastError;          // "lastError"
  std::string LastErrorStage;     // "lastErrorStage"
};

struct DeviceDisplayHealth {
  std::string ActiveTheme;          // "activeTheme"
  DeviceThemeSpecHealth ThemeSpec;  // "themeSpec"
  DeviceGifHealth Gif;              // "gif"
};

struct DeviceStandbyHealth {
  bool Active = false;        // "active": the screensaver is showing
  std::string LiveThemePath;  // "liveThemePath"
};

struct DeviceHealthSnapshot {
  bool OK = false;              // "ok"
  DeviceDisplayHealth Display;  // "display"
  DeviceStandbyHealth Standby;  // "standby"

  // The theme spec the device shows when awake: the standby's remembered
  // live path, else none while in standby or without an active spec, else
  // the active spec's path.
  [[nodiscard]] std::string LiveThemeSpecPath() const;
};

struct DeviceAsset {
  std::string Path;       // "path"
  int64_t SizeBytes = 0;  // "sizeBytes"
};

// GET /assets, in the device's order.
struct DeviceAssetsSnapshot {
  std::vector<DeviceAsset> Assets;  // "assets"

  // Size of the first asset whose path equals the trimmed argument exactly.
  [[nodiscard]] std::pair<int64_t, bool> AssetSize(std::string_view path) const;
  // Paths beginning with the trimmed prefix (case-sensitive); none for a
  // blank prefix.
  [[nodiscard]] std::vector<std::string> PathsWithPrefix(std::string_view prefix) const;
};

// Told before each retry of an asset upload.
struct AssetUploadRetry {
  std::string DevicePath;  // trimmed
  int Attempt = 0;         // the attempt that just failed: 1 or 2
  int MaxAttempts = 3;
  std::optional<Error> Err;  // set when the attempt got no reply
  int StatusCode = 0;        // set when it got a refusing status
};
using AssetUploadRetryObserver = std::function<void(const AssetUploadRetry&)>;

// Waits d unless ctx ends first; the pauses between attempts and the upload
// pacing go through it, so tests can record them instead of waiting.
using SleepFunc = std::function<Status(const Context& ctx, Duration d)>;

class WiFiTransport final : public DeviceTransport {
 public:
  // Over SerializeDeviceHTTPClient of a client with a 5 s total timeout.
  WiFiTransport();
  // Over SerializeDeviceHTTPClient(client).
  explicit WiFiTransport(const httpclient::ClientPtr& client);

  // A copy that reports upload retries to observer.
  [[nodiscard]] WiFiTransport WithAssetUploadRetryObserver(AssetUploadRetryObserver observer) const;

  std::string Name() const override { return "wifi"; }
  // The normalised base with the target's token kept.
  [[nodiscard]] Result<DeviceTarget> ResolvePort(const DeviceTarget& target) const override;
  [[nodiscard]] Result<protocol::DeviceCapabilities> DeviceCapabilities(const DeviceTarget& target) const override;
  // POST /frame with the line as given. A device that closes the connection
  // without a reply has taken the frame (it does so while redrawing).
  [[nodiscard]] Status SendLine(const DeviceTarget& target, std::string_view line) const override;

  [[nodiscard]] Result<transport::DeviceHealthSnapshot> DeviceHealthSnapshot(const DeviceTarget& target) const;
  [[nodiscard]] Status DeviceHealth(const DeviceTarget& target) const;
  [[nodiscard]] Result<DeviceAssetsSnapshot> DeviceAssets(const DeviceTarget& target) const;
  // 404 counts as success: the asset is gone either way.
  [[nodiscard]] Status DeleteAsset(const DeviceTarget& target, std::string_view devicePath) const;
  // Paced to 8192 bytes/s, up to 3 attempts. After a broken-off attempt the
  // device's listing decides whether the file was stored after all.
  [[nodiscard]] Status UploadAsset(const DeviceTarget& target, std::string_view devicePath, std::string_view fileName,
                                   std::string_view data) const;
  [[nodiscard]] Status ActivateStoredTheme(const DeviceTarget& target, std::string_view path) const;
  [[nodiscard]] Status ActivateScreensaver(const DeviceTarget& target, std::string_view path) const;
  // The new pairing token, trimmed. Never appears in an error text.
  [[nodiscard]] Result<std::string> PairDevice(const DeviceTarget& target) const;

  const httpclient::ClientPtr& client() const { return client_; }

  // Replaceable for tests; the real wait by default.
  SleepFunc sleep;

 private:
  Status ActivateSlot(const DeviceTarget& target, std::string_view slot, std::string_view path) const;
  Result<std::string> PairDeviceOnce(const DeviceTarget& target) const;

  httpclient::ClientPtr client_;
  AssetUploadRetryObserver asset_upload_retry_observer_;
};

inline WiFiTransport NewWiFiTransport() { return WiFiTransport(); }
inline WiFiTransport NewWiFiTransportWithClient(const httpclient::ClientPtr& client) { return WiFiTransport(client); }

// Reply caps.
inline constexpr int64_t kSmallReplyBytes = 64 << 10;
inline constexpr int64_t kReplyBytes = 1 << 20;

// The total timeout of a frame request: 20 s unless the client allows more.
[[nodiscard]] Duration FrameTimeout(Duration client_timeout);
// The total timeout of an upload of body_bytes: body_bytes / 8192 s + 15 s,
// held within 30 s to 300 s, unless the client allows more.
[[nodiscard]] Duration AssetUploadTimeout(int64_t body_bytes, Duration client_timeout);
// Failures worth another attempt: time-outs, ends of stream, resets and
// refusals.
[[nodiscard]] bool RetryableAssetError(const std::optional<Error>& err);

}  // namespace glowdeck::transport
