// One run at a time per key, shared by every caller that can use it. The
// first caller of a key runs the work on its own thread (the owner); later
// callers wait for that run instead of starting another, unless it began
// before the time they need (then they wait it out and join or start a
// newer one).
//
// Every run completes its flight, also when the work throws: the owner's
// exception goes on to the owner, and waiters get FlightFailed(). A waiter
// whose context ends stops waiting at once with the context's error; the
// run goes on for its owner. DoShared's run has a context of its own,
// derived from a base, that ends once the owner's and every waiter's
// contexts have ended: one caller leaving does not end it for the others,
// and the last one leaving does not leave it running for nobody.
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
#include <tuple>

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
    return Run(ctx, key, after, now, nullptr, [&](const Context&) { return work(); });
  }

  Result<T> DoShared(const Context& ctx, const std::string& key, Time after, const std::function<Time()>& now,
                     const Context& base, const std::function<T(const Context&)>& work) {
    return Run(ctx, key, after, now, &base, work);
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
    bool done = false;
    std::optional<T> value;
    // DoShared: the callers whose contexts have not ended; at zero the run's
    // own context is cancelled and nobody joins the run any more. Guarded
    // by mu_.
    size_t interested = 1;
    bool abandoned = false;
    CancelFunc cancel;
  };

  // One caller's context ended: the run loses an interested caller.
  void Leave(const std::shared_ptr<Flight>& flight) {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      if (!flight->cancel || flight->done || --flight->interested > 0) return;
      flight->abandoned = true;
      cancel = flight->cancel;
    }
    cancel();
  }

  Result<T> Run(const Context& ctx, const std::string& key, Time after, const std::function<Time()>& now,
                const Context* base, const std::function<T(const Context&)>& work) {
    for (;;) {
      // Made before the lock is taken: the run's context, should this
      // caller own the run.
      Context run_ctx = Context::Background();
      CancelFunc end_run;
      if (base) std::tie(run_ctx, end_run) = WithCancel(*base);
      // Registered before the lock is taken: the callback takes it, and runs
      // at once on this thread when ctx has already ended.
      Context::Registration wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      std::shared_ptr<Flight>& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        slot->started = now();
        slot->cancel = end_run;
        std::shared_ptr<Flight> mine = slot;
        lock.unlock();
        wake.Reset();
        // Runs at once on this thread when ctx has already ended.
        Context::Registration leave;
        if (base) leave = ctx.OnDone([this, mine] { Leave(mine); });
        T value = Own(key, mine, run_ctx, work);
        if (end_run) end_run();
        return value;
      }
      if (end_run) end_run();
      std::shared_ptr<Flight> flight = slot;
      const bool joined = !flight->abandoned;
      if (joined) ++flight->interested;
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return flight->done || ctx.Done(); });
      --waiting_;
      if (!flight->done) {
        lock.unlock();
        if (joined) Leave(flight);
        return Fail(ctx.Err().value_or(ContextCanceled()));
      }
      if (joined && flight->started >= after) {
        if (flight->value) return *flight->value;
        return Fail(FlightFailed());
      }
      // Too old for this caller, or ended for want of callers: it has left
      // the map, so the next round joins a newer run or starts one.
    }
  }

  T Own(const std::string& key, const std::shared_ptr<Flight>& flight, const Context& run_ctx,
        const std::function<T(const Context&)>& work) {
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
    T value = work(run_ctx);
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
