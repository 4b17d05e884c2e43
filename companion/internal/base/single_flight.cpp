/*
 * Holds the one FlightFailed() error, built on first call and returned by reference.
 */
#include "base/single_flight.hpp"

namespace glowdeck {

const Error& FlightFailed() {
  static const Error e = NewError("shared run failed");
  return e;
}

}  // namespace glowdeck
