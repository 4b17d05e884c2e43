// Device targets of the commands that talk to a WiFi Glowdeck (theme
// commands, doctor). A target is a device base URL such as
// http://192.168.178.72 that may carry the pairing token as its "token"
// query value. The token is a secret: only the public form (no token, no
// fragment) may be printed. None of these fail: an unusable target comes
// back trimmed and unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "httpclient/url.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::cli {

// The user's runtime configuration and true; an empty one and false when
// the home folder or the file cannot be read.
std::pair<runtimeconfig::Config, bool> LoadRuntimeConfigForCommand();

// Trimmed; "http://" put in front when there is no "://"; a URL only when
// it has a scheme and a host.
std::optional<httpclient::Url> ParseCommandDeviceTarget(std::string_view target);

// Every token removed, the query re-encoded (sorted keys), the fragment
// dropped, trailing "/" removed.
std::string PublicDeviceTargetForConfig(std::string_view target);

// Same device: both public forms non-empty and equal ignoring case.
bool SameCommandDeviceTarget(std::string_view a, std::string_view b);

// The first "token" query value, trimmed; "" when none.
std::string DeviceTokenFromCommandTarget(std::string_view target);
// TALLYMETER_DISPLAY_DEVICE_TOKEN, trimmed: the token of a typed target
// that has none of its own.
std::string DeviceTokenFromEnvironment();

// target with token as its "token" query value, replacing any.
std::string TargetWithRequiredQueryToken(std::string_view target, std::string_view token);

}  // namespace glowdeck::cli
