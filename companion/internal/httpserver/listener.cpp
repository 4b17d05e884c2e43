#include "httpserver/listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/files.hpp"

namespace glowdeck::httpserver {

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

}  // namespace glowdeck::httpserver
