// How a display is addressed over WiFi: http(s)://host[:port][/path], a bare
// host meaning http://, optionally with the pairing token in the query key
// "token". The query is only how a user hands a token over together with an
// address: it is read once, where the target enters (a command's --target,
// the installer's options), into a DeviceTarget. From there the token
// travels beside the address and leaves only in the X-Glowdeck-Token header;
// requests go to the normalised base (no query, no fragment, no trailing
// slash).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::transport {

inline constexpr char kDeviceTokenHeader[] = "X-Glowdeck-Token";
inline constexpr char kDeviceTokenEnv[] = "TALLYMETER_DISPLAY_DEVICE_TOKEN";

// One display as its requests see it. On WiFi base is the target (every
// request normalises it again and drops any query); on the cable it is the
// serial port and token stays empty.
struct DeviceTarget {
  std::string base;
  std::string token;  // "" sends none

  bool operator==(const DeviceTarget&) const = default;
};

// The base every request is built on: http://192.168.1.40 for
// "192.168.1.40/?token=abc".
[[nodiscard]] Result<std::string> NormalizeWiFiTarget(std::string_view target);
// The first "token" query value of the target, trimmed; "" when none.
[[nodiscard]] std::string DeviceAuthTokenFromTarget(std::string_view target);

// A target as a user gives it, split into the record: the normalised base
// (the trimmed text when it does not normalise, so the request reports why)
// and the target's own token, else fallback_token (trimmed). The callers
// that take a typed target pass kDeviceTokenEnv's value as the fallback;
// nothing here reads the environment.
[[nodiscard]] DeviceTarget WiFiTargetFromInput(std::string_view target, std::string_view fallback_token = {});

// Sets X-Glowdeck-Token when the target has a token.
void ApplyDeviceAuth(httpclient::Request& request, const DeviceTarget& target);

}  // namespace glowdeck::transport
