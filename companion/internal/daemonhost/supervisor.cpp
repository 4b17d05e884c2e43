/*
 * Runs the display worker in a loop and decides from each result whether to stop, restart at once
 * or restart after a delay. Exceptions are turned into error results first, so a crash takes the
 * same path as any other failure.
 */
#include "daemonhost/supervisor.hpp"

#include <exception>

#include <fmt/format.h>

#include "daemon/worker_loop.hpp"

namespace glowdeck::daemonhost {

namespace {

bool IsContextEnd(const Error& err) { return Is(err, ContextCanceled()) || Is(err, DeadlineExceeded()); }

}  // namespace

Status RunDisplayWorkerOnce(const Context& ctx, const DisplayWorkerRunFunc& run, const daemon::Options& options) {
  // daemon::Run may consume the copy; the caller's options stay whole for the next restart.
  daemon::Options copy = options;
  try {
    return run ? run(ctx, copy) : daemon::Run(ctx, std::move(copy));
  } catch (const std::exception& e) {
    return Fail(Errorf("display worker panic: {}", e.what()));
  } catch (...) {
    return Fail(NewError("display worker panic: unknown exception"));
  }
}

void SuperviseDisplayWorker(const Context& ctx, DisplayWorkerRunFunc run, Clock* clock, DisplayWorkerLogFunc logf,
                            const daemon::Options& options) {
  Clock& timer = clock ? *clock : SystemClock();
  auto log = [&](std::string message) {
    if (logf) logf(message);
  };
  const std::string delay = FormatDuration(kWorkerRestartDelay);
  while (!ctx.Done()) {
    Status result = RunDisplayWorkerOnce(ctx, run, options);
    // A worker that reports a context end also stops the loop, even if ctx itself is still live.
    // Nothing is logged.
    if (ctx.Done() || (!result && IsContextEnd(result.error()))) return;
    // Must come before the general error branch, which would log a failure and wait 5 s.
    if (!result && Is(result.error(), daemon::ErrConnectionModeChanged())) {
      log("Glowdeck connection mode changed; restarting display worker now\n");
      continue;
    }
    if (!result) {
      log(fmt::format("Glowdeck display worker stopped; restarting in {}: {}\n", delay, result.error().Message()));
    } else if (options.Once) {
      return;
    } else {
      log(fmt::format("Glowdeck display worker exited; restarting in {}\n", delay));
    }
    // False means the context ended during the wait.
    if (!timer.Sleep(ctx, kWorkerRestartDelay)) return;
  }
}

}  // namespace glowdeck::daemonhost
