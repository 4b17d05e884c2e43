// Firmware over WiFi: the device's base address from the user's target, the
// hello with or without the device token, and the two upload forms. The
// multipart upload (POST /update/firmware, paced at 32768 B/s) is the normal
// one; the raw upload (a hand-written POST /update/firmware.raw on port 8081,
// 64-byte pieces 10 ms apart) serves only firmware 1.0.36, which cannot take
// the multipart form, and falls back to multipart when the device has no raw
// route. Upload failures after which part of the image may be on the device
// carry ErrFirmwareUploadMayHaveWritten, so the caller can find out what the
// device runs now instead of trusting the failure.
//
// Device requests never follow a redirect and never go through a proxy: the
// token must reach only the device it belongs to, and it is never part of a
// URL or an error text.
//
// Threading: a FirmwareDeviceClient is immutable once made; its calls run in
// the caller's thread and wait only on its clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "protocol/hello.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr char kDefaultRawFirmwarePort[] = "8081";
// Moves the raw upload off 8081 (a setting for test rigs, whose simulated
// device listens wherever the system gave it a port); blank keeps 8081.
inline constexpr char kRawFirmwarePortEnv[] = "TALLYMETER_DISPLAY_FIRMWARE_RAW_PORT";
// The one firmware that takes the raw upload.
inline constexpr char kRawUploadFirmware[] = "1.0.36";
inline constexpr int64_t kMultipartUploadBytesPerSecond = 32768;
inline constexpr size_t kRawPieceBytes = 64;
inline constexpr size_t kRawAckBytes = 1024;
inline constexpr Duration kRawWritePause = std::chrono::milliseconds(10);
inline constexpr Duration kRawHeadPause = std::chrono::milliseconds(250);
inline constexpr Duration kRawExchangeLimit = std::chrono::seconds(300);
inline constexpr Duration kRawConnectLimit = std::chrono::seconds(10);
inline constexpr int kHelloAttempts = 3;
inline constexpr Duration kHelloRetryPause = std::chrono::milliseconds(500);
// Device answers quoted in error texts are cut to this many bytes.
inline constexpr size_t kDeviceErrorBodyBytes = 512;

// "firmware upload may have written data": part of the image may be on the
// device.
const Error& ErrFirmwareUploadMayHaveWritten();
// "Glowdeck installs updates only over the USB cable".
const Error& ErrFirmwareUpdateCableOnly();

// A device route answered outside 2xx: "%s returned %s body=%q".
class FirmwareDeviceHTTPError final : public ErrorNode {
 public:
  FirmwareDeviceHTTPError(std::string operation, int status_code, std::string body);
  std::string Message() const override;

  std::string Operation;
  int StatusCode = 0;
  std::string Status;  // "401 Unauthorized"
  std::string Body;    // first 512 bytes, trimmed
};

