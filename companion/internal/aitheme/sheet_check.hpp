// The check a freshly drawn companion pose sheet passes before it is kept:
// a 4x2 grid of square cells, each on a transparent or magenta matte
// background, with one subject of sensible size in it. An image model asked
// for a sheet often draws a scene, the wrong grid, white or a checkerboard
// instead of the key colour, or props around the figure; the sentence naming
// the first such issue goes into the repair prompt as it is.
//
// Pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace glowdeck::aitheme {

// Samples per cell side.
inline constexpr int kSheetSampleSide = 80;

// Empty when the sheet (base64 PNG) is accepted, else one short English
// sentence naming the first issue found.
[[nodiscard]] std::string CompanionSheetIssue(std::string_view base64);

}  // namespace glowdeck::aitheme
