// Wall-clock time and an injectable clock. Time is UTC with nanoseconds; the
// zero Time (the default value) stands for "never" and prints as Go's zero
// time, "0001-01-01T00:00:00Z", which is what the state files hold.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"

namespace glowdeck {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline bool IsZero(Time t) { return t == Time{}; }

Time FromUnix(int64_t seconds, int64_t nanos = 0);
int64_t UnixSeconds(Time t);

// RFC 3339 in UTC with whole seconds: "2026-12-16T21:44:04Z".
std::string FormatRFC3339(Time t);
// RFC 3339 in UTC with the fraction's trailing zeros dropped:
// "2026-12-16T21:44:04.5Z"; no fraction when it is zero.
std::string FormatRFC3339Nano(Time t);
// Accepts any offset ("Z", "+02:00") and an optional fraction; the result is
// UTC. "0001-01-01T00:00:00Z" parses to the zero Time.
std::optional<Time> ParseRFC3339(std::string_view text);

// a - b, held at the largest or smallest Duration instead of overflowing:
// stored times reach back to 1678 and forward to 2262, so the distance
// between one of them and now need not fit.
Duration SaturatingSub(Time a, Time b);

// Go's Duration.String: "1m0s", "850ms", "1h2m3.5s", "0s".
std::string FormatDuration(Duration d);

// Go's duration text: decimal numbers with ns, us (µs, μs), ms, s, m or h,
// as in "90s", "1h30m", "1.5h"; an optional sign; "0" alone. nullopt for
// anything else or an out-of-range value.
std::optional<Duration> ParseGoDuration(std::string_view text);

// A reading of a clock that is never set or stepped; only the distance
// between two readings means anything.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: for stamps, and for ages of stamped things.
  virtual Time Now() const = 0;
  // What schedules measure elapsed time with, so that a step of the wall
  // clock neither stops nor hurries them.
  virtual MonoTime Monotonic() const = 0;
  // Waits d of monotonic time on this clock. Returns the context's error
  // when it ends first.
  virtual Status Sleep(const Context& ctx, Duration d) = 0;
};

// The machine's clock; sleeping waits on the context.
Clock& SystemClock();

}  // namespace glowdeck
