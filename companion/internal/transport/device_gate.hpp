// At most one HTTP exchange in flight to any one display, process-wide. A
// display is a small board: a second connection while it streams an asset or
// flashes firmware makes it drop one of them. Every client that talks to a
// display is built with SerializeDeviceHTTPClient, and a long operation that
// must keep a display to itself holds the same gate with AcquireDeviceHTTPGate.
//
// A display is keyed by lower-cased scheme://host[:port], so
// HTTP://192.168.1.40:80 and http://192.168.1.40:80 share a gate while
// http://192.168.1.40 and http://192.168.1.40:80 do not. Gates are created
// on first use and live as long as the process. Waiters are served in
// arrival order. The gate is not re-entrant: a holder that sends another
// request to the same display through a serialized client waits until that
// request's own context ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::transport {

// Frees a gate; calling it again does nothing.
using GateRelease = std::function<void()>;

// Waits until the gate of the URL's display is free or ctx ends (then its
// error, and nothing is held). On success the caller calls the release once.
[[nodiscard]] Result<GateRelease> AcquireDeviceHTTPGate(const Context& ctx, std::string_view url);

// The gate key of a URL; fails when the URL does not parse.
[[nodiscard]] Result<std::string> DeviceGateKey(std::string_view url);

// A round-trip layer that holds the display's gate for the whole exchange.
// Replies are read whole inside the exchange, so the gate is free again when
// the round trip returns; no reply object can keep it held.
struct SerializedDeviceRoundTripper {
  httpclient::RoundTripFunc base;  // empty: the default layer

  Result<httpclient::Response> operator()(const httpclient::Request& request) const;
};

// A copy of client (timeout, redirect policy) whose layer goes through the
// gate; a client that already does is copied without wrapping it twice.
[[nodiscard]] httpclient::ClientPtr SerializeDeviceHTTPClient(const httpclient::ClientPtr& client);

}  // namespace glowdeck::transport
