// Finding a display on the local network by asking for its hello: first at
// the addresses the caller already knows, in order, then (when asked) at
// every host of the computer's private IPv4 networks, 48 at a time. The
// first display whose hello looks like a Glowdeck, and carries the expected
// device id when one is given, wins.
//
// No state is kept between calls; every task a call starts has ended when
// it returns. Probes never carry a pairing token.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "protocol/hello.hpp"
#include "transport/reply_status.hpp"

namespace glowdeck::transport {

// One interface address as the platform lists it: the IP (4 bytes, or 16 in
// the IPv4-mapped or IPv6 form) and its mask (empty for a plain IP).
struct InterfaceAddress {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
};

using InterfaceAddressesFunc = std::function<std::vector<InterfaceAddress>()>;

// The machine's interface addresses (getifaddrs); empty when they cannot be
// read.
std::vector<InterfaceAddress> SystemInterfaceAddresses();

struct WiFiDiscoveryOptions {
  // WiFi targets to try first, in order; a token query is ignored.
  std::vector<std::string> Candidates;
  // Scan the private IPv4 networks after the candidates.
  bool Scan = false;
  // Deadline of the whole discovery; 5 s when zero or negative (one /24
  // network at the default probe timeout).
  Duration Timeout{0};
  // Used for every probe; a plain client with a 700 ms total timeout when
  // absent (an unanswered probe costs that much).
  httpclient::ClientPtr Client;
  // Device id the hello must carry; empty accepts any display.
  std::string ExpectedDeviceID;
  // Where the scan takes the interface addresses from; the system's when
  // empty. Tests give their own.
  InterfaceAddressesFunc InterfaceAddresses;
};

struct WiFiDiscoveryResult {
  std::string Target;  // normalised, without token
  protocol::DeviceHello Hello;
  std::string Source;  // "candidate" or "network-scan"
};

[[nodiscard]] Result<WiFiDiscoveryResult> DiscoverWiFiDevice(const Context& ctx, WiFiDiscoveryOptions options);

// One probe: GET {base}/hello without a token, decoded and tested. A reply
// outside 2xx fails with a ReplyStatusError ("get device hello").
[[nodiscard]] Result<protocol::DeviceHello> ProbeWiFiHello(const Context& ctx, const httpclient::Client& client,
                                                           std::string_view target);

[[nodiscard]] bool IsGlowdeckHello(const protocol::DeviceHello& hello);
[[nodiscard]] bool MatchesExpectedDeviceID(std::string_view expected, const protocol::DeviceHello& hello);

// GLOWDECK_DISABLE_LAN_SCAN: set to "1", "on", "yes" or "true" (any case,
// blanks around) it turns off every subnet sweep of the program.
inline constexpr char kDisableLANScanEnv[] = "GLOWDECK_DISABLE_LAN_SCAN";
// Whether a value of that variable (nullopt: unset) turns sweeps off.
[[nodiscard]] bool LANScanDisabledBy(std::optional<std::string_view> value);
// The same for this process's environment.
[[nodiscard]] bool LANScanDisabled();

// Scan targets: every other host of the /24 network of each private,
// non-loopback IPv4 address (masks are ignored), sorted as text; capped at
// 1024 in the order generated.
[[nodiscard]] std::vector<std::string> LocalIPv4DiscoveryTargets(const InterfaceAddressesFunc& addresses = {});
[[nodiscard]] std::vector<std::string> LocalIPv4DiscoveryTargetsFromAddrs(const std::vector<InterfaceAddress>& addrs);

[[nodiscard]] std::optional<std::array<uint8_t, 4>> IPv4FromAddr(const InterfaceAddress& address);
// 10/8, 172.16/12 and 192.168/16, as 4 bytes or IPv4-mapped 16 bytes.
[[nodiscard]] bool IsPrivateIPv4(const std::vector<uint8_t>& ip);

// The normalised target, else the text trimmed of white space and "/".
[[nodiscard]] std::string PublicDiscoveryTarget(std::string_view target);
// Public forms, blanks dropped, each once, first first.
[[nodiscard]] std::vector<std::string> UniqueDiscoveryTargets(const std::vector<std::string>& targets);

}  // namespace glowdeck::transport
