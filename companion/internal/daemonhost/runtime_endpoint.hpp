// The runtime endpoint file: where the running daemon really listens, for
// the desktop shell and the companion's own commands. A daemon started with
// --api-fallback may have moved off the default port; it publishes
// {"origin":"http://host:port","pid":N} in "<root>/run/runtime-endpoint.json"
// while it runs and removes the file when it ends, unless another daemon has
// published itself since. Readers fall back to the default origin whenever
// the file is missing or useless, so a stale file costs one failed request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace glowdeck::daemonhost {

inline constexpr char kDefaultOrigin[] = "http://127.0.0.1:47832";

struct RuntimeEndpoint {
  std::string origin;
  int64_t pid = 0;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("origin", &RuntimeEndpoint::origin), F("pid", &RuntimeEndpoint::pid)};
  }
};

// "<root of home>/run/runtime-endpoint.json"; "" when no root can be found.
std::string RuntimeEndpointPath(std::string_view home);

// Replaces the file atomically (folder 0700, file 0600); compact JSON, no
// line end.
[[nodiscard]] Status WriteRuntimeEndpoint(const std::string& path, std::string_view origin, pid_t pid);
// Deletes the file only when it parses and names pid; never reports.
void RemoveRuntimeEndpoint(const std::string& path, pid_t pid);

// The published origin (when it is neither blank nor the default) followed
// by the default origin; only the default origin otherwise.
std::vector<std::string> RuntimeHealthOrigins(std::string_view home);
// The same for the current user; only the default when no home is found.
std::vector<std::string> DoctorCompanionOrigins();

}  // namespace glowdeck::daemonhost
