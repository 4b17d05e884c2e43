/*
 * Asks runtimes over HTTP whether they are healthy, who owns them, what their cable device can do,
 * and whether they will hold for an update. Callers pass a list of origins, which
 * FirstQualifyingOrigin tries in order with a judge that either accepts an answer or gives a
 * reason against it. The judges decode the body into a probe record and share RejectOwner, so
 * health and status answers follow the same ownership rule. AddressHostsGlowdeckService stands
 * apart: it asks one address and ignores ownership.
 */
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

// Bounds the health and status bodies at 65536 bytes; the answer to a hold request gets 4096.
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
// Also reads /v1/status answers in AddressHostsGlowdeckService, which looks only at the companion
// block.
struct HealthProbe {
  bool ok = false;
  // Optional, so that a runtime that does not mention it can be told from one that says false;
  // only false is turned down.
  std::optional<bool> displayWriter;
  CompanionBlock companion;
  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &HealthProbe::ok), F("displayWriter", &HealthProbe::displayWriter),
                      F("companion", &HealthProbe::companion)};
  }
};

// The device block of the status answer, as far as the cable read needs it.
struct StatusDevice {
  std::string deviceId;
  bool connected = false;
  std::string connectionState;
  std::string networkMode;
  std::string board;
  std::string firmware;
  // Kept as raw JSON here and decoded by the protocol code, so an absent block and a malformed one
  // give different errors.
  std::optional<Json> capabilities;  // the device's capability block, when given
  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("deviceId", &StatusDevice::deviceId),
                      F("connected", &StatusDevice::connected),
                      F("connectionState", &StatusDevice::connectionState),
                      F("networkMode", &StatusDevice::networkMode),
                      F("board", &StatusDevice::board),
                      F("firmware", &StatusDevice::firmware),
                      F("capabilities", &StatusDevice::capabilities)};
  }
};
struct StatusProbe {
  bool ok = false;
  CompanionBlock companion;
  StatusDevice device;
  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &StatusProbe::ok), F("companion", &StatusProbe::companion),
                      F("device", &StatusProbe::device)};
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

// Sends GET <origin><path> to each origin in order until judge finds no
// reason to turn an answer down, and returns that origin as listed. A failed
// request or a reason is kept in last and the next origin tried.
std::optional<std::string> FirstQualifyingOrigin(
    const std::vector<std::string>& origins, std::string_view path, const RuntimeClientOptions& options,
    const std::function<std::optional<Error>(const httpclient::Response&)>& judge, std::optional<Error>& last) {
  const httpclient::Client client = MakeClient(kRuntimeClientTimeout, options);
  for (const std::string& origin : origins) {
    httpclient::Request req;
    req.url = TrimTrailingSlashes(origin) + std::string(path);
    req.max_body_bytes = kHealthBodyLimit;
    auto res = client.Do(std::move(req));
    if (!res) {
      last = res.error();
      continue;
    }
    if (auto reason = judge(*res)) {
      // Each failure replaces the one before, so when no origin qualifies the caller sees the
      // reason of the last one tried. With an empty list, last is left as it was.
      last = std::move(reason);
      continue;
    }
    return origin;
  }
  return std::nullopt;
}

// The body's first JSON value into a probe record.
template <class Probe>
Result<Probe> DecodeProbe(const std::string& body) {
  auto parsed = ParseFirstJSON(body);
  if (!parsed) return Fail(parsed.error());
  Probe probe;
  if (auto st = record::Read(parsed->first, probe); !st) return Fail(st.error());
  return probe;
}

