// The fake client's "serve" command, scripted through the scenario file's
// "serve" member, and the log of the requests it answered.
//
//   "serve": {"log": "<path>",             // FAKE_TALLYMETER_SERVE_LOG overrides
//             "startDelayMs": n,           // sleep before listening
//             "exitAfterMs": n,            // exit by itself after n ms
//             "exitAfterRequests": n,      // crash on the n-th request, unanswered
//             "exitCode": n,               // of both exits; 3 when not given
//             "health": {"status", "delayMs", "sequence": [status, ...]},
//             "snapshot": Route,           // 404 when missing
//             "usage": {"<provider id>" | "*": Route}}  // 404 when missing
//   Route: {"status" (200), "body" (text, or any JSON value written as is), "delayMs"}
// The data routes answer 401 unless Authorization is "Bearer " followed by
// TALLYMETER_DASHBOARD_TOKEN; /health needs no token.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace glowdeck::testing {

inline constexpr char kFakeServeLogEnv[] = "FAKE_TALLYMETER_SERVE_LOG";

struct FakeRoute {
  int status = 200;
  std::string body;  // JSON text
  int64_t delay_ms = 0;
};

struct FakeServe {
  int64_t start_delay_ms = 0;
  int64_t exit_after_ms = 0;
  int64_t exit_after_requests = 0;
  int exit_code = 3;
  int health_status = 200;
  int64_t health_delay_ms = 0;
  std::vector<int> health_sequence;  // statuses of the first health requests
  std::optional<FakeRoute> snapshot;
  std::map<std::string, FakeRoute> usage;  // "*" answers every other provider

  Json ToJSON() const;
};

struct FakeServeRequest {
  int pid = 0;
  std::string path;
  std::string query;  // decoded key=value pairs joined by "&"
  std::string auth;   // "ok", "wrong" or "missing"
};
// The requests logged so far, oldest first; none when the log does not exist.
[[nodiscard]] Result<std::vector<FakeServeRequest>> ReadFakeServeLog(const std::string& path);

}  // namespace glowdeck::testing
