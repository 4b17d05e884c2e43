#include "aitheme/service_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/off_thread.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::aitheme {
namespace {

constexpr std::array<std::string_view, 5> kAdmittedServicePaths = {
    kPathResponses, kPathImageEdits, kPathImageGenerations, kPathImageModel, kPathTextModel};

struct ServiceNet4 {
  uint32_t base;
  int bits;
};
struct ServiceNet6 {
  std::array<uint8_t, 16> base;
  int bits;
};

bool InNet4(uint32_t a, ServiceNet4 n) {
  const uint32_t mask = n.bits == 0 ? 0 : ~uint32_t{0} << (32 - n.bits);
  return (a & mask) == (n.base & mask);
}

bool InNet6(const uint8_t* a, const ServiceNet6& n) {
  int bits = n.bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (n.base[i] & mask)) return false;
  }
  return true;
}

constexpr uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

bool PublicServiceV4(uint32_t a) {
  static constexpr ServiceNet4 kRefused[] = {
      // not global unicast
      {V4(0, 0, 0, 0), 32}, {V4(255, 255, 255, 255), 32}, {V4(127, 0, 0, 0), 8}, {V4(224, 0, 0, 0), 4},
      {V4(169, 254, 0, 0), 16},
      // private
      {V4(10, 0, 0, 0), 8}, {V4(172, 16, 0, 0), 12}, {V4(192, 168, 0, 0), 16},
      // this network, shared, IETF protocol, documentation, benchmarking,
      // reserved
      {V4(0, 0, 0, 0), 8}, {V4(100, 64, 0, 0), 10}, {V4(192, 0, 0, 0), 24}, {V4(192, 0, 2, 0), 24},
      {V4(198, 18, 0, 0), 15}, {V4(198, 51, 100, 0), 24}, {V4(203, 0, 113, 0), 24}, {V4(240, 0, 0, 0), 4}};
  for (const auto& n : kRefused) {
    if (InNet4(a, n)) return false;
  }
  return true;
}

bool PublicServiceV6(const uint8_t* a) {
  static const ServiceNet6 kRefused[] = {
      {{}, 128},                                                         // ::
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},           // ::1
      {{0xff}, 8},                                                       // multicast
      {{0xfe, 0x80}, 10},                                                // link-local
      {{0xfc}, 7},                                                       // unique local
      {{0x20, 0x01, 0x0d, 0xb8}, 32},                                    // documentation
      {{0, 0x64, 0xff, 0x9b}, 96},                                       // NAT64
      {{0, 0x64, 0xff, 0x9b, 0, 0x01}, 48},                              // local NAT64
  };
  for (const auto& n : kRefused) {
    if (InNet6(a, n)) return false;
  }
  return true;
}

Result<std::vector<std::string>> ServiceGetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(Errorf("lookup {}: {}", host, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    std::string s(text);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(std::move(s));
  }
  freeaddrinfo(res);
  return out;
}

Result<httpclient::Response> ServiceRoundTrip(const ServiceEndpoint& endpoint, const httpclient::Request& req) {
  if (auto st = CheckServiceRequestURL(req.url, endpoint); !st) return Fail(st.error());
  if (auto st = CheckServiceRequestHeaders(req.headers); !st) return Fail(st.error());
  if (!endpoint.resolve) return Fail(ErrResolutionFailed());
  auto addrs = endpoint.resolve(req.ctx, endpoint.host);
  if (!addrs || addrs->empty()) {
    if (req.ctx.Done()) return Fail(*req.ctx.Err());
    return Fail(ErrResolutionFailed());
  }
  // The whole answer is judged before anything is dialled, so a private
  // address cannot hide behind a public one that fails to connect.
  for (const auto& a : *addrs) {
    if (!endpoint.addressAllowed || !endpoint.addressAllowed(a)) return Fail(ErrAddressRejected());
  }
  httpclient::Request pinned = req;
  pinned.pinned_addresses = *addrs;
  pinned.connect_timeout = kServiceConnectTimeout;
  pinned.proxy_from_environment = false;
  pinned.ca_pem = endpoint.ca_pem;
  auto res = endpoint.round_trip ? endpoint.round_trip(pinned) : httpclient::CurlRoundTrip(pinned);
  if (!res && Is(res.error(), httpclient::ErrConnectFailed())) return Fail(ErrConnectionFailed());
  return res;
}

}  // namespace

const Error& ErrDestinationRejected() {
  static const Error e = NewError("provider destination rejected");
  return e;
}
const Error& ErrPathRejected() {
  static const Error e = NewError("provider path rejected");
  return e;
}
const Error& ErrHeaderRejected() {
  static const Error e = NewError("provider header rejected");
  return e;
}
const Error& ErrResolutionFailed() {
  static const Error e = NewError("provider resolution failed");
  return e;
}
const Error& ErrAddressRejected() {
  static const Error e = NewError("provider address rejected");
  return e;
}
const Error& ErrConnectionFailed() {
  static const Error e = NewError("provider connection failed");
  return e;
}

bool IsPublicServiceAddress(std::string_view address) {
  const std::string s(address);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return PublicServiceV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t a = 0;
    std::memcpy(&a, v6.s6_addr + 12, 4);
    return PublicServiceV4(ntohl(a));
  }
  return PublicServiceV6(v6.s6_addr);
}

std::string ServiceEndpoint::Authority() const {
  return port == 443 ? host : host + ":" + std::to_string(port);
}

std::string ServiceEndpoint::URL(std::string_view path) const {
  return "https://" + Authority() + std::string(path);
}

ServiceEndpoint DefaultServiceEndpoint() {
  ServiceEndpoint e;
  e.resolve = SystemResolve;
  e.addressAllowed = IsPublicServiceAddress;
  return e;
}

Status CheckServiceRequestURL(std::string_view url, const ServiceEndpoint& endpoint) {
  auto u = httpclient::ParseURL(url);
  if (!u || u->scheme != "https" || u->host != endpoint.Authority() || u->has_userinfo || !u->raw_query.empty() ||
      u->force_query || u->has_fragment || !u->opaque.empty()) {
    return Fail(ErrDestinationRejected());
  }
  for (auto p : kAdmittedServicePaths) {
    if (u->path == p) return Ok();
  }
  return Fail(ErrPathRejected());
}

Status CheckServiceRequestHeaders(const httpclient::Headers& headers) {
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  for (const auto& [name, value] : headers.entries()) {
    if (name.empty() || std::any_of(name.begin(), name.end(), [&](char c) { return control(c) || c == ':'; }) ||
        std::any_of(value.begin(), value.end(), [&](char c) { return c != '\t' && control(c); })) {
      return Fail(ErrHeaderRejected());
    }
  }
  return Ok();
}

httpclient::ClientPtr NewServiceClient(ServiceEndpoint endpoint) {
  auto c = std::make_shared<httpclient::Client>();
  c->timeout = kServiceRequestTimeout;
  c->follow_redirects = false;
  c->proxy_from_environment = false;
  c->round_trip = [endpoint = std::move(endpoint)](const httpclient::Request& req) {
    return ServiceRoundTrip(endpoint, req);
  };
  return c;
}

Result<std::vector<std::string>> SystemResolve(const Context& ctx, const std::string& host) {
  // getaddrinfo cannot be cancelled: a caller whose context ends stops
  // waiting for it.
  return WaitOffThread<std::vector<std::string>>(ctx, [host] { return ServiceGetAddrInfo(host); });
}

}  // namespace glowdeck::aitheme
