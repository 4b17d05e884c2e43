// Finding the display among the machine's serial ports. Candidates are the
// ports that can carry the Cable (a lower-cased name containing "usb" or
// "acm", and every path listed in TALLYMETER_DISPLAY_SERIAL_PORTS); each is
// asked for its hello and the answer classified: a supported board with a
// device id matches, a supported board without one runs firmware too old for
// the Cable protocol, any other board is a foreign serial device. The result
// is one port, a list of displays, or a coded error telling the user what to
// do. A resolution leaves the found port open on the sender with its hello;
// a port gone from the system is closed and reported at once.
//
// The Sender operations (ResolvePort, ResolveControlPort...) are declared in
// sender.hpp; this header holds the listing hooks, the error value of old
// firmware and the module-level functions.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/hello.hpp"
#include "usb/cable_types.hpp"
#include "usb/sender.hpp"

namespace glowdeck::usb {

// A supported display that answered over the Cable without a device id.
class LegacyCableFirmwareError final : public ErrorNode {
 public:
  LegacyCableFirmwareError(std::string board, std::string firmware)
      : Board(std::move(board)), Firmware(std::move(firmware)) {}
  // "Glowdeck [firmware X ]answered over Cable without a deviceId".
  std::string Message() const override;

  const std::string Board;     // trimmed
  const std::string Firmware;  // trimmed
};
[[nodiscard]] Error NewLegacyCableFirmwareError(const protocol::DeviceHello& hello);

// The replaceable listing hooks, read by every operation below. Tests swap
// them; nothing in the program does.
struct PortHooks {
  // Every serial port, sorted bytewise; a failure is "transport/no-serial-ports".
  std::function<Result<std::vector<std::string>>()> discover;
  // Trimmed, upper-cased names of ports known not to be USB devices; empty
  // when unknown (the USB filter is then off).
  std::function<std::set<std::string>()> non_usb_ports;
  // Ports present now, USB or not (a vanished port is missing here).
  std::function<Result<std::vector<std::string>>()> attached_ports;
  // The short-lived senders of discovery and the legacy search.
  std::function<std::unique_ptr<Sender>()> new_probe_sender;
};
[[nodiscard]] PortHooks DefaultPortHooks();
[[nodiscard]] PortHooks CurrentPortHooks();
// Installs hooks (unset ones take their defaults) and returns the previous.
PortHooks ReplacePortHooks(PortHooks hooks);

// ---- Port names ------------------------------------------------------------

[[nodiscard]] bool IsCOMPortName(std::string_view name);
// COM names compare without regard to case, others byte for byte (trimmed).
[[nodiscard]] bool SamePort(std::string_view a, std::string_view b);
// Trimmed names that can carry the Cable, in list order.
[[nodiscard]] std::vector<std::string> CableSerialCandidates(const std::vector<std::string>& names);
// The discoverer's list without ports known not to be USB.
[[nodiscard]] Result<std::vector<std::string>> ListCablePorts();
// Drops "/dev/tty.X" when "/dev/cu.X" is listed too; entries come back as given.
[[nodiscard]] std::vector<std::string> WithoutTTYAliases(const std::vector<std::string>& ports);

// A supported display with a device id, active transport usb, and mode
// "cable" (or, when wifi_modes_allowed, "wifi" or "legacy-wifi-only"); when
// device_id is given, the hello's must equal it without regard to case.
[[nodiscard]] bool ControlMatch(std::string_view device_id, bool wifi_modes_allowed,
                                const protocol::DeviceHello& hello);

// ---- Module-level functions ------------------------------------------------

// Every serial port, sorted, without a USB filter.
[[nodiscard]] Result<std::vector<std::string>> ListPorts();
// Checks a port the user named for recovery: it must be listed (COM names)
// or exist; returns it as listed or trimmed.
[[nodiscard]] Result<std::string> ResolvePort(const std::string& port);
[[nodiscard]] Result<std::string> ResolveGlowdeckPort(const std::string& port, const std::string& device_id);
[[nodiscard]] Result<std::string> ResolveGlowdeckControlPort(const std::string& port, const std::string& device_id);
[[nodiscard]] Result<std::string> ResolveGlowdeckControlPortContext(const Context& ctx, const std::string& port,
                                                                   const std::string& device_id);
// Every display on every candidate, probed in parallel within 30 s, sorted
// by device id. Never waits on the default sender's lock: it polls.
[[nodiscard]] Result<std::vector<CableDevice>> DiscoverGlowdecks(const Context& ctx);
// The one ESP8266 display that answers without a device id.
[[nodiscard]] Result<CableDevice> FindLegacyCableGlowdeck();
[[nodiscard]] Status OpenCablePortVanished();
[[nodiscard]] std::pair<std::string, bool> OpenGlowdeckPort();

}  // namespace glowdeck::usb
