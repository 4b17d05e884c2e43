/*
 * Scans /proc to count the live processes of a group, polls that count until it reaches zero, and
 * separately retries a timed run until it yields output.
 */
#include "testing/fakes/process_group.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace glowdeck::testing {

int LiveGroupMembers(pid_t pgid) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name may itself hold spaces or ')', so fields are read after the last one: "7
    // (a) b) S 1 7" gives state S, parent 1, group 7.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    long ppid, pgrp;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

bool GroupGone(pid_t pgid) {
  for (int i = 0; i < 2000; ++i) {
    if (LiveGroupMembers(pgid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string RunUntilChildPrinted(std::chrono::milliseconds first,
                                 const std::function<std::string(std::chrono::milliseconds timeout)>& run) {
  std::string out;
  // A first of 100 ms gives tries of 100, 200, 400, 800, 1600 and 3200 ms.
  for (auto timeout = first; out.empty() && timeout <= first * 32; timeout *= 2) out = run(timeout);
  return out;
}

}  // namespace glowdeck::testing
