// glowdeck_wifi_sim: a simulated Glowdeck on HTTP for end-to-end scripts.
//   glowdeck_wifi_sim [--listen HOST:PORT] [--device-id ID] [--board B]
//                     [--firmware V] [--token T] [--cable-pairing-only]
//                     [--swallow-body-bytes N]
// --swallow-body-bytes closes the connection without a reply on every
// request whose body is exactly N bytes, as a link that drops large frames.
// Prints "listening http://HOST:PORT" once ready; runs until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

int main(int argc, char** argv) {
  glowdeck::sim::WiFiSimOptions opts;
  int64_t swallow_body_bytes = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      std::string v = value();
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--listen wants HOST:PORT\n");
        return 2;
      }
      opts.host = v.substr(0, colon);
      if (opts.host.size() > 1 && opts.host.front() == '[') opts.host = opts.host.substr(1, opts.host.size() - 2);
      opts.port = std::stoi(v.substr(colon + 1));
    } else if (arg == "--device-id") {
      opts.device_id = value();
    } else if (arg == "--board") {
      opts.board = value();
    } else if (arg == "--firmware") {
      opts.firmware = value();
    } else if (arg == "--token") {
      opts.token = value();
    } else if (arg == "--cable-pairing-only") {
      opts.wifi_pairing = false;
    } else if (arg == "--swallow-body-bytes") {
      swallow_body_bytes = std::stoll(value());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  glowdeck::sim::WiFiSim sim(opts);
  if (swallow_body_bytes >= 0) {
    glowdeck::sim::FaultRule swallow;
    swallow.body_bytes = swallow_body_bytes;
    swallow.kind = glowdeck::sim::FaultKind::kCloseWithoutReply;
    swallow.times = -1;
    sim.AddFault(swallow);
  }
  if (auto st = sim.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", sim.BaseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
