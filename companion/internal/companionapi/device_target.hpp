// Public forms of a device target: what answers and log lines show.
#pragma once

#include <string>
#include <string_view>

namespace glowdeck::companionapi {

// The cable-connected device's public target.
inline constexpr std::string_view kCableTarget = "cable://glowdeck";

// Trimmed; "http://" in front when there is no "://"; the path's trailing
// "/" and the fragment removed. An unparsable URL comes back as it stands;
// blank gives "".
[[nodiscard]] std::string NormalizeTarget(std::string_view target);
// The normalised target without URL user information.
[[nodiscard]] std::string PublicTarget(std::string_view target);
// Equal after PublicTarget.
[[nodiscard]] bool SamePublicTarget(std::string_view a, std::string_view b);

}  // namespace glowdeck::companionapi
