// The answer of an update hold request, shared by the hold client and the
// update run.
#pragma once

namespace glowdeck::shell {

enum class UpdateHold { Granted = 0, Refused = 1, NoRuntime = 2 };

}  // namespace glowdeck::shell
