// The status answer's cable exchange as the server shares it between
// concurrent answers.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "companionapi/records.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::companionapi {

// One exchange with the cable for the status answer: the configured
// device's port and, when the device answered there, the sender's hello and
// the device's health. Concurrent answers share one (the server's
// cableStatusReads, keyed by device and port).
struct CableStatusReading {
  std::optional<Error> unresolved;  // why no port was resolved
  std::string port;
  std::pair<protocol::DeviceHello, bool> seen;  // the sender's hello once resolved
  std::optional<DeviceHealth> health;           // read when the device answered and can tell
};

}  // namespace glowdeck::companionapi
