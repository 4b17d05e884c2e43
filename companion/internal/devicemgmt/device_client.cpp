/*
 * Builds requests to a Glowdeck, sends them and turns the replies into records or errors. DoJSON
 * and DoForm prepare a request and hand it to Do, which sends it, maps failures and runs the
 * decoder. GetHello and GetHealth sit on DoJSON, the direct probes put a time limit around them,
 * and the cached probes run the direct ones as shared flights keyed by target and token. The
 * firmware update check lives in DoJSON and DoForm, so a request given straight to Do does not
 * pass through it.
 */
#include "devicemgmt/device_client.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "devicemgmt/target.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::devicemgmt {

std::string DeviceHTTPError::Message() const { return fmt::format("device status={} body={}", StatusCode, Quote(Body)); }

// A failure without an HTTP answer, such as a timeout, gives 0, so callers can compare with 401 or
// 403 without testing the error's type first.
int DeviceHTTPStatus(const Error& err) {
  const auto* e = As<DeviceHTTPError>(err);
  return e ? e->StatusCode : 0;
}

const Error& ErrFirmwareUpdateInProgress() {
  // One shared instance, built on the first call, gives callers a fixed error to match with Is,
  // even through wrapping.
  static const Error e = NewError("Glowdeck firmware update is in progress");
  return e;
}

std::shared_ptr<DeviceClient> DeviceClient::Make(httpclient::ClientPtr client) {
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr is required,
  // because the cached probes call shared_from_this.
  return std::shared_ptr<DeviceClient>(new DeviceClient(std::move(client)));
}

namespace {
const ContextKey<bool> kFirmwareUpdateRequestKey{"firmware update request"};
}  // namespace

Context AsFirmwareUpdateRequest(const Context& ctx) { return WithValue(ctx, kFirmwareUpdateRequestKey, true); }

// Presence of the key is what counts; the stored value is not read, so storing false under it
// would mark the request just the same.
bool IsFirmwareUpdateRequest(const Context& ctx) { return ctx.Value(kFirmwareUpdateRequestKey) != nullptr; }

DeviceClient::DeviceClient(httpclient::ClientPtr c) : client(std::move(c)) {
  steadyNow = [] { return std::chrono::steady_clock::now(); };
}

Status DeviceClient::DoJSON(const Context& ctx, std::string_view method, std::string_view target,
                            std::string_view path, std::string_view token,
                            const std::optional<std::string>& json_body, const ReplyDecoder& out,
                            int64_t max_body_bytes) {
  // Comes before the request is built, so a refused call never reaches the client. The update's
  // own requests get past by the mark on their context.
  if (UpdateRunning() && !IsFirmwareUpdateRequest(ctx)) return Fail(ErrFirmwareUpdateInProgress());
  httpclient::Request req;
  req.method = std::string(method);
  req.url = Endpoint(target, path);
  req.ctx = ctx;
  req.max_body_bytes = max_body_bytes;
  // An absent body and an empty one differ: an empty string still sends the JSON content type,
  // std::nullopt sends none.
  if (json_body) {
    req.body = *json_body;
    req.headers.Set("Content-Type", "application/json");
  }
  ApplyDeviceToken(req, token);
  return Do(std::move(req), out);
}

std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& form) {
  std::string body;
  for (const auto& [key, values] : form) {
    for (const auto& v : values) {
      // Testing body for emptiness is enough to place the separators, since even an empty key and
      // value add "=". A key with no values adds nothing.
      if (!body.empty()) body.push_back('&');
      body += httpclient::QueryEscape(key) + "=" + httpclient::QueryEscape(v);
    }
  }
  return body;
}

Status DeviceClient::DoForm(const Context& ctx, std::string_view target, std::string_view path,
                            std::string_view token, const std::map<std::string, std::vector<std::string>>& form,
                            const ReplyDecoder& out) {
  // Same gate as in DoJSON. There is no cap parameter here: with a reader the request keeps its
  // default limit, without one Do lowers it.
  if (UpdateRunning() && !IsFirmwareUpdateRequest(ctx)) return Fail(ErrFirmwareUpdateInProgress());
  httpclient::Request req;
  req.method = "POST";
  req.url = Endpoint(target, path);
  req.ctx = ctx;
  req.body = EncodeForm(form);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  ApplyDeviceToken(req, token);
  return Do(std::move(req), out);
}

