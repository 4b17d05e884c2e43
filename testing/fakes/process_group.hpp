// Looks at a process group from outside, so tests can check that a child and
// everything it started has ended.
#pragma once

#include <sys/types.h>

namespace glowdeck::testing {

// Processes in group pgid that have not ended (zombies excluded), read from
// /proc.
int LiveGroupMembers(pid_t pgid);
// Waits up to two seconds for the group to have no live members.
bool GroupGone(pid_t pgid);

}  // namespace glowdeck::testing
