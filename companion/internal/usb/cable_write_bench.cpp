// Cost of the Cable write path on a pseudo-terminal pair whose far end is
// drained as fast as it fills: one display frame through a sender (what the
// display worker pays per frame), and one timed write of a ROM-loader block.
// Items per second are frames (or blocks) per second; the time per iteration
// is the latency of one write.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "testing/pty/pty.hpp"
#include "usb/sender.hpp"

namespace glowdeck::usb {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal whose master side reads and drops everything.
class DrainedPty {
 public:
  DrainedPty() {
    auto pty = sim::OpenRawPty();
    if (!pty) return;
    pty_ = *pty;
    drain_ = std::thread([this] { Drain(); });
  }
  ~DrainedPty() {
    if (pty_.master < 0) return;
    uint64_t one = 1;
    (void)!::write(pty_.wake, &one, sizeof one);
    drain_.join();
    ::close(pty_.master);
    ::close(pty_.slave);
    ::close(pty_.wake);
  }
  bool ok() const { return pty_.master >= 0; }
  const std::string& path() const { return pty_.path; }
  uint64_t drained() const { return drained_.load(); }

 private:
  void Drain() {
    char buf[8192];
    for (;;) {
      pollfd fds[2] = {{pty_.master, POLLIN, 0}, {pty_.wake, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t n = ::read(pty_.master, buf, sizeof buf);
      if (n > 0) drained_ += static_cast<uint64_t>(n);
    }
  }

  sim::RawPty pty_;
  std::thread drain_;
  std::atomic<uint64_t> drained_{0};
};

// About the size of a full usage frame line.
std::string FrameLine() {
  std::string line = R"({"v":2,"provider":"codex","label":"Codex","usageWindows":[)";
  while (line.size() < 420) line += R"({"id":"session","label":"5h window","pct":42,"resetSec":3600},)";
  line.back() = ']';
  line += "}\n";
  return line;
}

void BM_SenderSendFrame(benchmark::State& state) {
  DrainedPty pty;
  if (!pty.ok()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 5s, 2s, -1ns);
  const std::string line = FrameLine();
  for (auto _ : state) {
    if (!sender->Send(pty.path(), line)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_SenderSendFrame)->UseRealTime();

void BM_WriteWithTimeoutLoaderBlock(benchmark::State& state) {
  DrainedPty pty;
  if (!pty.ok()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  SerialMode mode = OpenMode();
  mode.baud_rate = 230400;
  auto port = OpenSerialPort(pty.path(), mode);
  if (!port) {
    state.SkipWithError("open failed");
    return;
  }
  // A FLASH_DATA frame is a little over one 1024-byte block once framed.
  const std::string frame(1060, '\x55');
  for (auto _ : state) {
    if (!WriteWithTimeout(*port, frame, 3s)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  (void)(*port)->Close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_WriteWithTimeoutLoaderBlock)->UseRealTime();

}  // namespace
}  // namespace glowdeck::usb
