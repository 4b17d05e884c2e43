// glowdeck_wifi_sim: a simulated Glowdeck on HTTP for end-to-end scripts.
//   glowdeck_wifi_sim [--listen HOST:PORT] [--device-id ID] [--board B]
//                     [--firmware V] [--token T] [--cable-pairing-only]
//                     [--swallow-body-bytes N] [--next-firmware V]
//                     [--reboot-ms N] [--raw-upload-port PORT]
//                     [--cable-only-updates]
// --swallow-body-bytes closes the connection without a reply on every
// request whose body is exactly N bytes, as a link that drops large frames.
// After an accepted firmware upload the device restarts for --reboot-ms and
// then reports --next-firmware; --raw-upload-port opens the raw upload
// listener (0: any free port, printed as "raw-upload PORT" on the next line).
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
    } else if (arg == "--next-firmware") {
      opts.next_firmware = value();
    } else if (arg == "--reboot-ms") {
      opts.reboot_delay = std::chrono::milliseconds(std::stoll(value()));
    } else if (arg == "--raw-upload-port") {
      opts.raw_upload = true;
      opts.raw_port = std::stoi(value());
    } else if (arg == "--cable-only-updates") {
      opts.cable_only_updates = true;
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
  if (sim.raw_port() > 0) std::printf("raw-upload %d\n", sim.raw_port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
