// reference-server: the plain server scripts/bench-idle (and latency
// benchmarks) run beside the daemon. Prints its origin
// ("http://127.0.0.1:PORT") on the first line of standard output and serves
// until SIGINT or SIGTERM.
//   reference-server [--port N] [--health-body FILE] [--tick-file FILE]
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "testing/reference_server/reference_server.hpp"

namespace {

glowdeck::reference::ReferenceServer* g_server = nullptr;

void OnStopSignal(int) {
  if (g_server != nullptr) g_server->Stop();
}

int Usage() {
  std::cerr << "usage: reference-server [--port N] [--health-body FILE] [--tick-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  glowdeck::reference::ReferenceServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      options.port = std::stoi(value);
    } else if (arg == "--health-body") {
      std::ifstream in(value, std::ios::binary);
      if (!in) {
        std::cerr << "reference-server: cannot read " << value << "\n";
        return 1;
      }
      std::ostringstream body;
      body << in.rdbuf();
      options.health_body = body.str();
    } else if (arg == "--tick-file") {
      options.tick_file = value;
    } else {
      return Usage();
    }
  }
  std::string error;
  auto server = glowdeck::reference::ReferenceServer::Listen(std::move(options), &error);
  if (!server) {
    std::cerr << "reference-server: " << error << "\n";
    return 1;
  }
  g_server = server.get();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("http://127.0.0.1:%d\n", server->port());
  std::fflush(stdout);
  server->Run();
  return 0;
}
