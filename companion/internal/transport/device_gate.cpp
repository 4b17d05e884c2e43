/*
 * Serializes HTTP exchanges per display through ticket queues in one process-wide map.
 * AcquireDeviceHTTPGate turns the URL into a key, fetches the shared gate, queues a ticket and
 * waits until that ticket is in front of a gate nobody holds, or until the context ends.
 * SerializedDeviceRoundTripper does this around one call of its base layer, and
 * SerializeDeviceHTTPClient puts that layer on a copy of a client.
 */
#include "transport/device_gate.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::transport {
namespace {

// A one-slot semaphore with a queue, so waiters go in arrival order.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::deque<uint64_t> queue;
  uint64_t next_ticket = 1;
};

std::shared_ptr<Gate> GateFor(const std::string& key) {
  static std::mutex mu;
  static auto* gates = new std::map<std::string, std::shared_ptr<Gate>>();  // lives with the process
  // Covers the lookup alone; waiting uses the gate's own mutex, so a busy display does not hold up
  // lookups for others.
  std::lock_guard lock(mu);
  auto& g = (*gates)[key];
  if (!g) g = std::make_shared<Gate>();
  return g;
}

struct WaitFlag {
  bool ended = false;  // guarded by the gate's mutex
};

}  // namespace

Result<std::string> DeviceGateKey(std::string_view url) {
  auto u = httpclient::ParseURL(url);
  if (!u) return Fail(u.error());
  return ToLower(u->scheme + "://" + u->host);
}

Result<GateRelease> AcquireDeviceHTTPGate(const Context& ctx, std::string_view url) {
  auto key = DeviceGateKey(url);
  if (!key) return Fail(key.error());
  if (ctx.Done()) return Fail(*ctx.Err());
  std::shared_ptr<Gate> gate = GateFor(*key);
  auto flag = std::make_shared<WaitFlag>();
  // Registered before the gate's mutex is taken: the callback takes it.
  Context::Registration wake = ctx.OnDone([gate, flag] {
    std::lock_guard lock(gate->mu);
    flag->ended = true;
    gate->cv.notify_all();
  });
  bool acquired = false;
  {
    std::unique_lock lock(gate->mu);
    uint64_t ticket = gate->next_ticket++;
    gate->queue.push_back(ticket);
    gate->cv.wait(lock, [&] { return flag->ended || (!gate->held && gate->queue.front() == ticket); });
    // Done on both outcomes: a cancelled ticket left at the front would block every later one.
    std::erase(gate->queue, ticket);
    // A context that ended wins even if the gate came free at the same moment; held is then left
    // alone.
    if (!flag->ended) {
      gate->held = true;
      acquired = true;
    }
    // The next in line may be free to go now that this waiter left.
    gate->cv.notify_all();
  }
  wake.Reset();
  if (!acquired) return Fail(ctx.Err().value_or(ContextCanceled()));
  // Copies of the release share this flag, so a repeated call through any copy cannot free the
  // gate under a later holder.
  auto once = std::make_shared<std::once_flag>();
  return GateRelease([gate, once] {
    std::call_once(*once, [&] {
      std::lock_guard lock(gate->mu);
      gate->held = false;
      gate->cv.notify_all();
    });
  });
}

Result<httpclient::Response> SerializedDeviceRoundTripper::operator()(const httpclient::Request& request) const {
  auto release = AcquireDeviceHTTPGate(request.ctx, request.url);
  if (!release) return Fail(release.error());
  httpclient::Request copy = request;
  copy.close = true;
  auto res = base ? base(copy) : httpclient::CurlRoundTrip(copy);
  (*release)();
  return res;
}

httpclient::ClientPtr SerializeDeviceHTTPClient(const httpclient::ClientPtr& client) {
  auto copy = std::make_shared<httpclient::Client>(client ? *client : httpclient::Client{});
  if (copy->round_trip.target<SerializedDeviceRoundTripper>() != nullptr) return copy;
  copy->round_trip = SerializedDeviceRoundTripper{std::move(copy->round_trip)};
  return copy;
}

}  // namespace glowdeck::transport
