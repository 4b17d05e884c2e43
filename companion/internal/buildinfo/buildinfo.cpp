/*
 * Returns the build values as fixed text, with a trimmed form of the version for display.
 */
#include "buildinfo/buildinfo.hpp"

#include "base/text.hpp"

#ifndef GLOWDECK_SOURCE_REVISION
// Used only when the build does not define the revision itself.
#define GLOWDECK_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace glowdeck::buildinfo {

std::string_view RawVersion() { return "1.0.66"; }
std::string_view RawRevision() { return GLOWDECK_SOURCE_REVISION; }
std::string_view RawDate() { return "unknown"; }

std::string ShownVersion(std::string_view raw) {
  std::string v = TrimSpace(raw);
  return v.empty() ? "0.0.0" : v;
}

}  // namespace glowdeck::buildinfo
