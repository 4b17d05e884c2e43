/*
 * Fetches theme packs and other bodies over HTTPS while keeping the connection away from addresses
 * the policy refuses. A URL is first checked for scheme, credentials and a literal address, then
 * the client from SecureRemoteClient resolves the host and connects only to the addresses it has
 * just checked. Redirect targets pass the same URL check. AddressPolicy carries the address rule,
 * the lookup and the trusted certificates through all these steps, so a caller can replace them
 * together. A downloaded pack is verified against its digest and size before it is loaded.
 */
#include "themepack/remote.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/off_thread.hpp"
#include "base/text.hpp"
#include "themepack/themepack.hpp"

namespace glowdeck::themepack {
namespace {

// Converts to host byte order, which the prefix arithmetic and Quad use.
uint32_t V4(const IpAddress& a) { return ntohl(a.v4.s_addr); }

bool InPrefix4(uint32_t addr, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

constexpr uint32_t Quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The two ranges that are no fixed category of their own.
struct Prefix4 {
  uint32_t net;
  int bits;
};
constexpr Prefix4 kExtraBlocked[] = {{Quad(100, 64, 0, 0), 10}, {Quad(198, 18, 0, 0), 15}};

bool IsPublic4(uint32_t a) {
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  if (InPrefix4(a, Quad(127, 0, 0, 0), 8) || InPrefix4(a, Quad(10, 0, 0, 0), 8) ||
      InPrefix4(a, Quad(172, 16, 0, 0), 12) || InPrefix4(a, Quad(192, 168, 0, 0), 16) ||
      InPrefix4(a, Quad(169, 254, 0, 0), 16) || InPrefix4(a, Quad(224, 0, 0, 0), 4)) {
    return false;
  }
  for (const auto& p : kExtraBlocked) {
    if (InPrefix4(a, p.net, p.bits)) return false;
  }
  return true;
}

// Expects a real IPv6 address: IpAddress::Parse has already turned the IPv4-mapped form into IPv4,
// where the IPv4 ranges apply.
bool IsPublic6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return false;
  if ((b[0] & 0xFE) == 0xFC) return false;                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;   // fe80::/10
  if (b[0] == 0xFF) return false;                            // ff00::/8
  return true;
}

Error Blocked(std::string_view what, const IpAddress& a) { return Errorf("remote theme {} {}", what, a.String()); }

// Asking for stream sockets keeps the resolver from listing an address once per socket type.
// Entries that are neither IPv4 nor IPv6 are skipped, so the list can come back empty without an
// error; ResolvePublicAddresses handles that.
Result<std::vector<IpAddress>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(Errorf("lookup {}: {}", host, ToLower(gai_strerror(rc))));
  std::vector<IpAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // Going through text and Parse gives resolved addresses the same normal form as literal ones,
    // including the unwrapping of mapped IPv4.
    if (auto ip = IpAddress::Parse(text)) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

// One exchange through addresses that were just resolved and checked; the
// name is never looked up again by the transfer.
Result<httpclient::Response> PinnedRoundTrip(const AddressPolicy& policy, Duration limit,
                                             const httpclient::Request& req) {
  auto u = httpclient::ParseURL(req.url);
  if (!u) return Fail(Wrap("parse remote address", u.error()));
  // Runs for each exchange, so the host of a redirect is resolved and checked afresh.
  auto addrs = ResolvePublicAddresses(req.ctx, u->Hostname(), policy);
  if (!addrs) return Fail(addrs.error());
  // The caller's request is const, so the addresses and connection settings go into a copy.
  httpclient::Request pinned = req;
  for (const auto& a : *addrs) pinned.pinned_addresses.push_back(a.String());
  pinned.connect_timeout = limit;
  pinned.keepalive = std::chrono::seconds(30);
  pinned.ca_pem = policy.ca_pem;
  auto res = httpclient::CurlRoundTrip(pinned);
  // No pinned address opened.
  if (!res && Is(res.error(), httpclient::ErrConnectFailed())) {
    return Fail(Wrap("connect to validated remote host", res.error()));
  }
  return res;
}

}  // namespace

// Copies the text first because inet_pton needs a terminated string. Returns nothing for a host
// name, which callers use to tell names from literal addresses.
std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), &a.v4) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a.v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a.v6)) {
      std::memcpy(&a.v4, a.v6.s6_addr + 12, 4);
      a.v6 = in6_addr{};
      a.family = AF_INET;
    } else {
      a.family = AF_INET6;
    }
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::String() const {
  char text[INET6_ADDRSTRLEN] = {0};
  if (family == AF_INET) return inet_ntop(AF_INET, &v4, text, sizeof text);
  if (family == AF_INET6) return inet_ntop(AF_INET6, &v6, text, sizeof text);
  return "invalid IP";
}

bool IpAddress::operator==(const IpAddress& o) const {
  if (family != o.family) return false;
  if (family == AF_INET) return v4.s_addr == o.v4.s_addr;
  if (family == AF_INET6) return std::memcmp(&v6, &o.v6, sizeof v6) == 0;
  return true;
}

// An address of neither family counts as not public, so an unset one is refused.
bool IsPublicRemoteAddress(const IpAddress& a) {
  if (a.family == AF_INET) return IsPublic4(V4(a));
  if (a.family == AF_INET6) return IsPublic6(a.v6);
  return false;
}

const AddressPolicy& DefaultAddressPolicy() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are being destroyed.
  static const AddressPolicy* policy = new AddressPolicy{IsPublicRemoteAddress, SystemLookup, ""};
  return *policy;
}

