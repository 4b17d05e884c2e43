/*
 * Drives the service pause and its finish step with recording hooks in place of the real service,
 * over each pairing of run result and restart result. It pins when each hook runs and how the two
 * errors combine.
 */
#include "restore_known_good.hpp"

#include <gtest/gtest.h>

namespace glowdeck::cli {
namespace {

// A restart that works leaves the result as it was. One that fails turns ok into an error, or adds
// a second line to the error already there.
TEST(RestorePauseTest, AFailedRestartIsAddedOnItsOwnLine) {
  struct Case {
    Status result;
    bool restart_fails;
    std::string want;
  } cases[] = {
      {Ok(), false, "ok"},
      {Fail(NewError("restore-known-good failed: exit status 3")), false, "restore-known-good failed: exit status 3"},
      {Ok(), true,
       "restart background service with `tallymeter-display service start` (restart failure: no bus)"},
      {Fail(NewError("restore-known-good failed: exit status 3")), true,
       "restore-known-good failed: exit status 3\nrestart background service with `tallymeter-display service "
       "start` (restart failure: no bus)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    LaunchAgentHooks hooks{.stop = [&] {
                             calls.push_back("stop");
                             return Fail(NewError("not running"));  // ignored
                           },
                           .restart = [&](std::string_view) -> Status {
                             calls.push_back("restart");
                             if (c.restart_fails) return Fail(NewError("no bus"));
                             return Ok();
                           }};
    const LaunchAgentFinish finish = PauseBackgroundServiceForRestore(hooks);
    // Only stop may have run by now; restart waits for finish, whatever the run's result.
    EXPECT_EQ(std::vector<std::string>{"stop"}, calls);
    const Status got = finish(c.result);
    EXPECT_EQ(c.want, got ? "ok" : got.error().Message());
    EXPECT_EQ((std::vector<std::string>{"stop", "restart"}), calls);
  }
}

}  // namespace
}  // namespace glowdeck::cli
