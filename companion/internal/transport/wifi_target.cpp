/*
 * Turns an address as a user types it into a clean base URL and a separate token. Both are parsed
 * from the same raw text, and the token is later set as a request header.
 */
#include "transport/wifi_target.hpp"

#include "base/text.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::transport {
namespace {

std::string WithDefaultScheme(std::string_view trimmed) {
  if (trimmed.find("://") == std::string_view::npos) return "http://" + std::string(trimmed);
  return std::string(trimmed);
}

}  // namespace

Result<std::string> NormalizeWiFiTarget(std::string_view target) {
  std::string_view trimmed = TrimSpaceView(target);
  if (trimmed.empty()) return Fail(NewError("wifi target required, for example http://192.168.178.123"));
  auto u = httpclient::ParseURL(WithDefaultScheme(trimmed));
  if (!u) return Fail(Wrap("parse wifi target", u.error()));
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Errorf("unsupported wifi target scheme {}", Quote(u->scheme)));
  }
  if (TrimSpaceView(u->host).empty()) return Fail(NewError("wifi target host required"));
  while (u->path.ends_with("/")) u->path.pop_back();
  // The query may hold the pairing token, which must not stay in the base.
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->has_fragment = false;
  return u->String();
}

// Text that does not parse gives "" just like a missing token.
std::string DeviceAuthTokenFromTarget(std::string_view target) {
  std::string_view trimmed = TrimSpaceView(target);
  if (trimmed.empty()) return "";
  auto u = httpclient::ParseURL(WithDefaultScheme(trimmed));
  if (!u) return "";
  return TrimSpace(httpclient::QueryValue(u->raw_query, "token"));
}

DeviceTarget WiFiTargetFromInput(std::string_view target, std::string_view fallback_token) {
  auto base = NormalizeWiFiTarget(target);
  // Read from the raw target, since the normalised base has already lost its query. A token in the
  // address wins over the fallback.
  std::string token = DeviceAuthTokenFromTarget(target);
  if (token.empty()) token = TrimSpace(fallback_token);
  return {base ? std::move(*base) : TrimSpace(target), std::move(token)};
}

void ApplyDeviceAuth(httpclient::Request& request, const DeviceTarget& target) {
  if (!target.token.empty()) request.headers.Set(kDeviceTokenHeader, target.token);
}

}  // namespace glowdeck::transport
