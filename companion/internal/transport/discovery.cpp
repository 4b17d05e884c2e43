/*
 * Finds a display over WiFi by asking addresses for /hello. DiscoverWiFiDevice tries the given
 * candidates one after another and, if none fits and Scan is set, builds addresses from the local
 * private IPv4 networks and hands them to ScanWiFiTargets, whose threads probe in parallel. Both
 * routes use ProbeWiFiHello to fetch and vet a hello and MatchesExpectedDeviceID to compare its
 * id. One deadline covers the whole search, and the first match ends it.
 */
#include "transport/discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/text.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::transport {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultDiscoveryTimeout = 5s;
constexpr Duration kDefaultProbeTimeout = 700ms;
constexpr size_t kScanWorkers = 48;
constexpr size_t kMaxScanTargets = 1024;
constexpr size_t kProbeErrorBodyBytes = 256;

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

bool IsV4Mapped(const std::vector<uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Up to 48 threads take targets from a shared index. The first match fills the slot and cancels
// the rest, while the caller sleeps until there is a match, the context ends or the last worker
// leaves.
Result<WiFiDiscoveryResult> ScanWiFiTargets(const Context& ctx, const httpclient::Client& client,
                                            const std::vector<std::string>& targets, const std::string& expected) {
  if (targets.empty()) return Fail(NewError("no scan targets"));
  auto [scan_ctx, cancel] = WithCancel(ctx);

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0;
    size_t running = 0;
    bool ended = false;
    std::optional<WiFiDiscoveryResult> slot;
  };
  auto shared = std::make_shared<Shared>();
  // Never called with shared->mu held: it takes the mutex itself.
  Context::Registration on_end = scan_ctx.OnDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->cv.notify_all();
  });

  const size_t workers = std::min(targets.size(), kScanWorkers);
  // Set before any thread starts; counting up inside the workers could let the wait below see zero
  // and report that nothing was found.
  shared->running = workers;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    // The arguments are captured by reference, which holds because every thread is joined before
    // the function returns.
    threads.emplace_back([&, shared, cancel = cancel, scan_ctx = scan_ctx] {
      for (;;) {
        size_t index;
        {
          std::lock_guard lock(shared->mu);
          if (shared->ended || shared->next >= targets.size()) break;
          index = shared->next++;
        }
        if (scan_ctx.Done()) break;
        auto hello = ProbeWiFiHello(scan_ctx, client, targets[index]);
        if (!hello || !MatchesExpectedDeviceID(expected, *hello)) continue;
        bool took = false;
        {
          std::lock_guard lock(shared->mu);
          // Two workers can match at nearly the same time; the later one leaves the slot as it is.
          if (!shared->slot) {
            shared->slot =
                WiFiDiscoveryResult{PublicDiscoveryTarget(targets[index]), std::move(*hello), "network-scan"};
            took = true;
          }
        }
        if (took) cancel();
        break;
      }
      std::lock_guard lock(shared->mu);
      --shared->running;
      shared->cv.notify_all();
    });
  }

  Result<WiFiDiscoveryResult> out = Fail(NewError("no Glowdeck device found on local network"));
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->slot || shared->ended || shared->running == 0; });
    // Looked at before ended, because the winner's own cancel sets ended too and a found device
    // must not turn into a cancellation error.
    if (shared->slot) {
      out = *shared->slot;
    } else if (shared->ended) {
      lock.unlock();
      out = Fail(scan_ctx.Err().value_or(ContextCanceled()));
    }
  }
  // Needed without a match as well as with one: it ends the scan context before the joins below
  // wait for the workers.
  cancel();
  on_end.Reset();
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace

