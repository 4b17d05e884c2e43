// After a WiFi upload broke off part way, what the device really runs now
// decides the result: the new firmware (the upload took effect after all),
// the old one (the device must restart before it takes another upload), or
// no answer. When the run still fails, a device that restarted during the
// upload may have come back with its stored theme switched off; that theme
// is switched on again, best effort, with warnings as the only output.
//
// Runs in the caller's thread; waits are on the device client's clock, each
// single request is also bounded in real time.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "firmwareupdate/reboot_wait.hpp"

namespace glowdeck::firmwareupdate {

// "Glowdeck must restart before another firmware upload".
const Error& ErrFirmwareMustRestart();

struct StoredThemeReading {
  std::string boot_id;
  std::string path;
  bool active = false;
};

struct InterruptedUploadRecovery {
  explicit InterruptedUploadRecovery(const RebootWaiter& waiter) : waiter(&waiter) {}

  const RebootWaiter* waiter;
  Duration wanted_firmware_wait = std::chrono::seconds(20);
  Duration return_wait = std::chrono::seconds(60);
  Duration return_hello_limit = std::chrono::seconds(2);
  Duration return_pause = std::chrono::seconds(2);
  Duration health_watch = std::chrono::seconds(30);
  Duration health_pause = std::chrono::seconds(2);

  // The final result of a WiFi upload: upload_error itself unless it counts
  // as interrupted; then no error when the device runs wanted, else the
  // verdict (unverifiable, identity changed, must restart).
  [[nodiscard]] Status RecoverInterruptedFirmwareUpload(const Context& ctx, std::string_view target,
                                                        std::string_view wanted, std::string_view device_id,
                                                        Status upload_result) const;
  // Switches the stored theme on again when the device shows it off.
  void RestoreStoredThemeAfterAbortedUpload(const Context& ctx, std::string_view target, std::string_view token) const;
  // Watches the health until a stored theme shows as off, the boot id
  // changes, or the watch ends (the last reading).
  [[nodiscard]] std::pair<StoredThemeReading, std::optional<Error>> WatchStoredThemeAfterAbortedUpload(
      const Context& ctx, std::string_view target) const;
  [[nodiscard]] Result<StoredThemeReading> FetchDeviceThemeSpecHealthWithBoot(const Context& ctx,
                                                                              std::string_view target) const;
  [[nodiscard]] Result<StoredThemeReading> FetchDeviceThemeSpecHealth(const Context& ctx,
                                                                      std::string_view target) const;
  [[nodiscard]] Status ActivateStoredThemeHTTP(const Context& ctx, std::string_view target, std::string_view token,
                                               std::string_view path) const;
};

}  // namespace glowdeck::firmwareupdate
