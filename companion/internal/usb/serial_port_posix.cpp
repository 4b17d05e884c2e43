// Serial ports through termios. Every descriptor is non-blocking; waits go
// through ppoll, bounded by the port's timeouts, together with an eventfd
// that Close signals, so a read or write in flight on another thread returns
// at once when the port closes and the descriptor is only closed after the
// last such call has left. Nothing here starts a thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "usb/serial_port.hpp"

namespace glowdeck::usb {

// Hands over to open_fn_ unchanged, so its errors reach the caller as they are. The check comes
// first because calling an empty std::function throws.
Result<SerialPortPtr> SerialOpener::Open(const std::string& path, const SerialMode& mode) {
  if (!open_fn_) return Fail(NewError("serial opener is not configured"));
  return open_fn_(path, mode);
}

const Error& ErrEndOfInput() {
  // A function-local static is created once, on first use and without a race between threads;
  // every caller gets the same instance.
  static const Error err = NewError("EOF");
  return err;
}

// Searches the chain for a node that implements TimeoutReport and then asks it, so wrapping an
// error does not hide that it was a timeout.
bool IsTimeoutError(const Error& err) {
  const TimeoutReport* t = As<TimeoutReport>(err);
  return t != nullptr && t->Timeout();
}

namespace {

class TimeoutNode final : public ErrorNode, public TimeoutReport {
 public:
  explicit TimeoutNode(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  bool Timeout() const override { return true; }

 private:
  std::string message_;
};

}  // namespace

Error NewTimeoutError(std::string message) { return Error(std::make_shared<TimeoutNode>(std::move(message))); }

// Works on the errno kept in the chain. Read and Write below turn a hang-up that brings no errno
// of its own into EIO, so it is recognised here too.
bool IsPortGoneError(const Error& err) {
  const int e = ErrnoOf(err);
  return e == EIO || e == ENODEV || e == ENXIO;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Used by Close when no write timeout was set.
constexpr Duration kDefaultCloseDrain = std::chrono::milliseconds(200);
// The output queue is sampled at this interval while Close waits for it to empty.
constexpr auto kDrainPoll = std::chrono::milliseconds(2);

const Error& ErrPortClosed() {
  static const Error err = NewError("serial port is closed");
  return err;
}

Result<speed_t> BaudConstant(int baud) {
  static const std::map<int, speed_t> table = {
      {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},
      {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},
      {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1500000, B1500000},
      {2000000, B2000000}};
  // Zero is replaced before the lookup, so it selects 9600. Rates outside the table are refused
  // rather than rounded to a neighbour.
  auto it = table.find(baud == 0 ? 9600 : baud);
  if (it == table.end()) return Fail(Errorf("unsupported baud rate {}", baud));
  return it->second;
}

// Data bits and baud rate are checked before the terminal is touched, so an unsupported mode
// leaves its settings as they were. Parity and stop bits need no check because their enums have
// one value each.
Status ApplyMode(int fd, const std::string& path, const SerialMode& mode) {
  int bits = mode.data_bits == 0 ? 8 : mode.data_bits;
  if (bits != 8) return Fail(Errorf("unsupported data bits {}", bits));
  auto speed = BaudConstant(mode.baud_rate);
  if (!speed) return Fail(speed.error());
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail(PathError("tcgetattr", path, errno));
  ::cfmakeraw(&t);
  // CLOCAL makes the driver ignore the carrier line, so a device that never raises it can still be
  // used; CREAD enables the receiver.
  t.c_cflag |= CLOCAL | CREAD;
  // CSIZE is a mask over the character-size bits and has to be cleared before CS8 is set, or old
  // bits could mix with the new ones.
  t.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
  t.c_cflag |= CS8;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at zero a read returns at once with whatever is there. Waiting is left to ppoll,
  // which can also be woken by Close.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, *speed);
  ::cfsetospeed(&t, *speed);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Fail(PathError("tcsetattr", path, errno));
  return Ok();
}

Status SetModemLine(int fd, const std::string& path, int line, bool on) {
  int bits = line;
  // TIOCMBIS and TIOCMBIC change just the bits given, so setting DTR leaves RTS alone and the
  // other way round.
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) return Fail(PathError("ioctl", path, errno));
  return Ok();
}

timespec ToTimespec(Duration d) {
  // Negative means no limit to the callers, who then pass ppoll a null pointer instead of this
  // value. Clamping keeps the fields valid: 1.5 s becomes 1 s and 500000000 ns.
  if (d < Duration::zero()) d = Duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(std::string path, int fd, int wake_fd) : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd) {}
  ~PosixSerialPort() override { (void)Close(); }

