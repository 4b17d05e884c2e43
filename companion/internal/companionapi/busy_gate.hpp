// Who owns the device right now: a firmware update (its job in phase
// "installing", or its child running), a theme install, or the shell's
// update hold. DeviceBusyGate keeps those flags, and the session that makes
// the routes which change the device or its binding, and the starts of
// updates and installs, one at a time.
//
// Two locks. The session lock is held by a Session for the rest of its
// route (settings, resets, the connection choice, repairs over the cable,
// the update's own start), device I/O included, so no update or install
// starts in the middle of one. The start lock guards the update hold and
// the firmware start's mark, and is held only across a check of the flags:
// the status answer and the shell's update hold never wait on a device.
//
// Lock order: the session lock, then the start lock, then a job store's
// lock (the installing probe reads the firmware job store under the start
// lock); the device manager's and a subsystem's own locks come after the
// session lock and are never taken under the start lock. Only this class
// takes either lock; a thread that enters the gate again while it holds a
// Session is a programming error (an assert in debug builds). The
// configuration store's lock is independent of both.
//
// Thread safety: every method may be called from any thread; the flags are
// atomic, the update hold and the firmware start's mark are guarded by the
// start lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "companionapi/route_table.hpp"

namespace glowdeck::companionapi {

inline constexpr Duration kUpdateHoldTime = std::chrono::seconds(60);

inline constexpr std::string_view kFirmwareBusyCode = "firmware_update_in_progress";
inline constexpr std::string_view kFirmwareBusyMessage = "Glowdeck update is still running.";
inline constexpr std::string_view kThemeBusyCode = "theme_install_in_progress";
inline constexpr std::string_view kThemeBusyMessage = "A theme or screensaver is still being installed.";

class DeviceBusyGate {
 public:
  // now: the server clock the update hold runs on.
  explicit DeviceBusyGate(std::function<Time()> now);
  DeviceBusyGate(const DeviceBusyGate&) = delete;
  DeviceBusyGate& operator=(const DeviceBusyGate&) = delete;

  // Whether a firmware update job is in phase "installing". The firmware
  // subsystem binds it to its job store; empty means none can run. Set
  // before serving.
  std::function<bool()> firmwareUpdateInstalling;

  // The session lock, held by one route at a time until the Session ends.
  // A Session may move, but stays on the thread that entered.
  class Session {
   public:
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();
    // Whether the shell's update hold runs (its 60 s from the claim).
    [[nodiscard]] bool UpdateHoldActive() const;
    // The firmware update's start: false while the update hold runs; else
    // the shell's hold is refused as for a running update until this
    // session ends (by then the job it starts is in phase "installing").
    [[nodiscard]] bool ClaimFirmwareStart();
    // Ends the session early (idempotent).
    void Release();

   private:
    friend class DeviceBusyGate;
    explicit Session(DeviceBusyGate& gate);
    DeviceBusyGate* gate_;
    std::unique_lock<std::mutex> lock_;
    const DeviceBusyGate* outer_;  // the gate this thread held before, if any
  };
  // Waits for the start lock.
  [[nodiscard]] Session Enter();
  // Enter, then RejectBusyDevice: nullopt with the refusal written when an
  // update or install holds the device.
  [[nodiscard]] std::optional<Session> EnterUnlessBusy(Response& res, std::string_view next_action);

  // ---- The flags, read without the lock --------------------------------------

  [[nodiscard]] bool FirmwareUpdateInstalling() const;
  // Installing, or the update's child command runs.
  [[nodiscard]] bool FirmwareUpdateRunning() const;
  [[nodiscard]] bool ThemeInstallActive() const { return theme_install_active_.load(); }
  // 409 while a firmware update or theme install runs; false and nothing
  // written otherwise.
  bool RejectBusyDevice(Response& res, std::string_view next_action) const;
  bool RejectActiveThemeInstall(Response& res) const;

  // ---- Starts and ends ------------------------------------------------------------

  // Whether an update or install owns the cable now, or an update is
  // starting; never waits for a session.
  [[nodiscard]] bool CableOwnedByJob();
  // Marks a theme install as running: "" when this call did, else the
  // refusal code (an update hold, a firmware update, another install).
  // Whoever got "" calls FinishThemeInstall exactly once.
  [[nodiscard]] std::string TryStartThemeInstall();
  void FinishThemeInstall();
  // Set by the firmware update job while its child command runs.
  void BeginFirmwareUpdate();
  void FinishFirmwareUpdate();

  // ---- The update hold ----------------------------------------------------------

  enum class HoldClaim { kClaimed, kFirmwareBusy, kThemeBusy };
  // Claims the hold for 60 s from now unless an update or install owns the
  // runtime or an update is starting (a refusal is counted); never waits
  // for a session.
  [[nodiscard]] HoldClaim ClaimUpdateHold();
  void ReleaseUpdateHold();
  [[nodiscard]] uint64_t UpdateHoldRefusals() const { return update_hold_refusals_.load(); }

 private:
  void AssertNotHeldByThisThread() const;
  bool UpdateHoldActiveLocked() const;

  const std::function<Time()> now_;
  std::mutex session_mu_;
  mutable std::mutex start_mu_;
  Time update_hold_until_{};       // guarded by start_mu_; zero = no hold
  bool firmware_starting_ = false;  // guarded by start_mu_
  std::atomic<uint64_t> update_hold_refusals_{0};
  std::atomic<bool> theme_install_active_{false};
  std::atomic<bool> firmware_update_active_{false};
};

}  // namespace glowdeck::companionapi
