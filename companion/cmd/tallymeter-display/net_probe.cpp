/*
 * Tests whether larger HTTP bodies reach a device by posting padded JSON of growing size and
 * counting any reply as arrival. A run checks the target, prints what the health answer offers,
 * then posts a 256-byte body that must be answered before larger sizes are tried. That first
 * success is the baseline that lets a later loss be blamed on size rather than on an unreachable
 * device. Transport, timeout and exit hook come in through the deps.
 */
#include "net_probe.hpp"

#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "httpclient/url.hpp"
#include "options.hpp"
#include "streamlog/redact.hpp"

namespace glowdeck::cli {

namespace {

// The parts of the device's GET /health answer the probe prints.
struct NetProbeWiFi {
  int64_t rssi = 0;
  int64_t channel = 0;
  std::string phyMode;
  std::string sleepMode;
  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("rssi", &NetProbeWiFi::rssi), F("channel", &NetProbeWiFi::channel),
                      F("phyMode", &NetProbeWiFi::phyMode), F("sleepMode", &NetProbeWiFi::sleepMode)};
  }
};
struct NetProbeHealth {
  std::string firmware;
  std::optional<NetProbeWiFi> wifi;
  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("firmware", &NetProbeHealth::firmware), F("wifi", &NetProbeHealth::wifi)};
  }
};

// Reply bodies are not looked at beyond the health answer.
constexpr int64_t kProbeReplyBytes = 64 << 10;

httpclient::Client ProbeClient(const NetProbeDeps& deps) {
  httpclient::Client client;
  client.timeout = deps.timeout;
  client.round_trip = deps.round_trip;
  return client;
}

// Purely informational: a failed request, unparsable JSON or an unreadable record ends it
// silently, and the probe goes on to the size tests regardless. With neither a wifi block nor a
// firmware string, nothing is printed.
void PrintWiFiHealth(const Context& ctx, const std::string& target, const NetProbeDeps& deps, Io& io) {
  httpclient::Request req;
  req.url = target + "/health";
  req.ctx = ctx;
  req.max_body_bytes = kProbeReplyBytes;
  auto res = ProbeClient(deps).Do(std::move(req));
  if (!res) return;
  auto parsed = ParseFirstJSON(res->body);
  if (!parsed) return;
  NetProbeHealth health;
  if (!record::Read(parsed->first, health)) return;
  if (health.wifi) {
    const NetProbeWiFi& w = *health.wifi;
    io.out << fmt::format("  firmware {}, rssi {} dBm, channel {}, phy {}, sleep {}\n", health.firmware, w.rssi,
                          w.channel, w.phyMode, w.sleepMode);
  } else if (!health.firmware.empty()) {
    io.out << fmt::format("  firmware {} (no wifi block in /health — firmware < 1.0.40)\n", health.firmware);
  }
}

// Like a request URI: an absolute URL with a scheme and a host.
Status CheckTarget(const std::string& target) {
  auto url = httpclient::ParseURL(target);
  if (!url) return Fail(url.error());
  // Parsing alone is not enough: request paths are appended to this text, so it must already carry
  // a scheme and a host.
  if (url->scheme.empty() || url->host.empty()) {
    return Fail(Errorf("parse {}: invalid URI for request", Quote(target)));
  }
  return Ok();
}

}  // namespace

// The frame around an empty pad is 10 bytes, so size 256 gets 246 letters; sizes below 10,
// negatives included, still yield the 10-byte frame.
std::string NetProbeBody(int size) {
  const int pad = size < 10 ? 0 : size - 10;
  return fmt::format("{{\"pad\":\"{}\"}}", std::string(static_cast<size_t>(pad), 'A'));
}

// A size counts as lost after two attempts without a reply, so one dropped request is forgiven; at
// the default 4-second timeout that can take about 8 seconds. A context error skips the second
// attempt.
bool NetProbeBodyDelivered(const Context& ctx, std::string_view target, int size, const NetProbeDeps& deps) {
  const httpclient::Client client = ProbeClient(deps);
  const std::string body = NetProbeBody(size);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built anew each round because the request is moved into the client; body is copied in, so it
    // stays intact for the second attempt.
    httpclient::Request req;
    req.method = "POST";
    req.url = std::string(target) + "/theme/active";
    req.ctx = ctx;
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    req.max_body_bytes = kProbeReplyBytes;
    // Any reply, whatever its status, shows the body arrived.
    if (client.Do(std::move(req))) return true;
    if (ctx.Err()) return false;
  }
  return false;
}

Status RunNetProbe(const Args& args, Io& io) { return RunNetProbeWithDeps(args, io, NetProbeDeps{}); }

Status RunNetProbeWithDeps(const Args& args, Io& io, const NetProbeDeps& deps) {
  OptionSet flags("net-probe", io.err, ErrorMode::kExit);
  if (deps.exit) flags.exit = deps.exit;
  std::string target;
  flags.String(&target, "target", "",
               "device base URL, e.g. http://192.168.178.72 (posts padding bodies to /theme/active: use it only on "
               "loopback or your own Glowdeck)");
  if (auto st = flags.Parse(args); !st) return st;

  // Trailing slashes are dropped so that appending /health gives a single slash. A target of only
  // slashes becomes empty and gets the required-option message.
  target = TrimSpace(target);
  while (target.ends_with('/')) target.pop_back();
  if (target.empty()) return Fail(NewError("net-probe: --target is required, e.g. --target http://192.168.178.72"));
  if (auto st = CheckTarget(target); !st) return Fail(Wrap("net-probe: invalid --target", st.error()));

  const Context ctx = Context::Background();
  io.out << fmt::format("Probing {} ...\n", streamlog::SanitizeDisplayStreamLogMessage(target));
  PrintWiFiHealth(ctx, target, deps, io);
  if (!NetProbeBodyDelivered(ctx, target, kNetProbeFirstBytes, deps)) {
    return Fail(Errorf(
        "net-probe: Glowdeck did not answer a {}-byte request; it is offline, busy, or unreachable — check power "
        "and WiFi before drawing conclusions",
        kNetProbeFirstBytes));
  }
  io.out << fmt::format("  {:5d} bytes: delivered\n", kNetProbeFirstBytes);
  bool lost = false;
  // A loss does not stop the loop: lost stays true once set, and the remaining sizes are still
  // posted so the output shows each result.
  for (int size : kNetProbeSizes) {
    const bool delivered = NetProbeBodyDelivered(ctx, target, size, deps);
    lost = lost || !delivered;
    io.out << fmt::format("  {:5d} bytes: {}\n", size, delivered ? "delivered" : "LOST");
  }
  if (!lost) {
    io.out << "verdict: no large-frame loss right now (the failure is intermittent — a clean pass does not rule it "
              "out for later)\n";
    return Ok();
  }
  io.out << "verdict: LARGE-FRAME BLACK HOLE — small requests answer while larger bodies vanish.\n"
            "  This matches the 802.11n A-MSDU interop failure (docs/hardware-contract.md).\n"
            "  Recovery: power-cycle the Glowdeck, then retry; update to firmware >= 1.0.40,\n"
            "  which forces 802.11g and removes the failure class entirely.\n";
  // The verdict is already on io.out; the returned error also tells the caller that the probe
  // failed.
  return Fail(NewError("net-probe: large-frame black hole detected"));
}

}  // namespace glowdeck::cli
