// Device targets: the base URL that names a Glowdeck on the local network.
// Three forms live side by side: the configured text as the user or the
// configuration holds it; the normalised form (scheme added, trailing "/" and
// fragment removed) used for requests and cache keys; and the public form
// (normalised, without user information and without secret query values)
// that answers, logs and stored records show.
//
// All functions are pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::devicemgmt {

// The public target of the device on the cable, whatever its port.
inline constexpr std::string_view kCableTarget = "cable://glowdeck";
using transport::kDeviceTokenHeader;

// Device ids compare without regard to case or surrounding blanks.
bool SameDeviceID(std::string_view a, std::string_view b);

// A target a user typed that cannot name a device: user information, a path,
// a query, a fragment, a bad port or another scheme.
class InvalidTargetError final : public ErrorNode {
 public:
  explicit InvalidTargetError(std::string target) : Target(std::move(target)) {}
  std::string Message() const override { return "invalid Glowdeck target"; }
  // The offending text after "http://" was put in front; "" for a blank one.
  const std::string Target;
};

// Trimmed; "http://" in front when there is no "://"; trailing "/" of the
// path and the fragment removed; host, port, user information and query as
// written. Text that does not parse comes back as built; blank gives "".
[[nodiscard]] std::string NormalizeTarget(std::string_view target);

// The only form a target typed by a user may take: http(s), a host, an
// optional port 1..65535, nothing else. Fails with an InvalidTargetError.
[[nodiscard]] Result<std::string> NormalizeExplicitDeviceTarget(std::string_view target);

// The port rule of explicit targets, on the URL's host text ("h", "h:80").
[[nodiscard]] bool ValidExplicitTargetPort(std::string_view host);

// The normalised form without user information and without the values of
// token, auth, key and secret query keys (a hand-edited target may hold its
// token there). "" for blank; text that does not parse comes back normalised.
[[nodiscard]] std::string PublicTarget(std::string_view target);

// The request URL of path ("/hello") at target: scheme, user information,
// host and path of the normalised target, then path. The target's query is
// never sent: tokens travel only in the header.
[[nodiscard]] std::string Endpoint(std::string_view target, std::string_view path);

// The normalised target with the query value "token" set to the trimmed
// token, for callers that take the token inside the target. Unchanged when
// the target or the token is blank or the target does not parse.
[[nodiscard]] std::string TargetWithToken(std::string_view target, std::string_view token);

// Sets the token header (replacing any) when the trimmed token is not blank.
void ApplyDeviceToken(httpclient::Request& request, std::string_view token);

// The key of one probe: normalised target, NUL, trimmed token.
[[nodiscard]] std::string DeviceProbeKey(std::string_view target, std::string_view token);

// Both public forms equal.
[[nodiscard]] bool SamePublicTarget(std::string_view a, std::string_view b);

}  // namespace glowdeck::devicemgmt