  // The order matters: refuse new calls, wake the waiting ones, wait until they have left, and
  // only then drain and close. Closing earlier could let a call still in flight reach a descriptor
  // number that has since been reused. A repeated Close returns success.
  Status Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // The wait releases mu_, which the leaving calls need in order to count themselves out. The
    // eventfd is never read, so it stays readable and wakes every waiting call, not just one.
    idle_.wait(lock, [&] { return active_ == 0; });
    // Draining may take the whole limit. Without the mutex held, calls arriving meanwhile fail at
    // once instead of queueing behind it.
    lock.unlock();
    // Nothing else touches the descriptor now. A device that stopped
    // reading would hold the kernel's close for its closing wait (up to
    // 30 s): what it has not taken by the limit is discarded instead.
    Duration limit = write_timeout_.load();
    bool drained = WaitOutputDrained(limit < Duration::zero() ? kDefaultCloseDrain : limit);
    if (!drained) (void)::tcflush(fd_, TCOFLUSH);
    (void)::ioctl(fd_, TIOCNXCL);
    int rc = ::close(fd_);
    // Saved immediately, because closing the eventfd may overwrite errno.
    int close_errno = errno;
    ::close(wake_fd_);
    fd_ = wake_fd_ = -1;
    // On Linux the descriptor is already released when close is interrupted, so EINTR is not a
    // failure and must not be retried.
    if (rc != 0 && close_errno != EINTR) return Fail(PathError("close", path_, close_errno));
    if (!drained) return Fail(NewTimeoutError(fmt::format("close {}: output not taken in time was discarded", path_)));
    return Ok();
  }

  // One wait and at most one read. Zero bytes without an error means the timeout passed or a
  // signal interrupted the call, so callers keep their own deadline.
  Result<size_t> Read(std::span<uint8_t> buffer) override {
    auto use = Enter();
    if (!use) return Fail(use.error());
    Duration timeout = read_timeout_.load();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    timespec ts = ToTimespec(timeout);
    // A null timespec waits without limit, which is what a negative timeout asks for.
    int n = ::ppoll(fds, 2, timeout < Duration::zero() ? nullptr : &ts, nullptr);
    if (n < 0) {
      if (errno == EINTR) return size_t{0};
      return Fail(PathError("poll", path_, errno));
    }
    // Checked before the data, so once the port is closing the call fails even if bytes have
    // arrived.
    if (fds[1].revents != 0) return Fail(ErrPortClosed());
    if (n == 0) return size_t{0};
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return size_t{0};
    // Readable with nothing to read is a hang-up: the device went away.
    return Fail(PathError("read", path_, got == 0 ? EIO : errno));
  }

  Status ResetInputBuffer() override {
    auto use = Enter();
    if (!use) return Fail(use.error());
    if (::tcflush(fd_, TCIFLUSH) != 0) return Fail(PathError("tcflush", path_, errno));
    return Ok();
  }

  Status SetDTR(bool on) override { return SetLine(TIOCM_DTR, on); }
  Status SetRTS(bool on) override { return SetLine(TIOCM_RTS, on); }

  Status SetMode(const SerialMode& mode) override {
    auto use = Enter();
    if (!use) return Fail(use.error());
    return ApplyMode(fd_, path_, mode);
  }

  Status SetReadTimeout(Duration timeout) override {
    read_timeout_.store(timeout);
    return Ok();
  }

  Status SetWriteTimeout(Duration timeout) override {
    write_timeout_.store(timeout);
    return Ok();
  }