std::vector<InterfaceAddress> SystemInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // A failure yields an empty list, which later reads as no local networks.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (a->ifa_addr == nullptr) continue;
    InterfaceAddress addr;
    if (a->ifa_addr->sa_family == AF_INET) {
      addr.IP = Bytes(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      if (a->ifa_netmask) addr.Mask = Bytes(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      addr.IP = Bytes(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      if (a->ifa_netmask) addr.Mask = Bytes(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(addr));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::array<uint8_t, 4>> IPv4FromAddr(const InterfaceAddress& address) {
  const auto& ip = address.IP;
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (IsV4Mapped(ip)) return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  return std::nullopt;
}

bool IsPrivateIPv4(const std::vector<uint8_t>& ip) {
  std::array<uint8_t, 4> v4;
  if (ip.size() == 4) {
    std::copy_n(ip.begin(), 4, v4.begin());
  } else if (IsV4Mapped(ip)) {
    std::copy_n(ip.begin() + 12, 4, v4.begin());
  } else {
    return false;
  }
  return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
}

std::vector<std::string> LocalIPv4DiscoveryTargetsFromAddrs(const std::vector<InterfaceAddress>& addrs) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& addr : addrs) {
    auto ip = IPv4FromAddr(addr);
    if (!ip) continue;
    std::vector<uint8_t> bytes(ip->begin(), ip->end());
    if (!IsPrivateIPv4(bytes) || (*ip)[0] == 127) continue;
    for (int host = 1; host <= 254; ++host) {
      if (host == (*ip)[3]) continue;
      std::string target = fmt::format("http://{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], host);
      // Two interfaces can share a network. With .40 and .41, the first adds everything but .40,
      // and the second then adds just .40.
      if (!seen.insert(target).second) continue;
      out.push_back(std::move(target));
      // Four separate networks give 1012 targets, so a fifth adds 12 before the cap. This return
      // skips the sort and keeps interface order.
      if (out.size() >= kMaxScanTargets) return out;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> LocalIPv4DiscoveryTargets(const InterfaceAddressesFunc& addresses) {
  return LocalIPv4DiscoveryTargetsFromAddrs(addresses ? addresses() : SystemInterfaceAddresses());
}

std::string PublicDiscoveryTarget(std::string_view target) {
  if (auto base = NormalizeWiFiTarget(target)) return *base;
  // Text that does not normalize is still returned, trimmed and without trailing slashes, so the
  // later probe can report why it fails.
  std::string_view t = TrimSpaceView(target);
  while (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

// Compares the normalized forms and keeps the order of first appearance, which is the order
// candidates are probed in.
std::vector<std::string> UniqueDiscoveryTargets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    std::string p = PublicDiscoveryTarget(t);
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

bool LANScanDisabledBy(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string v = TrimLower(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// DiscoverWiFiDevice does not consult this; only its Scan option decides there.
bool LANScanDisabled() {
  const char* v = std::getenv(kDisableLANScanEnv);
  return LANScanDisabledBy(v ? std::optional<std::string_view>(v) : std::nullopt);
}

// Known capabilities and an active transport are required in either case. After that a known word
// in the board name is enough; otherwise the device must support theme spec v1 and have WiFi as
// its active or a supported transport.
bool IsGlowdeckHello(const protocol::DeviceHello& hello) {
  protocol::DeviceHello h = protocol::Normalize(hello);
  protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(h);
  if (!caps.Known || caps.ActiveTransport.empty()) return false;
  std::string board = TrimLower(h.Board);
  for (const char* word : {"glowdeck", "smalltv", "tallymeter"}) {
    if (board.find(word) != std::string::npos) return true;
  }
  return caps.SupportsThemeSpecV1 &&
         (caps.ActiveTransport == "wifi" || ListContainsFold(caps.SupportedTransportChannels, "wifi"));
}

bool MatchesExpectedDeviceID(std::string_view expected, const protocol::DeviceHello& hello) {
  std::string want = TrimSpace(expected);
  // No expected id means that any device passing the hello check will do.
  if (want.empty()) return true;
  return EqualFold(want, TrimSpace(hello.DeviceID));
}

Result<protocol::DeviceHello> ProbeWiFiHello(const Context& ctx, const httpclient::Client& client,
                                             std::string_view target) {
  auto base = NormalizeWiFiTarget(target);
  if (!base) return Fail(base.error());
  httpclient::Request req;
  req.url = *base + "/hello";
  req.ctx = ctx;
  req.close = true;
  req.max_body_bytes = static_cast<int64_t>(protocol::kMaxHelloBodyBytes);
  auto res = client.Do(std::move(req));
  if (!res) return Fail(Wrap("get device hello", res.error()));
  if (!res->Success()) {
    std::string_view body = res->body;
    if (body.size() > kProbeErrorBodyBytes) body = body.substr(0, kProbeErrorBodyBytes);
    // Keeps the status in a typed error, with the start of the body as detail.
    return Fail(
        Error(std::make_shared<ReplyStatusError>("get device hello", res->status, std::string(TrimSpaceView(body)))));
  }
  auto hello = protocol::DecodeWiFiHello(res->body);
  if (!hello) return Fail(Wrap("decode device hello", hello.error()));
  if (!IsGlowdeckHello(*hello)) {
    return Fail(Errorf("device hello does not look like Glowdeck: board={}", Quote(hello->Board)));
  }
  return hello;
}

Result<WiFiDiscoveryResult> DiscoverWiFiDevice(const Context& ctx, WiFiDiscoveryOptions options) {
  // Zero or a negative timeout selects the default. Candidates and scan share this time: three
  // candidates that each use up a 700 ms probe leave about 2.9 s of the default 5 s for the scan.
  const Duration timeout = options.Timeout > Duration::zero() ? options.Timeout : kDefaultDiscoveryTimeout;
  auto [dctx, cancel] = WithTimeout(ctx, timeout);
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};
  httpclient::ClientPtr client = options.Client ? options.Client : httpclient::NewClient(kDefaultProbeTimeout);

  const std::vector<std::string> candidates = UniqueDiscoveryTargets(options.Candidates);
  std::optional<Error> last;
  for (const auto& candidate : candidates) {
    auto hello = ProbeWiFiHello(dctx, *client, candidate);
    if (!hello) {
      // Only the latest candidate failure is kept for the final error.
      last = hello.error();
      continue;
    }
    if (!MatchesExpectedDeviceID(options.ExpectedDeviceID, *hello)) {
      last = Errorf("Glowdeck device id mismatch: expected={} got={}", Quote(TrimSpace(options.ExpectedDeviceID)),
                    Quote(hello->DeviceID));
      continue;
    }
    return WiFiDiscoveryResult{candidate, std::move(*hello), "candidate"};
  }
  if (!options.Scan) return Fail(last.value_or(NewError("no discovery candidates")));

  std::vector<std::string> targets = LocalIPv4DiscoveryTargets(options.InterfaceAddresses);
  if (targets.empty()) return Fail(last.value_or(NewError("no local IPv4 networks available for discovery")));
  // These have just been probed without a match. If nothing remains, the scan fails with "no scan
  // targets".
  std::erase_if(targets, [&](const std::string& t) {
    return std::find(candidates.begin(), candidates.end(), t) != candidates.end();
  });
  auto found = ScanWiFiTargets(dctx, *client, targets, options.ExpectedDeviceID);
  if (found) return found;
  // The message names both the last candidate's failure and the scan's, while the wrapped error is
  // the scan's.
  if (last)
    return Fail(
        WrapWithMessage(fmt::format("{}; network scan: {}", last->Message(), found.error().Message()), found.error()));
  return found;
}

}  // namespace glowdeck::transport
