/*
 * Parses pairs of version texts and checks their order in both directions, then checks which texts
 * the parser refuses and that an accepted one is written back unchanged.
 */
#include "shell/core/version_order.hpp"

#include <gtest/gtest.h>

namespace glowdeck::shell {
namespace {

int Cmp(std::string_view a, std::string_view b) {
  auto va = ParseReleaseVersion(a);
  auto vb = ParseReleaseVersion(b);
  EXPECT_TRUE(va.has_value()) << a;
  EXPECT_TRUE(vb.has_value()) << b;
  // 99 is outside what CompareVersions returns, so a text that fails to parse cannot pass for an
  // order.
  if (!va || !vb) return 99;
  return CompareVersions(*va, *vb);
}

TEST(VersionOrderTest, OrdersByNumbersThenPreReleaseThenBuild) {
  // Each row: a < b.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.0.66", "1.0.67"},
      {"1.0.67", "1.1.0"},
      {"1.9.0", "1.10.0"},
      {"1.99.99", "2.0.0"},
      {"1.0.67-alpha", "1.0.67"},
      {"1.0.67-alpha", "1.0.67-alpha.1"},
      {"1.0.67-alpha.1", "1.0.67-alpha.beta"},
      {"1.0.67-alpha.beta", "1.0.67-beta"},
      {"1.0.67-beta.2", "1.0.67-beta.11"},
      {"1.0.67-rc.1", "1.0.67"},
      {"1.0.66+5", "1.0.67-alpha"},
      {"1.0.67", "1.0.67+1"},
      {"1.0.67+1", "1.0.67+2"},
      {"1.0.67+2", "1.0.67+10"},
      {"1.0.67+1", "1.0.67+build"},
      {"1.0.67-rc.1+zzz", "1.0.67"},
  };
  for (const auto& [a, b] : ascending) {
    // Both directions are checked, so a comparison that is not antisymmetric fails too.
    EXPECT_EQ(-1, Cmp(a, b)) << a << " < " << b;
    EXPECT_EQ(1, Cmp(b, a)) << b << " > " << a;
  }
  EXPECT_EQ(0, Cmp("1.0.67-rc.1+b.2", "1.0.67-rc.1+b.2"));
}

TEST(VersionOrderTest, RefusesMalformedTexts) {
  // "-1.0.0" is refused because the leading dash makes everything after it a pre-release and
  // leaves no numbers.
  for (const char* bad : {"", "1", "1.0", "1.0.x", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
                          "1.0.0+", "1.0.0+a_b", "v1.0.0", " 1.0.0", "1.0.0.0", "-1.0.0", "1.0.99999999999999999999"}) {
    EXPECT_FALSE(ParseReleaseVersion(bad).has_value()) << bad;
  }
  auto err = ParseReleaseVersion("1.0");
  ASSERT_FALSE(err);
  EXPECT_EQ("invalid version \"1.0\"", err.error().Message());
  // Build metadata keeps its leading zeros, so 007 must survive the round trip.
  auto ok = ParseReleaseVersion("1.0.67-rc.1+007");
  ASSERT_TRUE(ok);
  EXPECT_EQ("1.0.67-rc.1+007", ok->Text());
}

}  // namespace
}  // namespace glowdeck::shell
