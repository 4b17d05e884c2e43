// glowdeck-sim: a simulated Glowdeck on a pseudo-terminal for end-to-end
// scripts. Prints the port path on the first line of standard output, logs
// every line it receives to standard error, and runs until SIGINT or
// SIGTERM. SIGUSR1 restarts the board (it prints its boot hello), SIGUSR2
// unplugs it. Control requests and transfers are answered as a display
// would; --refuse and --ignore script refusals and silence per request op.
// --pairing and --render-health make it a board on current firmware: it
// offers pairing and its health proves what it drew.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"

namespace {

void Usage() {
  std::cerr << "usage: glowdeck-sim [--device-id ID] [--board BOARD] [--firmware VERSION]\n"
               "                    [--legacy] [--silent] [--silent-until-reset]\n"
               "                    [--noise TEXT] [--split-hello BYTES] [--stop-reading]\n"
               "                    [--connection-mode cable|wifi] [--token TOKEN]\n"
               "                    [--pairing] [--render-health]\n"
               "                    [--refuse OP=CODE[:MESSAGE]]... [--ignore OP]...\n";
}

}  // namespace

int main(int argc, char** argv) {
  using glowdeck::sim::CableFaults;
  using glowdeck::sim::DeviceIdentity;
  DeviceIdentity identity;
  CableFaults faults;
  std::string token;
  bool render_health = false;
  std::vector<std::pair<std::string, glowdeck::sim::RequestScript>> scripts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--device-id") {
      identity.device_id = value();
    } else if (arg == "--board") {
      identity.board = value();
    } else if (arg == "--firmware") {
      identity.firmware = value();
    } else if (arg == "--legacy") {
      identity.device_id.clear();
    } else if (arg == "--silent") {
      faults.silent = true;
    } else if (arg == "--silent-until-reset") {
      faults.silent_until_reset = true;
    } else if (arg == "--noise") {
      faults.noise_before_hello = value();
    } else if (arg == "--split-hello") {
      faults.split_hello_bytes = std::stoul(value());
    } else if (arg == "--stop-reading") {
      faults.stop_reading = true;
    } else if (arg == "--connection-mode") {
      identity.connection_mode = value();
    } else if (arg == "--token") {
      token = value();
    } else if (arg == "--pairing") {
      identity.pairing = true;
    } else if (arg == "--render-health") {
      render_health = true;
    } else if (arg == "--refuse") {
      // OP=CODE[:MESSAGE]: every request of OP is answered with an error line.
      std::string spec = value();
      size_t eq = spec.find('=');
      if (eq == std::string::npos) {
        Usage();
        return 2;
      }
      std::string rest = spec.substr(eq + 1);
      size_t colon = rest.find(':');
      glowdeck::sim::RequestScript refuse;
      refuse.code = rest.substr(0, colon);
      refuse.message = colon == std::string::npos ? "refused" : rest.substr(colon + 1);
      scripts.emplace_back(spec.substr(0, eq), refuse);
    } else if (arg == "--ignore") {
      glowdeck::sim::RequestScript silent;
      silent.action = glowdeck::sim::RequestScript::Action::kSilent;
      scripts.emplace_back(value(), silent);
    } else {
      Usage();
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto state = std::make_shared<glowdeck::sim::DeviceState>(identity);
  auto sim = glowdeck::sim::CableSim::Start(state, faults);
  if (!sim) {
    std::cerr << "glowdeck-sim: " << sim.error().Message() << "\n";
    return 1;
  }
  auto requests = glowdeck::sim::CableRequests::Install(**sim);
  if (!token.empty()) requests->set_token(token);
  requests->set_report_render(render_health);
  for (auto& [op, script] : scripts) requests->AddScript(op, script);
  std::cout << (*sim)->path() << std::endl;

  size_t logged = 0;
  for (;;) {
    timespec tick{0, 100'000'000};
    int sig = sigtimedwait(&signals, nullptr, &tick);
    auto lines = (*sim)->ReceivedLines();
    for (; logged < lines.size(); ++logged) std::cerr << "rx " << lines[logged] << "\n";
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGUSR1) (*sim)->Reboot();
    if (sig == SIGUSR2) (*sim)->Disconnect();
  }
  return 0;
}
