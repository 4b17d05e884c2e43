// Where a display cycle's frame goes and what the device there can take:
// the transport named by the runtime configuration, the cycle's target (a
// serial port on the cable, a base URL on WiFi), the device's capabilities,
// finding a WiFi device again when its address went stale, and writing what
// was learned (cable identity, a WiFi address that answered) back into
// config.json under its configuration lock.
//
// The WiFi pairing token lives in the configuration; it joins the address in
// a transport::DeviceTarget just before a frame is written and travels in
// the request header only. A token in the worker's own target is taken off
// where the worker starts (RequestedDeviceTarget); the targets the cycle
// passes around, remembers, logs and saves are addresses alone.
//
// All of this runs in the cycle task, one cycle at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/worker.hpp"
#include "httpclient/url.hpp"
#include "protocol/hello.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::daemon {

// The host name earlier firmware announced over multicast DNS; a target that
// still names it is stale and must be found again by address.
inline constexpr std::string_view kLegacyMDNSHostName = "glowdeck.local";
// Frame size limit of a device that states none.
inline constexpr int64_t kDefaultMaxFrameBytes = 512;

// Lower-cased, then trimmed.
[[nodiscard]] std::string NormalizeTransportName(std::string_view name);
// "wifi" -> "wifi", "cable" -> "usb", anything else "".
[[nodiscard]] std::string TransportForConnectionMode(std::string_view mode);

// The transport to start the worker on: the configured mode's, "usb" while
// a WiFi transition is pending, "wifi" when a device target is configured,
// else the requested one. Reads config.json of home() directly (the user's
// home when home is empty); any failure keeps the requested transport.
[[nodiscard]] std::string ConfiguredConnectionMode(std::string_view requested,
                                                   const std::function<Result<std::string>()>& home = {});

// True when the configuration names a transport other than the running one.
// No mode set (or an unreadable configuration) is never a change.
[[nodiscard]] bool ConnectionModeChanged(const RuntimeDeps& deps);

// The worker's own target: on WiFi the Target option (else the Port
// option), trimmed, with a "token" query taken off into the record's token;
// on the cable the Port option, trimmed.
[[nodiscard]] transport::DeviceTarget RequestedDeviceTarget(const Options& options);

struct CycleDevice {
  std::string target;  // serial port, or WiFi base URL
  int64_t maxFrameBytes = kDefaultMaxFrameBytes;
  protocol::DeviceCapabilities caps;
};

// Resolves the cycle's device. A hello asked without the saved token
// carries requested's token when asked at requested's address, else
// TALLYMETER_DISPLAY_DEVICE_TOKEN (read through deps.env). Fails with ErrConnectionModeChanged, or a
// RuntimeError ("runtime/serial-resolve"; on WiFi also
// "protocol/device-hello-unavailable"). Cable capability failures do not
// fail: the cycle goes on with protocol version 1 and a 512-byte limit.
// Once ctx has ended it fails with ctx's error before touching the state or
// the configuration.
[[nodiscard]] Result<CycleDevice> ResolveCycleDevice(const Context& ctx, const transport::DeviceTarget& requested,
                                                     RuntimeState& state, const RuntimeDeps& deps);

// After a frame reached a WiFi device at target: records target as the
// configured device address when it changed. Failures are logged only.
void PersistActiveWiFiTarget(std::string_view target, const RuntimeDeps& deps);

// The target to write a frame to: the port on the cable; on WiFi the
// address with the saved pairing token, or a "pairing token required: ..."
// error. device_id is the id the device at target showed in its
// hello: the token is the configured device's and is withheld from a
// device that showed another id (the configuration may have moved on to
// another device since the cycle read the hello), as from another address
// when the configuration names no id.
[[nodiscard]] Result<transport::DeviceTarget> SendTargetWithRuntimeAuth(std::string_view target,
                                                                        const RuntimeDeps& deps,
                                                                        std::string_view device_id = {});

// The URL when target, trimmed, contains "://", parses and has a scheme and
// a host.
[[nodiscard]] std::optional<httpclient::Url> ParseDeviceTarget(std::string_view target);
// Equal without regard to case after trimming white space and trailing "/".
[[nodiscard]] bool IsSameTarget(std::string_view a, std::string_view b);
// The URL's host (without port and one trailing ".") is the legacy name.
[[nodiscard]] bool IsLegacyMDNSTarget(std::string_view target);
// The capabilities' limit when above 0, else 512.
[[nodiscard]] int64_t MaxFrameBytesForCaps(const protocol::DeviceCapabilities& caps);

}  // namespace glowdeck::daemon
