// The values fixed when the companion is built: its version, the source
// revision and the build date. Read by `version`, the daemon's timeline
// event, runtime health and the companion information block. Constants only,
// so reading them costs nothing at program start.
#pragma once

#include <string>
#include <string_view>

namespace glowdeck::buildinfo {

// As built, untrimmed.
std::string_view RawVersion();
std::string_view RawRevision();  // 40 lower-case hex digits
std::string_view RawDate();      // "unknown" in this release

// The version as shown everywhere: trimmed, "0.0.0" when blank.
std::string ShownVersion(std::string_view raw = RawVersion());

}  // namespace glowdeck::buildinfo
