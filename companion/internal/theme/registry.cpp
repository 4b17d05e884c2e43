/*
 * Holds the built-in themes in one constant table, from which the list, the id lookup and the
 * names are all answered.
 */
#include "theme/registry.hpp"

#include <array>

#include "base/text.hpp"

namespace glowdeck::theme {

namespace {

constexpr std::array<BuiltinTheme, 3> kThemes{{
    {0, "classic", "TALLYMETER_DISPLAY_THEME_CLASSIC"},
    {1, "crt", "TALLYMETER_DISPLAY_THEME_CRT"},
    {2, "mini", "TALLYMETER_DISPLAY_THEME_MINI"},
}};

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const BuiltinTheme> BuiltinThemes() { return kThemes; }

std::string Normalize(std::string_view text) {
  std::string id = TrimLower(text);
  // Tested before the loop because the alias has no table row.
  if (id == "standard") return "classic";
  for (const auto& t : kThemes) {
    if (t.ID == id) return id;
  }
  return {};
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& t : kThemes) names.emplace_back(t.ID);
  return names;
}

}  // namespace glowdeck::theme
