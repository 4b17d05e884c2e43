// Small HTTP clients the commands use to talk to a running daemon: the owner
// check over /v1/runtime-health, the update hold claimed before the
// background service is changed, the cable device read from /v1/status, and
// the probe that tells whether a busy API address belongs to a runtime of
// this system. Every request is bounded (3 s
// per origin, 12 s for the busy-address probe) and reads a capped body.
//
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::daemonhost {

inline constexpr Duration kRuntimeClientTimeout = std::chrono::seconds(3);
inline constexpr Duration kBusyAddressProbeTimeout = std::chrono::seconds(12);

// The clients' transport; tests wrap it. Null means libcurl.
struct RuntimeClientOptions {
  httpclient::RoundTripFunc round_trip;
};

// Finds the first origin whose runtime health shows a display writer owned
// by expected_label and runs action on it (its result is returned). When no
// origin qualifies, returns the last reason an origin was turned down (none
// for an empty list).
[[nodiscard]] Status ForEachOwnedRuntimeOrigin(const std::vector<std::string>& origins,
                                               std::string_view expected_label,
                                               const std::function<Status(const std::string& origin)>& action,
                                               const RuntimeClientOptions& options = {});

// The owner check over the current user's origins, doing nothing on success.
[[nodiscard]] Status CheckDoctorCompanionHealth(std::string_view expected_label);

// Asks the owned runtime for its 60 s update hold. Succeeds without asking
// when no runtime of the label answers; fails when one refuses (409: a
// firmware update or theme install runs) or the request fails.
[[nodiscard]] Status ClaimRuntimeUpdateHoldAt(const std::vector<std::string>& origins,
                                              std::string_view expected_label,
                                              const RuntimeClientOptions& options = {});
// Over RuntimeHealthOrigins(home).
[[nodiscard]] Status ClaimRuntimeUpdateHold(std::string_view home, std::string_view expected_label,
                                            const RuntimeClientOptions& options = {});

// The capabilities of the cable device the owned runtime is connected to,
// read from the first origin whose /v1/status qualifies: the runtime is ok
// and ours, its device is connected (not reconnecting) with a known identity
// and capability block, and it is active over USB in cable mode. Otherwise
// the last origin's reason ("companion status unavailable" for no origins).
[[nodiscard]] Result<protocol::DeviceCapabilities> ReadLocalCableCapabilitiesOrigins(
    const std::vector<std::string>& origins, std::string_view expected_label,
    const RuntimeClientOptions& options = {});
// Over DoctorCompanionOrigins().
[[nodiscard]] Result<protocol::DeviceCapabilities> ReadLocalCableCapabilities(std::string_view expected_label);

// True when GET /v1/status at addr (host:port) answers 2xx JSON whose
// companion block has a non-blank status and version.
[[nodiscard]] bool AddressHostsGlowdeckService(std::string_view addr, const RuntimeClientOptions& options = {});

}  // namespace glowdeck::daemonhost
