// The device as the sub-rooms reach it through the core: the guards every
// device handler runs first, the device HTTP client with its probe caches,
// the connection records, and the device subsystem's own access. The
// Server implements it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "companionapi/connection_state.hpp"
#include "companionapi/route_table.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::devicemgmt {
class DeviceClient;
class DeviceManager;
struct CableResolution;
struct IdentityCheck;
}  // namespace glowdeck::devicemgmt
namespace glowdeck::protocol {
struct DeviceHello;
}

namespace glowdeck::companionapi {

class DeviceAccess;

class DeviceGuards {
 public:
  virtual ~DeviceGuards() = default;

  // nullopt with the refusal written, which the handler then returns on.
  virtual std::optional<devicemgmt::IdentityCheck> RequireDeviceIdentity(const Context& ctx, Response& res,
                                                                         bool allow_hello_without_capabilities) = 0;
  virtual std::optional<devicemgmt::CableResolution> RequireCableDevice(
      const Context& ctx, Response& res,
      const std::function<bool(std::string_view device_id, const protocol::DeviceHello& hello)>& predicate,
      const runtimeconfig::Config& config) = 0;
  // Requests to the display over WiFi, with the hello and health probe caches.
  virtual const std::shared_ptr<devicemgmt::DeviceClient>& deviceClient() const = 0;
  // The connection records of configured devices and the weak-signal run.
  virtual ConnectionStates& connectionStates() = 0;
  // The device subsystem as the others reach it, and its device manager.
  virtual DeviceAccess& deviceAccess() = 0;
  virtual devicemgmt::DeviceManager& devices() = 0;
};

}  // namespace glowdeck::companionapi
