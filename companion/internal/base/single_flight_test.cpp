/*
 * Checks how concurrent callers of one key share a run. Most tests start an owner whose run stops
 * at a closed gate, bring a second caller in, wait until the flight counts it as a waiter, and
 * only then open the gate. That order replaces sleeps: each step is known to have happened before
 * the next begins. The numbers the callbacks return tell whose run produced an answer, and runs_
 * tells how many runs took place.
 */
#include "base/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "testing/fakes/gate.hpp"

namespace glowdeck {
namespace {

using glowdeck::testing::Gate;

class SingleFlightTest : public ::testing::Test {
 protected:
  // Starts an owner of key "k" whose run waits at gate_ and then answers
  // `value` (or throws when value is negative).
  std::future<Result<int>> StartOwner(int value) {
    // std::launch::async forces a real thread; a deferred task would not start until get(), and
    // the gate would never be entered.
    auto owner = std::async(std::launch::async, [this, value] {
      return flights_.Do(Context::Background(), "k", Time{}, now_, [this, value] {
        ++runs_;
        gate_.Pass();
        if (value < 0) throw std::runtime_error("probe broke");
        return value;
      });
    });
    // Returning only once the run is inside the gate makes this caller the owner. Otherwise a
    // waiter started next could reach the key first.
    EXPECT_TRUE(gate_.AwaitEntered(1));
    return owner;
  }
  // Uses a value other than the owner's, so the result shows whether the waiter joined or ran its
  // own callback. Returns at once; tests call WaitForWaiters before relying on the waiter being
  // there.
  std::future<Result<int>> StartWaiter(const Context& ctx, Time after, int value) {
    auto waiter = std::async(std::launch::async, [this, ctx, after, value] {
      return flights_.Do(ctx, "k", after, now_, [this, value] {
        ++runs_;
        return value;
      });
    });
    return waiter;
  }

  // Atomic because a test may move the clock while Do calls on other threads read it through now_.
  std::atomic<Time> clock_{FromUnix(1000)};
  std::function<Time()> now_ = [this] { return clock_.load(); };
  std::atomic<int> runs_{0};
  Gate gate_{false};
  SingleFlight<int> flights_;
};

TEST_F(SingleFlightTest, AWaiterJoinsTheRunInProgress) {
  auto owner = StartOwner(1);
  auto waiter = StartWaiter(Context::Background(), Time{}, 2);
  ASSERT_TRUE(flights_.WaitForWaiters(1));
  gate_.Open();
  EXPECT_EQ(1, owner.get().value());
  EXPECT_EQ(1, waiter.get().value());
  EXPECT_EQ(1, runs_.load());
  EXPECT_EQ(0u, flights_.InFlight());
}

TEST_F(SingleFlightTest, AThrowingRunStillCompletesItsFlight) {
  auto owner = StartOwner(-1);
  auto waiter = StartWaiter(Context::Background(), Time{}, 2);
  ASSERT_TRUE(flights_.WaitForWaiters(1));
  gate_.Open();
  // The owner sees the original exception through its future, while the waiter gets an ordinary
  // error Result.
  EXPECT_THROW((void)owner.get(), std::runtime_error);
  Result<int> got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), FlightFailed()));
  EXPECT_EQ(0u, flights_.InFlight());
  EXPECT_EQ(3, flights_.Do(Context::Background(), "k", Time{}, now_, [] { return 3; }).value()) << "no stuck flight";
}

TEST_F(SingleFlightTest, AWaiterLeavesAtItsDeadlineWhileTheOwnerFinishes) {
  auto owner = StartOwner(5);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = StartWaiter(ctx, Time{}, 9);
  ASSERT_TRUE(flights_.WaitForWaiters(1));
  cancel();
  // The gate is still closed here, so this get() returns only if cancelling frees the waiter
  // without the owner's run ending.
  Result<int> got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ContextCanceled()));
  EXPECT_EQ(1u, flights_.InFlight()) << "the run goes on";
  gate_.Open();
  EXPECT_EQ(5, owner.get().value());
  EXPECT_EQ(1, runs_.load());
}

TEST_F(SingleFlightTest, AnEndedContextDoesNotWaitAtAll) {
  auto owner = StartOwner(5);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Runs on the test's own thread with the gate closed: if Do waited for the owner, the test would
  // hang here.
  EXPECT_FALSE(flights_.Do(ctx, "k", Time{}, now_, [] { return 9; }));
  gate_.Open();
  EXPECT_EQ(5, owner.get().value());
}