  // Tries to write first and waits only when the queue is full. One deadline covers the whole
  // call, so a device that drains slowly cannot extend it with each partial write.
  Result<size_t> Write(std::string_view bytes) override {
    auto use = Enter();
    if (!use) return Fail(use.error());
    const Duration timeout = write_timeout_.load();
    const SteadyClock::time_point deadline = SteadyClock::now() + std::max(timeout, Duration::zero());
    size_t done = 0;
    // Bytes already handed over are reported; the failure shows on the
    // caller's next write.
    auto fail = [&](Error e) -> Result<size_t> {
      if (done > 0) return done;
      return Fail(std::move(e));
    };
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(PathError("write", path_, errno));
      // Full output queue: wait until it drains, the deadline passes or the
      // port closes.
      Duration left = deadline - SteadyClock::now();
      // A zero timeout still gets the write attempt above and fails here only if the queue is
      // full.
      if (timeout >= Duration::zero() && left <= Duration::zero()) {
        return fail(NewTimeoutError(fmt::format("write {}: i/o timeout", path_)));
      }
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      timespec ts = ToTimespec(left);
      // An interrupted wait is not an error: revents is still zero, so both checks below pass and
      // the loop tries again with the time that is left.
      if (::ppoll(fds, 2, timeout < Duration::zero() ? nullptr : &ts, nullptr) < 0 && errno != EINTR) {
        return fail(PathError("poll", path_, errno));
      }
      // Uses Fail, not the local fail, so a closing port is reported even when some bytes had been
      // handed over.
      if (fds[1].revents != 0) return Fail(ErrPortClosed());
      // A hang-up without POLLOUT will not clear by waiting, and looping on it would spin. If
      // POLLOUT is set as well, the next write is left to find the error.
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) {
        return fail(PathError("write", path_, EIO));
      }
    }
    return done;
  }

 private:
  // Marks one call in flight; Close waits for it to leave.
  class Use {
   public:
    explicit Use(PosixSerialPort* p) : p_(p) {}
    // The source is emptied, so when Enter's result is moved out just one Use counts the call
    // down.
    Use(Use&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (p_ == nullptr) return;
      std::lock_guard lock(p_->mu_);
      // Runs under mu_, so the last call to leave cannot slip between Close's check of active_ and
      // its wait.
      if (--p_->active_ == 0) p_->idle_.notify_all();
    }

   private:
    PosixSerialPort* p_;
  };

  // Checking closed_ and counting the call happen under one lock. Close therefore either sees the
  // call and waits for it, or the call sees the port closed.
  Result<Use> Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrPortClosed());
    ++active_;
    return Use(this);
  }

  Status SetLine(int line, bool on) {
    auto use = Enter();
    if (!use) return Fail(use.error());
    return SetModemLine(fd_, path_, line, on);
  }

  // Whether the output queue empties within limit; a queue that cannot be
  // asked about (a hung-up line) counts as empty.
  bool WaitOutputDrained(Duration limit) const {
    const SteadyClock::time_point until = SteadyClock::now() + limit;
    for (;;) {
      int queued = 0;
      // The queue is asked before the time is checked, so a limit of zero still recognises output
      // that has already gone.
      if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
      if (SteadyClock::now() >= until) return false;
      std::this_thread::sleep_for(kDrainPoll);
    }
  }

  const std::string path_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // guarded by mu_
  // Valid while !closed_ or active_ > 0; only Close changes them.
  int fd_;
  int wake_fd_;
  // Negative until set: a read then waits until data arrives or the port closes.
  std::atomic<Duration> read_timeout_{Duration(-1)};
  std::atomic<Duration> write_timeout_{Duration(-1)};
};

}  // namespace

