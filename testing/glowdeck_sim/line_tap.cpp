/*
 * Wraps each opened port so that DTR and RTS changes reach a sink as well as the real port, while
 * the other calls pass straight through. Opening reports the initial pair, and the wrapper then
 * remembers both lines, because each report carries the two states together.
 */
#include "testing/glowdeck_sim/line_tap.hpp"

#include <mutex>

namespace glowdeck::sim {

namespace {

class TappedPort final : public usb::SerialPort {
 public:
  TappedPort(usb::SerialPortPtr inner, LineSink sink, bool dtr, bool rts)
      : inner_(std::move(inner)), sink_(std::move(sink)), dtr_(dtr), rts_(rts) {}

  Status Close() override { return inner_->Close(); }
  Result<size_t> Read(std::span<uint8_t> buffer) override { return inner_->Read(buffer); }
  Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  Status SetMode(const usb::SerialMode& mode) override { return inner_->SetMode(mode); }
  Status SetReadTimeout(usb::Duration timeout) override { return inner_->SetReadTimeout(timeout); }
  Status SetWriteTimeout(usb::Duration timeout) override { return inner_->SetWriteTimeout(timeout); }
  Result<size_t> Write(std::string_view bytes) override { return inner_->Write(bytes); }

  Status SetDTR(bool on) override {
    // Reported before the inner call, so the sink hears of the change even if the port returns an
    // error.
    Report([&] { dtr_ = on; });
    return inner_->SetDTR(on);
  }
  Status SetRTS(bool on) override {
    Report([&] { rts_ = on; });
    return inner_->SetRTS(on);
  }

 private:
  template <class F>
  void Report(F change) {
    // Held while the sink runs, so reports arrive in order; a sink that sets a line on this same
    // port would deadlock.
    std::lock_guard lock(mu_);
    change();
    if (sink_) sink_(dtr_, rts_);
  }

  usb::SerialPortPtr inner_;
  LineSink sink_;
  std::mutex mu_;
  bool dtr_;  // guarded by mu_
  bool rts_;  // guarded by mu_
};

}  // namespace

Result<usb::SerialPortPtr> LineTapOpener::Open(const std::string& path, const usb::SerialMode& mode) {
  auto port = inner_->Open(path, mode);
  if (!port) return port;
  bool dtr = mode.initial_dtr.value_or(false);
  bool rts = mode.initial_rts.value_or(false);
  if (sink_) sink_(dtr, rts);
  return usb::SerialPortPtr(std::make_shared<TappedPort>(std::move(*port), sink_, dtr, rts));
}

}  // namespace glowdeck::sim
