/*
 * Checks duration and RFC 3339 text, saturating subtraction and the fake clock's sleep. The
 * duration tests run tables of inputs with their expected results, where nullopt stands for
 * refused text. The last test runs real threads against FakeClock, so it waits for the sleeper
 * before it moves the clock or cancels.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.hpp"
#include "testing/fakes/fake_clock.hpp"

namespace glowdeck {
namespace {

using namespace std::chrono_literals;

TEST(Clock, DurationTextMatchesGo) {
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},           {1100ns, "1.1\xC2\xB5s"}, {850ms, "850ms"},
      {1500ms, "1.5s"},   {60s, "1m0s"},          {3723s + 500ms, "1h2m3.5s"}, {-2s, "-2s"},
      {30s, "30s"},       {168h, "168h0m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(want, FormatDuration(d)) << d.count();
}

TEST(Clock, ParseGoDurationFollowsGoSyntax) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // 2562047h is the last whole hour a Duration can hold, so the next one must be refused. "1.s"
  // and ".5s" pass because one side of the dot has digits; ".s" has none.
  const std::pair<const char*, std::optional<Duration>> cases[] = {
      {"0", Duration::zero()},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"-1m", -minutes(1)},
      {"+2ms", milliseconds(2)},
      {"3us", nanoseconds(3000)},
      {"3\xC2\xB5s", nanoseconds(3000)},
      {"7ns", nanoseconds(7)},
      {"2562047h", hours(2562047)},
      {"2562048h", std::nullopt},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"1d", std::nullopt},
      {".s", std::nullopt},
      {"1h 30m", std::nullopt},
      {"s", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseGoDuration(text), want) << Quote(text);
}

TEST(Clock, RFC3339RoundTripAndZeroTime) {
  Time t = FromUnix(1765921444, 500000000);
  EXPECT_EQ("2025-12-16T21:44:04Z", FormatRFC3339(t));
  EXPECT_EQ("2025-12-16T21:44:04.5Z", FormatRFC3339Nano(t));
  EXPECT_EQ(t, ParseRFC3339("2025-12-16T21:44:04.5Z"));
  EXPECT_EQ(t, ParseRFC3339("2025-12-16T23:44:04.500+02:00"));
  EXPECT_EQ("0001-01-01T00:00:00Z", FormatRFC3339Nano(Time{}));
  EXPECT_EQ(Time{}, ParseRFC3339("0001-01-01T00:00:00Z"));
  for (const char* bad : {"", "2025-12-16", "2025-13-01T00:00:00Z", "2025-12-16T21:44:04", "2025-12-16T21:44:04Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Clock, SaturatingSubHoldsAtTheEnds) {
  // These are the first and last whole seconds ParseRFC3339 accepts, -9223372036 and 9223372035.
  // The assertion comes before the dereferences, which are undefined on an empty optional.
  ASSERT_TRUE(ParseRFC3339("1677-09-21T00:12:44Z") && ParseRFC3339("2262-04-11T23:47:15Z"));
  const Time earliest = *ParseRFC3339("1677-09-21T00:12:44Z");
  const Time latest = *ParseRFC3339("2262-04-11T23:47:15Z");
  const Time now = FromUnix(1767225600);
  // The distance is about 1.8 plus 9.2 billion seconds, beyond the 9.2 billion a Duration holds.
  EXPECT_EQ(Duration::max(), SaturatingSub(now, earliest));
  EXPECT_EQ(Duration::min(), SaturatingSub(earliest, now));
  EXPECT_EQ(Duration::max(), SaturatingSub(latest, earliest));
  EXPECT_EQ(std::chrono::seconds(90), SaturatingSub(now + std::chrono::seconds(90), now));
  EXPECT_EQ(-std::chrono::seconds(90), SaturatingSub(now, now + std::chrono::seconds(90)));
}

TEST(FakeClock, SleepWaitsForAdvanceOrCancel) {
  testing::FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Starts as a failure, so the success expected below must have been written by the thread;
  // join() orders that write before the read.
  Status slept = Fail(NewError("not run"));
  std::thread sleeper([&] { slept = clock.Sleep(ctx, 1min); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59s);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept);

  // slept still holds the success of the first sleep, so the failure asserted below can come only
  // from this one.
  std::thread cancelled([&] { slept = clock.Sleep(ctx, 1min); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  cancelled.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ContextCanceled()));
}

}  // namespace
}  // namespace glowdeck
