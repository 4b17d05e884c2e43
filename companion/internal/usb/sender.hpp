// The Cable session: one Sender owns one open serial port at a time together
// with the device hello last read on it, writes display-frame lines and runs
// the hello exchange. One process-wide default sender serves every caller
// (display worker, local API, setup, firmware commands) through the
// module-level functions at the bottom, so they all take turns on its lock.
//
// Line protocol: one JSON object per line, ended by a line feed; lines read
// are trimmed, so a device may end them with CR LF. At most the newest 2048
// bytes of an unfinished line are kept.
//
// Threading: every operation takes the sender's exchange lock for its whole
// run (a hello capture may hold it for the hello window). LastCablePort and
// the open path are readable without it. Writes and closes run in the
// caller's thread, bounded by the port's own timeouts; no task outlives a
// call.
//
// A port that vanishes (the line hung up, the device gone) ends the
// exchange in progress at once with the port's error, and the exchange
// closes it before it lets go of the lock, so the next one opens afresh.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/hello.hpp"
#include "protocol/settings.hpp"
#include "usb/cable_types.hpp"
#include "usb/serial_port.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::usb {

using SleepFn = std::function<void(Duration)>;
using SteadyTime = std::chrono::steady_clock::time_point;

// 115200 baud 8N1, DTR and RTS off at open.
[[nodiscard]] SerialMode OpenMode();

// The opener of the platform's ports (OpenSerialPort).
[[nodiscard]] std::shared_ptr<PortOpener> DefaultOpener();

// Capabilities with every member empty except the negotiated version, 1.
[[nodiscard]] protocol::DeviceCapabilities BlankCapabilities();

// The fixed hello request, line feed included.
inline constexpr std::string_view kHelloRequestLine = "{\"kind\":\"request\",\"op\":\"hello\"}\n";
inline constexpr size_t kMaxPendingLineBytes = 2048;

