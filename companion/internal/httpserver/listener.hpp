// The listening socket a server is given: bound to an IPv4 address, with
// the options every accepted connection inherits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::httpserver {

// "listen tcp <addr>: bind: address already in use" and its kin. The errno
// stays in the chain (ErrnoOf), so callers can tell a port in use apart.
bool IsAddressInUse(const Error& err);

// A bound, listening IPv4 TCP socket; owns the descriptor.
class Listener {
 public:
  // addr is "host:port" with an IPv4 literal host; port 0 picks a free one.
  [[nodiscard]] static Result<Listener> Listen(std::string_view addr);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>" with the port actually bound.
  std::string Addr() const;
  int Release();

 private:
  Listener(int fd, std::string host, int port) : fd_(fd), host_(std::move(host)), port_(port) {}
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
};

}  // namespace glowdeck::httpserver
