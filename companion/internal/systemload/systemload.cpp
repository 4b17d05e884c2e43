/*
 * Turns the kernel's memory and load texts into one Figures value, judges whether it means
 * starved, and renders it as a short dotted word. Read passes the machine's own Sources to
 * ReadFrom, which looks at the test switch first, then meminfo, then the side figures. Meminfo
 * must be set and is the one source whose failure fails the read; the others may be unset or fail
 * and leave their fields at zero.
 */
#include "systemload/systemload.hpp"

#include <sched.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>

#include "base/files.hpp"
#include "base/text.hpp"

namespace glowdeck::systemload {
namespace {

constexpr char kTestSwitch[] = "TALLYMETER_DISPLAY_TEST_STARVED_SYSTEM";

// "Name:   1234 kB" lines; values in kB.
std::map<std::string, int64_t, std::less<>> ParseMeminfo(std::string_view text) {
  // from_chars stops at the space before the unit, so "MemFree: 10 kB" gives 10. For a repeated
  // name emplace keeps the first value.
  std::map<std::string, int64_t, std::less<>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Advances before the checks that skip a line, or a line without a colon would be read for
    // ever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = TrimSpaceView(line.substr(colon + 1));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc()) continue;
    out.emplace(std::string(TrimSpaceView(line.substr(0, colon))), n);
  }
  return out;
}

// Rounds down: 10289148 kB gives 10047.
int64_t KiBToMiB(int64_t kib) { return kib >> 10; }

}  // namespace

// One rule is enough. The guards on total and limit keep unset figures from counting, since 0
// percent available would otherwise look starved.
bool Figures::Starved() const {
  if (Test) return true;
  if (MemoryPressure == "warn" || MemoryPressure == "critical") return true;
  if (MemoryTotalMB > 0 && MemoryAvailablePercent <= 10) return true;
  // Half is integer division: of 1001 MB it is 500, so 500 MB of swap counts.
  if (MemoryTotalMB > 0 && SwapUsedMB >= MemoryTotalMB / 2) return true;
  // Multiplied crosswise to test nine tenths without rounding: 899 of 1000 compares 8990 with 9000
  // and passes as not starved.
  if (CommitLimitMB > 0 && CommitUsedMB * 10 >= CommitLimitMB * 9) return true;
  return false;
}

std::string Figures::Summary() const {
  std::string out = fmt::format("mem{}", MemoryAvailablePercent);
  if (!MemoryPressure.empty()) out += "." + MemoryPressure;
  if (SwapUsedMB > 0) out += fmt::format(".swap{}mb", SwapUsedMB);
  // The guard also prevents a division by zero.
  if (CommitLimitMB > 0) out += fmt::format(".commit{}", CommitUsedMB * 100 / CommitLimitMB);
  if (Load1 > 0) out += fmt::format(".load{:.0f}", Load1);
  if (Test) out += ".test";
  return out;
}

void Figures::WriteJSON(JsonWriter& w) const { record::Write(w, *this); }

Sources Sources::System() {
  Sources s;
  s.meminfo = [] { return ReadFile("/proc/meminfo"); };
  s.loadavg = [] { return ReadFile("/proc/loadavg"); };
  s.overcommit = [] { return ReadFile("/proc/sys/vm/overcommit_memory"); };
  s.cpus = []() -> Result<int> {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return Fail(SyscallError("sched_getaffinity", errno));
    return CPU_COUNT(&set);
  };
  s.test_switch = [] {
    const char* v = std::getenv(kTestSwitch);
    return std::string(v ? v : "");
  };
  return s;
}

Result<Figures> Read() { return ReadFrom(Sources::System()); }

Result<Figures> ReadFrom(const Sources& sources) {
  // Exactly "1": "true" or " 1" read the real figures.
  if (sources.test_switch && sources.test_switch() == "1") {
    // Returns before meminfo is read, so the summary is "mem0.test".
    Figures f;
    f.Test = true;
    return f;
  }
  auto text = sources.meminfo();
  if (!text) return Fail(text.error());
  auto mem = ParseMeminfo(*text);
  auto total = mem.find("MemTotal");
  // The total is the divisor and the upper bound of the clamp below, so it must be positive.
  if (total == mem.end() || total->second <= 0) return Fail(NewError("read /proc/meminfo: no MemTotal"));
  int64_t available = 0;
  if (auto it = mem.find("MemAvailable"); it != mem.end()) {
    available = it->second;
  } else {
    // Kernels before 3.14 lack MemAvailable; free plus page cache is the
    // usual stand-in.
    for (const char* key : {"MemFree", "Buffers", "Cached"}) {
      if (auto k = mem.find(key); k != mem.end()) available += k->second;
    }
  }
  available = std::clamp<int64_t>(available, 0, total->second);

  Figures f;
  f.MemoryTotalMB = KiBToMiB(total->second);
  // Taken from the kB values, before rounding to MB: 3788800 of 16384000 is 23.125, stored as 23.
  f.MemoryAvailablePercent = static_cast<int>(available * 100 / total->second);

  if (sources.overcommit) {
    auto mode = sources.overcommit();
    if (mode && TrimSpace(*mode) == "2") {
      auto limit = mem.find("CommitLimit");
      auto used = mem.find("Committed_AS");
      // Limit and use are stored together or not at all.
      if (limit != mem.end() && used != mem.end()) {
        f.CommitLimitMB = KiBToMiB(limit->second);
        f.CommitUsedMB = KiBToMiB(used->second);
      }
    }
  }
  if (sources.loadavg) {
    // The load average is a side figure: an unreadable one stays 0.
    if (auto load = sources.loadavg()) {
      std::string_view first = TrimSpaceView(*load);
      first = first.substr(0, first.find(' '));
      double v = 0;
      auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
      if (ec == std::errc() && v > 0) f.Load1 = v;
    }
  }
  if (sources.cpus) {
    if (auto n = sources.cpus(); n && *n > 0) f.CPUs = *n;
  }
  return f;
}

}  // namespace glowdeck::systemload
