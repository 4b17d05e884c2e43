// Collapses bursts of identical device probes into one request: one flight
// per key at a time, and a finished result (value or error) reused while it
// is younger than the caller's maxAge. A caller whose context ends stops
// waiting at once; the flight runs on and still stores its result. Ages are
// read on a monotonic clock: setting the wall clock back must not keep an
// old answer alive.
//
// Flights run on threads of their own that share the cache's state and the
// probe's captures, so neither a caller nor the cache's owner going away
// cuts one short; WaitIdle lets an owner that stops wait them out.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck::devicemgmt {

template <class T>
class ProbeCache {
 public:
  using Probe = std::function<Result<T>()>;
  using Reading = std::chrono::steady_clock::time_point;

  ProbeCache() : state_(std::make_shared<State>()) {}

  Result<T> Do(const Context& ctx, const std::string& key, Duration max_age, const std::function<Reading()>& now,
               Probe probe) {
    Reading reading = now();
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(state_->mu);
      if (auto it = state_->results.find(key); it != state_->results.end() && reading - it->second.at < max_age) {
        return it->second.result;
      }
      auto& slot = state_->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        Start(key, slot, now, std::move(probe));
      }
      flight = slot;
    }
    return Await(ctx, flight);
  }

  // Forgets every stored result; running flights store theirs as usual.
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->results.clear();
  }

  // Waits until no flight runs or timeout passes; true when idle.
  bool WaitIdle(Duration timeout) {
    std::unique_lock lock(state_->mu);
    return state_->idle.wait_for(lock, timeout, [&] { return state_->running == 0; });
  }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<T>> result;
  };
  struct Stored {
    Reading at;
    Result<T> result;
  };
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    std::map<std::string, Stored> results;
    std::map<std::string, std::shared_ptr<Flight>> flights;
  };

  // Caller holds state_->mu.
  void Start(const std::string& key, std::shared_ptr<Flight> flight, std::function<Reading()> now, Probe probe) {
    ++state_->running;
    std::thread([state = state_, key, flight = std::move(flight), now = std::move(now), probe = std::move(probe)] {
      Result<T> result = probe();
      {
        std::lock_guard lock(state->mu);
        {
          std::lock_guard flock(flight->mu);
          flight->result = result;
          flight->done = true;
        }
        state->results.insert_or_assign(key, Stored{now(), std::move(result)});
        state->flights.erase(key);
        flight->cv.notify_all();
        if (--state->running == 0) state->idle.notify_all();
      }
    }).detach();
  }

  static Result<T> Await(const Context& ctx, const std::shared_ptr<Flight>& flight) {
    auto reg = ctx.OnDone([flight] {
      std::lock_guard lock(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
    if (flight->done) return *flight->result;
    return Fail(*ctx.Err());
  }

  std::shared_ptr<State> state_;
};

}  // namespace glowdeck::devicemgmt
