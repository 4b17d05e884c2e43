// The built-in themes every device firmware can draw without a theme spec.
// Frames name them by id; the runtime configuration stores the same ids.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glowdeck::theme {

struct BuiltinTheme {
  int Index = 0;
  std::string_view ID;
  // The firmware build option of the theme; kept for reference, read nowhere.
  std::string_view BuildFlag;
};

// The fixed table, in index order: classic, crt, mini.
std::span<const BuiltinTheme> BuiltinThemes();

// Trimmed and lower-cased; "standard" is an alias of "classic". Anything that
// is not a table id gives "".
[[nodiscard]] std::string Normalize(std::string_view text);

// The ids in table order; the built-in list of a fallback device profile.
[[nodiscard]] std::vector<std::string> Names();

}  // namespace glowdeck::theme
