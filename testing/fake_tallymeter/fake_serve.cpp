/*
 * Turns a scripted "serve" command into the JSON stored in a scenario, and turns the log that
 * command leaves back into records. The writing path runs from Serve through FakeServe::ToJSON to
 * RouteJSON; ReadFakeServeLog is the separate reading path, used once requests have been answered.
 */
#include "testing/fake_tallymeter/fake_serve.hpp"

#include "base/files.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fake_tallymeter/json_lines.hpp"

namespace glowdeck::testing {
namespace {

// The body goes in as a JSON string even when it holds JSON text: a body of [] with the defaults
// gives {"status":200,"body":"[]"}.
Json RouteJSON(const FakeRoute& r) {
  Json j = {{"status", r.status}, {"body", r.body}};
  if (r.delay_ms != 0) j["delayMs"] = r.delay_ms;
  return j;
}

}  // namespace

Json FakeServe::ToJSON() const {
  Json j = Json::object();
  if (start_delay_ms != 0) j["startDelayMs"] = start_delay_ms;
  if (exit_after_ms != 0) j["exitAfterMs"] = exit_after_ms;
  if (exit_after_requests != 0) j["exitAfterRequests"] = exit_after_requests;
  j["exitCode"] = exit_code;
  j["health"] = {{"status", health_status}, {"delayMs", health_delay_ms}, {"sequence", health_sequence}};
  if (snapshot) j["snapshot"] = RouteJSON(*snapshot);
  // Set first so that a script without usage routes writes {} and not null.
  j["usage"] = Json::object();
  for (const auto& [id, route] : usage) j["usage"][id] = RouteJSON(route);
  return j;
}

// Replaces the whole "serve" member, so a second call discards the first script.
FakeTallymeterScenario& FakeTallymeterScenario::Serve(const FakeServe& serve) {
  doc_["serve"] = serve.ToJSON();
  return *this;
}

Result<std::vector<FakeServeRequest>> ReadFakeServeLog(const std::string& path) {
  auto records = ReadJSONLines(path, "fake serve log");
  if (!records) return Fail(records.error());
  std::vector<FakeServeRequest> out;
  for (const Json& j : *records) {
    out.push_back(FakeServeRequest{.pid = j.value("pid", 0),
                                   .path = j.value("path", std::string()),
                                   .query = j.value("query", std::string()),
                                   .auth = j.value("auth", std::string())});
  }
  return out;
}

}  // namespace glowdeck::testing
