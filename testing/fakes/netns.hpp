// Runs one test of the current test program again inside a network
// namespace of its own (`unshare -rn`), where it may make veth pairs and
// private addresses without touching the machine's network.
#pragma once

#include <string>

namespace glowdeck::testing {

struct NetnsRun {
  bool ran = false;  // false: network namespaces are not available here
  int exit_status = -1;
  std::string output;
  // The inner test ran and passed.
  bool Passed() const;
};

// Starts this program under `unshare -rn` with env_name=1 set and the
// gtest filter, and collects its output.
NetnsRun RunTestInNetworkNamespace(const char* env_name, const std::string& gtest_filter);

}  // namespace glowdeck::testing
