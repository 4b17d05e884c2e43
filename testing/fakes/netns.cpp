/*
 * Probes whether a namespace can be created, then runs the current test binary again through a
 * shell and a pipe, gathering its output and exit code in a NetnsRun. An early return leaves ran
 * false.
 */
#include "testing/fakes/netns.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace glowdeck::testing {

bool NetnsRun::Passed() const {
  // Exit status 0 alone can also come from a filter that matches nothing or a skipped test.
  return ran && exit_status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos;
}

NetnsRun RunTestInNetworkNamespace(const char* env_name, const std::string& gtest_filter) {
  NetnsRun run;
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return run;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return run;
  // readlink writes no terminator.
  self[n] = '\0';
  // The inner run is one test: it must not inherit the outer run's shard.
  std::string cmd = fmt::format("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX {}=1 unshare -rn '{}' --gtest_filter={} 2>&1",
                                env_name, self, gtest_filter);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  run.ran = true;
  char buf[512];
  while (size_t got = fread(buf, 1, sizeof buf, p)) run.output.append(buf, got);
  int status = pclose(p);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace glowdeck::testing
