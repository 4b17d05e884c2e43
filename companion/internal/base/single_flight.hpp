// One run at a time per key, shared by every caller that can use it. The
// first caller of a key runs the work on its own thread (the owner); later
// callers wait for that run instead of starting another, unless it began
// before the time they need (then they wait it out and join or start a
// newer one).
//
// Every run completes its flight, also when the work throws: the owner's
// exception goes on to the owner, and waiters get FlightFailed(). A waiter
// whose context ends stops waiting at once with the context's error; the
// run goes on for its owner.
//
// Thread safety: every method may be called from any thread. The object
// must outlive the calls in progress.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck {

// "shared run failed": the run a waiter joined ended without a result.
const Error& FlightFailed();

template <class T>
class SingleFlight {
 public:
  // The result of a run of key that started at or after `after` (the zero
  // time accepts any run in progress); `now` stamps the start of a new run.
  Result<T> Do(const Context& ctx, const std::string& key, Time after, const std::function<Time()>& now,
               const std::function<T()>& work) {
    for (;;) {
      // Registered before the lock is taken: the callback takes it, and runs
      // at once on this thread when ctx has already ended.
      Context::Registration wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      std::shared_ptr<Flight>& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>(Flight{now(), false, std::nullopt});
        std::shared_ptr<Flight> mine = slot;
        lock.unlock();
        wake.Reset();
        return Own(key, mine, work);
      }
      std::shared_ptr<Flight> flight = slot;
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return flight->done || ctx.Done(); });
      --waiting_;
      if (!flight->done) {
        lock.unlock();
        return Fail(ctx.Err().value_or(ContextCanceled()));
      }
      if (flight->started >= after) {
        if (flight->value) return *flight->value;
        return Fail(FlightFailed());
      }
      // Too old for this caller: it has left the map, so the next round
      // joins a newer run or starts one.
    }
  }

  // Runs in progress.
  size_t InFlight() const {
    std::lock_guard lock(mu_);
    return flights_.size();
  }
  // Blocks (in real time, up to timeout) until at least n callers wait for
  // a run; false on timeout. For tests.
  bool WaitForWaiters(size_t n, Duration timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }

 private:
  struct Flight {
    Time started;
    bool done;
    std::optional<T> value;
  };

  T Own(const std::string& key, const std::shared_ptr<Flight>& flight, const std::function<T()>& work) {
    // Completes the flight on every way out of the work, a throw included.
    struct Completion {
      SingleFlight* self;
      const std::string& key;
      const std::shared_ptr<Flight>& flight;
      ~Completion() {
        std::lock_guard lock(self->mu_);
        flight->done = true;
        if (auto it = self->flights_.find(key); it != self->flights_.end() && it->second == flight) {
          self->flights_.erase(it);
        }
        self->cv_.notify_all();
      }
    } completion{this, key, flight};
    T value = work();
    std::lock_guard lock(mu_);
    flight->value = value;
    return value;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t waiting_ = 0;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_
};

}  // namespace glowdeck
