/*
 * Turns points in time and durations into text and back, and supplies the machine's clock behind
 * the Clock interface. Times are 64-bit nanosecond counts from 1970; a count of zero is the zero
 * Time and takes the year 1 text in both directions. Both date formatters end in FormatDate, while
 * ParseRFC3339 works out whole seconds and the fraction apart and joins them through FromUnix. The
 * duration functions work on unsigned magnitudes and put the sign back at the end.
 */
#include "clock.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace glowdeck {

namespace {

// Far below what a 64-bit nanosecond count can hold, so ParseRFC3339 compares against it before
// its range check and returns Time{} instead of nullopt.
constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

class RealClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
  MonoTime Monotonic() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  Status Sleep(const Context& ctx, Duration d) override { return ctx.Sleep(d); }
};

// Floor, not truncation, keeps times before 1970 on the right day: one second before the epoch
// becomes day -1 plus 23:59:59. fraction is inserted as given, so it must bring its own dot.
std::string FormatDate(Time t, std::string_view fraction) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction);
}

// The length check comes first, so callers may ask past the end of s. On failure out may hold a
// partial number.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Go's fmtFrac/fmtInt pair for Duration.String.
std::string FormatFraction(uint64_t v, int prec, bool& any) {
  std::string out;
  any = false;
  // Works from the lowest digit up and writes nothing until the first nonzero one, which drops
  // trailing zeros: v = 1500 with prec 3 gives ".5". The caller divides its own copy for the whole
  // part.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    any = any || digit != 0;
    if (any) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (any) out.insert(out.begin(), '.');
  return out;
}

}  // namespace

Time FromUnix(int64_t seconds, int64_t nanos) {
  return Time{std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)};
}

int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::string FormatRFC3339(Time t) { return FormatDate(t, ""); }

std::string FormatRFC3339Nano(Time t) {
  if (IsZero(t)) return FormatDate(t, "");
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = static_cast<uint64_t>((t - secs).count());
  if (nanos == 0) return FormatDate(t, "");
  // The padding keeps leading zeros, so 5 ms becomes ".005000000" and then ".005". nanos is not
  // zero here, so the trimming stops at a digit before it reaches the dot.
  std::string frac = fmt::format(".{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return FormatDate(t, frac);
}

Duration SaturatingSub(Time a, Time b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &out)) {
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test sits ahead of the single-character reads up to s[16]; 20 is the shortest form,
  // 19 characters and a Z.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" adds 500000000. After nine digits scale
    // reaches 0 and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  int64_t secs = std::chrono::sys_days{ymd}.time_since_epoch() / std::chrono::seconds(1) + h * 3600 + mi * 60 + se -
                 offset_minutes * 60;
  if (secs == kZeroUnixSeconds && nanos == 0) return Time{};
  // Times outside what nanoseconds since 1970 can hold (before 1678 or after
  // 2262) are not used by this system.
  if (secs < -9223372036LL || secs > 9223372035LL) return std::nullopt;
  // The bounds above leave room for the fraction: 9223372035 s plus 999999999 ns is still under
  // the int64 limit of 9223372036854775807 ns.
  return FromUnix(secs, nanos);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before the negation lets the smallest Duration through: its magnitude, 2^63, does not
  // fit in int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  bool any = false;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a leading digit.
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs, as Go prints it
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = FormatFraction(u, prec, any);
    for (int i = 0; i < prec; ++i) u /= 10;
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FormatFraction(u, 9, any);
    u /= 1000000000ULL;
    // 3723.5 s builds up from the right: "3.5s", then "2m3.5s", then "1h2m3.5s". Hours are the
    // largest unit, so a week prints as 168h0m0s.
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

std::optional<Duration> ParseGoDuration(std::string_view s) {
  // The magnitude of the smallest Duration and one more than the largest, so it is let through
  // until the sign is applied at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > (kMax - 1) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Digits beyond what f can hold are skipped, not refused; f and scale stop growing
        // together, so their ratio stays right.
        if (overflow) continue;
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || is_digit(s[k]))) ++k;
    if (k == 0) return std::nullopt;
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1'000;
    else if (unit_text == "ms") unit = 1'000'000;
    else if (unit_text == "s") unit = 1'000'000'000;
    else if (unit_text == "m") unit = 60'000'000'000;
    else if (unit_text == "h") unit = 3'600'000'000'000;
    else return std::nullopt;
    // For hours the limit is 2562047, so 2562048h is refused before the product can overflow.
    if (v > kMax / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, which adds 1800000000000 ns, or 30 minutes; a remainder
      // below one nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  // Unsigned negation turns a total of 2^63 into the smallest Duration, which negating an int64_t
  // could not produce.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

}  // namespace glowdeck
