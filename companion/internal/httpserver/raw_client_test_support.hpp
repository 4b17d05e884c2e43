// A client socket for tests that must send exactly the bytes they mean (no
// client library cleans them up first) and read the answers back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace glowdeck::httpserver::testsupport {

struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// A client socket on 127.0.0.1 that sends bytes as given and reads answers
// framed by Content-Length. Every wait is bounded (generously).
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed (or reset) the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next answer, or nullopt when the connection ends first. head_only:
  // the answer to a HEAD request, which has no body whatever its
  // Content-Length says.
  std::optional<RawAnswer> Read(std::chrono::seconds limit = std::chrono::seconds(60), bool head_only = false) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        RawAnswer a;
        a.head = buf_.substr(0, end + 2);
        a.status = std::atoi(a.head.substr(9, 3).c_str());
        size_t length = 0;
        if (size_t cl = a.head.find("Content-Length: "); cl != std::string::npos && !head_only) {
          length = std::strtoul(a.head.c_str() + cl + 16, nullptr, 10);
        }
        if (buf_.size() >= end + 4 + length) {
          a.body = buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return a;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // True when the server closes the connection before the deadline (bytes
  // that arrive meanwhile are kept).
  bool ClosedWithin(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Fill(deadline)) {
    }
    return closed_;
  }

  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

}  // namespace glowdeck::httpserver::testsupport
