#include "testing/httplib_server/listening.hpp"

#include <httplib.h>

#include "testing/httplib_server/library_tables.hpp"

namespace glowdeck::httplib_server {

bool ListenInBackground(httplib::Server& server, std::thread& thread, std::chrono::milliseconds limit) {
  MakeLibraryTables();
  thread = std::thread([&server] { server.listen_after_bind(); });
  // The loop sets its running flag first thing; a short poll is enough.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace glowdeck::httplib_server
