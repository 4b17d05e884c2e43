// WiFi pairing: asking the device's pairing route for a token, with retries,
// and the API error a failed pairing becomes. Pairings of the whole process
// run one at a time (mu); it is the innermost device lock. The token is only
// returned: callers store it, and it never reaches an answer or a log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "devicemgmt/device_client.hpp"
#include "devicemgmt/refusal.hpp"

namespace glowdeck::devicemgmt {

// The device refused to pair (401, 403, 404 or 429). Its text is the
// cause's; unwrapping gives the cause.
class PairingAuthorizationError final : public ErrorNode {
 public:
  PairingAuthorizationError(int status, std::optional<Error> cause) : StatusCode(status), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_ ? cause_->Message() : "pairing authorization rejected"; }
  std::vector<Error> Causes() const override;

  const int StatusCode;

 private:
  std::optional<Error> cause_;
};
[[nodiscard]] Error NewPairingAuthorizationError(int status, std::optional<Error> cause);

// The status of the first PairingAuthorizationError in the chain when it is
// 401, 403, 404 or 429.
[[nodiscard]] std::optional<int> PairingAuthorizationStatus(const Error& err);

// Firmware "1.0.38" pairs through an older recovery method.
[[nodiscard]] bool IsLegacyPairingFirmware(std::string_view firmware);

// The API answer for a failed pairing of a device with that firmware.
[[nodiscard]] Refusal PairingRefusal(const Error& err, std::string_view firmware);

class Pairer {
 public:
  explicit Pairer(std::shared_ptr<DeviceClient> client);

  // Up to `attempts` requests, each bounded by attemptTimeout, retryGap
  // apart, under mu; a refusal ends them at once. Fails with "pairing failed
  // after %d attempts: %w", or the caller's context error unwrapped.
  [[nodiscard]] Result<std::string> Pair(const Context& ctx, std::string_view target, std::string_view token);
  // One POST /api/pair?api=1; the new token, trimmed and never empty.
  [[nodiscard]] Result<std::string> PairOnce(const Context& ctx, std::string_view target, std::string_view token);

  int attempts = 3;  // below 1 counts as 1
  Duration attemptTimeout = std::chrono::seconds(5);  // <= 0: no bound of its own
  Duration retryGap = std::chrono::milliseconds(500);
  // The wait between attempts; ends early with the context's error.
  std::function<Status(const Context&, Duration)> sleep;

 private:
  std::shared_ptr<DeviceClient> client_;
  std::mutex mu_;
};

}  // namespace glowdeck::devicemgmt
