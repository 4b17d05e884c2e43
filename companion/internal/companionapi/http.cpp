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

Request::Request(const httplib::Request& http, std::string body)
    : http_(http), kind_(Kind::kMemory), memory_(std::move(body)) {}

Request::Request(const httplib::Request& http, const httplib::ContentReader& reader)
    : http_(http), kind_(Kind::kStream), reader_(&reader) {}

std::string Request::header(std::string_view name) const { return http_.get_header_value(std::string(name).c_str()); }

Result<Request::Body> Request::ReadBody(size_t limit, const std::function<bool()>& expired) {
  if (read_) return *read_;
  Body body;
  if (kind_ == Kind::kMemory) {
    body.truncated = memory_.size() > limit;
    body.data = memory_.substr(0, limit);
    read_ = body;
    return *read_;
  }
  if (kind_ == Kind::kNone) {
    read_ = Result<Body>(Fail(NewError("request has no body")));
    return *read_;
  }
  bool ok = (*reader_)([&](const char* data, size_t n) {
    if (expired && expired()) {
      body.expired = true;
      return false;
    }
    size_t room = limit - body.data.size();
    if (n > room) {
      body.data.append(data, room);
      body.truncated = true;
      return false;  // stop pulling: the rest stays on the connection
    }
    body.data.append(data, n);
    return true;
  });
  if (body.truncated || body.expired) {
    dirty_ = true;
    read_ = body;
  } else if (!ok) {
    dirty_ = true;
    read_ = Result<Body>(Fail(NewError("read request body: connection failed")));
  } else {
    read_ = body;
  }
  return *read_;
}

bool Request::Finish(size_t drain_limit) {
  if (kind_ != Kind::kStream) return true;
  if (read_) return !dirty_;
  size_t seen = 0;
  bool ok = (*reader_)([&](const char*, size_t n) {
    seen += n;
    return seen <= drain_limit;
  });
  read_ = Result<Body>(Fail(NewError("request body already dropped")));
  dirty_ = !ok;
  return ok;
}

// ---- Router -----------------------------------------------------------------

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/' || !handler) {
    fmt::print(stderr, "companionapi: invalid route {:?}\n", pattern);
    std::abort();
  }
  auto [it, inserted] = routes_.emplace(std::move(pattern), std::move(handler));
  if (!inserted) {
    fmt::print(stderr, "companionapi: route {} registered twice\n", it->first);
    std::abort();
  }
}

const Handler* Router::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // The longest subtree pattern that is a prefix of path. Subtree patterns
  // are few, so a scan is cheaper than keeping a second index.
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.back() != '/' || pattern.size() <= best_len) continue;
    if (path.starts_with(pattern)) {
      best = &handler;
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
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Fail(Wrap(op, Errorf("invalid port {:?}", port_text)));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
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
    int err = errno;
    ::close(fd);
    return Fail(Wrap(op, SyscallError("bind", err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(op, SyscallError("listen", err)));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(op, SyscallError("getsockname", err)));
  }
  return Listener(fd, host, ntohs(sa.sin_port));
}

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

int Listener::Release() { return std::exchange(fd_, -1); }

}  // namespace glowdeck::companionapi
