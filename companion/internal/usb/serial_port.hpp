// The serial-port edge of the Cable: a narrow interface over one open port,
// an opener that makes ports from paths, and the listing of the machine's
// ports with their USB flag. The session logic talks only to these
// interfaces, so its tests can swap in fakes or decorate the real ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace glowdeck::usb {

using Duration = std::chrono::nanoseconds;

enum class Parity { kNone };
enum class StopBits { kOne };

// The line settings of a port. Zero values take the defaults noted.
struct SerialMode {
  int baud_rate = 0;  // 0 means 9600
  int data_bits = 0;  // 0 means 8
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
  // Line states applied at open time; absent leaves the line as the driver
  // has it.
  std::optional<bool> initial_dtr;
  std::optional<bool> initial_rts;
};

// One open serial port. Read and Write may run on other threads than Close;
// implementations must make Close safe against I/O in flight on the same
// port (an in-flight call returns an error, never touches a closed
// descriptor). No call blocks beyond the timeouts set on the port.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Waits for output the device has not taken yet at most the write timeout
  // (200 ms when none is set), discards the rest and closes; output that
  // had to be discarded is reported as a timeout error (IsTimeoutError),
  // the port is closed all the same.
  virtual Status Close() = 0;
  // Up to buffer.size() bytes. After SetReadTimeout, a read that receives
  // nothing within the timeout returns 0 bytes and no error.
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  // Discards input that has arrived and not been read.
  virtual Status ResetInputBuffer() = 0;
  virtual Status SetDTR(bool on) = 0;
  virtual Status SetMode(const SerialMode& mode) = 0;
  virtual Status SetRTS(bool on) = 0;
  virtual Status SetReadTimeout(Duration timeout) = 0;
  // Bounds every later Write (and Close's wait for output); negative: a
  // write waits as long as the driver's queue stays full.
  virtual Status SetWriteTimeout(Duration timeout) = 0;
  // Bytes accepted by the driver; a count below bytes.size() means the
  // caller must write the rest. A write that could hand over nothing within
  // the write timeout fails with a timeout error (IsTimeoutError).
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Ports are shared between a sender and the resolution probes that hand
// them over.
using SerialPortPtr = std::shared_ptr<SerialPort>;

class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual Result<SerialPortPtr> Open(const std::string& path, const SerialMode& mode) = 0;
};

using OpenPortFn = std::function<Result<SerialPortPtr>(const std::string& path, const SerialMode& mode)>;

// The standard opener: hands the path and mode to open_fn.
class SerialOpener final : public PortOpener {
 public:
  explicit SerialOpener(OpenPortFn open_fn = nullptr) : open_fn_(std::move(open_fn)) {}
  // Fails with "serial opener is not configured" without an open_fn.
  Result<SerialPortPtr> Open(const std::string& path, const SerialMode& mode) override;

 private:
  OpenPortFn open_fn_;
};

// ---- Platform ports (POSIX termios) ----------------------------------------

// Opens a terminal device by path: raw 8N1 at the mode's baud rate, no flow
// control, exclusive (flock on the descriptor plus TIOCEXCL), initial DTR and
// RTS as the mode says. A second open of the same path fails while the first
// is open, within this process as well as from another one.
[[nodiscard]] Result<SerialPortPtr> OpenSerialPort(const std::string& path, const SerialMode& mode);

// Whether err reports end of input ("EOF").
const Error& ErrEndOfInput();

// A timeout reported by a port; IsTimeoutError finds it in a chain.
class TimeoutReport {
 public:
  virtual ~TimeoutReport() = default;
  virtual bool Timeout() const = 0;
};
[[nodiscard]] bool IsTimeoutError(const Error& err);
// A leaf error with the given text that reports itself as a timeout.
[[nodiscard]] Error NewTimeoutError(std::string message);

// Whether err says the port has vanished: the line was hung up or the
// device is gone (EIO, ENODEV, ENXIO anywhere in the chain). Nothing more
// can be read or written on that descriptor; only a fresh open can work.
[[nodiscard]] bool IsPortGoneError(const Error& err);

// One entry of the port listing.
struct PortInfo {
  std::string name;  // device path, "/dev/ttyACM0"
  bool usb = false;  // a parent device sits on the usb bus
};

// Serial ports that have a device behind them (/sys/class/tty/*/device),
// plus the paths listed in TALLYMETER_DISPLAY_SERIAL_PORTS (colon-separated;
// counted as USB; read at every call). Sorted by name, bytewise, without
// duplicates. sys_root stands in for "/sys" in tests.
[[nodiscard]] Result<std::vector<PortInfo>> ListSerialPorts(const std::string& sys_root = "/sys");

// The port names of ListSerialPorts.
[[nodiscard]] Result<std::vector<std::string>> ListSerialPortNames();

}  // namespace glowdeck::usb
