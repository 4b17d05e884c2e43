/*
 * Emulates the device end of a serial cable on a pseudo-terminal. Start opens the pty and launches
 * Run on a reader thread, which cuts the incoming bytes into lines; OnLine records frames, answers
 * hello itself, and passes other requests to handlers registered with Handle, which reply through
 * WriteLine. mu_ guards faults, handlers and recorded traffic, while write_mu_ guards writing and
 * closing the descriptors. Signalling wake_ ends the reader and any waiting write, and the reader
 * is joined before the descriptors close.
 */
#include "testing/glowdeck_sim/cable_sim.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/pty/pty.hpp"

namespace glowdeck::sim {

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(2);

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Result<std::unique_ptr<CableSim>> CableSim::Start(std::shared_ptr<DeviceState> state, CableFaults faults) {
  if (!state) state = std::make_shared<DeviceState>();
  auto pty = OpenRawPty(B115200);
  if (!pty) return Fail(pty.error());
  std::unique_ptr<CableSim> sim(
      new CableSim(std::move(state), std::move(faults), pty->master, pty->slave, pty->wake, pty->path));
  // Started only once the object is fully built. The raw pointer stays valid because the
  // destructor joins the thread.
  sim->reader_ = std::thread([s = sim.get()] { s->Run(); });
  return sim;
}

CableSim::CableSim(std::shared_ptr<DeviceState> state, CableFaults faults, int master, int slave, int wake,
                   std::string path)
    : state_(std::move(state)), path_(std::move(path)), master_(master), slave_(slave), wake_(wake),
      faults_(std::move(faults)) {}

CableSim::~CableSim() {
  StopReader();
  std::lock_guard lock(write_mu_);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  ::close(wake_);
}

void CableSim::StopReader() {
  // Disconnect and the destructor both come here, and only the first call signals and joins. It
  // joins the reader thread, so a request handler, which runs on that thread, must not call
  // Disconnect.
  std::call_once(stop_once_, [&] {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
  });
}

CableFaults CableSim::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

void CableSim::set_faults(CableFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

void CableSim::Handle(std::string op, RequestHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(op)] = std::move(handler);
}

bool CableSim::WriteRaw(std::string_view bytes) {
  // Held for the whole write, so lines from the reader thread and from tests cannot mix within one
  // call.
  std::lock_guard lock(write_mu_);
  if (disconnected_.load()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Reached when the write could not proceed, for instance with a full pty buffer: waits for
    // room until the deadline, and gives up early once wake_ is signalled.
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) > 0 && fds[1].revents != 0) return false;
  }
  return true;
}

bool CableSim::WriteLine(std::string_view line) { return WriteRaw(std::string(line) + "\r\n"); }

void CableSim::SendHello() {
  // One copy serves the whole hello, so set_faults during a split send does not change its pieces.
  CableFaults f = faults();
  std::string wire = f.noise_before_hello + state_->HelloLine() + "\r\n";
  if (f.split_hello_bytes == 0) {
    (void)WriteRaw(wire);
    return;
  }
  // A 25-byte wire with split_hello_bytes of 10 goes out as 10, 10 and 5 bytes with a pause
  // between them. The write lock is taken per piece, so other output can land in between.
  for (size_t at = 0; at < wire.size(); at += f.split_hello_bytes) {
    if (at > 0) std::this_thread::sleep_for(f.split_pause);
    if (!WriteRaw(std::string_view(wire).substr(at, f.split_hello_bytes))) return;
  }
}

// RTS without DTR puts the board in reset, and releasing RTS boots it. The calls (false, true),
// (false, false) count as one reset; (true, true) in between keeps the reset pending.
void CableSim::SetControlLines(bool dtr, bool rts) {
  bool boot = false;
  {
    std::lock_guard lock(mu_);
    if (rts && !dtr) {
      in_reset_ = true;
    } else if (!rts && in_reset_) {
      in_reset_ = false;
      ++resets_;
      booted_ = true;
      boot = true;
      changed_.notify_all();
    }
  }
  // Runs after mu_ is released, since faults() locks it again.
  if (boot && !faults().silent) SendHello();
}

