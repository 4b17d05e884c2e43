/*
 * Checks the starvation rule, the summary word, the JSON form and the reading of the kernel texts.
 * Fake builds Sources that return fixed values, so the ReadFrom tests give the same result on
 * every machine, and one test swaps in failing sources. The last test goes through Read to the
 * real kernel files and so checks ranges instead of exact values.
 */
#include "systemload/systemload.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace glowdeck::systemload {
namespace {

// The memory, swap and commit limits each have a case that just counts and one that just misses.
// Swap of 500 MB is half of 1001 in integer division but not of 1002, where half is 501.
TEST(Figures, StarvedRuleAndSummary) {
  struct Case {
    const char* name;
    Figures f;
    bool starved;
    const char* summary;
  };
  // Designated initializers must follow the order in which Figures declares its fields, and fields
  // not named keep their defaults.
  const Case cases[] = {
      {"empty figures", {}, false, "mem0"},
      {"test figures", {.Test = true}, true, "mem0.test"},
      {"10% available", {.MemoryAvailablePercent = 10, .MemoryTotalMB = 8192}, true, "mem10"},
      {"11% available", {.MemoryAvailablePercent = 11, .MemoryTotalMB = 8192}, false, "mem11"},
      {"low percent without a total", {.MemoryAvailablePercent = 3}, false, "mem3"},
      {"pressure warn", {.MemoryAvailablePercent = 50, .MemoryPressure = "warn"}, true, "mem50.warn"},
      {"pressure other", {.MemoryAvailablePercent = 50, .MemoryPressure = "Warn"}, false, "mem50.Warn"},
      {"swap at half",
       {.MemoryAvailablePercent = 50, .MemoryTotalMB = 1001, .SwapUsedMB = 500},
       true,
       "mem50.swap500mb"},
      {"swap below half",
       {.MemoryAvailablePercent = 50, .MemoryTotalMB = 1002, .SwapUsedMB = 500},
       false,
       "mem50.swap500mb"},
      {"commit 900 of 1000",
       {.MemoryAvailablePercent = 45, .CommitUsedMB = 900, .CommitLimitMB = 1000},
       true,
       "mem45.commit90"},
      {"commit 899 of 1000",
       {.MemoryAvailablePercent = 45, .CommitUsedMB = 899, .CommitLimitMB = 1000},
       false,
       "mem45.commit89"},
      {"commit without a limit", {.MemoryAvailablePercent = 45, .CommitUsedMB = 900}, false, "mem45"},
      {"commit 512 of 2048",
       {.MemoryAvailablePercent = 45, .CommitUsedMB = 512, .CommitLimitMB = 2048},
       false,
       "mem45.commit25"},
      {"every part",
       {.MemoryAvailablePercent = 45, .MemoryPressure = "warn", .SwapUsedMB = 300, .Load1 = 2.6, .Test = true},
       true,
       "mem45.warn.swap300mb.load3.test"},
  };
  for (const auto& c : cases) {
    // The cases share the same two checks, so the trace tells which one failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.starved, c.f.Starved());
    EXPECT_EQ(c.summary, c.f.Summary());
  }
}

// The available percentage is written even at 0, because 0 is a real reading; the other fields
// vanish when zero, empty or false.
TEST(Figures, JSONLeavesOutEmptyFields) {
  JsonWriter w;
  Figures{.MemoryAvailablePercent = 0, .Test = true}.WriteJSON(w);
  EXPECT_EQ(R"({"memoryAvailablePercent":0,"test":true})", w.text());
  JsonWriter full;
  // Filled by position, so reordering the fields of Figures, or adding one in between, changes
  // what these numbers mean.
  Figures{23, "", 16000, 0, 870, 1000, 1.5, 8, false}.WriteJSON(full);
  EXPECT_EQ(
      R"({"memoryAvailablePercent":23,"memoryTotalMB":16000,"commitUsedMB":870,"commitLimitMB":1000,"load1":1.5,"cpus":8})",
      full.text());
}

// MemAvailable is 23% of the total, while MemFree, Buffers and Cached add up to 3100000 kB, or
// 18%. A result of 23 therefore shows that the kernel's own estimate was used and not the fallback
// sum.
constexpr char kMeminfo[] =
    "MemTotal:       16384000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    3788800 kB\n"
    "Buffers:          100000 kB\n"
    "Cached:          2000000 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:         100000 kB\n"
    "CommitLimit:    10289148 kB\n"
    "Committed_AS:    9500000 kB\n";

// The lambdas hold copies of the strings, so the returned Sources can outlive the arguments. Tests
// overwrite single members afterwards.
Sources Fake(std::string meminfo, std::string overcommit, std::string test_switch = "") {
  Sources s;
  s.meminfo = [meminfo]() -> Result<std::string> { return meminfo; };
  s.loadavg = []() -> Result<std::string> { return std::string("0.52 0.40 0.31 2/1234 5678\n"); };
  s.overcommit = [overcommit]() -> Result<std::string> { return overcommit; };
  s.cpus = []() -> Result<int> { return 6; };
  s.test_switch = [test_switch] { return test_switch; };
  return s;
}

TEST(ReadFrom, HeuristicOvercommitLeavesCommitOut) {
  // Committed_AS at 92% of CommitLimit would be starved if it counted.
  auto f = ReadFrom(Fake(kMeminfo, "0\n"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(16000, f->MemoryTotalMB);
  EXPECT_EQ(23, f->MemoryAvailablePercent);
  EXPECT_EQ(0, f->CommitLimitMB);
  EXPECT_EQ(0, f->CommitUsedMB);
  // Stays 0 although the text shows used swap, because ReadFrom does not fill this field.
  EXPECT_EQ(0, f->SwapUsedMB);
  EXPECT_DOUBLE_EQ(0.52, f->Load1);
  EXPECT_EQ(6, f->CPUs);
  EXPECT_FALSE(f->Starved());
  // The load of 0.52 is rounded to a whole number for the summary.
  EXPECT_EQ("mem23.load1", f->Summary());
}

TEST(ReadFrom, StrictOvercommitReportsCommit) {
  auto f = ReadFrom(Fake(kMeminfo, "2\n"));
  ASSERT_TRUE(f);
  EXPECT_EQ(10047, f->CommitLimitMB);
  EXPECT_EQ(9277, f->CommitUsedMB);
  // Commit alone decides here, as 23% available is above the limit: 9277 * 10 = 92770 is at least
  // 10047 * 9 = 90423.
  EXPECT_TRUE(f->Starved());
  EXPECT_EQ("mem23.commit92.load1", f->Summary());
}

TEST(ReadFrom, TestSwitchMustBeExactlyOne) {
  auto f = ReadFrom(Fake(kMeminfo, "0", "1"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Test);
  EXPECT_TRUE(f->Starved());
  EXPECT_EQ("mem0.test", f->Summary());
  // The switch is compared untrimmed, unlike the overcommit text, so a space on either side turns
  // it off.
  for (const char* other : {"true", " 1", "1 "}) {
    f = ReadFrom(Fake(kMeminfo, "0", other));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Test) << Quote(other);
    EXPECT_EQ(23, f->MemoryAvailablePercent);
  }
}

TEST(ReadFrom, FailuresAndOldKernels) {
  Sources broken = Fake(kMeminfo, "0");
  broken.meminfo = []() -> Result<std::string> { return Fail(NewError("open /proc/meminfo: permission denied")); };
  auto f = ReadFrom(broken);
  ASSERT_FALSE(f);
  EXPECT_EQ("open /proc/meminfo: permission denied", f.error().Message());

  // A text that parses but has no total must give an error, since there is nothing to divide by.
  f = ReadFrom(Fake("MemFree: 10 kB\n", "0"));
  ASSERT_FALSE(f);
  EXPECT_EQ("read /proc/meminfo: no MemTotal", f.error().Message());

  // Without MemAvailable, free memory plus page cache stands in; side
  // figures that cannot be read stay empty.
  Sources old = Fake("MemTotal: 1000000 kB\nMemFree: 50000 kB\nBuffers: 10000 kB\nCached: 20000 kB\n", "2");
  old.loadavg = []() -> Result<std::string> { return Fail(NewError("gone")); };
  old.cpus = []() -> Result<int> { return Fail(NewError("gone")); };
  f = ReadFrom(old);
  ASSERT_TRUE(f);
  // 50000 + 10000 + 20000 = 80000 kB of 1000000 kB.
  EXPECT_EQ(8, f->MemoryAvailablePercent);
  // The mode is strict, but the text has no commit lines, so the pair stays unset.
  EXPECT_EQ(0, f->CommitLimitMB);
  EXPECT_EQ(0.0, f->Load1);
  EXPECT_EQ(0, f->CPUs);
  EXPECT_TRUE(f->Starved());
}

// Needs the test switch not to be "1" in the environment, or the total would be 0.
TEST(Read, ThisMachineGivesPlausibleFigures) {
  auto f = Read();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_GT(f->MemoryTotalMB, 0);
  EXPECT_GE(f->MemoryAvailablePercent, 0);
  EXPECT_LE(f->MemoryAvailablePercent, 100);
  EXPECT_GT(f->CPUs, 0);
}

}  // namespace
}  // namespace glowdeck::systemload
