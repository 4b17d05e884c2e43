// The background service around a firmware write: install-update and
// upgrade stop the service (best effort) before they touch the device, and
// start it again on every way out. A failed restart is never silent: it is
// added to a failed command's recovery hint, or turns a success into a
// failure with the code "upgrade/launchagent-restart".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/operations.hpp"

namespace glowdeck::cli {

// The stop and the restart, replaceable so commands run without a service.
struct LaunchAgentHooks {
  // Stops the service of this process's label for the current user, without
  // disabling it. Null: service::StopLaunchAgent.
  std::function<Status()> stop;
  // Installs and starts it again when its task configuration exists. Null:
  // service::RestartLaunchAgent.
  std::function<Status(std::string_view home)> restart;
};

// The recovery of a command's result after the service was stopped.
[[nodiscard]] Status WrapUpgradeLaunchAgentRecoveryError(Status result, std::string_view home,
                                                         const LaunchAgentHooks& hooks = {});

// Stops the service (its error ignored) and returns the finishing step the
// command runs on its result on every way out; the step's answer becomes the
// command's result.
using LaunchAgentFinish = std::function<Status(Status result)>;
[[nodiscard]] LaunchAgentFinish BeginUpgradeLaunchAgentRecovery(std::string home, LaunchAgentHooks hooks = {});

}  // namespace glowdeck::cli
