// Finding the companion runtime and judging whether the one that answers is
// the one installed for this shell: the candidate origins (the runtime's
// endpoint file, then the default origin), the strict reading of its health
// answer, the verdict, and the wait that polls until some candidate passes.
//
// Verdicts are the texts users see on the status page; every operation
// blocks and runs on worker threads only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "shell/core/url.hpp"

namespace glowdeck::shell {

inline constexpr char kDefaultOrigin[] = "http://127.0.0.1:47832";
inline constexpr char kHealthPath[] = "/v1/runtime-health";
inline constexpr char kServiceLabel[] = "glowdeck.control-center.runtime";
inline constexpr auto kPollPeriod = std::chrono::milliseconds(500);
inline constexpr auto kHttpCallLimit = std::chrono::seconds(5);

// The fields of the health answer the shell reads. Every one must be present
// with its JSON type; a listed key given twice, a null or another type makes
// the whole answer unreadable. Other keys are ignored at every level.
struct RuntimeHealth {
  bool ok = false;
  std::string companion_version;
  std::string app_version;
  std::string app_build;
  bool installed_in_applications = false;
  std::string listener_owner;
};

[[nodiscard]] Result<RuntimeHealth> ReadRuntimeHealth(std::string_view body);

// What the shell expects of its runtime.
struct HealthExpectation {
  std::string companion_version;  // trimmed `version --short` of the companion beside the shell
  std::string shell_version;
  std::string shell_build;
};

// "HTTP 405 Method Not Allowed"; "HTTP 599 <unknown status code>".
[[nodiscard]] std::string HttpStatusText(int status);

// The ordered origins to try: the endpoint file's origin when it is http on
// exactly 127.0.0.1, then the default origin unless already listed. Never
// empty. endpoint_file "" means there is none.
[[nodiscard]] std::vector<Url> EndpointCandidates(const std::string& endpoint_file);

// A blocking client on which one call may take at most 5 s in all and an
// HTTP error status is an answer. round_trip "" uses libcurl.
[[nodiscard]] httpclient::ClientPtr NewHealthClient(httpclient::RoundTripFunc round_trip = {});

// Passes, or fails with the verdict as the error's text.
[[nodiscard]] Status CheckRuntimeHealth(const httpclient::Client& client, const Url& origin,
                                        const HealthExpectation& expected);

// The lighter test: a readable answer whose listener owner is the service
// label; ok, versions and placement are not judged.
[[nodiscard]] bool FindHealthyRuntime(const httpclient::Client& client, const Url& origin);

// Polls the candidates until one passes. Its clock and sleep are fields so
// tests count passes without waiting.
struct ReadinessWait {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The endpoint file, read afresh on every pass.
  std::function<std::string()> endpoint_file;
  std::function<httpclient::ClientPtr()> make_client;

  // The real clock, sleep, endpoint file and client.
  ReadinessWait();

  // The first candidate that passes, or "the Companion did not become
  // ready: <last verdict>". There is always a first pass, and the deadline
  // is looked at between passes only.
  [[nodiscard]] Result<Url> WaitUntilReady(const HealthExpectation& expected, std::chrono::seconds limit) const;
};

}  // namespace glowdeck::shell
