// A simulated Glowdeck on the far end of a pseudo-terminal pair: the
// companion opens path() like a USB serial port and speaks the Cable's JSON
// lines; the simulator answers hello requests, takes display frames, logs
// everything it received and injects faults (silence, boot noise, a hello
// split across reads, a reader that stops draining, a disconnect).
//
// Control requests and transfers plug in through Handle(op, handler); the
// simulator answers unknown requests with an "error" line.
//
// Pseudo-terminals have no modem lines, so a reset pulse reaches the
// simulator through SetControlLines (see line_tap.hpp, which forwards the
// companion's DTR/RTS calls). RTS high with DTR low holds the board in reset;
// releasing RTS boots it, and it prints its boot hello.
//
// Threading: one reader thread answers lines in arrival order; every public
// method may be called from any thread. Writes to the wire are serialised.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "testing/glowdeck_sim/device_state.hpp"

namespace glowdeck::sim {

struct CableFaults {
  // Never answers a hello request and prints no boot hello.
  bool silent = false;
  // Answers nothing until the first reset pulse, as a board that missed its
  // boot hello and hangs until restarted.
  bool silent_until_reset = false;
  // Written in front of every hello on the same line (ROM boot chatter).
  std::string noise_before_hello;
  // When > 0, a hello goes out in pieces of this many bytes with a pause
  // between them, so the reader sees it across several reads.
  size_t split_hello_bytes = 0;
  std::chrono::milliseconds split_pause{30};
  // Stops draining input: the pseudo-terminal's queue fills and the
  // companion's writes block.
  bool stop_reading = false;
};

class CableSim;
// Answers one request; write replies with sim.WriteLine.
using RequestHandler = std::function<void(CableSim& sim, const nlohmann::json& request)>;

class CableSim {
 public:
  // Opens a pseudo-terminal pair and starts the reader thread.
  static Result<std::unique_ptr<CableSim>> Start(std::shared_ptr<DeviceState> state = nullptr,
                                                 CableFaults faults = {});
  ~CableSim();
  CableSim(const CableSim&) = delete;
  CableSim& operator=(const CableSim&) = delete;

  // The port path the companion opens ("/dev/pts/N").
  const std::string& path() const { return path_; }
  const std::shared_ptr<DeviceState>& state() const { return state_; }

  CableFaults faults() const;
  void set_faults(CableFaults faults);

  void Handle(std::string op, RequestHandler handler);

  // Device output: one line (CR LF is added), or raw bytes as they are.
  // Returns false when the wire is gone or blocked past the timeout.
  bool WriteLine(std::string_view line);
  bool WriteRaw(std::string_view bytes);

  // Modem lines as the companion sets them (forwarded by a line tap).
  void SetControlLines(bool dtr, bool rts);
  // Restarts the board: it prints its boot hello unless silent.
  void Reboot();

  // Unplugs the cable: the pseudo-terminal is closed, its path vanishes and
  // the companion's reads and writes fail. Final.
  void Disconnect();
  bool disconnected() const { return disconnected_.load(); }

  // What arrived: every line (the bytes before each line feed), and every
  // byte as received.
  std::vector<std::string> ReceivedLines() const;
  std::string ReceivedBytes() const;
  size_t hello_requests() const;
  size_t resets() const;
  // The line speed the companion set on its end (0 when unknown). Both ends
  // of a pseudo-terminal share one termios, so a speed switch shows here.
  int LineBaud();
  // Bounded waits on the logs.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForHelloRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  CableSim(std::shared_ptr<DeviceState> state, CableFaults faults, int master, int slave, int wake,
           std::string path);
  void Run();
  void OnLine(const std::string& line);
  void SendHello();
  void StopReader();

  const std::shared_ptr<DeviceState> state_;
  const std::string path_;
  int master_;
  int slave_;  // kept open so the master never sees a hang-up between opens
  int wake_;   // eventfd: stops the reader and unblocks writers

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  CableFaults faults_;                           // guarded by mu_
  std::map<std::string, RequestHandler> handlers_;  // guarded by mu_
  std::vector<std::string> lines_;               // guarded by mu_
  std::string bytes_;                            // guarded by mu_
  size_t hello_requests_ = 0;                    // guarded by mu_
  size_t resets_ = 0;                            // guarded by mu_
  bool booted_ = false;                          // guarded by mu_
  bool in_reset_ = false;                        // guarded by mu_

  std::mutex write_mu_;  // one writer on the wire at a time
  std::atomic<bool> disconnected_{false};
  std::once_flag stop_once_;
  std::thread reader_;
};

}  // namespace glowdeck::sim
