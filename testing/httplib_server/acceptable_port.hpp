// Binds a server to a free port that a test accepts. Failure texts carry the
// address, and some callers read status codes out of those texts: a port such
// as 44291 must not turn a timeout into a "429".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
}

namespace glowdeck::httplib_server {

// True when the port's decimal form contains none of texts.
[[nodiscard]] bool PortAvoids(int port, const std::vector<std::string_view>& texts);

// Like bind_to_any_port: the bound port, or -1. Hosts other than an IPv4
// literal take any free port.
[[nodiscard]] int BindToAcceptablePort(httplib::Server& server, const std::string& host,
                                       const std::function<bool(int)>& acceptable);

}  // namespace glowdeck::httplib_server
