/*
 * Pins down how the tunables treat unset, malformed, out-of-range and oddly spaced values. The
 * environment cases build a small variable map, wrap it with MapEnv and pass it in as the lookup,
 * so results do not depend on the process environment. Table-driven tests print the raw value, or
 * "<unset>", when a row fails.
 */
#include "daemon/tunables.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

#include "daemon/test_fakes.hpp"

namespace glowdeck::daemon {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testfakes::MapEnv;

// A value of nullopt leaves the variable out of the map, while "" sets it to empty text; the
// readers must give the default for both.
struct SecondsCase {
  const char* variable;
  std::optional<std::string> value;
  Duration want;
};

// Separates clamping from falling back: "2" parses and is raised to 5 s, but "0" and "-5" are not
// positive and give 180 s. Twenty nines overflow the integer parser and give the default, whereas
// the fourteen-digit cold start value parses and is cut to 9223372036 s, the most whole seconds a
// nanosecond count in int64_t can hold.
TEST(TunablesTest, WholeSecondTunablesFallBackAndClamp) {
  const SecondsCase cases[] = {
      {kCycleTimeoutEnv, std::nullopt, seconds(180)},
      {kCycleTimeoutEnv, "2", seconds(5)},
      {kCycleTimeoutEnv, "1000", seconds(600)},
      {kCycleTimeoutEnv, "abc", seconds(180)},
      {kCycleTimeoutEnv, "0", seconds(180)},
      {kCycleTimeoutEnv, "-5", seconds(180)},
      {kCycleTimeoutEnv, " 45 ", seconds(45)},
      {kCycleTimeoutEnv, "+45", seconds(45)},
      {kCycleTimeoutEnv, "45s", seconds(180)},
      {kCycleTimeoutEnv, "99999999999999999999", seconds(180)},
      {kActivityPollEnv, std::nullopt, seconds(2)},
      {kActivityPollEnv, "30", seconds(10)},
      {kFetchTimeoutEnv, std::nullopt, seconds(600)},
      {kFetchTimeoutEnv, "10", seconds(60)},
      {kFetchTimeoutEnv, "5000", seconds(900)},
      {kActivityHoldEnv, "1", seconds(5)},
      {kActivityMaxEnv, "7200", seconds(1800)},
      {kActivityMaxEnv, "", seconds(300)},
      {kColdStartTimeoutEnv, std::nullopt, seconds(2)},
      {kColdStartTimeoutEnv, "3600", seconds(3600)},
      {kColdStartTimeoutEnv, "99999999999999", seconds(9223372036)},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars[c.variable] = *c.value;
    EnvLookup env = MapEnv(vars);
    Duration got{};
    // Held as a std::string so the comparisons below look at the text, not at pointers. A row for
    // a variable with no branch here leaves the result at zero and fails, so a new variable needs
    // a branch as well as a row.
    std::string name = c.variable;
    if (name == kCycleTimeoutEnv) got = CycleTimeout(env);
    if (name == kActivityPollEnv) got = ActivityPoll(env);
    if (name == kFetchTimeoutEnv) got = FetchTimeout(env);
    if (name == kActivityHoldEnv) got = ActivityHold(env);
    if (name == kActivityMaxEnv) got = ActivityMaxAge(env);
    if (name == kColdStartTimeoutEnv) got = ColdStartTimeout(env);
    EXPECT_EQ(got, c.want) << name << "=" << c.value.value_or("<unset>");
  }
}

// A worker interval of 0 or -3 s counts as absent and gives 60 s, while 2 s is a real interval and
// is raised to 30 s. "bad" falls through to the worker's 45 s, and "99999999999" still wins over
// it but ends at 60 s.
TEST(TunablesTest, CollectorIntervalClampsTheWorkerIntervalToo) {
  struct Case {
    std::optional<std::string> env;
    Duration worker;
    Duration want;
  } cases[] = {
      {std::nullopt, seconds(2), seconds(30)},  {std::nullopt, seconds(120), seconds(60)},
      {std::nullopt, seconds(0), seconds(60)},  {std::nullopt, seconds(-3), seconds(60)},
      {"45", seconds(2), seconds(45)},          {"10", seconds(45), seconds(30)},
      {"bad", seconds(45), seconds(45)},        {"99999999999", seconds(45), seconds(60)},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.env) vars[kCollectorIntervalEnv] = *c.env;
    EXPECT_EQ(CollectorInterval(c.worker, MapEnv(vars)), c.want) << c.env.value_or("<unset>");
  }
}

