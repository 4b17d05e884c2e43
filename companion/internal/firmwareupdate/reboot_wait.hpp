// Waiting for a Glowdeck to come back with new firmware after an upload:
// over the cable by polling its hello, over WiFi by polling its address and,
// when it does not come back there within 10 s, by finding it again on the
// local network. Versions compare after trimming and dropping one leading
// lower-case "v".
//
// Every wait is measured on the injected clock; each single hello is also
// bounded in real time so a silent device cannot hold a round. Runs in the
// caller's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "firmwareupdate/event.hpp"
#include "firmwareupdate/wifi_upload.hpp"
#include "protocol/hello.hpp"
#include "transport/discovery.hpp"

namespace glowdeck::firmwareupdate {

struct RebootWaiter {
  // The cable port of a device id, one cable hello on a port and LAN
  // discovery from usb and transport; events to standard output.
  explicit RebootWaiter(const FirmwareDeviceClient& device);

  // Hellos over WiFi, its clock paces every wait, its print shows lines.
  const FirmwareDeviceClient* device;
  std::function<Result<std::string>(const Context&, const std::string& device_id)> resolve_cable_port;
  std::function<Result<protocol::DeviceHello>(const Context&, const std::string& port)> read_cable_hello;
  std::function<Result<transport::WiFiDiscoveryResult>(const Context&, transport::WiFiDiscoveryOptions)> discover;
  std::function<void(const Event&)> emit;

  Duration cable_poll_pause = std::chrono::seconds(1);
  Duration wifi_hello_limit = std::chrono::seconds(2);
  Duration wifi_poll_pause = std::chrono::seconds(2);
  Duration direct_wait = std::chrono::seconds(10);
  Duration rediscovery_pause = std::chrono::seconds(5);
  Duration rediscovered_wait = std::chrono::seconds(30);
  Duration discovery_limit = std::chrono::seconds(8);

  // The cable hello once it reports wanted with the expected id (any id
  // when blank). port "" resolves the device id's port on every poll.
  [[nodiscard]] Result<protocol::DeviceHello> WaitForCableFirmwareVersion(const Context& ctx, std::string_view wanted,
                                                                          std::string_view device_id,
                                                                          std::string_view port,
                                                                          Duration timeout) const;
  // Success once the hello at target reports wanted.
  [[nodiscard]] Status WaitForHTTPFirmwareVersion(const Context& ctx, std::string_view target, std::string_view wanted,
                                                  Duration timeout) const;
  // The address at which the device reported wanted: target itself, or one
  // found by rediscovery (the rediscovering event comes first).
  [[nodiscard]] Result<std::string> WaitForHTTPFirmwareVersionWithDiscovery(const Context& ctx, std::string_view home,
                                                                            std::string_view target,
                                                                            std::string_view wanted, Duration timeout,
                                                                            std::string_view device_id) const;
  // One rediscovery round: the device with this id, normalised.
  [[nodiscard]] Result<std::string> DiscoverInstallUpdateTarget(const Context& ctx, std::string_view home,
                                                                std::string_view target,
                                                                std::string_view device_id) const;
};

}  // namespace glowdeck::firmwareupdate
