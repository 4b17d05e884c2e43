// Pseudo-terminals have no modem lines, so DTR/RTS calls on a real port to a
// simulator change nothing there. A line tap wraps an opener: the ports it
// opens behave as the wrapped ones and also report every DTR/RTS change (and
// the initial states of the open mode) to a sink, normally
// CableSim::SetControlLines. Thread-safe as the wrapped ports are.
#pragma once

#include <functional>
#include <memory>

#include "usb/serial_port.hpp"

namespace glowdeck::sim {

using LineSink = std::function<void(bool dtr, bool rts)>;

class LineTapOpener final : public usb::PortOpener {
 public:
  LineTapOpener(std::shared_ptr<usb::PortOpener> inner, LineSink sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  Result<usb::SerialPortPtr> Open(const std::string& path, const usb::SerialMode& mode) override;

 private:
  std::shared_ptr<usb::PortOpener> inner_;
  LineSink sink_;
};

}  // namespace glowdeck::sim