// Why a runtime reporting owner does not belong to the expected label, or
// none; source names the answer ("runtime health", "companion status"). A
// blank owner passes only for a blank or the default label.
std::optional<Error> RejectOwner(std::string_view source, std::string_view owner_given, std::string_view expected) {
  // Only the reported owner is trimmed; the expected label is compared as given. A blank expected
  // label accepts any owner, so " a " passes for "a" and for "", but not for "b".
  const std::string owner = TrimSpace(owner_given);
  if (owner.empty() && !expected.empty() && expected != runtimepaths::kDefaultLaunchAgentLabel) {
    return Errorf("{} did not identify its listener owner", source);
  }
  if (!owner.empty() && !expected.empty() && owner != expected) {
    return Errorf("{} belongs to {}, expected {}", source, Quote(owner), Quote(expected));
  }
  return std::nullopt;
}

// Why a runtime health answer does not qualify, or none.
std::optional<Error> RejectHealth(const httpclient::Response& res, std::string_view expected) {
  if (res.status != 200) return Errorf("HTTP {}", res.status);
  auto probe = DecodeProbe<HealthProbe>(res.body);
  if (!probe) return probe.error();
  if (!probe->ok) return NewError("runtime health reported not ok");
  if (probe->displayWriter && !*probe->displayWriter) return NewError("runtime health reported no display writer");
  return RejectOwner("runtime health", probe->companion.runtime.listenerOwner, expected);
}

// The cable capabilities of one /v1/status answer, or why it does not
// qualify.
Result<protocol::DeviceCapabilities> CableCapabilitiesFromStatus(const httpclient::Response& res,
                                                                 std::string_view expected) {
  if (res.status != 200) return Fail(Errorf("HTTP {}", res.status));
  auto probe = DecodeProbe<StatusProbe>(res.body);
  if (!probe) return Fail(probe.error());
  std::optional<protocol::CapabilityBlock> block;
  // The block is decoded before the other fields are judged, so a malformed one is the reason
  // reported even when the device is also disconnected. An absent block is held back until the
  // connection checks have passed.
  if (probe->device.capabilities) {
    auto decoded = protocol::CapabilityBlockFromJSON(*probe->device.capabilities);
    if (!decoded) return Fail(decoded.error());
    block = std::move(*decoded);
  }
  if (!probe->ok) return Fail(NewError("companion status reported not ok"));
  if (auto reason = RejectOwner("companion status", probe->companion.runtime.listenerOwner, expected)) {
    return Fail(*reason);
  }
  const StatusDevice& device = probe->device;
  if (!device.connected) return Fail(NewError("companion status reported Cable disconnected"));
  // A device can be marked connected and still be reconnecting, so both fields are checked.
  if (device.connectionState == "reconnecting") return Fail(NewError("companion status reported Cable reconnecting"));
  if (!block) return Fail(NewError("companion status did not provide Cable capabilities"));

  // The status fields are put into the form of a device hello, so that CapabilitiesFromHello
  // derives the capabilities and no second set of rules is needed here.
  protocol::DeviceHello hello;
  hello.Kind = "hello";
  hello.DeviceID = device.deviceId;
  hello.NetworkMode = device.networkMode;
  hello.Board = device.board;
  hello.Firmware = device.firmware;
  hello.Capabilities = std::move(*block);
  protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(hello);
  if (TrimSpace(caps.DeviceID).empty()) {
    return Fail(NewError("companion status did not provide a Cable device identity"));
  }
  if (!caps.Known) return Fail(NewError("companion status reported unknown Cable capabilities"));
  // Both values must match, whatever their case: "USB" with "Cable" passes, while "usb" with
  // another mode is refused and both values are quoted in the error.
  if (EqualFold(caps.ActiveTransport, "usb") && EqualFold(caps.ConnectionMode, "cable")) return caps;
  return Fail(Errorf("companion status reported transport active={} mode={}", Quote(caps.ActiveTransport),
                     Quote(caps.ConnectionMode)));
}

}  // namespace

