/*
 * Gives handlers a bounded view of a request body, finds the route for a path and opens the
 * listening socket. Routes are registered first, and a bad or repeated one aborts the process at
 * once. For each request the admit function sees the head and sets how much body is kept; ReadBody
 * can then cut that further. Listener owns its descriptor until Release hands it to the serve
 * loop.
 */
#include "companionapi/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"

namespace glowdeck::companionapi {

// ---- Request ----------------------------------------------------------------

Request::Request(httplib::Request http, std::string body)
    : http_(std::move(http)), body_(Body{.data = std::move(body)}) {}

Request::Request(httplib::Request http, Result<Body> body, Context ctx)
    : http_(std::move(http)), body_(std::move(body)), ctx_(std::move(ctx)) {}

std::string Request::header(std::string_view name) const { return http_.get_header_value(std::string(name).c_str()); }

std::optional<uint64_t> Request::declared_length() const {
  const std::string text = header("Content-Length");
  // The largest 19-digit number is below 2^64, so the sum cannot overflow; longer texts count as
  // malformed. "120" builds up as 1, 12, 120, while "12a" or "+5" gives no length.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Copies from the stored body, so it can be called again with another limit. With 10 bytes held,
// limit 4 returns 4 bytes marked truncated; limit 10 returns them all, marked truncated only if
// the body was already cut on arrival.
Result<Request::Body> Request::ReadBody(size_t limit) const {
  if (!body_) return Fail(NewError("request has no body"));
  if (!*body_) return Fail(body_->error());
  const Body& whole = **body_;
  Body out;
  out.truncated = whole.truncated || whole.data.size() > limit;
  out.expired = whole.expired;
  out.data = whole.data.substr(0, limit);
  return out;
}

// ---- Router -----------------------------------------------------------------

Admit BodyFor(std::vector<std::string> methods, size_t limit) {
  return [methods = std::move(methods), limit](const Request& head) {
    Admission a;
    for (const auto& m : methods) {
      if (head.method() == m) a.body_limit = limit;
    }
    return a;
  };
}

void Router::Handle(std::string pattern, Handler handler, Admit admit) {
  if (pattern.empty() || pattern.front() != '/' || !handler) {
    fmt::print(stderr, "companionapi: invalid route {:?}\n", pattern);
    std::abort();
  }
  auto [it, inserted] = routes_.emplace(std::move(pattern), Route{std::move(handler), std::move(admit)});
  if (!inserted) {
    // pattern was moved from above, so the name comes from the entry already in the table.
    fmt::print(stderr, "companionapi: route {} registered twice\n", it->first);
    std::abort();
  }
}

const Route* Router::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // The longest subtree pattern that is a prefix of path. Subtree patterns
  // are few, so a scan is cheaper than keeping a second index.
  const Route* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, route] : routes_) {
    // Skipping patterns no longer than the best keeps the longest match: for "/a/b/c", "/a/b/"
    // replaces "/a/". A path "/a" does not match "/a/".
    if (pattern.back() != '/' || pattern.size() <= best_len) continue;
    if (path.starts_with(pattern)) {
      best = &route;
      best_len = pattern.size();
    }
  }
  return best;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& [pattern, _] : routes_) out.push_back(pattern);
  return out;
}

void Router::NotFound(Response& res) {
  res.status = 404;
  res.headers.erase("Content-Type");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// ---- Listener ---------------------------------------------------------------

bool IsAddressInUse(const Error& err) { return ErrnoOf(err) == EADDRINUSE; }

Result<Listener> Listener::Listen(std::string_view addr) {
  const std::string op = fmt::format("listen tcp {}", addr);
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Wrap(op, NewError("missing port in address")));
  std::string host(addr.substr(0, colon));
  std::string port_text(addr.substr(colon + 1));
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // Empty text also leaves end at the terminator, so it needs its own test. A number too big for
  // long is clamped by strtol and fails the range check.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Fail(Wrap(op, Errorf("invalid port {:?}", port_text)));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Names such as "localhost" are not resolved and fail here, as does an empty host.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Fail(Wrap(op, Errorf("not an IPv4 address: {:?}", host)));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(op, SyscallError("socket", errno)));
  int one = 1;
  // Rebinding right after a restart must not fail on TIME_WAIT sockets; a
  // live listener on the port still makes bind fail with EADDRINUSE.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit this. Answers go out in more than one
  // write; with Nagle on, the second waits for the client's delayed ACK
  // (about 40 ms per request on a keep-alive connection).
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Wrap(op, SyscallError("bind", err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(op, SyscallError("listen", err)));
  }
  // With port 0 the system picks the port at bind, so the address is read back to learn it.
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(op, SyscallError("getsockname", err)));
  }
  return Listener(fd, host, ntohs(sa.sin_port));
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), host_(std::move(other.host_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    host_ = std::move(other.host_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Listener::Addr() const { return fmt::format("{}:{}", host_, port_); }

// The caller must close the returned descriptor. Afterwards the destructor does nothing, while
// port() and Addr() still give the bound address.
int Listener::Release() { return std::exchange(fd_, -1); }

}  // namespace glowdeck::companionapi
