#pragma once

// Running a call that cannot be cancelled (a name lookup) so that its caller
// can still give up on it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck {

// Runs work on a thread of its own and waits for it or for ctx to end,
// whichever comes first. A caller that gives up leaves the thread to finish
// on its own; work must therefore own everything it uses.
template <class T, class Work>
Result<T> WaitOffThread(const Context& ctx, Work work) {
  if (ctx.Done()) return Fail(*ctx.Err());
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<T>> result;
  };
  auto state = std::make_shared<State>();
  std::thread([state, work = std::move(work)]() mutable {
    Result<T> r = work();
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  auto wake = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || ctx.Done(); });
  if (!state->done) return Fail(*ctx.Err());
  return std::move(*state->result);
}

}  // namespace glowdeck
