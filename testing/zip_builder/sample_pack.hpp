// One small theme pack shared by the install tests: a sprite and the spec
// that draws it, for the live or the screensaver slot.
#pragma once

#include <string>
#include <string_view>

namespace glowdeck::testing {

inline constexpr std::string_view kSampleSprite = "TMI1\n3 1\n1\n#000000\n3a\n";

// The pack's files go under /themes/u/ (live) or /themes/s/ (screensaver);
// its spec lands on the device as spec_name.
std::string SamplePackZip(std::string_view usage = "live", std::string_view spec_name = "theme.json");

}  // namespace glowdeck::testing
