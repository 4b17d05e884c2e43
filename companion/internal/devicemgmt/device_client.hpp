// How the local API talks to a Glowdeck over WiFi: one request layer that
// refuses JSON and form requests while a firmware update runs, carries the
// device token only in its header, turns answers outside 2xx into a
// DeviceHTTPError (at most 512 bytes of body) and reads success bodies
// through a cap (hello and health 64 KiB, others 1 MiB); the hello and health
// reads; and two probe caches that collapse bursts of identical probes.
//
// Requests go through the client given at construction, which the API
// wraps in the per-device gate; redirects are answers, never followed.
//
// DeviceClient is shared (Make): probe flights hold it while they run. Its
// function fields are set before use and not changed while requests run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "devicemgmt/probe_cache.hpp"
#include "devicemgmt/records.hpp"
#include "httpclient/client.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::devicemgmt {

inline constexpr Duration kProbeCacheTime = std::chrono::milliseconds(750);
inline constexpr size_t kMaxDeviceErrorBodyBytes = 512;
inline constexpr int64_t kMaxHealthBodyBytes = 64 << 10;
inline constexpr int64_t kMaxDeviceReplyBytes = 1 << 20;

// A device answer outside 2xx.
class DeviceHTTPError final : public ErrorNode {
 public:
  DeviceHTTPError(int status, std::string body) : StatusCode(status), Body(std::move(body)) {}
  // "device status=%d body=%q".
  std::string Message() const override;

  const int StatusCode;
  const std::string Body;  // at most the first 512 bytes, trimmed
};

// The status of the first DeviceHTTPError in err's chain; 0 when none.
[[nodiscard]] int DeviceHTTPStatus(const Error& err);

// "Glowdeck firmware update is in progress".
[[nodiscard]] const Error& ErrFirmwareUpdateInProgress();
// The context of the running firmware update's own device requests (its
// verification); the busy check above lets them through.
[[nodiscard]] Context AsFirmwareUpdateRequest(const Context& ctx);
[[nodiscard]] bool IsFirmwareUpdateRequest(const Context& ctx);

// The form body: key=value pairs joined by "&", keys in ascending order,
// both query-escaped.
[[nodiscard]] std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& form);

// Reads a 2xx body into the caller's record.
using ReplyDecoder = std::function<Status(std::string_view body)>;

// The first JSON value of a body, read leniently into out.
template <record::Record T>
ReplyDecoder DecodeInto(T& out) {
  return [&out](std::string_view body) -> Status {
    auto first = ParseFirstJSON(body, protocol::kMaxDeviceReplyValues);
    if (!first) return Fail(first.error());
    return record::Read(first->first, out);
  };
}

struct HelloWithFallback {
  protocol::DeviceHello Hello;
  std::string UsedToken;       // "" when the hello came without the token
  bool TokenRejected = false;  // the token probe was refused with 401 or 403
  std::optional<Error> Err;
};

class DeviceClient : public std::enable_shared_from_this<DeviceClient> {
 public:
  [[nodiscard]] static std::shared_ptr<DeviceClient> Make(httpclient::ClientPtr client);

  // ---- Request layer ----------------------------------------------------------

  // method to Endpoint(target, path); json_body (already encoded) sent as
  // application/json when given. Refused while a firmware update runs.
  [[nodiscard]] Status DoJSON(const Context& ctx, std::string_view method, std::string_view target,
                              std::string_view path, std::string_view token,
                              const std::optional<std::string>& json_body, const ReplyDecoder& out = {},
                              int64_t max_body_bytes = kMaxDeviceReplyBytes);
  // POST of form (keys in ascending order) as
  // application/x-www-form-urlencoded. Refused while a firmware update runs.
  [[nodiscard]] Status DoForm(const Context& ctx, std::string_view target, std::string_view path,
                              std::string_view token, const std::map<std::string, std::vector<std::string>>& form,
                              const ReplyDecoder& out = {});
  // Sends a prepared request. Without out the success body is not kept.
  [[nodiscard]] Status Do(httpclient::Request request, const ReplyDecoder& out = {});

  // ---- Reads ------------------------------------------------------------------

  // The normalised hello; a hello cut before its capabilities fails with
  // HelloWithoutCapabilitiesError (carrying what came).
  [[nodiscard]] Result<protocol::DeviceHello> GetHello(const Context& ctx, std::string_view target,
                                                       std::string_view token);
  // The health; wifi.weak from the run of weak readings at this target.
  [[nodiscard]] Result<DeviceHealth> GetHealth(const Context& ctx, std::string_view target, std::string_view token);

  // One read bounded by timeout (none beyond ctx and the client when <= 0).
  [[nodiscard]] Result<protocol::DeviceHello> GetHelloProbeDirect(const Context& ctx, std::string_view target,
                                                                  std::string_view token, Duration timeout);
  [[nodiscard]] Result<DeviceHealth> GetHealthProbeDirect(const Context& ctx, std::string_view target,
                                                          std::string_view token, Duration timeout);
  // The same through the probe caches; a timeout <= 0 (or a cache time
  // <= 0) bypasses them.
  [[nodiscard]] Result<protocol::DeviceHello> GetHelloProbe(const Context& ctx, std::string_view target,
                                                            std::string_view token, Duration timeout);
  [[nodiscard]] Result<DeviceHealth> GetHealthProbe(const Context& ctx, std::string_view target,
                                                    std::string_view token, Duration timeout);
  // Probes with the token, and when that fails again without it.
  [[nodiscard]] HelloWithFallback GetHelloProbeWithTokenFallback(const Context& ctx, std::string_view target,
                                                                 std::string_view token, Duration timeout);

  // Forgets every cached probe result.
  void ClearProbes();
  // Waits (bounded) until no probe flight runs; for an owner that stops.
  bool WaitForProbes(Duration timeout);

  // ---- Fields -----------------------------------------------------------------

  httpclient::ClientPtr client;
  Duration probeCacheTime = kProbeCacheTime;
  // The context shared probe flights run on (a flight outlives the caller
  // that started it): the owner's lifetime, so that its stop ends them.
  Context flightContext = Context::Background();
  // The monotonic clock that ages cached probes.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  // True while a firmware update job runs; unset means never.
  std::function<bool()> firmwareUpdateActive;
  // Whether readings at this target have stayed weak; unset means never.
  std::function<bool(std::string_view target, int64_t rssi)> wifiSignalStaysWeak;
  // Told the device id of a hello whose network mode is "legacy-wifi-only".
  std::function<void(std::string_view device_id)> rememberLegacyWiFiDevice;

 private:
  explicit DeviceClient(httpclient::ClientPtr c);
  bool UpdateRunning() const { return firmwareUpdateActive && firmwareUpdateActive(); }

  ProbeCache<protocol::DeviceHello> helloProbes_;
  ProbeCache<DeviceHealth> healthProbes_;
};

// The device as the API shows it, from a WiFi hello: public target, id,
// network mode, board and firmware; connected when the capabilities are
// known (and then the capability block); paired when a token is held.
[[nodiscard]] DeviceInfo DeviceFromHello(std::string_view target, std::string_view token,
                                         const protocol::DeviceHello& hello);

// The hello's transport block lists the channel ("usb", "wifi").
[[nodiscard]] bool SupportsTransport(std::string_view transport, const protocol::DeviceHello& hello);

}  // namespace glowdeck::devicemgmt