// The host is captured by value because the lookup may still be running after the caller has
// stopped waiting and its string is gone.
Result<std::vector<IpAddress>> SystemLookup(const Context& ctx, const std::string& host) {
  // getaddrinfo cannot be cancelled: a caller whose context ends stops
  // waiting for it.
  return WaitOffThread<std::vector<IpAddress>>(ctx, [host] { return GetAddrInfo(host); });
}

// Works without any lookup: only a literal address in the URL is tested here. A host name passes
// and is checked when ResolvePublicAddresses resolves it for the connection.
Status ValidatePublicHTTPSURL(const httpclient::Url* url, const AddressPolicy& policy) {
  if (url == nullptr || url->scheme != "https") return Fail(NewError("remote theme downloads require HTTPS"));
  const std::string host = url->Hostname();
  if (url->has_userinfo || TrimSpaceView(host).empty()) {
    return Fail(NewError("remote theme URL must not contain credentials and must include a host"));
  }
  if (auto ip = IpAddress::Parse(host); ip && !policy.allowed(*ip)) return Fail(Blocked("URL resolves to blocked address", *ip));
  return Ok();
}

Status ValidatePublicHTTPSReference(std::string_view location, const AddressPolicy& policy) {
  auto u = httpclient::ParseURL(TrimSpace(location));
  if (!u) return Fail(Wrap("parse remote URL", u.error()));
  return ValidatePublicHTTPSURL(&*u, policy);
}

Result<std::vector<IpAddress>> ResolvePublicAddresses(const Context& ctx, std::string_view raw_host,
                                                      const AddressPolicy& policy) {
  // IPv6 literals may arrive in URL brackets, which Parse wouldn't accept.
  std::string_view host = raw_host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (auto ip = IpAddress::Parse(host)) {
    if (!policy.allowed(*ip)) return Fail(Blocked("URL resolves to blocked address", *ip));
    return std::vector<IpAddress>{*ip};
  }
  auto addrs = policy.lookup(ctx, std::string(host));
  if (!addrs) return Fail(Wrap("resolve remote theme host", addrs.error()));
  if (addrs->empty()) return Fail(NewError("remote theme host has no addresses"));
  for (const auto& a : *addrs) {
    if (!policy.allowed(a)) return Fail(Blocked("host includes blocked address", a));
  }
  return std::move(*addrs);
}

httpclient::ClientPtr SecureRemoteClient(Duration limit, const AddressPolicy& policy) {
  auto c = std::make_shared<httpclient::Client>();
  c->timeout = limit;
  c->follow_redirects = true;
  // A proxy would open the connection itself, and the pinned addresses would then have no effect.
  c->proxy_from_environment = false;
  // The policy is captured by value because the client can outlive the caller's object. The
  // redirect is refused once five requests have been made.
  c->check_redirect = [policy](const httpclient::Url& target, int requests_made) -> Status {
    if (requests_made >= 5) return Fail(NewError("too many remote redirects"));
    return ValidatePublicHTTPSURL(&target, policy);
  };
  c->round_trip = [policy, limit](const httpclient::Request& req) { return PinnedRoundTrip(policy, limit, req); };
  return c;
}

namespace {

// How much of a refusing host's answer its error quotes.
constexpr int64_t kErrorBodyQuoteBytes = 512;

}  // namespace

Result<httpclient::Response> DownloadBody(const httpclient::Client& client, const std::string& url,
                                          int64_t max_body_bytes, std::string_view what) {
  httpclient::Request req;
  req.url = url;
  req.max_body_bytes = max_body_bytes;
  // An error answer is quoted by its start only: nothing more is read.
  req.max_error_body_bytes = kErrorBodyQuoteBytes;
  auto res = client.Do(std::move(req));
  if (!res) return Fail(Wrap(what, res.error()));
  if (!res->Success()) {
    // Cut first and trimmed afterwards, so the quoted text can be shorter than 512 bytes even when
    // the body is longer.
    const std::string body = TrimSpace(std::string_view(res->body).substr(0, kErrorBodyQuoteBytes));
    return Fail(Errorf("{}: status={} body={}", what, res->status, Quote(body)));
  }
  return res;
}

// ---- Pack downloads ------------------------------------------------------------

Result<Pack> LoadRemoteZip(const std::string& url, std::string_view sha256, int64_t size,
                           const AddressPolicy& policy) {
  // Checked before a client is built, so a refused URL causes no lookup and no connection.
  if (auto st = ValidatePublicHTTPSReference(url, policy); !st) {
    return Fail(Wrap("download theme pack zip", st.error()));
  }
  auto client = SecureRemoteClient(kPackDownloadLimit, policy);
  return LoadRemoteZipWithClient(*client, url, sha256, size);
}

// Takes the client from the caller and does no URL check of its own; LoadRemoteZip does that
// first.
Result<Pack> LoadRemoteZipWithClient(const httpclient::Client& client, const std::string& url, std::string_view sha256,
                                     int64_t size) {
  // The cap lies one byte above the archive limit, so an archive of exactly kMaxArchiveBytes stays
  // below it.
  auto res = DownloadBody(client, url, kMaxArchiveBytes + 1, "download theme pack zip");
  if (!res) return Fail(res.error());
  // Must come before LoadZipBytes, so that an archive failing the check is never unpacked.
  if (auto st = VerifyPackArchive(res->body, sha256, size); !st) return Fail(st.error());
  return LoadZipBytes(url, res->body);
}

}  // namespace glowdeck::themepack
