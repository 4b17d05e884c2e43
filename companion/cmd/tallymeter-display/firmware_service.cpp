/*
 * Stops the background service at once and hands back a closure that later restarts it and folds
 * the outcome into the command's result. Both operations go to a hook when one is set, else to the
 * service module. A restart that works leaves the result as it was; one that fails gives a failure
 * in every case.
 */
#include "firmware_service.hpp"

#include <fmt/format.h>

#include "command_error.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::cli {
namespace {

Status StopBestEffort(const LaunchAgentHooks& hooks) {
  return hooks.stop ? hooks.stop() : service::StopLaunchAgent(false);
}

Status Restart(const LaunchAgentHooks& hooks, std::string_view home) {
  return hooks.restart ? hooks.restart(home) : service::RestartLaunchAgent(home);
}

}  // namespace

Status WrapUpgradeLaunchAgentRecoveryError(Status result, std::string_view home, const LaunchAgentHooks& hooks) {
  Status restarted = Restart(hooks, home);
  if (restarted) return result;
  const Error& restart_err = restarted.error();
  const std::string text = fmt::format(
      "restart background service with `tallymeter-display service start` (restart failure: {})",
      restart_err.Message());
  if (!result) {
    // As also finds a CommandError beneath a wrapper, and the error is rebuilt from that inner
    // one. The wrapper's words are lost, while operation, code and first cause stay.
    if (const CommandError* failed = As<CommandError>(result.error())) {
      return Fail(NewCommandError(failed->op(), failed->ErrorCode(), failed->Causes().front(),
                                  AppendRecoveryHint(failed->hint(), text)));
    }
    return Fail(NewCommandError(
        "upgrade", errcode::kUpgradeLaunchAgentRestart,
        WrapWithMessage(fmt::format("{}; launch agent recovery failed: {}", result.error().Message(),
                                    restart_err.Message()),
                        result.error()),
        text));
  }
  return Fail(NewCommandError("restart-launchagent", errcode::kUpgradeLaunchAgentRestart, restart_err, text));
}

LaunchAgentFinish BeginUpgradeLaunchAgentRecovery(std::string home, LaunchAgentHooks hooks) {
  (void)StopBestEffort(hooks);  // a busy port reports itself later
  // The closure owns home and hooks, because it runs after this call has returned.
  return [home = std::move(home), hooks = std::move(hooks)](Status result) {
    return WrapUpgradeLaunchAgentRecoveryError(std::move(result), home, hooks);
  };
}

}  // namespace glowdeck::cli
