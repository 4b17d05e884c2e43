// `rollback`: undoes the last `upgrade` from the release state. The
// companion half copies the recorded known-good program back over the
// installed one; the firmware half writes the recorded backup image back
// through `restore-known-good`, run in this process. Either half can be
// skipped. The release state is only read.
//
// The background service is stopped (and disabled, within 30 s) before
// either half touches the program or the port, and started again on every
// way out once it was stopped; after a successful run it is started in any
// case. A failed restart after a failure is joined to it on its own line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "commands.hpp"
#include "firmwareupdate/release_state.hpp"

namespace glowdeck::cli {

inline constexpr Duration kRollbackServiceStopTimeout = std::chrono::seconds(30);

// Outside effects of the command; null fields take the real ones.
struct RollbackDeps {
  std::function<Result<std::string>(const std::string& port)> resolvePort;  // usb::ResolvePort
  std::function<Result<std::string>()> homeDir;
  std::function<Result<firmwareupdate::ReleaseState>(std::string_view home)> loadReleaseState;
  // Stops and disables the background service of this process's label.
  std::function<Status(std::string_view home)> stopService;
  // service::RestartLaunchAgent.
  std::function<Status(std::string_view home)> restartService;
  std::function<Status(const std::string& source, const std::string& destination, mode_t mode)> copyFile;
  // restore-known-good in this process, the service left to rollback.
  std::function<Status(const Args& args, Io& io)> restoreKnownGood;
};

Status RunRollback(const Args& args, Io& io);
[[nodiscard]] Status RunRollbackWith(const Args& args, Io& io, RollbackDeps deps);

// The service stop of rollback: stopped and disabled within 30 s.
[[nodiscard]] Status StopBackgroundServiceWithTimeout(std::string_view home);

}  // namespace glowdeck::cli