// Runs action at most once, on the first origin that qualifies, and returns its result; if action
// fails, no further origin is tried. With no qualifying origin the last reason is returned, and an
// empty list is success.
Status ForEachOwnedRuntimeOrigin(const std::vector<std::string>& origins, std::string_view expected_label,
                                 const std::function<Status(const std::string& origin)>& action,
                                 const RuntimeClientOptions& options) {
  std::optional<Error> last;
  auto owned = FirstQualifyingOrigin(
      origins, "/v1/runtime-health", options,
      [&](const httpclient::Response& res) { return RejectHealth(res, expected_label); }, last);
  if (owned) return action(*owned);
  if (last) return Fail(*last);
  return Ok();
}

Status CheckDoctorCompanionHealth(std::string_view expected_label) {
  // The action does nothing, so the result tells only whether some origin qualified.
  return ForEachOwnedRuntimeOrigin(DoctorCompanionOrigins(), expected_label,
                                   [](const std::string&) { return Ok(); });
}

// Asks the first runtime owned by the expected label to hold for an update. Success means either
// that it agreed or that no origin qualified.
Status ClaimRuntimeUpdateHoldAt(const std::vector<std::string>& origins, std::string_view expected_label,
                                const RuntimeClientOptions& options) {
  bool asked = false;
  Status result = ForEachOwnedRuntimeOrigin(
      origins, expected_label,
      [&](const std::string& origin) -> Status {
        // Set before the request is sent. A failed search and a failed hold both come back as an
        // error in the same Status, and this flag tells them apart: the first is forgiven below,
        // the second is returned.
        asked = true;
        httpclient::Request req;
        req.method = "POST";
        req.url = TrimTrailingSlashes(origin) + "/v1/runtime-health/update-hold";
        req.headers.Set("Content-Type", "application/json");
        req.body = "{}";
        req.max_body_bytes = kHoldBodyLimit;
        auto res = MakeClient(kRuntimeClientTimeout, options).Do(std::move(req));
        if (!res) return Fail(Wrap("runtime update hold request failed", res.error()));
        // A 409 means the runtime is busy, so the message says to try again and carries the
        // trimmed body as detail.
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

// Returns the capabilities from the first origin whose status answer qualifies. Unlike
// ForEachOwnedRuntimeOrigin, it treats an empty list as an error, since there would be nothing to
// return.
Result<protocol::DeviceCapabilities> ReadLocalCableCapabilitiesOrigins(const std::vector<std::string>& origins,
                                                                       std::string_view expected_label,
                                                                       const RuntimeClientOptions& options) {
  protocol::DeviceCapabilities caps;
  std::optional<Error> last;
  auto found = FirstQualifyingOrigin(
      origins, "/v1/status", options,
      [&](const httpclient::Response& res) -> std::optional<Error> {
        auto read = CableCapabilitiesFromStatus(res, expected_label);
        if (!read) return read.error();
        // The judge stores its result as it accepts. The search stops at that moment, so caps
        // belongs to the origin found and no later answer can overwrite it.
        caps = std::move(*read);
        return std::nullopt;
      },
      last);
  if (found) return caps;
  if (last) return Fail(*last);
  return Fail(NewError("companion status unavailable"));
}

Result<protocol::DeviceCapabilities> ReadLocalCableCapabilities(std::string_view expected_label) {
  return ReadLocalCableCapabilitiesOrigins(DoctorCompanionOrigins(), expected_label);
}

// Recognises the service by a successful status answer whose companion block has both a status and
// a version that are not blank. Neither ok nor the owner is looked at, so an unhealthy runtime or
// one under another label counts too. A failed request or an unreadable body gives false.
bool AddressHostsGlowdeckService(std::string_view addr, const RuntimeClientOptions& options) {
  httpclient::Request req;
  req.url = "http://" + std::string(addr) + "/v1/status";
  req.max_body_bytes = kHealthBodyLimit;
  auto res = MakeClient(kBusyAddressProbeTimeout, options).Do(std::move(req));
  if (!res || !res->Success()) return false;
  auto probe = DecodeProbe<HealthProbe>(res->body);
  if (!probe) return false;
  return !TrimSpace(probe->companion.status).empty() && !TrimSpace(probe->companion.version).empty();
}

}  // namespace glowdeck::daemonhost
