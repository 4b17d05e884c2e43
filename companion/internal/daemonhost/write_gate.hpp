// The pause gate between the local API and the display worker's device
// writes. The worker brackets each write with BeginWrite; the API pauses the
// worker (SetPaused(true)) before it uses the device itself and resumes it
// afterwards.
//
// The gate prefers the pauser: once a pause is asked for, no new write
// starts, so a pause waits only for the writes already in flight and a busy
// worker cannot starve it. Stop ends every wait for good (the daemon is
// stopping): waiting writes return at once and a pause no longer waits.
//
// Thread-safe; one instance per daemon run, shared by the API and the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace glowdeck::daemonhost {

class DeviceWriteCoordinator {
 public:
  DeviceWriteCoordinator() = default;
  DeviceWriteCoordinator(const DeviceWriteCoordinator&) = delete;
  DeviceWriteCoordinator& operator=(const DeviceWriteCoordinator&) = delete;

  // true: returns once no write is in flight and none can start (a second
  // pause does nothing). false: lifts the pause. Pauses and resumes are
  // ordered: a resume that arrives while a pause waits undoes it once it is
  // in force.
  void SetPaused(bool paused);
  // Waits while a pause is asked for or in force, then holds a write until
  // the returned function runs (once). After Stop it does not wait.
  [[nodiscard]] std::function<void()> BeginWrite();
  // Read without a lock: the worker skips device work while true.
  bool IsPaused() const { return paused_.load(); }
  // Releases every waiter; later waits end at once.
  void Stop();

  // Writes holding the gate now (tests).
  int WritesInFlight() const;

 private:
  std::atomic<bool> paused_{false};
  std::mutex state_mu_;  // orders SetPaused calls; held while a pause waits
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int writers_ = 0;          // guarded by mu_
  bool exclusive_ = false;   // guarded by mu_: a pause is asked for or in force
  bool stopped_ = false;     // guarded by mu_
};

}  // namespace glowdeck::daemonhost
