/*
 * Checks that theme ids are normalized or rejected as a whole, and that names and rows keep the
 * table's order.
 */
#include "theme/registry.hpp"

#include <gtest/gtest.h>

namespace glowdeck::theme {
namespace {

TEST(ThemeRegistryTest, NormalizeMapsAliasesAndRejectsUnknownIds) {
  struct Case {
    std::string_view in;
    // "classic-2" and "std" show that neither a longer text nor a shortened alias matches.
    std::string_view want;
  } cases[] = {
      {"classic", "classic"}, {" CRT ", "crt"},  {"Mini", "mini"},       {"\t Standard \n", "classic"},
      {"retro", ""},          {"", ""},          {"classic-2", ""},      {"std", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

TEST(ThemeRegistryTest, NamesFollowTableOrder) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"classic", "crt", "mini"}));
  auto rows = BuiltinThemes();
  // Fatal, because the checks below index row 1.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Index, 1);
  EXPECT_EQ(rows[1].BuildFlag, "TALLYMETER_DISPLAY_THEME_CRT");
}

}  // namespace
}  // namespace glowdeck::theme