void CableSim::Reboot() {
  {
    std::lock_guard lock(mu_);
    ++resets_;
    booted_ = true;
    changed_.notify_all();
  }
  if (!faults().silent) SendHello();
}

void CableSim::Disconnect() {
  // The reader has to be gone before the descriptors close, or it could poll a number that has
  // since been reused.
  StopReader();
  std::lock_guard lock(write_mu_);
  if (disconnected_.exchange(true)) return;
  ::close(master_);
  ::close(slave_);
  // Tells the destructor not to close them a second time and makes LineBaud return 0.
  master_ = slave_ = -1;
}

void CableSim::Run() {
  // Carries an unfinished line from one read to the next.
  std::string pending;
  char buf[4096];
  for (;;) {
    bool draining = !faults().stop_reading;
    // With stop_reading set, no input is asked for, so bytes pile up in the pty as with a hung
    // device. The short timeouts below let a change of the fault take effect soon.
    pollfd fds[2] = {{master_, static_cast<short>(draining ? POLLIN : 0), 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, draining ? 100 : 20);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (!draining || n <= 0 || (fds[0].revents & POLLIN) == 0) {
      // Nobody on the other end right now (POLLHUP between opens is not
      // expected while slave_ is open, but never spin on it).
      if (n > 0 && (fds[0].revents & POLLIN) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ssize_t got = ::read(master_, buf, sizeof buf);
    if (got <= 0) continue;
    {
      std::lock_guard lock(mu_);
      bytes_.append(buf, static_cast<size_t>(got));
    }
    pending.append(buf, static_cast<size_t>(got));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      {
        std::lock_guard lock(mu_);
        // Stored before OnLine runs, so WaitForLines can return before the line is answered. Only
        // the '\n' is cut off; a '\r' before it stays.
        lines_.push_back(line);
        changed_.notify_all();
      }
      OnLine(line);
    }
  }
}

void CableSim::OnLine(const std::string& raw) {
  std::string line = Trim(raw);
  if (line.empty() || line.front() != '{') return;
  // The false argument makes bad JSON come back as a discarded value, not an exception that would
  // end the reader thread.
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  auto kind = msg.find("kind");
  // An object without a kind counts as a frame and is recorded as received, untrimmed.
  if (kind == msg.end()) {
    state_->RecordFrame(raw);
    return;
  }
  if (!kind->is_string() || *kind != "request") return;
  std::string op = msg.value("op", "");
  if (op == "hello") {
    bool answer;
    {
      std::lock_guard lock(mu_);
      ++hello_requests_;
      changed_.notify_all();
      // With silent_until_reset, hello goes unanswered until SetControlLines or Reboot has set
      // booted_.
      answer = !faults_.silent && (!faults_.silent_until_reset || booted_);
    }
    if (answer) SendHello();
    return;
  }
  RequestHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(op);
    // Copied so that it is called without mu_, which lets a handler use methods that take that
    // lock.
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(*this, msg);
    return;
  }
  nlohmann::ordered_json reply;
  reply["kind"] = "error";
  reply["code"] = "unsupported-request";
  reply["message"] = "unknown op " + op;
  (void)WriteLine(reply.dump());
}

std::vector<std::string> CableSim::ReceivedLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CableSim::ReceivedBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t CableSim::hello_requests() const {
  std::lock_guard lock(mu_);
  return hello_requests_;
}

size_t CableSim::resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}

// Both opens of a pty slave share one set of terminal settings, so slave_ shows the speed the
// program at the other end has chosen. Speeds not listed give 0.
int CableSim::LineBaud() {
  std::lock_guard lock(write_mu_);
  if (slave_ < 0) return 0;
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) return 0;
  switch (::cfgetospeed(&t)) {
    case B9600: return 9600;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

bool CableSim::WaitForLines(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

bool CableSim::WaitForHelloRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return hello_requests_ >= n; });
}

}  // namespace glowdeck::sim
