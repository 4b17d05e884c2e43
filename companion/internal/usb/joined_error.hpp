// An error that wraps two others at once and prints them joined by ": ",
// so a caller can match either one in the chain: a sentinel the callers
// test for, placed in front of the detailed cause.
#pragma once

#include "base/error.hpp"

namespace glowdeck::usb {

[[nodiscard]] Error JoinWrap(const Error& first, const Error& second);

}  // namespace glowdeck::usb
