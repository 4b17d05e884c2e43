// Replies of a display over WiFi. The first byte picks the HTTP status (or
// a connection closed without a reply), the rest is the body every request
// gets; the transport's own decoders and checks run on it unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/wifi_transport.hpp"

namespace {

using namespace glowdeck;

std::shared_ptr<const httpclient::Client> ReplayingClient(int status, std::string body) {
  auto client = std::make_shared<httpclient::Client>();
  client->round_trip = [status, body = std::move(body)](const httpclient::Request& req) -> Result<httpclient::Response> {
    if (status == 0) return Fail(httpclient::ErrEOF());
    httpclient::Response res;
    res.status = status;
    res.url = req.url;
    res.body = body;
    if (req.max_body_bytes >= 0 && static_cast<int64_t>(res.body.size()) > req.max_body_bytes) {
      res.body.resize(static_cast<size_t>(req.max_body_bytes));
      res.body_truncated = true;
    }
    return res;
  };
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {0, 200, 201, 204, 400, 401, 403, 404, 409, 500, 503};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  transport::WiFiTransport wifi(ReplayingClient(status, std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  wifi.sleep = [](const Context&, Duration) { return Ok(); };
  const transport::DeviceTarget target{"http://127.0.0.1:8080", "fuzz-token"};
  (void)wifi.DeviceCapabilities(target);
  (void)wifi.DeviceHealthSnapshot(target);
  if (auto assets = wifi.DeviceAssets(target)) (void)assets->AssetSize("/themes/a.json");
  (void)wifi.PairDevice(target);
  (void)wifi.SendLine(target, "{\"kind\":\"frame\"}\n");
  (void)wifi.DeleteAsset(target, "/themes/a.json");
  (void)wifi.ActivateStoredTheme(target, "/themes/a.json");
  return 0;
}
