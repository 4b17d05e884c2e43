/*
 * Checks version parsing, printing, ordering, range tests and the compatibility check, mostly
 * through tables of inputs and expected results. The two Show overloads flatten a Result into one
 * string, so a value and an error text fit the same column and one EXPECT_EQ covers both outcomes.
 * The compatibility tests run first against the built-in matrix, then against hand-made rules that
 * can be broken on purpose. The tests share no state and can run in any order.
 */
#include "versioning/versioning.hpp"

#include <gtest/gtest.h>

namespace glowdeck::versioning {
namespace {

// The pre-release comes last, so an empty one still leaves its bar: "1.2.3" shows as "1|2|3|",
// which differs from any error text.
std::string Show(const Result<SemVer>& v) {
  if (!v) return "error: " + v.error().Message();
  return std::to_string(v->Major) + "|" + std::to_string(v->Minor) + "|" + std::to_string(v->Patch) + "|" +
         v->PreRelease;
}

// The rows also pin the order of the steps. The build part goes before the dash is looked for, so
// "1.2.3+meta-data" has no pre-release. The pre-release goes before the numbers are split, so
// "1.-2.3" is cut to "1." and fails on its number of parts, not on its minor version. Outer blanks
// are dropped for reading but kept in error texts, as " 1.2\t" shows.
TEST(SemVerTest, Parse) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3", "1|2|3|"},
      {"v1.2.3-rc.1+build.5", "1|2|3|rc.1"},
      {"  v1.2.3 \n", "1|2|3|"},
      {"1.2.3-", "1|2|3|"},
      {"001.02.0003", "1|2|3|"},
      {"1.2.3 - beta ", "1|2|3|beta"},
      {"1.2.3-rc-2", "1|2|3|rc-2"},
      {"1.2.3+meta-data", "1|2|3|"},
      {"9223372036854775807.0.0", "9223372036854775807|0|0|"},
      {"", "error: empty version"},
      {" \t ", "error: empty version"},
      {"V1.2.3", "error: invalid major version in \"V1.2.3\""},
      {"vv1.2.3", "error: invalid major version in \"vv1.2.3\""},
      {"v", "error: invalid semver \"v\""},
      {"+1.2.3", "error: invalid semver \"+1.2.3\""},
      {"1.2", "error: invalid semver \"1.2\""},
      {" 1.2\t", "error: invalid semver \" 1.2\\t\""},
      {"1.2.3.4", "error: invalid semver \"1.2.3.4\""},
      {"1.-2.3", "error: invalid semver \"1.-2.3\""},
      {"1.x.3", "error: invalid minor version in \"1.x.3\""},
      {"1..3", "error: invalid minor version in \"1..3\""},
      {"1. 2.3", "error: invalid minor version in \"1. 2.3\""},
      {"1.2.x", "error: invalid patch version in \"1.2.x\""},
      {".2.3", "error: invalid major version in \".2.3\""},
      {"9223372036854775808.0.0", "error: invalid major version in \"9223372036854775808.0.0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Show(ParseSemVer(c.in))) << '"' << c.in << '"';
}

// Printing gives a normal form, not the input: the "v" and the build part are gone after parsing,
// and a dash with nothing behind it leaves no trace.
TEST(SemVerTest, String) {
  EXPECT_EQ("1.2.3-rc.1", ParseSemVer("v1.2.3-rc.1+b")->String());
  EXPECT_EQ("1.2.3", ParseSemVer("1.2.3-")->String());
  EXPECT_EQ("0.0.0", SemVer{}.String());
  EXPECT_EQ("1.2.3", (SemVer{1, 2, 3, "  "}).String());
  // Only the blank test trims; the text itself is kept as stored.
  EXPECT_EQ("1.2.3- x ", (SemVer{1, 2, 3, " x "}).String());
}

// Several rows give a different answer under a simpler rule. "rc.2" is below "rc.10" because both
// identifiers are read as numbers; as text "10" would come first. "B" is below "a" because text is
// ordered by character code, without folding case. When one list of identifiers is the start of
// the other, the shorter one is lower.
TEST(SemVerTest, Compare) {
  const struct {
    SemVer a;
    SemVer b;
    int want;
  } cases[] = {
      {{1, 2, 3, ""}, {1, 2, 4, ""}, -1},
      {{1, 10, 0, ""}, {1, 9, 0, ""}, 1},
      {{2, 0, 0, ""}, {1, 99, 99, ""}, 1},
      {{1, 2, 3, ""}, {1, 2, 3, ""}, 0},
      {{1, 2, 3, "beta"}, {1, 2, 3, ""}, -1},
      {{2, 0, 0, "rc.1"}, {2, 0, 0, ""}, -1},
      {{1, 2, 3, " rc.1 "}, {1, 2, 3, "rc.1"}, 0},
      {{1, 2, 3, "  "}, {1, 2, 3, ""}, 0},
      {{1, 2, 3, "alpha.1"}, {1, 2, 3, "alpha.beta"}, -1},
      {{1, 2, 3, "alpha"}, {1, 2, 3, "alpha.1"}, -1},
      {{1, 2, 3, "rc.2"}, {1, 2, 3, "rc.10"}, -1},
      {{1, 2, 3, "alpha"}, {1, 2, 3, "beta"}, -1},
      {{1, 2, 3, "B"}, {1, 2, 3, "a"}, -1},
      {{1, 2, 3, "1"}, {1, 2, 3, "alpha"}, -1},
      {{1, 2, 3, "rc.-1"}, {1, 2, 3, "rc.1"}, -1},
      // Too large to read as a number, so it sorts as text above numbers.
      {{1, 2, 3, "rc.99999999999999999999"}, {1, 2, 3, "rc.1"}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, c.a.Compare(c.b)) << c.a.String() << " vs " << c.b.String();
    // Swapping the sides must flip the sign, so each row tests both directions. Pairs such as
    // "rc.01" and "rc.1" give 1 both ways and cannot be rows here.
    EXPECT_EQ(-c.want, c.b.Compare(c.a)) << c.b.String() << " vs " << c.a.String();
  }

  // Equal numbers spelled differently: the left one is greater either way.
  EXPECT_EQ(1, (SemVer{1, 2, 3, "rc.01"}).Compare(SemVer{1, 2, 3, "rc.1"}));
  EXPECT_EQ(1, (SemVer{1, 2, 3, "rc.1"}).Compare(SemVer{1, 2, 3, "rc.01"}));
  EXPECT_EQ(1, (SemVer{1, 2, 3, "rc.+1"}).Compare(SemVer{1, 2, 3, "rc.1"}));

  // Parsed dash with nothing after it equals the release.
  EXPECT_EQ(0, ParseSemVer("1.2.3-")->Compare(*ParseSemVer("1.2.3")));
}

TEST(SemVerTest, InRangeIncludesMinimumExcludesMaximum) {
  const SemVer min{1, 0, 0, ""};
  const SemVer max{2, 0, 0, ""};
  EXPECT_TRUE(InRange(*ParseSemVer("1.0.0"), min, max));
  EXPECT_TRUE(InRange(*ParseSemVer("1.99.0"), min, max));
  // A pre-release sorts below its own release, so 2.0.0-rc.1 is still under the excluded maximum
  // 2.0.0. By the same order 1.0.0-rc.1 falls below the minimum 1.0.0.
  EXPECT_TRUE(InRange(*ParseSemVer("2.0.0-rc.1"), min, max));
  EXPECT_FALSE(InRange(*ParseSemVer("2.0.0"), min, max));
  EXPECT_FALSE(InRange(*ParseSemVer("1.0.0-rc.1"), min, max));
  EXPECT_FALSE(InRange(*ParseSemVer("0.9.9"), min, max));
}

// With no match the rule name is empty, so the text is "no " with its trailing blank; the expected
// values must keep it.
std::string Show(const Result<Compatibility>& c) {
  if (!c) return "error: " + c.error().Message();
  return (c->compatible ? "yes " : "no ") + c->rule;
}

// Both built-in rules cover the same version ranges and differ in protocol, so the protocol
// decides the name. Protocol 1 skips the first rule and gives v1-stable, 3 fits neither, and 0 or
// -1 accepts whichever rule is tried first, v2-usb-first. The companion is parsed before the
// firmware, so with "abc" and "" the companion's error is the one reported.
TEST(CompatibilityTest, DefaultMatrix) {
  const struct {
    const char* companion;
    const char* firmware;
    int64_t protocol;
    const char* want;
  } cases[] = {
      {"1.4.0", "1.0.36", 2, "yes v2-usb-first"},
      {"1.4.0", "1.0.36", 0, "yes v2-usb-first"},
      {"1.4.0", "1.0.36", -1, "yes v2-usb-first"},
      {"1.4.0", "1.0.36", 1, "yes v1-stable"},
      {"1.4.0", "1.0.36", 3, "no "},
      {"1.4.0", "2.0.0", 2, "no "},
      {"2.0.0", "1.0.0", 0, "no "},
      {"1.0.0", "1.0.0", 1, "yes v1-stable"},
      {"2.0.0-rc.1", "v1.9.9+build", 2, "yes v2-usb-first"},
      {"1.0.0-rc.1", "1.0.0", 2, "no "},
      {"1.4.0", "0.9.0", 0, "no "},
      {"abc", "1.0.0", 2, "error: parse companion version: invalid semver \"abc\""},
      {"abc", "", 2, "error: parse companion version: invalid semver \"abc\""},
      {"1.4.0", "", 2, "error: parse firmware version: empty version"},
      // Versions are checked before any rule, even when no rule applies.
      {"1.4.0", "x.0.0", 3, "error: parse firmware version: invalid major version in \"x.0.0\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, Show(IsCompatible(c.companion, c.firmware, c.protocol)))
        << c.companion << " " << c.firmware << " " << c.protocol;
  }
}

TEST(CompatibilityTest, BrokenRuleStopsTheCheck) {
  // Protocol 0 accepts any protocol, so this rule matches 1.5.0 with 1.5.0 under protocol 2. A
  // broken rule placed ahead of it must therefore be what stops the check.
  const CompatibilityRule good{"good", "1.0.0", "2.0.0", "1.0.0", "2.0.0", 0, ""};
  const struct {
    CompatibilityRule broken;
    const char* want;
  } cases[] = {
      {{"b", "1.0", "2.0.0", "1.0.0", "2.0.0", 0, ""},
       "error: parse matrix companion min \"1.0\": invalid semver \"1.0\""},
      {{"b", "1.0.0", "", "1.0.0", "2.0.0", 0, ""}, "error: parse matrix companion max \"\": empty version"},
      {{"b", "1.0.0", "2.0.0", "x.0.0", "2.0.0", 0, ""},
       "error: parse matrix firmware min \"x.0.0\": invalid major version in \"x.0.0\""},
      {{"b", "1.0.0", "2.0.0", "1.0.0", "2.0.y", 0, ""},
       "error: parse matrix firmware max \"2.0.y\": invalid patch version in \"2.0.y\""},
      // A rule for another protocol is skipped before its bounds are read.
      {{"b", "junk", "", "", "", 7, ""}, "yes good"},
  };
  for (const auto& c : cases) {
    // In the first four rows 1.5.0 lies within each bound that does parse, so a plain range miss
    // cannot hide the bad one.
    EXPECT_EQ(c.want, Show(IsCompatibleWith({c.broken, good}, "1.5.0", "1.5.0", 2))) << c.want;
  }
  // Once an earlier rule matches, later rules are not read.
  EXPECT_EQ("yes good", Show(IsCompatibleWith({good, cases[0].broken}, "1.5.0", "1.5.0", 2)));
  // An empty rule list is a valid question with the answer no, not an error.
  EXPECT_EQ("no ", Show(IsCompatibleWith({}, "1.5.0", "1.5.0", 2)));
}

TEST(CompatibilityTest, MatrixIsACopyAndPrintsAllKeys) {
  auto matrix = DefaultCompatibilityMatrix();
  // The lines below index and shrink the vector, so a wrong size has to end the test here.
  ASSERT_EQ(2u, matrix.size());
  matrix[0].FirmwareMaxExclusive = "9.0.0";
  matrix.pop_back();
  EXPECT_EQ("2.0.0", DefaultCompatibilityMatrix()[0].FirmwareMaxExclusive);
  // Firmware 3.0.0 would match if the raised maximum of 9.0.0 had reached the built-in rules.
  EXPECT_EQ("no ", Show(IsCompatible("1.0.0", "3.0.0", 2)));

  // Comparing the whole text fixes the key order, which follows JsonFields, as well as the values.
  EXPECT_EQ(
      "[{\"name\":\"v2-usb-first\",\"companionMin\":\"1.0.0\",\"companionMaxExclusive\":\"2.0.0\","
      "\"firmwareMin\":\"1.0.0\",\"firmwareMaxExclusive\":\"2.0.0\",\"protocolVersion\":2,"
      "\"notes\":\"Companion v1.x negotiates protocol v2 on USB-first firmware when available.\"},"
      "{\"name\":\"v1-stable\",\"companionMin\":\"1.0.0\",\"companionMaxExclusive\":\"2.0.0\","
      "\"firmwareMin\":\"1.0.0\",\"firmwareMaxExclusive\":\"2.0.0\",\"protocolVersion\":1,"
      "\"notes\":\"Companion v1.x supports firmware v1.x on protocol v1 fallback.\"}]",
      CompatibilityMatrixJSON(DefaultCompatibilityMatrix()));
  // Empty fields are still written.
  EXPECT_EQ(
      "{\"name\":\"\",\"companionMin\":\"\",\"companionMaxExclusive\":\"\",\"firmwareMin\":\"\","
      "\"firmwareMaxExclusive\":\"\",\"protocolVersion\":0,\"notes\":\"\"}",
      CompatibilityRule{}.ToJSON());
}

}  // namespace
}  // namespace glowdeck::versioning
