// Reads every provider's usage from the supervised serve child instead of
// running the usage tool once per provider: one snapshot request, then one
// usage-metadata request per provider in parallel. Only windows the metadata
// confirms as real usage reach the frames. Each successful read also fills
// the serve-usage cache, so command-line style reads can skip the tool while
// the child's data is fresh; a failed read empties it.
//
// Thread-safe: concurrent fetches share only the cache, whose generation
// check lets a forget during a fetch win over that fetch's store.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "tallymeter/dashboard/serve_supervisor.hpp"
#include "tallymeter/dashboard/snapshot.hpp"
#include "tallymeter/serve_cache.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::tallymeter {

inline constexpr char kDashboardSource[] = "tallymeter-dashboard";

// "dashboard serve unavailable": no endpoint or token, or the child is not
// running and healthy; no request was made.
const Error& ErrDashboardServeUnavailable();

struct DashboardReadOptions {
  // Plain client without a total timeout: the per-step deadlines bound the
  // requests. None gives that client, made for this fetch alone; a caller
  // that fetches again and again passes one that keeps its connections
  // (NewKeepAliveClient), which the requests then reuse.
  httpclient::ClientPtr client;
  // The process-wide cache when null.
  ServeUsageCache* cache = nullptr;
  // Replies are read through this limit; a longer one fails the request.
  // A snapshot of every provider with its windows stays far below it.
  int64_t max_body_bytes = 8 << 20;
  // Stamps of the cache store; the system clock when null.
  Clock* clock = nullptr;
};

// One frame per snapshot provider, in snapshot order. now is the caller's
// time, or the zero time for the clock's. The display worker holds this as a
// function value of exactly this shape.
[[nodiscard]] Result<std::vector<ParsedFrame>> FetchDashboardProviders(const Context& ctx,
                                                                       const DashboardServeInfo& info, Time now);
[[nodiscard]] Result<std::vector<ParsedFrame>> FetchDashboardProvidersWith(const Context& ctx,
                                                                           const DashboardServeInfo& info, Time now,
                                                                           const DashboardReadOptions& options);

// ---- Parts, exposed for tests ----------------------------------------------

ParsedFrame ParsedFrameFromDashboardProvider(const dashboard::NormalizedProvider& normalized,
                                             const dashboard::DashboardProvider& provider, Time now,
                                             Time generated_at, std::string_view usage_error);

// The provider's error, when its classified text means no retry helps.
bool ProviderErrorJSONIsTerminal(std::string_view raw);

// The cache entry of one provider, compact JSON with sorted members, or none.
std::optional<std::string> ServeUsageItem(const Json* raw_object, bool usage_available,
                                          const dashboard::DashboardProvider& provider);

}  // namespace glowdeck::tallymeter
