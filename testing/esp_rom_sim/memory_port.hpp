// An in-memory serial port wired to a RomLoaderModel, for flashing tests
// that must not wait in real time: whatever is written goes to the model at
// once, and its answers become readable when the FakeClock reaches the time
// the loader takes for them. A read that finds nothing moves the clock on
// to the next answer or by the read timeout, whichever comes first, instead
// of waiting. Flasher() returns a ROMFlasher whose opener, sleep and clock
// all use this port and clock, so a board that never answers runs through
// every retry, and a 30 s erase passes, in milliseconds.
//
// Unlike a pseudo-terminal, this port sees DTR and RTS: every change is
// logged ("D1", "R0", ...) so tests can check the reset sequences.
//
// Threading: every method may be called from any thread. Writes can be made
// to block (a board that stops reading): for the write timeout on the fake
// clock, or until Close when no timeout is set.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/esp_rom_sim/rom_loader.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "usb/romflash.hpp"
#include "usb/serial_port.hpp"

namespace glowdeck::sim {

class RomMemoryPort final : public usb::SerialPort, public std::enable_shared_from_this<RomMemoryPort> {
 public:
  RomMemoryPort(std::shared_ptr<RomLoaderModel> model, testing::FakeClock* clock);

  Status Close() override;
  Result<size_t> Read(std::span<uint8_t> buffer) override;
  Status ResetInputBuffer() override;
  Status SetDTR(bool on) override;
  Status SetMode(const usb::SerialMode& mode) override;
  Status SetRTS(bool on) override;
  Status SetReadTimeout(usb::Duration timeout) override;
  Status SetWriteTimeout(usb::Duration timeout) override;
  Result<size_t> Write(std::string_view bytes) override;

  // A flasher that opens this port (recording the path and mode), sleeps
  // and keeps time on the fake clock.
  usb::ROMFlasher Flasher();

  // Writes for which blocks(bytes) holds take nothing: a board that stops
  // taking data.
  void BlockWritesWhen(std::function<bool(std::string_view bytes)> blocks);

  // Observations.
  std::string LineLog() const;  // "D0 R1 D1 R0 D0 ...", space-separated
  bool closed() const;
  int opens() const;
  std::string opened_path() const;
  usb::SerialMode opened_mode() const;
  usb::Duration slept() const;  // total of the flasher's pauses

 private:
  const std::shared_ptr<RomLoaderModel> model_;
  testing::FakeClock* const clock_;

  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  // Answers not yet read, each readable from its time on.
  struct Pending {
    Time ready;
    std::string bytes;
  };
  std::deque<Pending> inbox_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::function<bool(std::string_view)> block_writes_;
  int opens_ = 0;
  std::string opened_path_;
  usb::SerialMode opened_mode_;
  usb::Duration read_timeout_{0};
  usb::Duration write_timeout_{-1};
  usb::Duration slept_{0};
};

// A steady time point that moves with clock, for a flasher's deadlines.
usb::SteadyTime SteadyNow(const testing::FakeClock& clock);

}  // namespace glowdeck::sim
