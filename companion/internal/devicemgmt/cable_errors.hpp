// What cable failures tell the user: one fixed 409 answer per transport code
// of the device link, and the search entry of a board on the cable that
// cannot answer normally.
#pragma once

#include <string>

#include "base/error.hpp"
#include "devicemgmt/records.hpp"
#include "devicemgmt/refusal.hpp"

namespace glowdeck::devicemgmt {

// {cable://glowdeck, cable, board, firmware, known false, active false,
// rescue true}.
[[nodiscard]] DeviceSearchEntry CableRescueEntry(std::string board, std::string firmware);

// The answer for a port-resolution or hello failure, chosen by the error
// code in its chain; too-old firmware carries the board as `device`.
[[nodiscard]] Refusal CableResolutionRefusal(const Error& err);

}  // namespace glowdeck::devicemgmt
