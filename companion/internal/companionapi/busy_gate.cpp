/*
 * Arbitrates use of the device with a session mutex, a short start mutex and atomic flags. Routes
 * and theme install starts go through a Session, which also records the gate in a thread-local so
 * that re-entry can be asserted. Checks that must agree with a change, such as hold against
 * firmware start, run under the start mutex. The theme install flag outlives its Session and stays
 * up until FinishThemeInstall.
 */
#include "companionapi/busy_gate.hpp"

#include <cassert>
#include <utility>

#include "companionapi/reply.hpp"

namespace glowdeck::companionapi {
namespace {

// The gate whose session lock this thread holds (the innermost, when it holds
// two servers' gates).
thread_local const DeviceBusyGate* held_gate = nullptr;

}  // namespace

DeviceBusyGate::DeviceBusyGate(std::function<Time()> now) : now_(std::move(now)) {}

// The assertion comes before the lock because a thread may not lock a std::mutex it already holds.
// outer_ saves the previous held_gate so that nested sessions on two gates can unwind.
DeviceBusyGate::Session::Session(DeviceBusyGate& gate) : gate_(&gate), outer_(held_gate) {
  gate.AssertNotHeldByThisThread();
  lock_ = std::unique_lock(gate.session_mu_);
  held_gate = &gate;
}

// The moved-from lock_ owns nothing, so Release on the old object returns before touching its null
// gate_.
DeviceBusyGate::Session::Session(Session&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), lock_(std::move(other.lock_)), outer_(other.outer_) {}

DeviceBusyGate::Session::~Session() { Release(); }

void DeviceBusyGate::Session::Release() {
  if (!lock_.owns_lock()) return;
  {
    // The mark is cleared while the session lock is still held; clearing it after the unlock could
    // wipe out a claim made by the next session.
    std::lock_guard start(gate_->start_mu_);
    gate_->firmware_starting_ = false;
  }
  held_gate = outer_;
  lock_.unlock();
}

bool DeviceBusyGate::Session::UpdateHoldActive() const {
  assert(lock_.owns_lock());
  std::lock_guard start(gate_->start_mu_);
  return gate_->UpdateHoldActiveLocked();
}

bool DeviceBusyGate::Session::ClaimFirmwareStart() {
  assert(lock_.owns_lock());
  std::lock_guard start(gate_->start_mu_);
  // Check and mark share one hold of the start lock, so a concurrent ClaimUpdateHold either came
  // first and is seen here, or comes later and finds the mark.
  if (gate_->UpdateHoldActiveLocked()) return false;
  gate_->firmware_starting_ = true;
  return true;
}

bool DeviceBusyGate::UpdateHoldActiveLocked() const {
  return !IsZero(update_hold_until_) && now_() < update_hold_until_;
}

void DeviceBusyGate::AssertNotHeldByThisThread() const {
  // A route holding a Session that enters the gate again would wait on
  // itself for ever.
  assert(held_gate != this && "device busy gate entered again by the thread holding it");
}

DeviceBusyGate::Session DeviceBusyGate::Enter() { return Session(*this); }

std::optional<DeviceBusyGate::Session> DeviceBusyGate::EnterUnlessBusy(Response& res, std::string_view next_action) {
  Session session(*this);
  if (RejectBusyDevice(res, next_action)) return std::nullopt;
  return session;
}

bool DeviceBusyGate::FirmwareUpdateInstalling() const { return firmwareUpdateInstalling && firmwareUpdateInstalling(); }

bool DeviceBusyGate::FirmwareUpdateRunning() const {
  return firmware_update_active_.load() || FirmwareUpdateInstalling();
}

bool DeviceBusyGate::RejectBusyDevice(Response& res, std::string_view next_action) const {
  if (FirmwareUpdateInstalling()) {
    WriteError(res, 409, kFirmwareBusyCode, kFirmwareBusyMessage, next_action);
    return true;
  }
  return RejectActiveThemeInstall(res);
}

bool DeviceBusyGate::RejectActiveThemeInstall(Response& res) const {
  if (!theme_install_active_.load()) return false;
  WriteError(res, 409, kThemeBusyCode, kThemeBusyMessage, "Wait for it to finish, then try again.");
  return true;
}

bool DeviceBusyGate::CableOwnedByJob() {
  std::lock_guard start(start_mu_);
  return firmware_starting_ || FirmwareUpdateInstalling() || theme_install_active_.load();
}

std::string DeviceBusyGate::TryStartThemeInstall() {
  Session session(*this);
  std::lock_guard start(start_mu_);
  // firmware_starting_ needs no check here: it is set only within a Session, and this thread now
  // holds the session lock.
  if (UpdateHoldActiveLocked()) return "mac_app_restarting";
  if (FirmwareUpdateRunning()) return std::string(kFirmwareBusyCode);
  bool idle = false;
  if (!theme_install_active_.compare_exchange_strong(idle, true)) return std::string(kThemeBusyCode);
  return "";
}

void DeviceBusyGate::FinishThemeInstall() { theme_install_active_.store(false); }

void DeviceBusyGate::BeginFirmwareUpdate() { firmware_update_active_.store(true); }

void DeviceBusyGate::FinishFirmwareUpdate() { firmware_update_active_.store(false); }

DeviceBusyGate::HoldClaim DeviceBusyGate::ClaimUpdateHold() {
  std::lock_guard start(start_mu_);
  // The probe runs under the start lock, so it must not call back into methods here that take that
  // lock.
  if (firmware_starting_ || FirmwareUpdateInstalling()) {
    ++update_hold_refusals_;
    return HoldClaim::kFirmwareBusy;
  }
  if (theme_install_active_.load()) {
    ++update_hold_refusals_;
    return HoldClaim::kThemeBusy;
  }
  // Each claim runs 60 s from itself.
  update_hold_until_ = now_() + kUpdateHoldTime;
  return HoldClaim::kClaimed;
}

void DeviceBusyGate::ReleaseUpdateHold() {
  std::lock_guard start(start_mu_);
  update_hold_until_ = Time{};
}

}  // namespace glowdeck::companionapi