Status DeviceClient::Do(httpclient::Request request, const ReplyDecoder& out) {
  // Without a reader only an error body is wanted, and only its start.
  if (!out) request.max_body_bytes = kMaxDeviceErrorBodyBytes;
  auto res = client->Do(std::move(request));
  if (!res) return Fail(res.error());
  // Tested before truncation, so an error answer with an oversized body still reports its status
  // instead of a size error.
  if (!res->Success()) {
    // The cut comes before the trim, so leading spaces use up part of the 512 bytes: a long body
    // that starts with two spaces keeps 510.
    std::string body = TruncateUTF8Bytes(res->body, kMaxDeviceErrorBodyBytes);
    return Fail(Error(std::make_shared<DeviceHTTPError>(res->status, TrimSpace(body))));
  }
  // Must precede the truncation check: without a reader the cap is 512 bytes, and a longer success
  // body would otherwise be reported as a failure.
  if (!out) return Ok();
  if (res->body_truncated) return Fail(NewError("device reply is larger than its limit"));
  return out(res->body);
}

Result<protocol::DeviceHello> DeviceClient::GetHello(const Context& ctx, std::string_view target,
                                                     std::string_view token) {
  // DoJSON passes back just a Status, so the decoder leaves the hello here. An Ok status means the
  // decoder ran and stored a value, which makes the double dereference below valid.
  std::optional<Result<protocol::DeviceHello>> decoded;
  ReplyDecoder read_hello = [&decoded](std::string_view body) -> Status {
    decoded = protocol::DecodeWiFiHello(body);
    if (!*decoded) return Fail(decoded->error());
    return Ok();
  };
  if (auto st = DoJSON(ctx, "GET", target, "/hello", token, std::nullopt, read_hello, protocol::kMaxHelloBodyBytes);
      !st) {
    return Fail(st.error());
  }
  protocol::DeviceHello hello = protocol::Normalize(**decoded);
  // The exact comparison relies on Normalize having run: a device that sends "Legacy-WiFi-Only" is
  // recognised because the mode is lower case by now.
  if (hello.NetworkMode == "legacy-wifi-only" && rememberLegacyWiFiDevice) rememberLegacyWiFiDevice(hello.DeviceID);
  return hello;
}

Result<DeviceHealth> DeviceClient::GetHealth(const Context& ctx, std::string_view target, std::string_view token) {
  DeviceHealth health;
  if (auto st = DoJSON(ctx, "GET", target, "/health", token, std::nullopt, DecodeInto(health), kMaxHealthBodyBytes);
      !st) {
    return Fail(st.error());
  }
  // Overwrites whatever the device claimed. Without the callback the result is false, even for a
  // reply with "weak":true.
  health.WiFi.Weak = wifiSignalStaysWeak && wifiSignalStaysWeak(target, health.WiFi.RSSI);
  return health;
}

namespace {

template <class T, class Read>
Result<T> Bounded(const Context& ctx, Duration timeout, Read read) {
  // A zero or negative timeout means no added limit, so the read runs on the caller's context as
  // it is.
  if (timeout <= Duration::zero()) return read(ctx);
  auto [bounded, cancel] = WithTimeout(ctx, timeout);
  auto result = read(bounded);
  // The result is already held by value, so the bounded context can be ended at once rather than
  // staying alive until its timeout.
  cancel();
  return result;
}

}  // namespace

Result<protocol::DeviceHello> DeviceClient::GetHelloProbeDirect(const Context& ctx, std::string_view target,
                                                                std::string_view token, Duration timeout) {
  return Bounded<protocol::DeviceHello>(ctx, timeout, [&](const Context& c) { return GetHello(c, target, token); });
}

Result<DeviceHealth> DeviceClient::GetHealthProbeDirect(const Context& ctx, std::string_view target,
                                                        std::string_view token, Duration timeout) {
  return Bounded<DeviceHealth>(ctx, timeout, [&](const Context& c) { return GetHealth(c, target, token); });
}

