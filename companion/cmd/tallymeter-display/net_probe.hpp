// The `net-probe` command: does a Glowdeck on WiFi receive large HTTP bodies?
// Some access points answer small requests while larger bodies vanish; the
// probe posts padding bodies of growing size to /theme/active and reports
// which of them arrived. Meant for loopback and the user's own device only.
#pragma once

#include <functional>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "commands.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::cli {

// The body sizes posted after the first 256 bytes, in order.
inline constexpr int kNetProbeFirstBytes = 256;
inline constexpr int kNetProbeSizes[] = {1024, 2048, 6144};

struct NetProbeDeps {
  // The transport of every request; null means libcurl.
  httpclient::RoundTripFunc round_trip;
  // Total time of one request.
  Duration timeout = std::chrono::seconds(4);
  // How the option parser ends the program (status 0 after help, 2 after a
  // bad option); null means std::exit.
  std::function<void(int status)> exit;
};

Status RunNetProbe(const Args& args, Io& io);
Status RunNetProbeWithDeps(const Args& args, Io& io, const NetProbeDeps& deps);

// {"pad":"AAA..."} of exactly size bytes (the pad is empty below 10).
std::string NetProbeBody(int size);

// Up to two POSTs of a size-byte body to <target>/theme/active; any HTTP
// reply counts as delivered.
bool NetProbeBodyDelivered(const Context& ctx, std::string_view target, int size, const NetProbeDeps& deps);

}  // namespace glowdeck::cli