// "0" and "-3" are valid integers here and clamp up to 1; only the unset variable and "x" reach
// the default of 2.
TEST(TunablesTest, IdleEvidenceAcceptsZeroAndNegativeBeforeClamping) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 2}, {"0", 1}, {"-3", 1}, {"25", 10}, {"x", 2}, {"4", 4},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars[kActivityIdleEvidenceEnv] = *value;
    EXPECT_EQ(ActivityIdleEvidence(MapEnv(vars)), want) << value.value_or("<unset>");
  }
}

// "10" has no unit, so it is not a Go duration and gives the 10 minute default rather than 10
// seconds. "0s" and "-1m" parse but are not positive, so they fall back too.
TEST(TunablesTest, DurationTunablesNeedAPositiveDuration) {
  const std::pair<std::optional<std::string>, Duration> cases[] = {
      {std::nullopt, minutes(10)}, {"0s", minutes(10)}, {"-1m", minutes(10)},
      {"90s", seconds(90)},        {" 90s ", seconds(90)}, {"10", minutes(10)},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars[kProviderLastGoodMaxAgeEnv] = *value;
    EXPECT_EQ(ProviderSnapshotMaxAge(MapEnv(vars)), want) << value.value_or("<unset>");
  }
  EXPECT_EQ(CollectorWarmupMaxAge(MapEnv({})), minutes(7));
  EXPECT_EQ(CollectorWarmupMaxAge(MapEnv({{kCollectorWarmupMaxAgeEnv, "1m30s"}})), seconds(90));
}

TEST(TunablesTest, LastGoodMaxAgeIsNotTrimmed) {
  EXPECT_EQ(LastGoodMaxAge(MapEnv({})), minutes(10));
  EXPECT_EQ(LastGoodMaxAge(MapEnv({{kLastGoodMaxAgeEnv, "168h"}})), std::chrono::hours(168));
  // The leading space alone makes the text unparsable, so the default replaces a week.
  EXPECT_EQ(LastGoodMaxAge(MapEnv({{kLastGoodMaxAgeEnv, " 168h"}})), minutes(10));
  EXPECT_EQ(LastGoodMaxAge(MapEnv({{kLastGoodMaxAgeEnv, "0"}})), minutes(10));
  EXPECT_EQ(LastGoodMaxAge(MapEnv({{kLastGoodMaxAgeEnv, "-2h"}})), minutes(10));
  EXPECT_EQ(LastGoodMaxAge(MapEnv({{kLastGoodMaxAgeEnv, "week"}})), minutes(10));
}

TEST(TunablesTest, ProviderOrderIsKeyedUniqueAndKeepsFirstSeen) {
  // "Claude" and " CLAUDE " reduce to the same key, so the later one is dropped along with the
  // empty piece between the commas.
  EXPECT_EQ(CollectorProviderOrder(MapEnv({{kProviderOrderEnv, "Claude,codex,, CLAUDE ,gemini"}})),
            (std::vector<std::string>{"claude", "codex", "gemini"}));
  EXPECT_TRUE(CollectorProviderOrder(MapEnv({{kProviderOrderEnv, "  "}})).empty());
  EXPECT_TRUE(CollectorProviderOrder(MapEnv({})).empty());
  EXPECT_EQ(NormalizeProviderKey("  Codex\t"), "codex");
}

TEST(TunablesTest, IntervalDefaultDependsOnTransport) {
  EXPECT_EQ(DefaultIntervalForTransport(" WiFi "), seconds(30));
  EXPECT_EQ(DefaultIntervalForTransport("usb"), seconds(2));
  // An empty transport is simply not "wifi" and gets the short interval.
  EXPECT_EQ(DefaultIntervalForTransport(""), seconds(2));
}

}  // namespace
}  // namespace glowdeck::daemon
