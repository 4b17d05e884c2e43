// A raw pseudo-terminal pair for a simulated serial device: the simulator
// keeps the master side, the companion opens path like a real port. Both
// ends are non-blocking and close-on-exec; the slave end stays open so the
// pair survives the companion closing and reopening the port.
#pragma once

#include <termios.h>

#include <string>

#include "base/error.hpp"

namespace glowdeck::sim {

struct RawPty {
  int master = -1;
  int slave = -1;
  // An eventfd the simulator's reader thread polls to learn it must stop.
  int wake = -1;
  std::string path;
};

// speed 0 leaves the line speed as the system set it. The caller owns and
// closes the three descriptors.
[[nodiscard]] Result<RawPty> OpenRawPty(speed_t speed = 0);

}  // namespace glowdeck::sim
