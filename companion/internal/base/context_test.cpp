/*
 * Builds small context trees, ends one node and checks which others report done, with what error,
 * and which callbacks ran. The 1h timeouts are deadlines that must not pass during a test, the
 * ones of 20 to 50 ms are deadlines that must. The later tests cover callbacks, the timer count
 * and values, which travel down a chain separately from cancellation.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace glowdeck {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The deadline is an hour away, so within the test only the cancel of child can end grandchild.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_EQ("context canceled", grandchild.Err()->Message());
  EXPECT_TRUE(Is(*grandchild.Err(), ContextCanceled()));
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, DeadlineEndsSleepEarlyWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  auto st = ctx.Sleep(10s);
  ASSERT_FALSE(st);
  EXPECT_EQ("context deadline exceeded", st.error().Message());
  // Half of the requested 10s: waking at about 30ms passes even on a slow machine, while sleeping
  // the full time fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), DeadlineExceeded()));  // the first reason sticks
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // The nearer deadline wins: 50ms on the parent beats 1h on the child. The time points must be
  // exactly equal, so the child has to take the parent's value over.
  EXPECT_EQ(parent.Deadline(), child.Deadline());
  EXPECT_TRUE(Is(child.Wait(), DeadlineExceeded()));
  cancel_child();
  cancel_parent();
}

// ThreadSanitizer's view: a parent's cancel reaching a child while the
// child's deadline timer is being stored.
TEST(Context, ParentCancelRacingANewDeadline) {
  for (int i = 0; i < 200; ++i) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    // The cancel may land before, during or after WithTimeout below; the child must end up
    // cancelled in every order. The thread captures its own copy of the cancel function.
    std::thread canceller([c = cancel_parent] { c(); });
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    // Once joined, the cancel has returned, so Done() must be true right away with no waiting.
    canceller.join();
    ASSERT_TRUE(child.Done());
    EXPECT_TRUE(Is(*child.Err(), ContextCanceled()));
    cancel_child();
  }
}

TEST(Context, OnDoneRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, dropped{0};
  // The handle has to stay in a named variable, because its destruction would unregister the
  // callback before the cancel.
  auto kept = ctx.OnDone([&] { ++fired; });
  { auto gone = ctx.OnDone([&] { ++dropped; }); }
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(1, fired.load());
  EXPECT_EQ(0, dropped.load());
  auto late = ctx.OnDone([&] { ++fired; });  // already done: runs at once
  EXPECT_EQ(2, fired.load());
}

// A callback waiting for a deadline runs when the deadline passes, with
// nobody asking the context; a child's waiter hears the parent's.
TEST(Context, DeadlineRunsItsCallbacksOnItsOwn) {
  struct Case {
    const char* name;
    bool through_child;
  };
  for (const Case& c : {Case{"own callback", false}, Case{"child's callback", true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    auto [child, cancel_child] = WithCancel(ctx);
    // These are declared before reg, so reg is destroyed first and the callback is unregistered
    // while what it captures by reference still exists.
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    auto notify = [&] {
      std::lock_guard lock(mu);
      fired = true;
      cv.notify_all();
    };
    // The deadline belongs to ctx. OnCancel on the child hears it as a parent's deadline, whereas
    // OnCancel on ctx itself would stay silent, so that case needs OnDone.
    auto reg = c.through_child ? child.OnCancel(notify) : ctx.OnDone(notify);
    std::unique_lock lock(mu);
    // A bound for a broken timer, far beyond the deadline.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return fired; }));
    // notify locks mu, so a callback run on this thread by the calls below would block if the lock
    // were still held.
    lock.unlock();
    EXPECT_TRUE(Is(*child.Err(), DeadlineExceeded()));
    cancel_child();
    cancel();
  }
}

// A deadline only asked through Done, Remaining and waits takes no timer;
// OnCancel on it takes none either, while OnDone does, until the end.
TEST(Context, DeadlineTakesATimerOnlyForOnDone) {
  // The count takes no context and may include timers from elsewhere, so the test compares against
  // a baseline and not against zero.
  const size_t before = detail::PendingDeadlineTimers();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Remaining().has_value());
  EXPECT_TRUE(ctx.Sleep(1ms));
  std::atomic<int> cancelled{0};
  auto quiet = ctx.OnCancel([&] { ++cancelled; });
  EXPECT_EQ(before, detail::PendingDeadlineTimers());
  auto loud = ctx.OnDone([&] { ++cancelled; });
  EXPECT_EQ(before + 1, detail::PendingDeadlineTimers());
  cancel();
  // Read straight after cancel() with no wait, so both callbacks must have finished by the time it
  // returns.
  EXPECT_EQ(2, cancelled.load());
  EXPECT_EQ(before, detail::PendingDeadlineTimers());
}

// Lookup goes by the key's address, so both keys need one fixed object that outlives the contexts
// using them.
constexpr ContextKey<std::string> kRequestID{"request-id"};
constexpr ContextKey<int> kOther{"other"};

TEST(Context, ValuesFollowTheChainAndKeepCancellation) {
  auto [base, cancel] = WithCancel(Context::Background());
  Context with = WithValue(base, kRequestID, std::string("abc"));
  // Detached before the cancel, yet it must stay running afterwards and still find the value set
  // on its parent.
  Context detached = WithoutCancel(with);
  cancel();
  ASSERT_NE(nullptr, with.Value(kRequestID));
  EXPECT_EQ("abc", *with.Value(kRequestID));
  EXPECT_EQ(nullptr, with.Value(kOther));
  EXPECT_TRUE(with.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ("abc", *detached.Value(kRequestID));
}

}  // namespace
}  // namespace glowdeck
