// The engine check log of the pinned usage-tool commands.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace glowdeck::cli {

// "<root>/logs/engine-check.log" for home ("" = the user's home).
std::string EngineCheckLogPath(std::string_view home = {});

// Appends "<UTC time> engine check failed: <error>" to the engine check log
// (folder 0700, file 0600). Best effort and silent.
void NotePinnedFailure(const Error& err, std::string_view home = {}, Time now = SystemClock().Now());

}  // namespace glowdeck::cli
