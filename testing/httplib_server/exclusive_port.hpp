// cpp-httplib binds its listening socket with SO_REUSEPORT by default, so a
// second listener on a port that is already taken binds as well and the
// kernel shares the connections between the two: a test double of one run
// would answer another run's requests, and a taken port would never show.
// Servers here bind with SO_REUSEADDR only, which still lets a port whose
// last connections wait in TIME_WAIT be bound again.
//
// Header only: the usage tool's double is built without sanitizers and
// links none of the libraries.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

namespace glowdeck::httplib_server {

// Call before the server binds (bind_to_port, bind_to_any_port, listen).
inline void BindExclusively(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

}  // namespace glowdeck::httplib_server
