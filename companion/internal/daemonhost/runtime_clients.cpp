#include "daemonhost/runtime_clients.hpp"

#include <optional>
#include <tuple>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "daemonhost/runtime_endpoint.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::daemonhost {

namespace {

constexpr int64_t kHealthBodyLimit = 64 << 10;
constexpr int64_t kHoldBodyLimit = 4 << 10;

// The parts of the runtime health and status answers the clients look at.
struct RuntimeOwner {
  std::string listenerOwner;
  static constexpr auto JsonFields() { return std::tuple{record::F("listenerOwner", &RuntimeOwner::listenerOwner)}; }
};
struct CompanionBlock {
  std::string status;
  std::string version;
  RuntimeOwner runtime;
  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("status", &CompanionBlock::status), F("version", &CompanionBlock::version),
                      F("runtime", &CompanionBlock::runtime)};
  }
};
struct HealthProbe {
  bool ok = false;
  std::optional<bool> displayWriter;
  CompanionBlock companion;
  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &HealthProbe::ok), F("displayWriter", &HealthProbe::displayWriter),
                      F("companion", &HealthProbe::companion)};
  }
};

httpclient::Client MakeClient(Duration timeout, const RuntimeClientOptions& options) {
  httpclient::Client client;
  client.timeout = timeout;
  client.round_trip = options.round_trip;
  return client;
}

std::string TrimTrailingSlashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

// The body's first JSON value into a probe record.
Result<HealthProbe> DecodeProbe(const std::string& body) {
  auto parsed = ParseFirstJSON(body);
  if (!parsed) return Fail(parsed.error());
  HealthProbe probe;
  if (auto st = record::Read(parsed->first, probe); !st) return Fail(st.error());
  return probe;
}

// Why a runtime health answer does not qualify, or none.
std::optional<Error> RejectHealth(const httpclient::Response& res, std::string_view expected) {
  if (res.status != 200) return Errorf("HTTP {}", res.status);
  auto probe = DecodeProbe(res.body);
  if (!probe) return probe.error();
  if (!probe->ok) return NewError("runtime health reported not ok");
  if (probe->displayWriter && !*probe->displayWriter) return NewError("runtime health reported no display writer");
  const std::string owner = TrimSpace(probe->companion.runtime.listenerOwner);
  if (owner.empty() && !expected.empty() && expected != runtimepaths::kDefaultLaunchAgentLabel) {
    return NewError("runtime health did not identify its listener owner");
  }
  if (!owner.empty() && !expected.empty() && owner != expected) {
    return Errorf("runtime health belongs to {}, expected {}", Quote(owner), Quote(expected));
  }
  return std::nullopt;
}

}  // namespace

Status ForEachOwnedRuntimeOrigin(const std::vector<std::string>& origins, std::string_view expected_label,
                                 const std::function<Status(const std::string& origin)>& action,
                                 const RuntimeClientOptions& options) {
  const httpclient::Client client = MakeClient(kRuntimeClientTimeout, options);
  std::optional<Error> last;
  for (const std::string& origin : origins) {
    httpclient::Request req;
    req.url = TrimTrailingSlashes(origin) + "/v1/runtime-health";
    req.max_body_bytes = kHealthBodyLimit;
    auto res = client.Do(std::move(req));
    if (!res) {
      last = res.error();
      continue;
    }
    if (auto reason = RejectHealth(*res, expected_label)) {
      last = std::move(reason);
      continue;
    }
    return action(origin);
  }
  if (last) return Fail(*last);
  return Ok();
}

Status CheckDoctorCompanionHealth(std::string_view expected_label) {
  return ForEachOwnedRuntimeOrigin(DoctorCompanionOrigins(), expected_label,
                                   [](const std::string&) { return Ok(); });
}

Status ClaimRuntimeUpdateHoldAt(const std::vector<std::string>& origins, std::string_view expected_label,
                                const RuntimeClientOptions& options) {
  bool asked = false;
  Status result = ForEachOwnedRuntimeOrigin(
      origins, expected_label,
      [&](const std::string& origin) -> Status {
        asked = true;
        httpclient::Request req;
        req.method = "POST";
        req.url = TrimTrailingSlashes(origin) + "/v1/runtime-health/update-hold";
        req.headers.Set("Content-Type", "application/json");
        req.body = "{}";
        req.max_body_bytes = kHoldBodyLimit;
        auto res = MakeClient(kRuntimeClientTimeout, options).Do(std::move(req));
        if (!res) return Fail(Wrap("runtime update hold request failed", res.error()));
        if (res->status == 409) {
          return Fail(Errorf(
              "a Glowdeck update or theme install is still running; try again when it has finished ({})",
              TrimSpace(res->body)));
        }
        if (res->Success()) return Ok();
        return Fail(Errorf("runtime update hold refused with HTTP {}", res->status));
      },
      options);
  // A runtime that is not ours (or none at all) is no obstacle.
  if (!asked) return Ok();
  return result;
}

Status ClaimRuntimeUpdateHold(std::string_view home, std::string_view expected_label,
                              const RuntimeClientOptions& options) {
  return ClaimRuntimeUpdateHoldAt(RuntimeHealthOrigins(home), expected_label, options);
}

bool AddressHostsGlowdeckService(std::string_view addr, const RuntimeClientOptions& options) {
  httpclient::Request req;
  req.url = "http://" + std::string(addr) + "/v1/status";
  req.max_body_bytes = kHealthBodyLimit;
  auto res = MakeClient(kBusyAddressProbeTimeout, options).Do(std::move(req));
  if (!res || !res->Success()) return false;
  auto probe = DecodeProbe(res->body);
  if (!probe) return false;
  return !TrimSpace(probe->companion.status).empty() && !TrimSpace(probe->companion.version).empty();
}

}  // namespace glowdeck::daemonhost
