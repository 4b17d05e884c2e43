/*
 * Asks a running runtime to hold its updates, and releases that hold, by posting JSON to the hold
 * path. Both calls get the endpoint file's path afresh, walk the candidate origins in order and
 * post only where the health check passes. A claim ends at the first healthy candidate, whatever
 * it answers, while a release goes on through the whole list.
 */
#include "shell/core/update_hold.hpp"

#include "runtimepaths/runtimepaths.hpp"
#include "shell/core/runtime_health.hpp"

namespace glowdeck::shell {
namespace {

Result<httpclient::Response> PostHold(const httpclient::Client& client, const Url& origin, std::string body) {
  auto target = ResolveUrl(origin, kUpdateHoldPath);
  if (!target) return Fail(target.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = target->Href();
  req.headers.Set("Content-Type", "application/json");
  req.max_body_bytes = 64 << 10;
  req.body = std::move(body);
  return client.Do(std::move(req));
}

}  // namespace

UpdateHoldClient::UpdateHoldClient()
    : endpoint_file([] { return runtimepaths::RuntimeEndpointFile(""); }),
      make_client([] { return NewHealthClient(); }) {}

UpdateHold UpdateHoldClient::RequestUpdateHold() const {
  const httpclient::ClientPtr client = make_client();
  for (const Url& origin : EndpointCandidates(endpoint_file())) {
    if (!FindHealthyRuntime(*client, origin)) continue;
    auto answer = PostHold(*client, origin, "{}");
    // A missing answer ends the search too: this runtime may have taken the claim already, and
    // going on could place a second one elsewhere.
    if (!answer) {
      log("update hold request failed: " + answer.error().Message());
      return UpdateHold::Refused;
    }
    return answer->Success() ? UpdateHold::Granted : UpdateHold::Refused;
  }
  return UpdateHold::NoRuntime;
}

void UpdateHoldClient::ReleaseUpdateHold() const {
  const httpclient::ClientPtr client = make_client();
  for (const Url& origin : EndpointCandidates(endpoint_file())) {
    if (FindHealthyRuntime(*client, origin)) (void)PostHold(*client, origin, R"({"release":true})");
  }
}

}  // namespace glowdeck::shell
