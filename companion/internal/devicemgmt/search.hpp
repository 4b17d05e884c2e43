// Finding Glowdecks: the candidate addresses of a LAN sweep, the private
// subnets of this computer, the identity rules that merge and order what
// answers, and the errors a search or a discovery ends with. Devices are
// found only by asking their HTTP address for its hello; there is no
// multicast or name-service discovery.
//
// Pure functions, safe on any thread; the sweeps themselves are methods of
// DeviceManager (manager.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "devicemgmt/records.hpp"
#include "devicemgmt/refusal.hpp"
#include "protocol/hello.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "transport/discovery.hpp"

namespace glowdeck::devicemgmt {

inline constexpr auto kDiscoverProbeTimeout = std::chrono::seconds(12);
inline constexpr auto kSearchProbeTimeout = std::chrono::seconds(1);
inline constexpr size_t kMaxProbeWorkers = 64;
inline constexpr auto kSearchDeadline = std::chrono::seconds(30);
inline constexpr auto kSweepPause = std::chrono::milliseconds(1200);
inline constexpr size_t kMaxSubnetTargets = 510;

// More than one device answered a discovery.
class MultipleDevicesError final : public ErrorNode {
 public:
  explicit MultipleDevicesError(std::vector<std::string> targets) : Targets(std::move(targets)) {}
  // "multiple Glowdeck devices found: a, b", or without the list when empty.
  std::string Message() const override;
  const std::vector<std::string> Targets;
};
[[nodiscard]] Error NewMultipleDevicesError(std::vector<std::string> targets);

// "local network access denied", "no local network", "Glowdeck identity
// changed" (the one of the device token rule): compared by identity.
[[nodiscard]] const Error& ErrLocalNetworkAccessDenied();
[[nodiscard]] const Error& ErrNoLocalNetwork();
[[nodiscard]] const Error& ErrDeviceIdentityChanged();

// ---- Identity -----------------------------------------------------------------

// The configured id and the hello's, both non-empty and equal (case folded).
[[nodiscard]] bool DeviceIdentityMatches(const runtimeconfig::Config& config, const protocol::DeviceHello& hello);
// An empty expected id accepts any device.
[[nodiscard]] bool DeviceIDMatchesExpected(std::string_view expected, const protocol::DeviceHello& hello);
// The configured device or a remembered one.
[[nodiscard]] bool DeviceIdentityIsKnown(const runtimeconfig::Config& config, const protocol::DeviceHello& hello);

// The device id lower-cased, else the lower-cased public target.
[[nodiscard]] std::string DeviceSearchIdentityKey(const DeviceSearchEntry& entry);
[[nodiscard]] size_t DistinctDeviceSearchCount(const std::vector<DeviceSearchEntry>& entries);
// Stable: cable before other transports; within a transport active, then
// known, then target ascending.
void SortDeviceSearchEntries(std::vector<DeviceSearchEntry>& entries);
[[nodiscard]] std::vector<DeviceSearchEntry> SortedDeviceSearchEntries(
    const std::map<std::string, DeviceSearchEntry>& entries);
// Into merged under its key: the first entry for a key stays unless the
// new one is known and the kept one is not.
void MergeDeviceSearchEntry(std::map<std::string, DeviceSearchEntry>& merged, const std::string& key,
                            DeviceSearchEntry entry);

// Each target normalised, blanks and repeats dropped, first kept.
[[nodiscard]] std::vector<std::string> UniqueTargets(const std::vector<std::string>& targets);

// ---- The network -----------------------------------------------------------------

struct NetworkInterface {
  bool Up = false;
  bool Loopback = false;
  std::vector<transport::InterfaceAddress> Addrs;
};
// The machine's interfaces in listing order; nullopt when they cannot be
// listed.
[[nodiscard]] std::optional<std::vector<NetworkInterface>> SystemNetworkInterfaces();

// The hosts of each private IPv4 subnet of the up, non-loopback interfaces,
// nearest first, at most 510 and each once.
[[nodiscard]] std::vector<std::string> LocalSubnetTargetsFromAddrs(const std::vector<transport::InterfaceAddress>& addrs);
[[nodiscard]] std::vector<std::string> LocalSubnetTargets(const std::optional<std::vector<NetworkInterface>>& ifaces);
// Some up, non-loopback interface has a global unicast address; true when
// the interfaces cannot be listed.
[[nodiscard]] bool HostHasUsableNetwork(const std::optional<std::vector<NetworkInterface>>& ifaces);
// Some target names localhost or a loopback address.
[[nodiscard]] bool AnyLoopbackTarget(const std::vector<std::string>& targets);
// The operating system refused the connection ("permission denied",
// "operation not permitted") or said local network access is off.
[[nodiscard]] bool LocalNetworkPermissionError(const Error& err);

// ---- Answers ----------------------------------------------------------------------

// The answer of a failed discovery: 400 invalid target, 409 several
// devices, else 404 device_not_found.
[[nodiscard]] Refusal DiscoveryRefusal(const Error& err);
// The answer of a failed LAN search: 400 invalid target, 403 access
// denied, 503 no network, else 500.
[[nodiscard]] Refusal SearchRefusal(const Error& err);

}  // namespace glowdeck::devicemgmt
