/*
 * Connects a flasher to a loader model through a queue of answers, each stamped with the time from
 * which it can be read. Write runs the model on the bytes and queues what it returns; Read takes
 * from the front of the queue and advances the fake clock when the front is not due. The flasher's
 * pauses advance that same clock, so erase delays, timeouts and sleeps add up on one timeline. One
 * mutex guards the port's state, and Write gives it up while the model works.
 */
#include "testing/esp_rom_sim/memory_port.hpp"

#include <algorithm>

namespace glowdeck::sim {

namespace {

const Error& ErrClosed() {
  static const Error e = NewError("port closed");
  return e;
}

}  // namespace

// Only the type of the time point changes; the count since the epoch is kept, so the difference of
// two results is the fake time passed between them.
usb::SteadyTime SteadyNow(const testing::FakeClock& clock) {
  return usb::SteadyTime(std::chrono::duration_cast<usb::SteadyTime::duration>(clock.Now().time_since_epoch()));
}

RomMemoryPort::RomMemoryPort(std::shared_ptr<RomLoaderModel> model, testing::FakeClock* clock)
    : model_(std::move(model)), clock_(clock) {}

Status RomMemoryPort::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Wakes a Write that is held by a blocked board; it then fails as closed.
  closed_cv_.notify_all();
  return Ok();
}

Result<size_t> RomMemoryPort::Read(std::span<uint8_t> buffer) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed());
  // Without a clock the stamps are not compared, so a queued answer is readable at once whatever
  // its delay.
  const Time now = clock_ != nullptr ? clock_->Now() : Time();
  if (inbox_.empty() || (clock_ != nullptr && inbox_.front().ready > now)) {
    // Nothing yet: the read waits on the fake clock for the next answer, at
    // most its timeout.
    usb::Duration wait = std::max(read_timeout_, usb::Duration(1));
    // The wait is at least one tick, so polling with a zero timeout still gets to a deadline. With
    // a timeout of 100 ms, an answer due in 30 ms moves the clock by 30 ms and is read now; one
    // due in 250 ms moves it by 100 ms and the read returns 0.
    bool arrives = !inbox_.empty() && inbox_.front().ready - now <= wait;
    if (clock_ != nullptr) clock_->Advance(arrives ? inbox_.front().ready - now : wait);
    if (!arrives) return size_t{0};
  }
  std::string& bytes = inbox_.front().bytes;
  size_t n = std::min(buffer.size(), bytes.size());
  // What is left over stays at the front for the next read: with a split of 5, an answer of 12
  // bytes comes as 5, 5 and 2. One read does not join two queued answers.
  if (size_t split = model_->faults().split_reply_bytes; split > 0) n = std::min(n, split);
  std::copy_n(bytes.begin(), n, buffer.begin());
  bytes.erase(0, n);
  if (bytes.empty()) inbox_.pop_front();
  return n;
}

Status RomMemoryPort::ResetInputBuffer() {
  std::lock_guard lock(mu_);
  // Only what has arrived; answers still on their way come later.
  const Time now = clock_ != nullptr ? clock_->Now() : Time();
  while (!inbox_.empty() && (clock_ == nullptr || inbox_.front().ready <= now)) inbox_.pop_front();
  return Ok();
}

Status RomMemoryPort::SetDTR(bool on) {
  std::lock_guard lock(mu_);
  lines_.push_back(on ? "D1" : "D0");
  return Ok();
}

Status RomMemoryPort::SetRTS(bool on) {
  std::lock_guard lock(mu_);
  lines_.push_back(on ? "R1" : "R0");
  return Ok();
}

Status RomMemoryPort::SetMode(const usb::SerialMode& mode) {
  std::lock_guard lock(mu_);
  opened_mode_ = mode;
  return Ok();
}

Status RomMemoryPort::SetReadTimeout(usb::Duration timeout) {
  std::lock_guard lock(mu_);
  read_timeout_ = timeout;
  return Ok();
}

Status RomMemoryPort::SetWriteTimeout(usb::Duration timeout) {
  std::lock_guard lock(mu_);
  write_timeout_ = timeout;
  return Ok();
}

Result<size_t> RomMemoryPort::Write(std::string_view bytes) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ErrClosed());
    // The predicate runs with mu_ held, so it must not call back into this port.
    if (block_writes_ && block_writes_(bytes)) {
      if (write_timeout_ >= usb::Duration::zero() && clock_ != nullptr) {
        clock_->Advance(write_timeout_);
        return Fail(usb::NewTimeoutError("memory port write timeout"));
      }
      // The wait gives up mu_ while it sleeps, which lets Close take it and set closed_.
      closed_cv_.wait(lock, [&] { return closed_; });
      return Fail(ErrClosed());
    }
  }
  // The model runs without the port's lock: its hook may reach this port.
  std::vector<RomReply> replies = model_->Receive(bytes);
  // Delays count from after the model has returned, so time that a hook adds to the clock comes on
  // top. Read looks at the front only, so a quick answer behind a slow one waits its turn.
  std::lock_guard lock(mu_);
  const Time now = clock_ != nullptr ? clock_->Now() : Time();
  for (RomReply& r : replies) inbox_.push_back({now + r.delay, std::move(r.bytes)});
  return bytes.size();
}

usb::ROMFlasher RomMemoryPort::Flasher() {
  usb::ROMFlasher flasher;
  // Held weakly, so a flasher does not keep the port alive. The port must be owned by a
  // shared_ptr, or this is empty and every open fails.
  std::weak_ptr<RomMemoryPort> self = weak_from_this();
  flasher.opener = std::make_shared<usb::SerialOpener>(
      [self](const std::string& path, const usb::SerialMode& mode) -> Result<usb::SerialPortPtr> {
        auto port = self.lock();
        if (!port) return Fail(NewError("memory port is gone"));
        std::lock_guard lock(port->mu_);
        ++port->opens_;
        // A fresh open: usable again after an earlier close, nothing pending.
        port->closed_ = false;
        port->inbox_.clear();
        port->opened_path_ = path;
        port->opened_mode_ = mode;
        return port;
      });
  // The callables below keep this plain pointer, so the clock must outlive the flasher.
  testing::FakeClock* clock = clock_;
  flasher.sleep = [self, clock](usb::Duration d) {
    if (auto port = self.lock()) {
      std::lock_guard lock(port->mu_);
      port->slept_ += d;
    }
    if (clock != nullptr) clock->Advance(d);
  };
  if (clock != nullptr) flasher.now = [clock] { return SteadyNow(*clock); };
  return flasher;
}

void RomMemoryPort::BlockWritesWhen(std::function<bool(std::string_view bytes)> blocks) {
  std::lock_guard lock(mu_);
  block_writes_ = std::move(blocks);
}

std::string RomMemoryPort::LineLog() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& l : lines_) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

bool RomMemoryPort::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int RomMemoryPort::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::string RomMemoryPort::opened_path() const {
  std::lock_guard lock(mu_);
  return opened_path_;
}

usb::SerialMode RomMemoryPort::opened_mode() const {
  std::lock_guard lock(mu_);
  return opened_mode_;
}

usb::Duration RomMemoryPort::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

}  // namespace glowdeck::sim