TEST_F(SingleFlightTest, ARunThatStartedTooEarlyIsWaitedOutAndNotUsed) {
  auto owner = StartOwner(1);
  // The owner's run began at 1000. Moving the clock to 2000 before the waiter asks for a run no
  // older than 2000 rules out the answer 1, yet lets the waiter's own run qualify with 2.
  clock_ = FromUnix(2000);
  auto waiter = StartWaiter(Context::Background(), FromUnix(2000), 2);
  ASSERT_TRUE(flights_.WaitForWaiters(1));
  EXPECT_EQ(1, runs_.load()) << "no second run while the first goes on";
  gate_.Open();
  EXPECT_EQ(1, owner.get().value());
  EXPECT_EQ(2, waiter.get().value());
  EXPECT_EQ(2, runs_.load());
}

TEST_F(SingleFlightTest, KeysFlyApart) {
  auto owner = StartOwner(1);
  // Key "k" is still held at the gate, so this call can return 4 only if "other" does not wait for
  // it.
  EXPECT_EQ(4, flights_.Do(Context::Background(), "other", Time{}, now_, [] { return 4; }).value());
  gate_.Open();
  EXPECT_EQ(1, owner.get().value());
}

// A shared run's own context ends only once the owner and every waiter
// have left.
TEST_F(SingleFlightTest, ASharedRunEndsWhenItsLastCallerLeaves) {
  auto [owner_ctx, leave_owner] = WithCancel(Context::Background());
  auto [waiter_ctx, leave_waiter] = WithCancel(Context::Background());
  std::mutex mu;
  std::optional<Context> run_ctx;
  auto shared_run = [&](const Context& run) {
    {
      // The run writes run_ctx on the owner's thread and the test reads it on its own, so both
      // sides take mu.
      std::lock_guard lock(mu);
      run_ctx = run;
    }
    ++runs_;
    gate_.Pass();
    return 1;
  };
  auto owner = std::async(std::launch::async, [&, ctx = owner_ctx] {
    return flights_.DoShared(ctx, "k", Time{}, now_, Context::Background(), shared_run);
  });
  ASSERT_TRUE(gate_.AwaitEntered(1));
  auto waiter = std::async(std::launch::async, [&, ctx = waiter_ctx] {
    return flights_.DoShared(ctx, "k", Time{}, now_, Context::Background(), shared_run);
  });
  ASSERT_TRUE(flights_.WaitForWaiters(1));
  // Set by now, since the run stores its context before entering the gate. The copy lets the test
  // watch that context later without the lock.
  const Context run = [&] {
    std::lock_guard lock(mu);
    return *run_ctx;
  }();
  leave_owner();
  EXPECT_FALSE(run.Done()) << "the waiter still wants the run";
  leave_waiter();
  // Collecting the waiter first makes sure it has left before the run's context is checked. The
  // gate is still closed, so the context ended through the departures and not because the run
  // finished.
  EXPECT_TRUE(Is(waiter.get().error(), ContextCanceled()));
  EXPECT_TRUE(run.Done());
  gate_.Open();
  // The owner's own context has ended too, yet it still returns its run's value.
  EXPECT_EQ(1, owner.get().value());
  EXPECT_EQ(1, runs_.load());
}

// A run every caller has left is not handed to a caller that comes while it
// winds down: that one waits for it and starts its own.
TEST_F(SingleFlightTest, AnAbandonedRunIsJoinedByNobody) {
  auto [owner_ctx, leave_owner] = WithCancel(Context::Background());
  auto owner = std::async(std::launch::async, [&, ctx = owner_ctx] {
    return flights_.DoShared(ctx, "k", Time{}, now_, Context::Background(), [&](const Context& run) {
      ++runs_;
      gate_.Pass();
      // The sign reports what the run saw: 1 if its context had ended by the time the gate opened,
      // -1 if not.
      return run.Done() ? 1 : -1;
    });
  });
  ASSERT_TRUE(gate_.AwaitEntered(1));
  // Must come before the late caller starts, otherwise that caller could join a run that is still
  // wanted.
  leave_owner();
  auto late = std::async(std::launch::async, [&] {
    return flights_.DoShared(Context::Background(), "k", Time{}, now_, Context::Background(),
                             [&](const Context& run) {
                               ++runs_;
                               return run.Done() ? -2 : 2;
                             });
  });
  ASSERT_TRUE(flights_.WaitForWaiters(1));
  gate_.Open();
  EXPECT_EQ(1, owner.get().value());
  EXPECT_EQ(2, late.get().value());
  EXPECT_EQ(2, runs_.load());
}

}  // namespace
}  // namespace glowdeck
