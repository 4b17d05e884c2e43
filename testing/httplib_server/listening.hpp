// Starts a cpp-httplib server's accept loop on a thread of its own and
// returns once the loop runs. The library's stop() does nothing before the
// loop is up, so a server stopped right after an unwaited start would keep
// accepting and its thread would never join.
#pragma once

#include <chrono>
#include <thread>

namespace httplib {
class Server;
}

namespace glowdeck::httplib_server {

// The server must be bound already (bind_to_port / bind_to_any_port). Makes
// the library's tables first. False when the loop did not come up within
// limit; the thread is started either way and ends after stop().
[[nodiscard]] bool ListenInBackground(httplib::Server& server, std::thread& thread,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace glowdeck::httplib_server
