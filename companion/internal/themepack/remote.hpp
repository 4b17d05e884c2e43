// Fetching theme catalogs and packs from the internet without letting an
// outside location reach this machine or its network: https only, no
// credentials in the URL, the host resolved once to addresses that must all
// be public and the connection pinned to them, every redirect checked again
// (at most 4), no proxy, the whole exchange bounded.
//
// Everything is safe from any number of tasks at once; each download builds
// its own client.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::themepack {

// An IPv4 or IPv6 address; IPv4 in IPv6 form is kept as IPv4.
struct IpAddress {
  int family = 0;  // 0: none, AF_INET or AF_INET6
  in6_addr v6{};
  in_addr v4{};

  static std::optional<IpAddress> Parse(std::string_view text);
  // Standard text form ("10.0.0.1", "::1"); "invalid IP" for none.
  std::string String() const;
  bool operator==(const IpAddress& o) const;
};

// False for the empty address, unspecified, broadcast, loopback, private,
// unique local, link-local, multicast, shared (100.64.0.0/10) and
// benchmarking (198.18.0.0/15) addresses.
[[nodiscard]] bool IsPublicRemoteAddress(const IpAddress& a);

// Which addresses a download may reach, and how names are looked up.
// Production uses DefaultAddressPolicy(); only tests, reaching a loopback
// double, pass another.
struct AddressPolicy {
  std::function<bool(const IpAddress&)> allowed;
  // The system resolver, bounded by the context.
  std::function<Result<std::vector<IpAddress>>(const Context&, const std::string& host)> lookup;
  // Trusted roots in PEM instead of the system's (a test CA); empty in
  // production.
  std::string ca_pem;
};
[[nodiscard]] const AddressPolicy& DefaultAddressPolicy();

// The system resolver (IPv4 and IPv6) on a helper thread, so the context
// bounds the wait.
[[nodiscard]] Result<std::vector<IpAddress>> SystemLookup(const Context& ctx, const std::string& host);

[[nodiscard]] Status ValidatePublicHTTPSReference(std::string_view location,
                                                  const AddressPolicy& policy = DefaultAddressPolicy());
[[nodiscard]] Status ValidatePublicHTTPSURL(const httpclient::Url* url,
                                            const AddressPolicy& policy = DefaultAddressPolicy());
[[nodiscard]] Result<std::vector<IpAddress>> ResolvePublicAddresses(const Context& ctx, std::string_view host,
                                                                    const AddressPolicy& policy = DefaultAddressPolicy());

// A client for one download: the whole exchange and each connect bounded
// by limit (15 s for catalogs, 30 s for packs).
[[nodiscard]] httpclient::ClientPtr SecureRemoteClient(Duration limit,
                                                       const AddressPolicy& policy = DefaultAddressPolicy());

// GET url keeping at most max_body_bytes of the reply. A failed exchange
// reads "<what>: <cause>", a status outside 2xx "<what>: status=N body=..."
// with at most 512 bytes of the body, trimmed.
[[nodiscard]] Result<httpclient::Response> DownloadBody(const httpclient::Client& client, const std::string& url,
                                                        int64_t max_body_bytes, std::string_view what);

inline constexpr Duration kPackDownloadLimit = std::chrono::seconds(30);
inline constexpr Duration kCatalogDownloadLimit = std::chrono::seconds(15);

}  // namespace glowdeck::themepack
