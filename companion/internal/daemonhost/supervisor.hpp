// Keeps the display worker running for the life of the daemon: a worker that
// stops (an error, a crash, or a clean end without Once) is started again
// after 5 s; one that stops because the configuration now names the other
// transport is started again at once. Only the end of the context stops the
// supervision.
//
// Runs in the caller's thread; the waits go through the given clock, so
// tests drive the restart delay with a fake one.
#pragma once

#include <functional>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/worker.hpp"

namespace glowdeck::daemonhost {

inline constexpr Duration kWorkerRestartDelay = std::chrono::seconds(5);

using DisplayWorkerRunFunc = std::function<Status(const Context&, const daemon::Options&)>;
// One log message; the supervision lines end with their own line feed.
using DisplayWorkerLogFunc = std::function<void(std::string_view message)>;

// A null run means daemon::Run, a null clock the system clock, a null log
// drops everything.
void SuperviseDisplayWorker(const Context& ctx, DisplayWorkerRunFunc run, Clock* clock, DisplayWorkerLogFunc logf,
                            const daemon::Options& options);

// One run on a copy of options; an exception thrown by the run becomes
// "display worker panic: <what>".
[[nodiscard]] Status RunDisplayWorkerOnce(const Context& ctx, const DisplayWorkerRunFunc& run,
                                          const daemon::Options& options);

}  // namespace glowdeck::daemonhost
