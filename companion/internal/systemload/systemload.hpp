// A few figures about the computer's memory at one moment, the rule that
// calls the computer starved of memory, and a short word for the timeline.
// The display worker asks when the usage engine has stopped answering: a
// starved machine explains the silence (system busy) instead of a fault.
//
// On Linux the figures come from /proc/meminfo, /proc/loadavg and the
// process's CPU affinity. Commit figures are reported only under strict
// overcommit (vm.overcommit_memory = 2): with the default heuristic the
// kernel's commit limit means nothing and every desktop would look starved.
//
// Everything here is safe to call from any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace glowdeck::systemload {

struct Figures {
  int MemoryAvailablePercent = 0;
  std::string MemoryPressure;  // "warn" or "critical" count as starved; never set on Linux
  int64_t MemoryTotalMB = 0;
  int64_t SwapUsedMB = 0;  // never set on Linux (swap use alone is no sign of starvation here)
  int64_t CommitUsedMB = 0;
  int64_t CommitLimitMB = 0;
  double Load1 = 0;
  int CPUs = 0;
  bool Test = false;

  [[nodiscard]] bool Starved() const;
  // "mem23.commit87", "mem0.test".
  [[nodiscard]] std::string Summary() const;
  // The figures as one JSON object (keys left out when empty, as callers
  // embed it in their replies).
  void WriteJSON(JsonWriter& w) const;

  static constexpr auto JsonFields() {
    using namespace record;
    using F_ = Figures;
    return std::tuple{F("memoryAvailablePercent", &F_::MemoryAvailablePercent),
                      F("memoryPressure", &F_::MemoryPressure, kOmitEmpty),
                      F("memoryTotalMB", &F_::MemoryTotalMB, kOmitEmpty),
                      F("swapUsedMB", &F_::SwapUsedMB, kOmitEmpty),
                      F("commitUsedMB", &F_::CommitUsedMB, kOmitEmpty),
                      F("commitLimitMB", &F_::CommitLimitMB, kOmitEmpty),
                      F("load1", &F_::Load1, kOmitEmpty),
                      F("cpus", &F_::CPUs, kOmitEmpty),
                      F("test", &F_::Test, kOmitEmpty)};
  }
};

// Where Read() gets its texts; tests give their own.
struct Sources {
  std::function<Result<std::string>()> meminfo;     // /proc/meminfo
  std::function<Result<std::string>()> loadavg;     // /proc/loadavg
  std::function<Result<std::string>()> overcommit;  // /proc/sys/vm/overcommit_memory
  std::function<Result<int>()> cpus;                // CPUs this process may run on
  std::function<std::string()> test_switch;         // TALLYMETER_DISPLAY_TEST_STARVED_SYSTEM

  // The machine's own.
  static Sources System();
};

// The current figures. TALLYMETER_DISPLAY_TEST_STARVED_SYSTEM set to exactly
// "1" gives the starved test figures instead. A failure gives empty figures
// and the error.
[[nodiscard]] Result<Figures> Read();
[[nodiscard]] Result<Figures> ReadFrom(const Sources& sources);

}  // namespace glowdeck::systemload
