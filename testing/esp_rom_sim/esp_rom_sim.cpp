/*
 * Plays the loader's side of a serial line: one thread polls the master end, hands what it reads
 * to the model and writes the replies back in order. Start opens the descriptors and launches that
 * thread; the destructor signals the wake descriptor, joins the thread and only then closes them.
 * The wake descriptor is polled but not read, so once signalled it stays readable and ends later
 * waits on it as well.
 */
#include "testing/esp_rom_sim/esp_rom_sim.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "testing/pty/pty.hpp"

namespace glowdeck::sim {

namespace {

// Limits each wait for room, not the whole answer.
constexpr int kWriteWaitMs = 2000;
// Between the pieces of a split answer, so the companion sees them in
// separate reads.
constexpr auto kSplitPause = std::chrono::milliseconds(2);

}  // namespace

Result<std::unique_ptr<EspRomSim>> EspRomSim::Start(std::shared_ptr<RomLoaderModel> model) {
  if (!model) model = std::make_shared<RomLoaderModel>();
  auto pty = OpenRawPty();
  if (!pty) return Fail(pty.error());
  std::unique_ptr<EspRomSim> sim(new EspRomSim(std::move(model), pty->master, pty->slave, pty->wake, pty->path));
  // The raw pointer stays valid when the unique_ptr moves, and the destructor joins before the
  // object goes.
  sim->reader_ = std::thread([s = sim.get()] { s->Run(); });
  return sim;
}

EspRomSim::EspRomSim(std::shared_ptr<RomLoaderModel> model, int master, int slave, int wake, std::string path)
    : model_(std::move(model)), path_(std::move(path)), master_(master), slave_(slave), wake_(wake) {}

EspRomSim::~EspRomSim() {
  // An eventfd takes writes of eight bytes, hence the uint64_t.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(master_);
  ::close(slave_);
  ::close(wake_);
}

bool EspRomSim::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A full buffer or an interrupted call leads to a wait and another try; other errors end the
    // write.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, kWriteWaitMs) <= 0 || fds[1].revents != 0) return false;
  }
  return true;
}

void EspRomSim::Run() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) {
      // A hang-up while nobody has the port open: wait for the next open.
      if ((fds[0].revents & POLLHUP) != 0) ::poll(nullptr, 0, 10);
      continue;
    }
    ssize_t got = ::read(master_, buf, sizeof buf);
    if (got <= 0) continue;
    // Delays count from this one moment, not from the previous reply: delays of 5 and 8 ms send
    // the second reply 3 ms after the first.
    const auto arrived = std::chrono::steady_clock::now();
    for (const RomReply& reply : model_->Receive(std::string_view(buf, static_cast<size_t>(got)))) {
      if (!WaitUntil(arrived + reply.delay)) return;
      (void)Send(reply.bytes);
    }
  }
}

bool EspRomSim::WaitUntil(std::chrono::steady_clock::time_point when) {
  for (;;) {
    // Rounded up so that 0.4 ms left waits 1 ms instead of ending early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd wake = {wake_, POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) > 0) return false;
  }
}

bool EspRomSim::Send(std::string_view answer) {
  size_t split = model_->faults().split_reply_bytes;
  if (split == 0) return WriteAll(answer);
  // With split 4, a 10-byte answer goes out as 4, 4 and 2 bytes.
  for (size_t at = 0; at < answer.size(); at += split) {
    if (at > 0) std::this_thread::sleep_for(kSplitPause);
    if (!WriteAll(answer.substr(at, split))) return false;
  }
  return true;
}

}  // namespace glowdeck::sim
