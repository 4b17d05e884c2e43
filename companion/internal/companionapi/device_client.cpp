/*
 * Reads a display's hello and health over HTTP and builds the device block from a hello. Both
 * reads share one GET helper, which bounds the time and the reply size and turns a status outside
 * 2xx into a DeviceStatusError. The token fallback depends on that type to tell a 401 or 403 from
 * a display that did not answer. It takes the request as a function, so its caller decides how a
 * hello is fetched.
 */
#include "companionapi/device_client.hpp"

#include "base/text.hpp"
#include "companionapi/device_target.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr size_t kErrorBodyBytes = 512;
constexpr int64_t kSmallReplyBytes = 64 << 10;

Result<httpclient::Response> Get(const httpclient::ClientPtr& client, const Context& ctx, std::string_view target,
                                 std::string_view path, std::string_view token, Duration limit,
                                 std::string_view what) {
  auto base = transport::NormalizeWiFiTarget(target);
  if (!base) return Fail(base.error());
  // The limit sits on top of ctx, so the request ends at whichever comes first, the caller's
  // cancellation or this timeout.
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  httpclient::Request req;
  req.method = "GET";
  req.url = *base + std::string(path);
  req.max_body_bytes = kSmallReplyBytes;
  req.ctx = bounded;
  if (!TrimSpaceView(token).empty()) req.headers.Set(transport::kDeviceTokenHeader, TrimSpace(token));
  auto res = client->Do(std::move(req));
  // Runs before the result is looked at, so the timeout is released on success and failure alike.
  cancel();
  if (!res) return Fail(Wrap(what, res.error()));
  if (!res->Success()) {
    std::string_view body = res->body;
    if (body.size() > kErrorBodyBytes) body = body.substr(0, kErrorBodyBytes);
    return Fail(Error(std::make_shared<DeviceStatusError>(
        fmt::format("{}: status={} body={}", what, res->status, Quote(TrimSpaceView(body))), res->status)));
  }
  return res;
}

// A timeout or a refused connection carries no DeviceStatusError and so does not count as a
// refused token.
bool RefusedToken(const Error& err) {
  const auto* status = As<DeviceStatusError>(err);
  return status && (status->status() == 401 || status->status() == 403);
}

}  // namespace

DeviceInfo DeviceFromHello(std::string_view target, std::string_view token, const protocol::DeviceHello& raw) {
  const protocol::DeviceHello hello = protocol::Normalize(raw);
  DeviceInfo device;
  device.Target = PublicTarget(target);
  device.DeviceID = hello.DeviceID;
  device.NetworkMode = hello.NetworkMode;
  device.Connected = protocol::CapabilitiesFromHello(hello).Known;
  device.Paired = !TrimSpaceView(token).empty();
  device.Board = hello.Board;
  device.Firmware = hello.Firmware;
  device.Capabilities = hello.Capabilities;
  return device;
}

Result<protocol::DeviceHello> GetHello(const httpclient::ClientPtr& client, const Context& ctx,
                                       std::string_view target, std::string_view token, Duration limit) {
  auto res = Get(client, ctx, target, "/hello", token, limit, "get device hello");
  if (!res) return Fail(res.error());
  auto hello = protocol::DecodeWiFiHello(res->body);
  if (!hello) return Fail(Wrap("decode device hello", hello.error()));
  return hello;
}

Result<DeviceHealth> GetHealth(const httpclient::ClientPtr& client, const Context& ctx, std::string_view target,
                               std::string_view token, Duration limit) {
  auto res = Get(client, ctx, target, "/health", token, limit, "get device health");
  if (!res) return Fail(res.error());
  auto health = record::Unmarshal<DeviceHealth>(res->body);
  if (!health) return Fail(Wrap("decode device health", health.error()));
  return health;
}

HelloProbe HelloWithTokenFallback(const std::function<Result<protocol::DeviceHello>(std::string_view token)>& get,
                                  std::string_view token_in) {
  const std::string token = TrimSpace(token_in);
  HelloProbe probe;
  auto first = get(token);
  if (first) {
    probe.hello = std::move(*first);
    probe.tokenThatWorked = token;
    return probe;
  }
  // A blank token already made the tokenless request, so a second one would only repeat it.
  if (token.empty()) {
    probe.err = first.error();
    return probe;
  }
  probe.rejected = RefusedToken(first.error());
  auto second = get("");
  if (!second) {
    probe.err = first.error();
    return probe;
  }
  // tokenThatWorked stays empty here. A 401 with the token followed by a tokenless answer gives
  // the hello with rejected true; a timeout followed by an answer gives the hello with rejected
  // false.
  probe.hello = std::move(*second);
  return probe;
}

}  // namespace glowdeck::companionapi
