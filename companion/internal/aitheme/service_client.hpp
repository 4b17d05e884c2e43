// The one HTTP client through which every request to the AI service goes.
//
// A request is admitted only as https to the configured API host (no port
// in the URL, no user information, query or fragment), one of five paths
// and header lines without control characters; the host is then resolved by our own step, every address must be
// public, and the connection is pinned to those addresses, so the transfer
// never looks the name up again. No proxy (whatever the environment says),
// no redirects (a 3xx is the caller's answer), 120 s per request, 10 s per
// connect. Callers set each request's reply limit.
//
// Host, port, resolver, address rule and trusted roots are fields of
// ServiceEndpoint so tests can reach a loopback double; production uses
// DefaultServiceEndpoint() and nothing in the environment changes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::aitheme {

inline constexpr std::string_view kServiceHost = "api.openai.com";
inline constexpr std::string_view kImageModel = "gpt-image-2";
inline constexpr std::string_view kTextModel = "gpt-5.6-terra";
inline constexpr std::string_view kPathResponses = "/v1/responses";
inline constexpr std::string_view kPathImageEdits = "/v1/images/edits";
inline constexpr std::string_view kPathImageGenerations = "/v1/images/generations";
inline constexpr std::string_view kPathImageModel = "/v1/models/gpt-image-2";
inline constexpr std::string_view kPathTextModel = "/v1/models/gpt-5.6-terra";
inline constexpr Duration kServiceRequestTimeout = std::chrono::seconds(120);
inline constexpr Duration kServiceConnectTimeout = std::chrono::seconds(10);
// Values one answer of the service (an image or text response, a model
// record, an error) may parse into. Each holds a few dozen; its pictures and
// texts are strings, however long.
inline constexpr size_t kMaxServiceAnswerValues = 4096;

// "provider destination rejected", "provider path rejected", "provider
// header rejected", "provider resolution failed", "provider address
// rejected", "provider connection failed".
const Error& ErrDestinationRejected();
const Error& ErrPathRejected();
const Error& ErrHeaderRejected();
const Error& ErrResolutionFailed();
const Error& ErrAddressRejected();
const Error& ErrConnectionFailed();

// Whether an address (text form) may be connected to: global unicast, not
// private, outside the documentation, shared, benchmarking, reserved and
// NAT64 ranges; an IPv4-mapped IPv6 address is judged as its IPv4 address.
[[nodiscard]] bool IsPublicServiceAddress(std::string_view address);

struct ServiceEndpoint {
  std::string host{kServiceHost};
  int port = 443;
  // Addresses of host (text form), in the resolver's order.
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> resolve;
  std::function<bool(std::string_view address)> addressAllowed;
  // Trusted roots in PEM replacing the system's; empty in production.
  std::string ca_pem;
  // The layer below the checks; empty means libcurl.
  httpclient::RoundTripFunc round_trip;

  // "host" on port 443, else "host:port".
  std::string Authority() const;
  // "https://<authority><path>".
  std::string URL(std::string_view path) const;
};

// The real service: the system resolver and the public-address rule.
[[nodiscard]] ServiceEndpoint DefaultServiceEndpoint();

// The request check alone: scheme, authority, user information, query,
// fragment, then the path.
[[nodiscard]] Status CheckServiceRequestURL(std::string_view url, const ServiceEndpoint& endpoint);

// Every header name and value free of control characters (a value may hold
// a tab): text such as a key with a line break in it never becomes a
// header line of its own.
[[nodiscard]] Status CheckServiceRequestHeaders(const httpclient::Headers& headers);

// The client for endpoint: the checks, resolution and pinning above around
// its round trip; 120 s per request, redirects returned unfollowed.
[[nodiscard]] httpclient::ClientPtr NewServiceClient(ServiceEndpoint endpoint);

// getaddrinfo for IPv4 and IPv6 on a helper thread, so ctx bounds the wait.
[[nodiscard]] Result<std::vector<std::string>> SystemResolve(const Context& ctx, const std::string& host);

}  // namespace glowdeck::aitheme
