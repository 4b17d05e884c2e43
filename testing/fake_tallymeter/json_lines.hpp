// The fake client's logs: one JSON object a line, appended by the fake while
// it runs. A log not written yet reads as empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace glowdeck::testing {

// A line that is not JSON fails as "<what>: <reason>".
[[nodiscard]] Result<std::vector<Json>> ReadJSONLines(const std::string& path, std::string_view what);

}  // namespace glowdeck::testing
