#include "httpserver/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "testing/fakes/fake_clock.hpp"

namespace glowdeck::httpserver {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  int done = 0;
  int max_running = 0;
  int running = 0;

  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu);
      ++waiting;
      ++running;
      max_running = std::max(max_running, running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Bounded so a broken pool fails the test instead of hanging it.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  bool AwaitDone(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return done >= n; });
  }
};

bool Eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(TaskPool, StartsWorkersOnDemandUpToItsLimitAndQueuesTheRest) {
  TaskPool pool(3, 1h);
  EXPECT_EQ(pool.Threads(), 0u);
  Gate gate;
  for (int i = 0; i < 5; ++i) pool.enqueue(gate.Job());
  ASSERT_TRUE(gate.AwaitWaiting(3));
  EXPECT_EQ(pool.Threads(), 3u);

  // Blocked workers at the limit: a quick job waits for one of them.
  std::atomic<bool> quick{false};
  pool.enqueue([&] { quick = true; });
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(5));
  EXPECT_TRUE(Eventually([&] { return quick.load(); }));
  EXPECT_EQ(gate.max_running, 3);
  EXPECT_EQ(pool.Threads(), 3u);
}

// Requests one after another keep being served by the one idle worker, not
// passed round the pool: every worker that serves keeps its own stack pages
// and allocator caches, so rotating through many would grow the daemon.
TEST(TaskPool, SequentialRequestsAreServedByOneWorker) {
  TaskPool pool(128, 1h);
  std::mutex mu;
  std::set<std::thread::id> served_by;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    pool.enqueue([&] {
      std::lock_guard lock(mu);
      served_by.insert(std::this_thread::get_id());
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return done.load() && pool.IdleThreads() == 1; }));
  }
  EXPECT_EQ(served_by.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(TaskPool, ABlockedRequestDoesNotHoldUpOthersBelowTheLimit) {
  TaskPool pool(128, 1h);
  Gate gate;
  pool.enqueue(gate.Job());
  ASSERT_TRUE(gate.AwaitWaiting(1));
  std::atomic<int> quick{0};
  for (int i = 0; i < 10; ++i) pool.enqueue([&] { ++quick; });
  EXPECT_TRUE(Eventually([&] { return quick.load() == 10; }));
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(1));
}

TEST(TaskPool, IdleWorkersEndAndNewOnesStartForLaterWork) {
  TaskPool pool(4, 1ms);
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.enqueue(gate.Job());
  ASSERT_TRUE(gate.AwaitWaiting(4));
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(4));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));

  std::atomic<int> ran{0};
  for (int round = 0; round < 3; ++round) {
    pool.enqueue([&] { ++ran; });
    EXPECT_TRUE(Eventually([&] { return ran.load() == round + 1; }));
    EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  }
}

// Idle time is counted on the pool's clock; a worker idle for the timeout
// ends and is joined then, with no request needed to collect it.
TEST(TaskPool, IdleWorkersAreJoinedAtTheTimeoutOnTheClock) {
  testing::FakeClock clock;
  TaskPool pool(4, 30s, clock);
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.enqueue(gate.Job());
  ASSERT_TRUE(gate.AwaitWaiting(4));
  clock.Advance(std::chrono::minutes(5));  // busy workers are not idle
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(4));
  ASSERT_TRUE(Eventually([&] { return pool.IdleThreads() == 4 && clock.sleepers() == 1; }));
  EXPECT_EQ(pool.Threads(), 4u);

  clock.Advance(29s);
  EXPECT_EQ(pool.Threads(), 4u);
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));

  // Later work starts a worker again, and it too is collected.
  std::atomic<int> ran{0};
  pool.enqueue([&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return ran.load() == 1 && pool.IdleThreads() == 1 && clock.sleepers() == 1; }));
  clock.Advance(30s);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
}

TEST(TaskPool, ShutdownRunsTheQueuedJobsAndJoinsEveryWorker) {
  Gate gate;
  std::atomic<int> after{0};
  {
    TaskPool pool(1, 1h);
    pool.enqueue(gate.Job());
    ASSERT_TRUE(gate.AwaitWaiting(1));
    pool.enqueue([&] { ++after; });
    pool.enqueue([&] { ++after; });
    std::thread opener([&] {
      std::this_thread::sleep_for(1ms);
      gate.Open();
    });
    pool.shutdown();
    opener.join();
    EXPECT_EQ(after.load(), 2);
    EXPECT_EQ(pool.Threads(), 0u);
    pool.enqueue([&] { ++after; });  // after shutdown: dropped, not run
  }
  EXPECT_EQ(after.load(), 2);
}

}  // namespace
}  // namespace glowdeck::httpserver
