// Semantic versions as the release host writes them, and their order: major,
// minor, patch, then pre-release (a release above any of its pre-releases,
// identifiers compared pairwise), and build metadata only to break the ties
// that remain, so two different texts never compare equal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace glowdeck::shell {

struct ReleaseVersion {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  std::string Text() const;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: numbers without leading
// zeros, identifiers of [0-9A-Za-z-], none empty, numeric pre-release
// identifiers without leading zeros.
[[nodiscard]] Result<ReleaseVersion> ParseReleaseVersion(std::string_view text);

// -1, 0 or 1.
int CompareVersions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace glowdeck::shell
