/*
 * Works out which LAN addresses to probe, which answers belong to the same device, and which HTTP
 * answer a failed search or discovery becomes. SystemNetworkInterfaces takes a snapshot of the
 * interfaces; LocalSubnetTargets filters it and hands the addresses to
 * LocalSubnetTargetsFromAddrs, which lists URLs outward from this computer's own address.
 * HostHasUsableNetwork reads the same kind of snapshot, where nullopt means the listing failed and
 * an empty list means there are no interfaces. What answered is keyed by identity, merged and
 * sorted. The functions share no changing state and need no set order of calls.
 */
#include "devicemgmt/search.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "devicemgmt/target.hpp"
#include "httpclient/url.hpp"
#include "transport/device_token.hpp"

namespace glowdeck::devicemgmt {
namespace {

uint32_t IPv4Uint32(const std::array<uint8_t, 4>& ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | uint32_t{ip[3]};
}

std::string Dotted(uint32_t v) {
  return fmt::format("http://{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The prefix length of a contiguous 4-byte mask; nullopt otherwise.
std::optional<int> PrefixLength(const std::vector<uint8_t>& mask) {
  if (mask.size() != 4) return std::nullopt;
  uint32_t m = IPv4Uint32({mask[0], mask[1], mask[2], mask[3]});
  int ones = std::countl_one(m);
  if (ones < 32 && (m << ones) != 0) return std::nullopt;
  return ones;
}

// Takes 0 to 32. Zero is handled apart because it would shift by 32, which is undefined; 24 gives
// 0xFFFFFF00.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

// A private, non-loopback, non-link-local IPv4 address.
std::optional<uint32_t> ScannableIPv4(const transport::InterfaceAddress& a) {
  auto v4 = transport::IPv4FromAddr(a);
  if (!v4 || !transport::IsPrivateIPv4(a.IP)) return std::nullopt;
  if ((*v4)[0] == 127 || ((*v4)[0] == 169 && (*v4)[1] == 254)) return std::nullopt;
  return IPv4Uint32(*v4);
}

// Wider than ScannableIPv4: public and IPv6 addresses count too, since this only answers whether
// the host is on some network, not what to sweep. Private ranges such as 192.168.x.x pass.
bool GlobalUnicast(const transport::InterfaceAddress& a) {
  if (auto v4 = transport::IPv4FromAddr(a)) {
    uint32_t v = IPv4Uint32(*v4);
    if (v == 0 || v == 0xffffffffu) return false;
    // In order: loopback 127/8, multicast 224/4 and link-local 169.254/16. A self-assigned
    // link-local address therefore does not count as being connected.
    if ((v >> 24) == 127 || (v >> 28) == 0xe || (v >> 16) == 0xa9fe) return false;
    return true;
  }
  if (a.IP.size() != 16) return false;
  static const std::array<uint8_t, 16> kZero{};
  if (std::equal(a.IP.begin(), a.IP.end(), kZero.begin())) return false;
  std::array<uint8_t, 16> loop{};
  loop[15] = 1;
  if (std::equal(a.IP.begin(), a.IP.end(), loop.begin())) return false;
  if (a.IP[0] == 0xff) return false;                          // multicast
  // Only the top two bits of the second byte belong to the fe80::/10 prefix, so fe80 through febf
  // all match.
  if (a.IP[0] == 0xfe && (a.IP[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace

std::string MultipleDevicesError::Message() const {
  if (Targets.empty()) return "multiple Glowdeck devices found";
  return fmt::format("multiple Glowdeck devices found: {}", fmt::join(Targets, ", "));
}

Error NewMultipleDevicesError(std::vector<std::string> targets) {
  return Error(std::make_shared<MultipleDevicesError>(std::move(targets)));
}

// One instance lives for the whole program because callers compare by identity; a new error with
// the same text would not match. The static is set up on first use, which C++ makes thread-safe.
const Error& ErrLocalNetworkAccessDenied() {
  static const Error e = NewError("local network access denied");
  return e;
}
const Error& ErrNoLocalNetwork() {
  static const Error e = NewError("no local network");
  return e;
}
// Forwards the transport layer's own instance, so a check against this name also recognises errors
// raised there.
const Error& ErrDeviceIdentityChanged() { return transport::ErrDeviceIdentityChanged(); }

// Two blank ids are no match: a device that reports no id can never pass as the configured one.
bool DeviceIdentityMatches(const runtimeconfig::Config& config, const protocol::DeviceHello& hello) {
  return !TrimSpaceView(config.DeviceID).empty() && !TrimSpaceView(hello.DeviceID).empty() &&
         SameDeviceID(config.DeviceID, hello.DeviceID);
}

bool DeviceIDMatchesExpected(std::string_view expected, const protocol::DeviceHello& hello) {
  // A blank expectation is settled before the hello is looked at, so even a device without an id
  // passes then. Once an id is expected, a hello without one fails.
  if (TrimSpaceView(expected).empty()) return true;
  return !TrimSpaceView(hello.DeviceID).empty() && SameDeviceID(expected, hello.DeviceID);
}

bool DeviceIdentityIsKnown(const runtimeconfig::Config& config, const protocol::DeviceHello& hello) {
  if (TrimSpaceView(hello.DeviceID).empty()) return false;
  if (SameDeviceID(config.DeviceID, hello.DeviceID)) return true;
  return config.LookupKnownDevice(hello.DeviceID).has_value();
}

std::string DeviceSearchIdentityKey(const DeviceSearchEntry& entry) {
  std::string id = TrimLower(entry.DeviceID);
  if (!id.empty()) return id;
  // Without an id the address stands in for it, so one such device answering at two addresses
  // counts as two.
  return ToLower(PublicTarget(entry.Target));
}

// Counts devices, not answers: the same id reached over cable and over WiFi is one. Entries with
// neither id nor target are left out.
size_t DistinctDeviceSearchCount(const std::vector<DeviceSearchEntry>& entries) {
  std::set<std::string> keys;
  for (const auto& e : entries) {
    if (auto k = DeviceSearchIdentityKey(e); !k.empty()) keys.insert(std::move(k));
  }
  return keys.size();
}

void SortDeviceSearchEntries(std::vector<DeviceSearchEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DeviceSearchEntry& a, const DeviceSearchEntry& b) {
    if (a.Transport != b.Transport) return a.Transport == "cable" && b.Transport != "cable";
    if (a.Active != b.Active) return a.Active;
    if (a.Known != b.Known) return a.Known;
    return a.Target < b.Target;
  });
}

// The sort is stable, so entries that tie on every criterion keep the key order of the map.
std::vector<DeviceSearchEntry> SortedDeviceSearchEntries(const std::map<std::string, DeviceSearchEntry>& entries) {
  std::vector<DeviceSearchEntry> out;
  for (const auto& [key, e] : entries) out.push_back(e);
  SortDeviceSearchEntries(out);
  return out;
}

void MergeDeviceSearchEntry(std::map<std::string, DeviceSearchEntry>& merged, const std::string& key,
                            DeviceSearchEntry entry) {
  auto it = merged.find(key);
  if (it == merged.end()) {
    merged.emplace(key, std::move(entry));
  } else if (entry.Known && !it->second.Known) {
    // The whole entry is replaced, target and transport included; fields of the two are never
    // mixed. Between two known or two unknown entries the earlier one stays, so the order of the
    // calls matters.
    it->second = std::move(entry);
  }
}

std::vector<std::string> UniqueTargets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    // Normalised before the comparison, so two spellings of one address collapse into the first.
    // The search through out is linear to keep the caller's order, which is the order of
    // preference.
    std::string n = NormalizeTarget(t);
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::vector<NetworkInterface>> SystemNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetworkInterface> out;
  std::map<std::string, size_t> by_name;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    // The system list has one node per address, so an interface can appear several times. The map
    // holds an index into out rather than a pointer, because growing the vector may move its
    // elements.
    auto [it, fresh] = by_name.emplace(name, out.size());
    if (fresh) out.push_back({(a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
    // Skipped only after the interface was registered, so one without an address still appears,
    // with an empty list.
    if (a->ifa_addr == nullptr) continue;
    transport::InterfaceAddress addr;
    auto bytes = [](const void* p, size_t n) {
      const auto* b = static_cast<const uint8_t*>(p);
      return std::vector<uint8_t>(b, b + n);
    };
    if (a->ifa_addr->sa_family == AF_INET) {
      addr.IP = bytes(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      if (a->ifa_netmask) addr.Mask = bytes(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      addr.IP = bytes(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      if (a->ifa_netmask) addr.Mask = bytes(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
    } else {
      continue;
    }
    out[it->second].Addrs.push_back(std::move(addr));
  }
  // The addresses were copied out byte by byte above, so nothing in the result points into the
  // list freed here.
  freeifaddrs(list);
  return out;
}

std::vector<std::string> LocalSubnetTargetsFromAddrs(const std::vector<transport::InterfaceAddress>& addrs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](uint32_t v) {
    std::string t = Dotted(v);
    if (seen.insert(t).second) out.push_back(std::move(t));
  };
  for (const auto& a : addrs) {
    if (out.size() >= kMaxSubnetTargets) break;
    auto own = ScannableIPv4(a);
    if (!own) continue;
    int prefix = 24;
    if (!a.Mask.empty()) {
      auto p = PrefixLength(a.Mask);
      if (p && *p >= 8) prefix = *p <= 22 ? 23 : *p;
    }
    uint32_t mask = MaskOf(prefix);
    uint32_t network = *own & mask;
    uint32_t broadcast = network | ~mask;
    // Leaves out /31 and /32, which have no host strictly between the network and broadcast
    // addresses.
    if (!(*own > network && *own < broadcast)) continue;
    uint32_t below = *own - network - 1;
    uint32_t above = broadcast - *own - 1;
    for (uint32_t k = 1; k <= below || k <= above; ++k) {
      if (out.size() >= kMaxSubnetTargets) return out;
      if (k <= below) add(*own - k);
      // The size is tested again because the address added just before may have filled the list.
      if (k <= above && out.size() < kMaxSubnetTargets) add(*own + k);
    }
  }
  return out;
}

std::vector<std::string> LocalSubnetTargets(const std::optional<std::vector<NetworkInterface>>& ifaces) {
  // A failed listing gives no targets here, while HostHasUsableNetwork answers true for it.
  if (!ifaces) return {};
  std::vector<transport::InterfaceAddress> addrs;
  for (const auto& i : *ifaces) {
    if (!i.Up || i.Loopback) continue;
    addrs.insert(addrs.end(), i.Addrs.begin(), i.Addrs.end());
  }
  return LocalSubnetTargetsFromAddrs(addrs);
}

bool HostHasUsableNetwork(const std::optional<std::vector<NetworkInterface>>& ifaces) {
  // Unknown counts as connected, so a failed listing is not mistaken for a missing network.
  if (!ifaces) return true;
  for (const auto& i : *ifaces) {
    if (!i.Up || i.Loopback) continue;
    if (std::any_of(i.Addrs.begin(), i.Addrs.end(), GlobalUnicast)) return true;
  }
  return false;
}

// Names are not resolved: apart from "localhost" only literal addresses are recognised, and a
// target that does not parse is passed over.
bool AnyLoopbackTarget(const std::vector<std::string>& targets) {
  for (const auto& t : targets) {
    auto url = httpclient::ParseURL(TrimSpace(t));
    if (!url) continue;
    std::string host = url->Hostname();
    if (EqualFold(host, "localhost")) return true;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return true;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
      if (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127) return true;
    }
  }
  return false;
}

bool LocalNetworkPermissionError(const Error& err) {
  if (Is(err, ErrPermission())) return true;
  // Some refusals can be told only by their text, so the whole message is searched without regard
  // to case.
  std::string text = ToLower(err.Message());
  return text.find("local network prohibited") != std::string::npos ||
         text.find("local network denied") != std::string::npos;
}

namespace {
constexpr char kInvalidTargetMessage[] = "Glowdeck target is invalid.";
constexpr char kInvalidTargetNext[] =
    "Enter the IP address shown on the Glowdeck screen without a path, username, password, query, or fragment.";
}  // namespace

// Types are looked up through the error chain, so a wrapped cause still gets its own answer.
// Whatever is not recognised, timeouts included, becomes the 404.
Refusal DiscoveryRefusal(const Error& err) {
  if (As<InvalidTargetError>(err)) return {400, "invalid_device_target", kInvalidTargetMessage, kInvalidTargetNext};
  if (As<MultipleDevicesError>(err)) {
    return {409, "multiple_devices_found", "Multiple Glowdeck devices were found.",
            "Enter the IP address shown on the Glowdeck screen, then search again."};
  }
  return DeviceNotFound();
}

// Differs from DiscoveryRefusal in its fallback: an unrecognised failure here is a 500, not a
// device that was not found.
Refusal SearchRefusal(const Error& err) {
  if (As<InvalidTargetError>(err)) return {400, "invalid_device_target", kInvalidTargetMessage, kInvalidTargetNext};
  if (Is(err, ErrLocalNetworkAccessDenied())) {
    return {403, "local_network_access_denied", "Local Network access is off for Glowdeck Control Center.",
            "Open System Settings > Privacy & Security > Local Network, allow Glowdeck Control Center, then try "
            "again."};
  }
  if (Is(err, ErrNoLocalNetwork())) {
    return {503, "network_unavailable", "This Mac isn't connected to a WiFi network.",
            "Turn on WiFi and connect this Mac to the WiFi your Glowdeck uses, then search again."};
  }
  return {500, "internal_error", "The companion could not complete the request.", "Restart the companion and retry."};
}

}  // namespace glowdeck::devicemgmt
