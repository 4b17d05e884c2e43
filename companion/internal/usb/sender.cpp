/*
 * Talks to a display over a serial port, one JSON line at a time. The free functions do single
 * steps on a port: deadline-bound writes, line reading with carried leftovers, hello parsing,
 * reset and close. The Sender methods build on them while mu_ is held: EnsurePort opens or reuses
 * the port, then the exchange writes or captures a hello. The port, its path, the hello and the
 * capabilities change as one set, so closing the port also drops what was learned from it. Opened
 * ports are wrapped to remember that the line vanished, and ExchangeLock uses this to close them
 * before unlocking.
 */
#include "usb/sender.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/text.hpp"

namespace glowdeck::usb {

namespace {

using std::chrono::milliseconds;

constexpr Duration kCloseTimeout = milliseconds(200);
constexpr Duration kMaxReadWait = milliseconds(80);
// One hello attempt listens this long before the request is written again, so a 30 s window holds
// up to about thirty requests.
constexpr Duration kHelloAttemptRead = std::chrono::seconds(1);
constexpr Duration kResetPulse = milliseconds(100);
// Also the size of the pieces in which larger reads are fed to the line splitter.
constexpr size_t kReadChunk = 128;
// A device hello is about 1 KiB: one read rather than eight.
constexpr size_t kCarriedReadChunk = 4096;
// Compared byte for byte: only a hello with this exact spacing and member order can be found
// behind noise. One written differently still parses when it is alone on its line.
constexpr std::string_view kHelloMarker = "{\"kind\":\"hello\"";

// The steady clock keeps deadlines unaffected by changes of the system time.
SteadyTime Now() { return std::chrono::steady_clock::now(); }

void RealSleep(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

const Error& ErrWriteTimeout() {
  static const Error err = NewError("serial write timeout");
  return err;
}

// Writes every byte; a write that makes no progress and reports nothing is
// an error, never a silent short write. With a deadline, every write is
// bounded by the time left and the whole fails at the deadline.
Status WriteAll(SerialPort& port, std::string_view bytes, std::optional<SteadyTime> deadline) {
  // Counts the bytes the port has accepted; each round offers only the rest.
  size_t done = 0;
  while (done < bytes.size()) {
    if (deadline) {
      Duration left = *deadline - Now();
      // Each write gets what remains of the total, not a fresh allowance: with 2 s in all and 1.5
      // s used, the next write may take 0.5 s.
      if (left <= Duration::zero()) return Fail(ErrWriteTimeout());
      (void)port.SetWriteTimeout(left);
    }
    auto n = port.Write(bytes.substr(done));
    // With a deadline, the port's own timeout is reported as the same error as running out of time
    // between writes. Other errors pass through unchanged.
    if (!n) return Fail(deadline && IsTimeoutError(n.error()) ? ErrWriteTimeout() : n.error());
    if (*n == 0) return Fail(NewError("short write"));
    // The clamp keeps done within bytes even if a port reports more than it was offered.
    done += std::min(*n, bytes.size() - done);
  }
  return Ok();
}

// A port that remembers whether any call found it gone, so the sender can
// let go of it instead of waiting on a line that cannot answer.
class WatchedPort final : public SerialPort {
 public:
  explicit WatchedPort(SerialPortPtr inner) : inner_(std::move(inner)) {}
  bool gone() const { return gone_.load(); }

  // Close and the two timeout setters bypass Watch, so their errors never mark the port as gone.
  Status Close() override { return inner_->Close(); }
  Result<size_t> Read(std::span<uint8_t> buffer) override { return Watch(inner_->Read(buffer)); }
  Status ResetInputBuffer() override { return Watch(inner_->ResetInputBuffer()); }
  Status SetDTR(bool on) override { return Watch(inner_->SetDTR(on)); }
  Status SetMode(const SerialMode& mode) override { return Watch(inner_->SetMode(mode)); }
  Status SetRTS(bool on) override { return Watch(inner_->SetRTS(on)); }
  Status SetReadTimeout(Duration timeout) override { return inner_->SetReadTimeout(timeout); }
  Status SetWriteTimeout(Duration timeout) override { return inner_->SetWriteTimeout(timeout); }
  Result<size_t> Write(std::string_view bytes) override { return Watch(inner_->Write(bytes)); }

 private:
  template <class R>
  R Watch(R result) {
    // The flag is set once and never cleared: a port found gone stays gone until EnsurePort
    // replaces the whole wrapper. The result itself is handed on unchanged.
    if (!result && IsPortGoneError(result.error())) gone_.store(true);
    return result;
  }

  const SerialPortPtr inner_;
  std::atomic<bool> gone_{false};
};

}  // namespace

SerialMode OpenMode() {
  SerialMode mode;
  mode.baud_rate = 115200;
  mode.initial_dtr = false;
  mode.initial_rts = false;
  return mode;
}

std::shared_ptr<PortOpener> DefaultOpener() {
  static const std::shared_ptr<PortOpener> opener = std::make_shared<SerialOpener>(OpenSerialPort);
  return opener;
}

protocol::DeviceCapabilities BlankCapabilities() {
  protocol::DeviceCapabilities caps;
  caps.NegotiatedProtocolVersion = 1;
  return caps;
}

// ---- Steps on a port ------------------------------------------------------

Status WriteWithTimeout(const SerialPortPtr& port, std::string_view bytes, Duration timeout) {
  if (!port) return Fail(NewError("serial port is nil"));
  // Without a deadline WriteAll leaves the port's write timeout alone, so it is set here once
  // before the first write.
  if (timeout <= Duration::zero()) {
    (void)port->SetWriteTimeout(Duration(-1));
    return WriteAll(*port, bytes, std::nullopt);
  }
  return WriteAll(*port, bytes, Now() + timeout);
}

bool IsNoDataRead(const std::optional<Error>& err) {
  // A read that returned zero bytes without an error arrives here as an empty optional and counts
  // as no data.
  if (!err) return true;
  return Is(*err, ErrEndOfInput()) || IsTimeoutError(*err);
}

Result<bool> ReadPortLinesUntil(const SerialPortPtr& port, Duration timeout, std::string* carry,
                                bool stop_on_read_error, const LineCallback& on_line) {
  return ReadPortLinesUntil(Context::Background(), port, timeout, carry, stop_on_read_error, on_line);
}

Result<bool> ReadPortLinesUntil(const Context& ctx, const SerialPortPtr& port, Duration timeout, std::string* carry,
                                bool stop_on_read_error, const LineCallback& on_line) {
  // Checked before the port and timeout, so a context that has already ended gives its error even
  // when there would be nothing to read.
  if (auto err = ctx.Err()) return Fail(*err);
  if (!port || timeout <= Duration::zero() || !on_line) return false;
  SteadyTime deadline = Now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // Work happens on a copy; carry is updated only through finish, which every return below must
  // use or the unconsumed bytes are lost.
  std::string pending = carry ? *carry : std::string();
  auto finish = [&](Result<bool> r) {
    if (carry) *carry = pending;
    return r;
  };
  uint8_t buffer[kCarriedReadChunk];
  const std::span<uint8_t> chunk(buffer, carry ? kCarriedReadChunk : kReadChunk);
  // Each read waits at most kMaxReadWait, so a cancellation is seen
  // between two of them.
  while (!ctx.Done() && Now() < deadline) {
    // With 500 ms left a read waits 80 ms, with 30 ms left it waits 30 ms. The lower bound of one
    // tick covers a deadline that passes between the loop check and this line.
    Duration left = std::clamp<Duration>(deadline - Now(), Duration(1), kMaxReadWait);
    (void)port->SetReadTimeout(left);
    auto n = port->Read(chunk);
    if (n && *n > 0) {
      std::string_view got(reinterpret_cast<const char*>(buffer), *n);
      // Taken in small pieces: the bound on an unfinished line applies as it
      // does between small reads, and what follows a match is carried.
      while (!got.empty()) {
        // A read of 300 bytes is handled as pieces of 128, 128 and 44.
        const std::string_view piece = got.substr(0, kReadChunk);
        got.remove_prefix(piece.size());
        pending.append(piece);
        // Drops the oldest bytes: 2000 pending plus a piece of 128 makes 2128, so the first 80 go.
        if (pending.size() > kMaxPendingLineBytes) pending.erase(0, pending.size() - kMaxPendingLineBytes);
        size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
          std::string line(TrimSpaceView(std::string_view(pending).substr(0, lf)));
          // The line is removed before on_line sees it, so a matched line is not carried into the
          // next call.
          pending.erase(0, lf + 1);
          if (on_line(line)) {
            // The rest of this read has not been split yet; adding it to pending lets the next
            // call with the same carry start right behind the match.
            pending.append(got);
            return finish(true);
          }
        }
      }
      continue;
    }
    std::optional<Error> err;
    if (!n) err = n.error();
    // Timeouts and end of input keep the loop going even when the caller asked to stop on errors.
    if (stop_on_read_error && !IsNoDataRead(err)) return finish(Fail(*err));
    // A vanished port will never answer: waiting out the deadline only
    // holds up every other caller of the sender.
    if (err && IsPortGoneError(*err)) return finish(Fail(*err));
    // An error that does not wait would spin until the deadline.
    if (err && !IsNoDataRead(err)) std::this_thread::sleep_for(std::min<Duration>(left, milliseconds(10)));
  }
  // The tail is offered without its line feed but not removed, so a refused half line stays in
  // carry and can be completed by the next call. on_line must accept an empty string here.
  bool matched = on_line(TrimSpace(pending));
  // A match in the tail takes precedence over the context's error.
  if (!matched) {
    if (auto err = ctx.Err()) return finish(Fail(*err));
  }
  return finish(matched);
}

std::optional<protocol::DeviceHello> ParseDeviceHelloLine(std::string_view line) {
  std::string_view text = TrimSpaceView(line);
  if (text.empty()) return std::nullopt;
  // The last marker wins, so boot text or a cut-off earlier hello in front of it is skipped.
  // Without a marker the whole line is tried as it is.
  size_t at = text.rfind(kHelloMarker);
  if (at != std::string_view::npos && at > 0) text = text.substr(at);
  // Rejects plain log lines before the parser runs. Text cannot be empty here, which front and
  // back rely on.
  if (text.front() != '{' || text.back() != '}') return std::nullopt;
  auto parsed = protocol::ParseDeviceHello(text);
  if (!parsed) return std::nullopt;
  protocol::DeviceHello hello = protocol::Normalize(*parsed);
  // Other JSON messages may parse too; the kind decides after normalising.
  if (hello.Kind != "hello") return std::nullopt;
  return hello;
}

HelloRead ReadHelloFromPort(const SerialPortPtr& port, Duration timeout, std::string* carry) {
  HelloRead out;
  // Lines that are not a hello are consumed and skipped. A plain timeout leaves found false and
  // err empty, which the capture loop takes as a reason to ask again.
  auto r = ReadPortLinesUntil(port, timeout, carry, true, [&](std::string_view line) {
    auto hello = ParseDeviceHelloLine(line);
    if (!hello) return false;
    out.hello = std::move(*hello);
    out.found = true;
    return true;
  });
  if (!r) out.err = r.error();
  return out;
}

Status ClosePortBestEffort(const SerialPortPtr& port, std::string_view path, Duration timeout) {
  if (!port) return Ok();
  if (timeout <= Duration::zero()) timeout = kCloseTimeout;
  // The port bounds its own close by the write timeout; no task is left
  // behind to touch the port later.
  (void)port->SetWriteTimeout(timeout);
  // The write timeout must be set before this call, since it is what bounds the close.
  Status closed = port->Close();
  if (closed) return Ok();
  // Both failures share one error code; the step name and the recovery text tell a timeout from
  // other close errors.
  if (IsTimeoutError(closed.error())) {
    return Fail(WrapTransportError(errcode::kTransportSerialCloseTimeout, "close-port-timeout", path,
                                   NewError("serial close timeout"), kRecoveryClosePortTimeout));
  }
  return Fail(WrapTransportError(errcode::kTransportSerialCloseTimeout, "close-port", path, closed.error(),
                                 kRecoveryClosePort));
}

void SetControlLinesLow(const SerialPortPtr& port) {
  if (!port) return;
  (void)port->SetDTR(false);
  (void)port->SetRTS(false);
}

void ResetBoard(const SerialPortPtr& port, const SleepFn& sleep) {
  if (!port) return;
  (void)port->SetDTR(false);
  (void)port->SetRTS(true);
  // Calling an empty std::function throws, so a missing sleep falls back to the real one.
  if (sleep) {
    sleep(kResetPulse);
  } else {
    RealSleep(kResetPulse);
  }
  (void)port->SetRTS(false);
}

Status ProbePort(const std::string& path) {
  // Uses the platform opener directly and touches no Sender, so it takes no exchange lock. A
  // failed close fails the probe as well.
  auto port = DefaultOpener()->Open(path, OpenMode());
  if (!port) {
    return Fail(WrapTransportError(errcode::kTransportSerialProbe, "probe-open", path, port.error(),
                                   kRecoveryProbeOpen));
  }
  SetControlLinesLow(*port);
  return ClosePortBestEffort(*port, path, kCloseTimeout);
}

bool IsSupportedCableBoard(std::string_view board) {
  // Case and surrounding blanks are ignored; the rest of the name must match exactly.
  std::string b = TrimLower(board);
  return b == "esp8266-smalltv-st7789" || b == "esp32-lilygo-t-display-s3";
}

bool IsLegacyCableHello(const protocol::DeviceHello& hello) {
  return hello.Kind == "hello" && IsSupportedCableBoard(hello.Board) && TrimSpace(hello.DeviceID).empty() &&
         EqualFold(hello.Capabilities.Transport.Active, "usb");
}

std::string WithLineEnding(std::string_view line) {
  std::string out(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

// ---- Sender -----------------------------------------------------------------

Sender::Sender(SenderOptions options) : options_(std::move(options)) {
  // Only the opener and sleep are filled in here; durations are kept as given, even zero.
  if (!options_.opener) options_.opener = DefaultOpener();
  if (!options_.sleep) options_.sleep = RealSleep;
}

Sender::~Sender() { Close(); }

std::unique_ptr<Sender> NewSenderWithConfig(std::shared_ptr<PortOpener> opener, SleepFn sleep, Duration settle,
                                            Duration hello_window, Duration write_timeout,
                                            Duration silent_reset_after) {
  // Unset values keep the defaults written in SenderOptions.
  SenderOptions o;
  o.opener = std::move(opener);
  o.sleep = std::move(sleep);
  if (settle > Duration::zero()) o.settle = settle;
  if (hello_window > Duration::zero()) o.hello_window = hello_window;
  if (write_timeout > Duration::zero()) o.write_timeout = write_timeout;
  // Zero enters neither branch and keeps the 2 s default; -1 is stored as zero, which the capture
  // reads as never reset.
  if (silent_reset_after < Duration::zero()) {
    o.silent_reset_after = Duration::zero();
  } else if (silent_reset_after > Duration::zero()) {
    o.silent_reset_after = silent_reset_after;
  }
  return std::make_unique<Sender>(std::move(o));
}

std::unique_ptr<Sender> NewSender() {
  return NewSenderWithConfig(nullptr, nullptr, Duration::zero(), Duration::zero(), Duration::zero(),
                             Duration::zero());
}

void Sender::ClearHelloLocked() {
  // These three are reset together so that no caller sees one device's capabilities beside
  // another's hello. hello_at_ may stay stale because it is read only while hello_seen_ is true.
  hello_ = {};
  hello_seen_ = false;
  capabilities_ = BlankCapabilities();
}

bool Sender::PortGoneLocked() const {
  // Gives null both for a closed sender and for a port that is not wrapped; either counts as not
  // gone.
  auto* watched = dynamic_cast<const WatchedPort*>(port_.get());
  return watched != nullptr && watched->gone();
}

void Sender::ForgetGonePortLocked() {
  // Called from the ExchangeLock destructor, whose body runs before its lock member is released,
  // so mu_ is still held.
  if (PortGoneLocked()) CloseCurrentLocked();
}

Result<bool> Sender::EnsurePort(const std::string& path) {
  // Paths are compared as text, so another spelling of the same device causes a reopen. A port
  // marked gone is reopened even on the same path.
  if (port_ && path == path_ && !PortGoneLocked()) return false;
  // The old port is closed before the new one is tried; if the open fails, the sender holds no
  // port at all.
  CloseCurrentLocked();
  auto port = options_.opener->Open(path, OpenMode());
  if (!port) {
    return Fail(WrapTransportError(errcode::kTransportSerialOpen, "open-port", path, port.error(), kRecoveryOpenPort));
  }
  SetControlLinesLow(*port);
  port_ = std::make_shared<WatchedPort>(std::move(*port));
  path_ = path;
  open_path_.Store(path);
  ClearHelloLocked();
  return true;
}

void Sender::CloseCurrentLocked() {
  if (!port_) return;
  (void)ClosePortBestEffort(port_, path_, kCloseTimeout);
  // State is dropped whether or not the close succeeded. It must follow the close, which still
  // needs port_ and path_. cable_path_ is left alone on purpose of its never-cleared rule.
  port_.reset();
  path_.clear();
  open_path_.Store("");
  ClearHelloLocked();
}

void Sender::CaptureHelloAfterOpenLockedContext(const Context& ctx, Duration window) {
  // Needs an open port_. The deadline is fixed before the settle pause, so that pause counts
  // against the window and is shortened when little time is left.
  SteadyTime deadline = Now() + window;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  (void)port_->ResetInputBuffer();
  Duration settle = std::min(options_.settle, std::max(Duration::zero(), deadline - Now()));
  options_.sleep(std::max(settle, Duration::zero()));

  const SteadyTime start = Now();
  bool reset_done = false;
  std::string carry;
  HelloRead read;
  // With the defaults and a silent device, requests go out at 0 s and 1 s after settling; at 2 s
  // the board is reset once, and asking resumes after the 100 ms pulse until the window ends.
  while (!ctx.Done() && Now() < deadline) {
    Duration left = deadline - Now();
    if (!WriteWithTimeout(port_, kHelloRequestLine, std::min(left, options_.write_timeout))) break;
    // The shared carry lets a hello cut in two by the end of one attempt be completed in the next.
    read = ReadHelloFromPort(port_, std::min(deadline - Now(), kHelloAttemptRead), &carry);
    if (read.found || read.err) break;
    // The last condition skips the reset when its pulse would no longer fit before the deadline.
    if (!reset_done && options_.silent_reset_after > Duration::zero() &&
        Now() - start >= options_.silent_reset_after && deadline - Now() >= kResetPulse) {
      ResetBoard(port_, options_.sleep);
      reset_done = true;
    }
  }
  // The outcome is stored for failures too: no hello and blank capabilities. The input is then
  // discarded, so answers to repeated requests that have already arrived do not reach the next
  // exchange.
  hello_ = read.found ? read.hello : protocol::DeviceHello{};
  hello_seen_ = read.found;
  hello_at_ = Now();
  capabilities_ = read.found ? protocol::CapabilitiesFromHello(hello_) : BlankCapabilities();
  (void)port_->ResetInputBuffer();
}

Result<protocol::DeviceHello> Sender::DeviceHelloLocked(const Context& ctx, const std::string& path,
                                                        Duration window) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto d = ctx.Deadline(); d && *d <= Now()) return Fail(DeadlineExceeded());
  // Only a legacy hello is reused, and only while younger than the hello window: at 30 s, one aged
  // 12 s is returned without I/O, while one aged 31 s closes the port so that EnsurePort opens it
  // afresh. Other hellos are requested again each time.
  if (port_ && path_ == path && hello_seen_ && IsLegacyCableHello(hello_)) {
    if (Now() - hello_at_ < options_.hello_window) return hello_;
    CloseCurrentLocked();
  }
  auto opened = EnsurePort(path);
  if (!opened) return Fail(opened.error());
  CaptureHelloAfterOpenLockedContext(ctx, window);
  if (hello_seen_) {
    // A hello without a device id is returned but does not change the last cable path.
    if (!TrimSpace(hello_.DeviceID).empty()) cable_path_.Store(path);
    return hello_;
  }
  // Unlike DeviceCapabilities, a missing hello closes the port here. A context that ends during
  // the capture also ends up in this error, not in its own.
  CloseCurrentLocked();
  return Fail(WrapTransportError(errcode::kProtocolDeviceHelloUnavailable, "read-hello", path,
                                 NewError("device hello unavailable"), kRecoveryReadHello));
}

Result<protocol::DeviceHello> Sender::DeviceHelloWithin(const std::string& path, Duration window) {
  ExchangeLock lock(*this);
  return DeviceHelloLocked(Context::Background(), path, window);
}

Status Sender::Send(const std::string& path, std::string_view bytes) {
  ExchangeLock lock(*this);
  auto opened = EnsurePort(path);
  if (!opened) return Fail(opened.error());
  if (auto st = WriteWithTimeout(port_, bytes, options_.write_timeout); !st) {
    // Part of the line may already have been sent; closing makes the next exchange start on a
    // newly opened port.
    CloseCurrentLocked();
    return Fail(WrapTransportError(errcode::kTransportSerialWrite, "send-line", path, st.error(), kRecoverySendLine));
  }
  // Recorded once the port has taken all bytes; no reply from the display is awaited.
  cable_path_.Store(path);
  return Ok();
}

Result<protocol::DeviceHello> Sender::ReadHello(const std::string& path) {
  return DeviceHelloWithin(path, options_.hello_window);
}

Result<protocol::DeviceHello> Sender::DeviceHelloContext(const Context& ctx, const std::string& path) {
  ExchangeLock lock(*this);
  return DeviceHelloLocked(ctx, path, options_.hello_window);
}

std::pair<protocol::DeviceHello, bool> Sender::CurrentHello() {
  // Does no I/O, yet may wait for a running exchange, since the hello is guarded by mu_.
  std::lock_guard lock(mu_);
  if (!hello_seen_) return {protocol::DeviceHello{}, false};
  return {hello_, true};
}

Result<protocol::DeviceCapabilities> Sender::DeviceCapabilities(const std::string& path) {
  ExchangeLock lock(*this);
  auto opened = EnsurePort(path);
  if (!opened) return Fail(opened.error());
  // After a silent capture hello_seen_ stays false, so each further call captures again and may
  // hold the lock for the whole hello window.
  if (*opened || !hello_seen_) CaptureHelloAfterOpenLocked();
  return capabilities_;
}

void Sender::Close() {
  // Waits for a running exchange to finish rather than interrupting it.
  std::lock_guard lock(mu_);
  CloseCurrentLocked();
}

// ---- The default sender ---------------------------------------------------

Sender& DefaultSender() {
  // The released pointer is never deleted, so no destructor closes the port at exit;
  // CloseDefaultSender does that.
  static Sender* const sender = NewSender().release();  // lives as long as the process
  return *sender;
}

Status SendLine(const std::string& path, std::string_view line) {
  // Adds the line feed that Send leaves to its caller.
  return DefaultSender().Send(path, WithLineEnding(line));
}

Result<protocol::DeviceHello> ReadDeviceHello(const std::string& path) { return DefaultSender().ReadHello(path); }

Result<protocol::DeviceHello> ReadDeviceHelloContext(const Context& ctx, const std::string& path) {
  return DefaultSender().DeviceHelloContext(ctx, path);
}

Result<protocol::DeviceCapabilities> GetDeviceCapabilities(const std::string& path) {
  return DefaultSender().ReadCapabilities(path);
}

std::pair<protocol::DeviceHello, bool> CurrentDeviceHello() { return DefaultSender().CurrentHello(); }

// Reads text with its own lock, so it returns at once even during a long capture, unlike
// CurrentDeviceHello.
std::string LastCablePort() { return DefaultSender().CablePath(); }

// The sender stays usable; the next exchange opens the port again.
void CloseDefaultSender() { DefaultSender().Close(); }

}  // namespace glowdeck::usb
