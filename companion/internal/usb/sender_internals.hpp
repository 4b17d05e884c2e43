// Access to a Sender's locks and port state for the module's own free
// helpers (discovery, the reply readers). Not for use outside module usb.
#pragma once

#include "usb/sender.hpp"

namespace glowdeck::usb {

class SenderInternals {
 public:
  static std::mutex& ExchangeLock(Sender& s) { return s.mu_; }
  // Holds the exchange lock; a port found gone meanwhile is closed on exit.
  static Sender::ExchangeLock Exchange(Sender& s) { return Sender::ExchangeLock(s); }
  static std::string Path(Sender& s) { return s.path_; }  // needs the exchange lock
  static bool HasPort(Sender& s) { return s.port_ != nullptr; }  // needs the exchange lock
  // The rest need the exchange lock held.
  static const SerialPortPtr& Port(Sender& s) { return s.port_; }
  static Result<bool> EnsurePort(Sender& s, const std::string& path) { return s.EnsurePort(path); }
  static void CloseCurrentLocked(Sender& s) { s.CloseCurrentLocked(); }
  static Result<protocol::DeviceHello> DeviceHelloLocked(Sender& s, const Context& ctx, const std::string& path,
                                                         Duration window) {
    return s.DeviceHelloLocked(ctx, path, window);
  }
  static Result<protocol::DeviceHello> DeviceHelloWithin(Sender& s, const std::string& path, Duration window) {
    return s.DeviceHelloWithin(path, window);
  }
};

}  // namespace glowdeck::usb
