// A loopback port for a program a test starts with an address of its own.
#pragma once

namespace glowdeck::testing {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be
// had.
int FreeLoopbackPort();

}  // namespace glowdeck::testing