Result<protocol::DeviceHello> DeviceClient::GetHelloProbe(const Context& ctx, std::string_view target,
                                                          std::string_view token, Duration timeout) {
  if (timeout <= Duration::zero() || probeCacheTime <= Duration::zero()) {
    return GetHelloProbeDirect(ctx, target, token, timeout);
  }
  // The flight can outlive this call, so the lambda owns the client and copies of both strings;
  // the string_view parameters may dangle by then.
  auto self = shared_from_this();
  // The key leaves out the timeout, so a caller that joins a running flight gets the time limit of
  // the one who started it. The caller's ctx bounds its own wait, while the read runs on
  // flightContext.
  return helloProbes_.Do(ctx, DeviceProbeKey(target, token), probeCacheTime, steadyNow,
                         [self, target = std::string(target), token = std::string(token), timeout] {
                           return self->GetHelloProbeDirect(self->flightContext, target, token, timeout);
                         });
}

Result<DeviceHealth> DeviceClient::GetHealthProbe(const Context& ctx, std::string_view target,
                                                  std::string_view token, Duration timeout) {
  if (timeout <= Duration::zero() || probeCacheTime <= Duration::zero()) {
    return GetHealthProbeDirect(ctx, target, token, timeout);
  }
  auto self = shared_from_this();
  // Health has its own cache, so a stored hello for the same target and token does not answer a
  // health probe. Ownership in the lambda follows GetHelloProbe.
  return healthProbes_.Do(ctx, DeviceProbeKey(target, token), probeCacheTime, steadyNow,
                          [self, target = std::string(target), token = std::string(token), timeout] {
                            return self->GetHealthProbeDirect(self->flightContext, target, token, timeout);
                          });
}

HelloWithFallback DeviceClient::GetHelloProbeWithTokenFallback(const Context& ctx, std::string_view target,
                                                               std::string_view token, Duration timeout) {
  std::string trimmed = TrimSpace(token);
  auto first = GetHelloProbe(ctx, target, trimmed, timeout);
  // With a blank token there is nothing to fall back to: a second probe would repeat the first, so
  // its error is returned directly.
  if (first || trimmed.empty()) {
    HelloWithFallback out{.UsedToken = trimmed};
    if (first) {
      out.Hello = std::move(*first);
    } else {
      out.Err = first.error();
    }
    return out;
  }
  int status = DeviceHTTPStatus(first.error());
  bool rejected = status == 401 || status == 403;
  // Any failure leads here, not just 401 or 403, so a device that does not answer can cost two
  // timeouts. The status decides TokenRejected alone.
  auto second = GetHelloProbe(ctx, target, "", timeout);
  // When both probes fail the first error and the token are kept, so the caller sees why its own
  // token failed rather than the tokenless attempt.
  if (!second) return HelloWithFallback{.UsedToken = trimmed, .TokenRejected = rejected, .Err = first.error()};
  return HelloWithFallback{.Hello = std::move(*second), .UsedToken = "", .TokenRejected = rejected};
}

void DeviceClient::ClearProbes() {
  helloProbes_.Clear();
  healthProbes_.Clear();
}

bool DeviceClient::WaitForProbes(Duration timeout) {
  // Stored first so that the health cache is waited for even when this one times out; the call can
  // therefore take up to twice the timeout.
  bool hello = helloProbes_.WaitIdle(timeout);
  return healthProbes_.WaitIdle(timeout) && hello;
}

DeviceInfo DeviceFromHello(std::string_view target, std::string_view token, const protocol::DeviceHello& hello) {
  protocol::DeviceHello h = protocol::Normalize(hello);
  protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(h);
  DeviceInfo info;
  info.Target = PublicTarget(target);
  info.DeviceID = h.DeviceID;
  info.NetworkMode = h.NetworkMode;
  info.Board = caps.Board;
  info.Firmware = caps.Firmware;
  info.Connected = caps.Known;
  // Depends on the held token alone, so a device can be shown as paired while its capabilities are
  // unknown and it is not connected.
  info.Paired = !TrimSpace(token).empty();
  if (caps.Known) info.Capabilities = h.Capabilities;
  return info;
}

bool SupportsTransport(std::string_view transport, const protocol::DeviceHello& hello) {
  // Normalize already lowers and trims the listed entries, so the wanted name needs the same
  // treatment before the exact comparison.
  std::string want = TrimLower(transport);
  for (const auto& s : protocol::Normalize(hello).Capabilities.Transport.Supported) {
    if (s == want) return true;
  }
  return false;
}

}  // namespace glowdeck::devicemgmt