Result<SerialPortPtr> OpenSerialPort(const std::string& path, const SerialMode& mode) {
  // O_NOCTTY keeps the device from becoming the process's controlling terminal, O_NONBLOCK keeps
  // open from waiting for a carrier, and O_CLOEXEC keeps child programs from inheriting the port.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // Closes the descriptor on each early exit. It is handed to the port object only at the end.
  auto fail = [&](Error e) -> Result<SerialPortPtr> {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (!::isatty(fd)) return fail(PathError("open", path, ENOTTY));
  // The lock belongs to this open file description, so another open in the same process conflicts
  // too. A held lock is reported as EBUSY, the usual errno for a device in use.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(PathError("open", path, errno == EWOULDBLOCK ? EBUSY : errno));
  // TIOCEXCL keeps out other openers that do not take the flock; root
  // passes it, the flock still holds.
  (void)::ioctl(fd, TIOCEXCL);
  // The exclusive flag is kept on the terminal, not on the descriptor, so it is taken back before
  // giving up.
  if (auto st = ApplyMode(fd, path, mode); !st) {
    (void)::ioctl(fd, TIOCNXCL);
    return fail(st.error());
  }
  // Line states are best effort: pseudo-terminals have none.
  if (mode.initial_dtr) (void)SetModemLine(fd, path, TIOCM_DTR, *mode.initial_dtr);
  if (mode.initial_rts) (void)SetModemLine(fd, path, TIOCM_RTS, *mode.initial_rts);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    (void)::ioctl(fd, TIOCNXCL);
    return fail(SyscallError("eventfd", errno));
  }
  return SerialPortPtr(std::make_shared<PosixSerialPort>(path, fd, wake));
}

namespace {

// Whether a device directory or one of its parents belongs to the usb bus.
bool OnUSBBus(const std::filesystem::path& device, const std::filesystem::path& devices_root) {
  std::error_code ec;
  // Climbs from the device towards the root. A USB serial adapter's own directory may belong to
  // another bus, with the usb one a level or more above it.
  for (std::filesystem::path dir = device; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    auto subsystem = std::filesystem::read_symlink(dir / "subsystem", ec);
    if (!ec && subsystem.filename() == "usb") return true;
    // The root itself is still examined before the climb stops.
    if (dir == devices_root) break;
  }
  return false;
}

}  // namespace

Result<std::vector<PortInfo>> ListSerialPorts(const std::string& sys_root) {
  namespace fs = std::filesystem;
  // The map gives the promised order and removes duplicates in one step.
  std::map<std::string, bool> ports;
  fs::path class_dir = fs::path(sys_root) / "class" / "tty";
  std::error_code ec;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return Fail(PathError("open", class_dir.string(), ec.value()));
  // Made canonical because the device paths are too; otherwise a symlink in sys_root would keep
  // the comparison in OnUSBBus from matching.
  fs::path devices_root = fs::weakly_canonical(fs::path(sys_root) / "devices", ec);
  for (const auto& entry : it) {
    fs::path device_link = entry.path() / "device";
    std::error_code link_ec;
    // Entries without a device link, such as virtual consoles, are skipped. Errors on a single
    // entry drop that entry, not the whole listing.
    if (!fs::exists(device_link, link_ec)) continue;
    fs::path device = fs::canonical(device_link, link_ec);
    if (link_ec) continue;
    ports["/dev/" + entry.path().filename().string()] = OnUSBBus(device, devices_root);
  }
  if (const char* extra = std::getenv("TALLYMETER_DISPLAY_SERIAL_PORTS")) {
    std::string_view rest = extra;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      // Without a colon, substr takes the whole rest. Blank pieces are ignored: "/dev/a::/dev/b"
      // gives two ports.
      std::string name = TrimSpace(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // Overwrites a result from sysfs, so listing a port here marks it as USB even if no usb
      // parent was found.
      if (!name.empty()) ports[name] = true;
    }
  }
  std::vector<PortInfo> out;
  out.reserve(ports.size());
  for (auto& [name, usb] : ports) out.push_back(PortInfo{name, usb});
  return out;
}

Result<std::vector<std::string>> ListSerialPortNames() {
  auto ports = ListSerialPorts();
  if (!ports) return Fail(ports.error());
  std::vector<std::string> names;
  for (const auto& p : *ports) names.push_back(p.name);
  return names;
}

}  // namespace glowdeck::usb
