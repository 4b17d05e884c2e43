/*
 * Counts running writes and lets a pause hold new ones back. BeginWrite sleeps until exclusive_ is
 * clear and SetPaused until writers_ is zero, both on one condition variable that a resume, a
 * finished write and Stop each notify.
 */
#include "daemonhost/write_gate.hpp"

#include <memory>

namespace glowdeck::daemonhost {

void DeviceWriteCoordinator::SetPaused(bool paused) {
  // Stays held through the wait below, which releases just mu_, so a resume queues behind a
  // waiting pause.
  std::lock_guard order(state_mu_);
  std::unique_lock lock(mu_);
  if (!paused) {
    paused_.store(false);
    exclusive_ = false;
    cv_.notify_all();
    return;
  }
  if (exclusive_) return;
  // Set first so the worker stops starting new device work at once.
  paused_.store(true);
  exclusive_ = true;
  cv_.wait(lock, [&] { return writers_ == 0 || stopped_; });
}

std::function<void()> DeviceWriteCoordinator::BeginWrite() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !exclusive_ || stopped_; });
  ++writers_;
  // Copies of the returned function share this flag, so running two copies still lowers writers_
  // once.
  auto once = std::make_shared<std::once_flag>();
  return [this, once] {
    std::call_once(*once, [this] {
      std::lock_guard l(mu_);
      --writers_;
      cv_.notify_all();
    });
  };
}

void DeviceWriteCoordinator::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

int DeviceWriteCoordinator::WritesInFlight() const {
  std::lock_guard lock(mu_);
  return writers_;
}

}  // namespace glowdeck::daemonhost
