// esp-rom-sim: a simulated ESP8266 ROM boot loader on a pseudo-terminal for
// end-to-end scripts. Prints the port path on the first line of standard
// output and runs until SIGINT or SIGTERM; then writes the flashed bytes to
// the --out file, when given, and a summary line to standard error (the
// blocks it counts are the FLASH_DATA blocks the loader accepted).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "testing/esp_rom_sim/esp_rom_sim.hpp"

namespace {

void Usage() {
  std::cerr << "usage: esp-rom-sim [--chip-id HEX16] [--out FILE] [--silent] [--ignore-syncs N]\n"
               "                   [--reject-block N[:COUNT]] [--silent-block N] [--reject-flash-begin]\n"
               "                   [--stale-sync] [--bad-escape] [--split BYTES] [--erase-ms-per-mib MS]\n";
}

}  // namespace

// Exit status 2 means bad arguments, 1 a port or output file that failed, and 0 a run ended by a
// signal. All options are read before the port is opened, so a bad one leaves no path on standard
// output.
int main(int argc, char** argv) {
  using glowdeck::sim::RomFaults;
  RomFaults faults;
  std::string out_path;
  uint32_t reg50 = 0xC0DB0A50;
  uint32_t reg54 = 0x00DB1754;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      // Takes the option's argument and moves i onto it, so the loop's own ++i lands on the next
      // option. With nothing left it ends the process instead of returning an empty string.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
          Usage();
          std::exit(2);
        }
        return argv[++i];
      };
      if (arg == "--chip-id") {
        std::string id = value();
        // Sixteen digits are two 32-bit registers of eight digits each. The first half goes to
        // reg54 because ChipID prints that one first: "00db1754c0db0a50" gives the two defaults
        // above.
        if (id.size() != 16) {
          Usage();
          return 2;
        }
        reg54 = static_cast<uint32_t>(std::stoul(id.substr(0, 8), nullptr, 16));
        reg50 = static_cast<uint32_t>(std::stoul(id.substr(8), nullptr, 16));
      } else if (arg == "--out") {
        out_path = value();
      } else if (arg == "--silent") {
        faults.silent = true;
      } else if (arg == "--ignore-syncs") {
        faults.ignore_syncs = std::stoul(value());
      } else if (arg == "--reject-block") {
        std::string block_arg = value();
        size_t colon = block_arg.find(':');
        uint32_t block = static_cast<uint32_t>(std::stoul(block_arg.substr(0, colon)));
        // Without a colon the substr above took the whole argument and the block is refused for
        // good. With one, "3:2" refuses the first two sends of block 3.
        int count = colon == std::string::npos ? glowdeck::sim::kRejectAlways : std::stoi(block_arg.substr(colon + 1));
        faults.reject_block[block] = count;
      } else if (arg == "--silent-block") {
        faults.silent_blocks.insert(static_cast<uint32_t>(std::stoul(value())));
      } else if (arg == "--reject-flash-begin") {
        faults.reject_flash_begin = true;
      } else if (arg == "--stale-sync") {
        faults.stale_sync_before_reply = true;
      } else if (arg == "--bad-escape") {
        faults.bad_escape_before_reply = true;
      } else if (arg == "--split") {
        faults.split_reply_bytes = std::stoul(value());
      } else if (arg == "--erase-ms-per-mib") {
        faults.erase_per_mib = std::chrono::milliseconds(std::stol(value()));
      } else {
        Usage();
        return 2;
      }
    }
  } catch (const std::exception&) {
    // The std::sto* calls throw on text without a number and on one out of range, and both end
    // here.
    Usage();
    return 2;
  }

  // sigwait needs its signals blocked: otherwise their default action would end the process before
  // the output file and the summary are written.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto model = std::make_shared<glowdeck::sim::RomLoaderModel>(reg50, reg54);
  // Set before the port exists, so the very first request is already answered under these faults.
  model->set_faults(faults);
  auto sim = glowdeck::sim::EspRomSim::Start(model);
  if (!sim) {
    std::cerr << "esp-rom-sim: " << sim.error().Message() << "\n";
    return 1;
  }
  // std::endl flushes, so a script reading through a pipe gets the path now and not at exit.
  std::cout << (*sim)->path() << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  sim->reset();

  // Empty when no block was accepted, and --out then gives a file of zero length.
  std::string flash = model->flash();
  if (!out_path.empty()) {
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(flash.data(), static_cast<std::streamsize>(flash.size()));
    // A failed open shows up here as well, since the stream stays in its failed state through the
    // write.
    if (!out) {
      std::cerr << "esp-rom-sim: write " << out_path << " failed\n";
      return 1;
    }
  }
  std::cerr << "esp-rom-sim: chip=" << model->ChipID() << " flash_begins=" << model->begins().size()
            << " blocks_written=" << model->blocks_accepted() << " bad_checksums=" << model->bad_checksums() << "\n";
  return 0;
}
