#include "testing/httplib_server/acceptable_port.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace glowdeck::httplib_server {
namespace {

// A free port on host that acceptable takes, or 0. Turned-down ports stay
// bound until the end so the kernel does not offer them again.
int ProbePort(const std::string& host, const std::function<bool(int)>& acceptable) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return 0;
  std::vector<int> held;
  int found = 0;
  for (int i = 0; i < 64 && found == 0; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in bound = addr;
    socklen_t len = sizeof bound;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      ::close(fd);
      break;
    }
    const int port = ntohs(bound.sin_port);
    if (acceptable(port)) {
      found = port;
      ::close(fd);
    } else {
      held.push_back(fd);
    }
  }
  for (const int fd : held) ::close(fd);
  return found;
}

}  // namespace

bool PortAvoids(int port, const std::vector<std::string_view>& texts) {
  const std::string digits = std::to_string(port);
  return std::ranges::none_of(texts, [&](std::string_view t) { return digits.find(t) != std::string::npos; });
}

int BindToAcceptablePort(httplib::Server& server, const std::string& host,
                         const std::function<bool(int)>& acceptable) {
  in_addr ipv4{};
  if (::inet_pton(AF_INET, host.c_str(), &ipv4) != 1) return server.bind_to_any_port(host);
  // Another process may take the port between the probe and the bind.
  for (int i = 0; i < 8; ++i) {
    const int port = ProbePort(host, acceptable);
    if (port <= 0) return -1;
    if (server.bind_to_port(host, port)) return port;
  }
  return -1;
}

}  // namespace glowdeck::httplib_server
