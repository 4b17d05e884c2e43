// Looks at a process group from outside, so tests can check that a child and
// everything it started has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace glowdeck::testing {

// Processes in group pgid that have not ended (zombies excluded), read from
// /proc.
int LiveGroupMembers(pid_t pgid);
// Waits (up to 20 s, for a loaded machine) for the group to have no live
// members.
bool GroupGone(pid_t pgid);

// Runs run(timeout) with a timeout that doubles from first (six tries at
// most) until run's output is not empty: a child that prints its process id
// first has then started its group before the timeout ended it. Returns that
// output ("" when no run got so far), so a test of what a timeout does to a
// process group does not depend on how fast the child starts.
std::string RunUntilChildPrinted(std::chrono::milliseconds first,
                                 const std::function<std::string(std::chrono::milliseconds timeout)>& run);

}  // namespace glowdeck::testing