// Text replaced as a whole under a lock of its own, so it can be read while
// a long exchange holds the sender.
class AtomicText {
 public:
  std::string Load() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Store(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct SenderOptions {
  // nullptr: the platform opener.
  std::shared_ptr<PortOpener> opener;
  // Pauses of the sender (settle pause, reset pulse); nullptr: real sleep.
  SleepFn sleep;
  // Pause between discarding input and the first hello request; lets bytes
  // still in flight from before the open arrive and be discarded.
  Duration settle = std::chrono::milliseconds(50);
  // Longest hello capture and the wait for most control replies.
  Duration hello_window = std::chrono::seconds(30);
  // Longest write of one line; a device that stops reading fails the write
  // here rather than holding the exchange lock.
  Duration write_timeout = std::chrono::seconds(2);
  // Silence after which a capture resets the board once (it then prints a
  // boot hello); zero: never.
  Duration silent_reset_after = std::chrono::seconds(2);
};

class Sender {
 public:
  // Takes the options as given (see NewSenderWithConfig for the rules that
  // turn unset values into defaults). No port is opened.
  explicit Sender(SenderOptions options = {});
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Writes bytes unchanged (the caller supplies the line feed), opening the
  // port when needed. A failed write closes the port.
  [[nodiscard]] Status Send(const std::string& path, std::string_view bytes);

  // The hello of the port, asked for afresh within the hello window.
  [[nodiscard]] Result<protocol::DeviceHello> ReadHello(const std::string& path);
  [[nodiscard]] Result<protocol::DeviceHello> DeviceHello(const std::string& path) { return ReadHello(path); }
  // The same, also bounded by ctx (looked at before the work and between
  // attempts; waiting for the exchange lock is not bounded by it).
  [[nodiscard]] Result<protocol::DeviceHello> DeviceHelloContext(const Context& ctx, const std::string& path);

  // The held hello (a copy) when one is held for the open port; no I/O.
  [[nodiscard]] std::pair<protocol::DeviceHello, bool> CurrentHello();

  // Capabilities of the device at path; captures a hello when the port was
  // just opened or none is held. A silent device gives the blank
  // capabilities and no error, and the port stays open. An open failure
  // gives the open error (the capabilities are then BlankCapabilities()).
  [[nodiscard]] Result<protocol::DeviceCapabilities> DeviceCapabilities(const std::string& path);
  [[nodiscard]] Result<protocol::DeviceCapabilities> ReadCapabilities(const std::string& path) {
    return DeviceCapabilities(path);
  }

  void Close();

  // The path of the open port, "" when closed; never waits.
  std::string OpenPath() const { return open_path_.Load(); }
  // The last path that reached a display (a line written, a hello with a
  // device id); "" until then; never cleared; never waits.
  std::string CablePath() const { return cable_path_.Load(); }

  const SenderOptions& options() const { return options_; }
  // Time after which an unanswered health request is written again.
  Duration request_retry_step() const { return request_retry_step_; }

  // ---- Control requests (control.cpp) -------------------------------------
  // One request line, then the wait for its one reply. Failures of the
  // reply are plain errors wrapped as "<request> on <path>: ..."; a failed
  // write closes the port and is a TransportError. Each also ends when ctx
  // does (looked at once the exchange lock is held and between reads of the
  // reply; waiting for the lock is not bounded by it): the failure then
  // wraps ctx's error.
  [[nodiscard]] Status ConfirmConnectionMode(const Context& ctx, const std::string& path, const std::string& device_id);
  [[nodiscard]] Status SetConnectionMode(const Context& ctx, const std::string& path, const std::string& device_id,
                                         const std::string& mode);
  [[nodiscard]] Status ConfigureWiFi(const Context& ctx, const std::string& path, const std::string& device_id,
                                     const std::string& ssid, const std::string& password);
  // The pairing token the device made (a secret).
  [[nodiscard]] Result<std::string> PairDevice(const Context& ctx, const std::string& path,
                                               const std::string& device_id);
  [[nodiscard]] Status FactoryReset(const Context& ctx, const std::string& path, const std::string& device_id);
  [[nodiscard]] Result<protocol::DeviceSettings> ReadSettings(const Context& ctx, const std::string& path,
                                                              const std::string& device_id);
  [[nodiscard]] Result<protocol::DeviceSettings> WriteSettings(const Context& ctx, const std::string& path,
                                                               const std::string& device_id,
                                                               const protocol::DeviceSettingsPatch& patch);
  // The health member's JSON, compact.
  [[nodiscard]] Result<std::string> ReadHealth(const Context& ctx, const std::string& path,
                                               const std::string& device_id);
  [[nodiscard]] Result<std::vector<protocol::WiFiNetwork>> ScanWiFi(const Context& ctx, const std::string& path,
                                                                    const std::string& device_id);

  // ---- Port resolution (resolve.cpp) --------------------------------------
  // For frame sending: only displays in Cable mode match. Leaves the chosen
  // port open with a fresh hello.
  [[nodiscard]] Result<std::string> ResolvePort(const std::string& port, const std::string& device_id);
  // For control requests: Cable, WiFi and legacy WiFi-only modes match.
  // Candidates are probed in parallel on short-lived senders; the winner's
  // open port is taken over.
  [[nodiscard]] Result<std::string> ResolveControlPortContext(const Context& ctx, const std::string& port,
                                                             const std::string& device_id);
  [[nodiscard]] Result<std::string> ResolveControlPort(const std::string& port, const std::string& device_id);
  // The open port while it still holds a matching hello.
  [[nodiscard]] std::pair<std::string, bool> OpenGlowdeckPort();

  // ---- Transfers (transfer.cpp) ---------------------------------------------
  // Readies the display for a theme install; activate is "live" or
  // "screensaver".
  [[nodiscard]] Status PrepareThemeInstall(const Context& ctx, const std::string& path, const std::string& device_id,
                                           const std::string& token, const std::string& activate);
  // Sends payload in acknowledged chunks; every failure after the start
  // sends an abort and closes the port.
  [[nodiscard]] Status Transfer(const Context& ctx, const std::string& path, const std::string& device_id,
                                const std::string& token, const TransferSink& sink, const std::string& asset_path,
                                const std::string& activate, std::string_view payload, bool fast,
                                const TransferProgress& progress);

 protected:
  // Steps reused by the control requests, resolution and transfers. Those
  // named ...Locked, and EnsurePort, need mu_ held.

  // Reuses the port open on exactly path, or opens it (closing any other).
  // Returns whether it opened one.
  [[nodiscard]] Result<bool> EnsurePort(const std::string& path);
  void CloseCurrentLocked();
  void CaptureHelloAfterOpenLockedContext(const Context& ctx, Duration window);
  void CaptureHelloAfterOpenLockedWithin(Duration window) {
    CaptureHelloAfterOpenLockedContext(Context::Background(), window);
  }
  void CaptureHelloAfterOpenLocked() { CaptureHelloAfterOpenLockedWithin(options_.hello_window); }
  [[nodiscard]] Result<protocol::DeviceHello> DeviceHelloLocked(const Context& ctx, const std::string& path,
                                                               Duration window);
  [[nodiscard]] Result<protocol::DeviceHello> DeviceHelloWithin(const std::string& path, Duration window);
  void ClearHelloLocked();

  // Holds mu_ for one exchange; a port found gone during it is closed before
  // the lock is released.
  class ExchangeLock {
   public:
    explicit ExchangeLock(Sender& s) : s_(s), lock_(s.mu_) {}
    ~ExchangeLock() { s_.ForgetGonePortLocked(); }
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;

   private:
    Sender& s_;
    std::lock_guard<std::mutex> lock_;
  };
  // Whether a call on the open port found it gone; needs mu_.
  [[nodiscard]] bool PortGoneLocked() const;
  void ForgetGonePortLocked();

  // Reached by the control, resolution and transfer files' free helpers.
  friend class SenderInternals;

  // Resolution steps (resolve.cpp).
  [[nodiscard]] std::pair<std::string, bool> CurrentMatchingPort(const std::string& port, const std::string& device_id,
                                                                 bool wifi_modes_allowed);
  [[nodiscard]] Status OpenPortVanished(const std::string& port);
  [[nodiscard]] Status PortVanished(const std::string& path);
  void Adopt(Sender& other);
  void ForgetAmbiguousPort(const std::optional<Error>& err);

 public:
  // An error when the last port that reached a display is gone.
  [[nodiscard]] Status CablePortVanished();

 protected:
  SenderOptions options_;
  Duration request_retry_step_ = std::chrono::seconds(2);

  std::mutex mu_;          // held for the whole of every exchange on the port
  std::mutex resolve_mu_;  // held for a whole port resolution; taken before mu_
  AtomicText open_path_;
  AtomicText cable_path_;

  // Guarded by mu_.
  SerialPortPtr port_;
  std::string path_;  // as the caller passed it
  protocol::DeviceHello hello_;
  bool hello_seen_ = false;
  SteadyTime hello_at_{};
  protocol::DeviceCapabilities capabilities_ = BlankCapabilities();
};

// NewSenderWithConfig's rules: no opener: the platform opener; no sleep:
// real sleeping; settle, hello window and write timeout <= 0: their
// defaults; silent reset 0: 2 s, negative: never.
[[nodiscard]] std::unique_ptr<Sender> NewSenderWithConfig(std::shared_ptr<PortOpener> opener, SleepFn sleep,
                                                          Duration settle, Duration hello_window,
                                                          Duration write_timeout, Duration silent_reset_after);
[[nodiscard]] std::unique_ptr<Sender> NewSender();

// ---- Steps on a port (no sender state) --------------------------------------

// Writes every byte or fails: "serial port is nil" without a port; with a
// timeout > 0 each of the port's writes is bounded by the time left and the
// call fails with "serial write timeout" at the deadline; "short write"
// when the port takes nothing and reports nothing.
[[nodiscard]] Status WriteWithTimeout(const SerialPortPtr& port, std::string_view bytes, Duration timeout);

// Reads until timeout, passing each line (trimmed, empty ones too) to
// on_line until it answers true. At the deadline the unfinished rest is
// offered once more. carry, when given, holds unconsumed bytes across
// calls (and the reads then take what is there in large pieces; without
// it they take small ones, so that little past the matched line is lost).
// With stop_on_read_error, a read error that is not a no-data read
// ends the wait with that error; a port found gone (IsPortGoneError) ends
// it in any case.
using LineCallback = std::function<bool(std::string_view line)>;
[[nodiscard]] Result<bool> ReadPortLinesUntil(const SerialPortPtr& port, Duration timeout, std::string* carry,
                                              bool stop_on_read_error, const LineCallback& on_line);
// The same, also ended by ctx (its deadline bounds the wait too): a wait
// that ctx ends without a match gives ctx's error.
[[nodiscard]] Result<bool> ReadPortLinesUntil(const Context& ctx, const SerialPortPtr& port, Duration timeout,
                                              std::string* carry, bool stop_on_read_error, const LineCallback& on_line);
// No error, end of input, or a timeout reported by the port.
[[nodiscard]] bool IsNoDataRead(const std::optional<Error>& err);

struct HelloRead {
  protocol::DeviceHello hello;  // normalised when found
  bool found = false;
  std::optional<Error> err;
};
[[nodiscard]] HelloRead ReadHelloFromPort(const SerialPortPtr& port, Duration timeout, std::string* carry);
// A hello line, possibly behind boot noise on the same line; normalised.
[[nodiscard]] std::optional<protocol::DeviceHello> ParseDeviceHelloLine(std::string_view line);

// Closes in the caller's thread: the port waits at most timeout (<= 0 means
// 200 ms) for unsent output, then discards it and reports
// "close-port-timeout".
[[nodiscard]] Status ClosePortBestEffort(const SerialPortPtr& port, std::string_view path, Duration timeout);
// DTR and RTS off, failures ignored.
void SetControlLinesLow(const SerialPortPtr& port);
// DTR off, RTS on for 100 ms, then RTS off: restarts the supported boards
// into their application, which prints a boot hello.
void ResetBoard(const SerialPortPtr& port, const SleepFn& sleep);

// Opens and closes path through the platform opener, exchanging no data.
[[nodiscard]] Status ProbePort(const std::string& path);

[[nodiscard]] bool IsSupportedCableBoard(std::string_view board);
// A supported board without a device id whose active transport is usb:
// firmware from before the identity-carrying Cable protocol.
[[nodiscard]] bool IsLegacyCableHello(const protocol::DeviceHello& hello);

// line with one line feed at its end ("" becomes "\n").
[[nodiscard]] std::string WithLineEnding(std::string_view line);

// ---- The default sender ---------------------------------------------------

// Made on first use with the defaults; lives as long as the process.
Sender& DefaultSender();

[[nodiscard]] Status SendLine(const std::string& path, std::string_view line);
[[nodiscard]] Result<protocol::DeviceHello> ReadDeviceHello(const std::string& path);
[[nodiscard]] Result<protocol::DeviceHello> ReadDeviceHelloContext(const Context& ctx, const std::string& path);
[[nodiscard]] Result<protocol::DeviceCapabilities> GetDeviceCapabilities(const std::string& path);
[[nodiscard]] std::pair<protocol::DeviceHello, bool> CurrentDeviceHello();
[[nodiscard]] std::string LastCablePort();
void CloseDefaultSender();

}  // namespace glowdeck::usb