// A failure while a token was being sent, printed with the token (as is,
// query-escaped and path-escaped) replaced by "[REDACTED]".
class RedactedFirmwareDeviceTokenError final : public ErrorNode {
 public:
  RedactedFirmwareDeviceTokenError(Error cause, std::string token)
      : cause_(std::move(cause)), token_(std::move(token)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
  std::string token_;
};

// Every form of token in text replaced by "[REDACTED]".
[[nodiscard]] std::string RedactFirmwareToken(std::string_view text, std::string_view token);

// The device's base address: "http://" added when no scheme is given,
// http(s) only, a host required, trailing slashes and fragment dropped.
[[nodiscard]] Result<std::string> NormalizeHTTPBaseURL(std::string_view target);

// The chain holds a FirmwareDeviceHTTPError with status 401 or 403.
[[nodiscard]] bool FirmwareOTAAuthError(const Error& err);
// Sets the token header when the trimmed token is not blank.
void ApplyFirmwareUpdateToken(httpclient::Request& request, std::string_view token);

// The raw route of a target: its host on the raw port (blank: 8081; else
// 1-65535, or "invalid raw firmware port %q"), path "/update/firmware.raw",
// query kept.
[[nodiscard]] Result<std::string> RawFirmwareEndpoint(std::string_view target,
                                                      std::string_view raw_port = kDefaultRawFirmwarePort);
// The device has no raw route (refused, unreachable, 404).
[[nodiscard]] bool RawFirmwareUploadUnavailable(const Error& err);
// The upload broke off after bytes may have reached the device.
[[nodiscard]] bool FirmwareUploadConnectionInterrupted(const Error& err);

// A byte stream to the device. Reads and writes fail with "i/o timeout" at
// the deadline given when it was opened.
class RawConnection {
 public:
  virtual ~RawConnection() = default;
  // Some bytes written (at least one) or a failure.
  [[nodiscard]] virtual Result<size_t> Write(std::string_view bytes) = 0;
  // Some bytes read; 0 at the end of the stream.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};
using RawDialer = std::function<Result<std::unique_ptr<RawConnection>>(
    const Context& ctx, const std::string& host, const std::string& port, Context::SteadyTime deadline)>;
// TCP with a 10 s connect limit and no send coalescing.
[[nodiscard]] Result<std::unique_ptr<RawConnection>> DialFirmwareRawConnection(const Context& ctx,
                                                                               const std::string& host,
                                                                               const std::string& port,
                                                                               Context::SteadyTime deadline);

using RawWriteFunc = std::function<Result<size_t>(std::string_view bytes)>;

// Writes until every byte is written; a write reporting no progress fails
// with "short write".
[[nodiscard]] Status WriteAllRaw(const RawWriteFunc& write, std::string_view bytes);

// The paced raw body: pieces of at most 64 bytes that never cross a 1024-byte
// acknowledgement point, a pause after each piece, the acknowledgement wait
// at each point.
class RawFirmwareBodyWriter {
 public:
  RawFirmwareBodyWriter(RawWriteFunc destination, std::function<Status()> wait_for_ack, Duration write_pause,
                        Clock& clock, Context ctx)
      : destination_(std::move(destination)),
        wait_for_ack_(std::move(wait_for_ack)),
        write_pause_(write_pause),
        clock_(&clock),
        ctx_(std::move(ctx)) {}

  // The count written before a failing piece, with the failure.
  [[nodiscard]] std::pair<size_t, std::optional<Error>> Write(std::string_view bytes);

 private:
  RawWriteFunc destination_;
  std::function<Status()> wait_for_ack_;
  Duration write_pause_;
  Clock* clock_;
  Context ctx_;
  size_t bytes_since_ack_ = 0;
};

struct FirmwareDeviceClient {
  // A device client (300 s per request, no redirects, no proxy), the system
  // clock, standard output, TCP for the raw route and its port from the
  // environment.
  FirmwareDeviceClient();

  httpclient::ClientPtr http;
  // Paces uploads and retries.
  Clock* clock;
  // One progress line with its line feed; text is already printable.
  std::function<void(std::string_view text)> print;
  RawDialer dial_raw;
  std::string raw_port;  // blank: 8081
  int64_t multipart_bytes_per_second = kMultipartUploadBytesPerSecond;

  // GET /hello, with the token header when one is given. A hello cut before
  // its capabilities still counts.
  [[nodiscard]] Result<protocol::DeviceHello> FetchDeviceHello(const Context& ctx, std::string_view target,
                                                               std::string_view token) const;
  // Up to three hellos 500 ms apart, printing a line before each retry; no
  // retry after 401 or 403 or once ctx ended.
  [[nodiscard]] Result<protocol::DeviceHello> FetchDeviceHelloRetry(const Context& ctx, std::string_view target,
                                                                    std::string_view token) const;
  // The raw upload for firmware 1.0.36 (multipart when it has no raw route),
  // else the multipart upload.
  [[nodiscard]] Status UploadFirmwareOTA(const Context& ctx, std::string_view target, const std::string& image_path,
                                         std::string_view token, std::string_view installed_firmware) const;
  [[nodiscard]] Status UploadFirmwareOTAMultipart(const Context& ctx, std::string_view target,
                                                  const std::string& image_path, std::string_view token) const;
  [[nodiscard]] Status UploadFirmwareOTARaw(const Context& ctx, std::string_view target, const std::string& image_path,
                                            std::string_view token) const;

  void Print(std::string_view text) const;
};

}  // namespace glowdeck::firmwareupdate
