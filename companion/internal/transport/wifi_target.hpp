// How a display is addressed over WiFi: http(s)://host[:port][/path], a bare
// host meaning http://, optionally with the pairing token in the query key
// "token". The query is only how callers hand a token over together with an
// address: requests go to the normalised base (no query, no fragment, no
// trailing slash) and the token travels in the X-Glowdeck-Token header.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::transport {

inline constexpr char kDeviceTokenHeader[] = "X-Glowdeck-Token";
inline constexpr char kDeviceTokenEnv[] = "TALLYMETER_DISPLAY_DEVICE_TOKEN";

// The base every request is built on: http://192.168.1.40 for
// "192.168.1.40/?token=abc".
[[nodiscard]] Result<std::string> NormalizeWiFiTarget(std::string_view target);
// The base with the target's own token (if any) as the only query, for
// handing a target on; the environment's token is not added.
[[nodiscard]] Result<std::string> NormalizeWiFiTargetWithToken(std::string_view target);
// The first "token" query value of the target, trimmed; "" when none.
[[nodiscard]] std::string DeviceAuthTokenFromTarget(std::string_view target);
// The target's token, else TALLYMETER_DISPLAY_DEVICE_TOKEN (trimmed).
[[nodiscard]] std::string DeviceAuthTokenForTarget(std::string_view target);
// Sets X-Glowdeck-Token when a token is known for the target.
void ApplyDeviceAuth(httpclient::Request& request, std::string_view target);

}  // namespace glowdeck::transport
