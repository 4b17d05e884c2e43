/*
 * Runs the supervisor in its own thread with a scripted worker and a fake clock, then checks run
 * counts and exact log text. Tests push the endings first, start the thread, and wait for a
 * sleeper or a run count before checking, because the supervisor moves on concurrently. Once the
 * script is used up the worker blocks until the context ends, which keeps the run count steady.
 */
#include "daemonhost/supervisor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/fakes/fake_clock.hpp"

namespace glowdeck::daemonhost {
namespace {

using namespace std::chrono_literals;

// A worker whose runs end with the scripted results, one per run; a run
// with nothing scripted waits for the context to end.
class ScriptedWorker {
 public:
  enum class End { kError, kModeChanged, kClean, kCrash };

  void Push(End end) {
    std::lock_guard lock(mu_);
    script_.push_back(end);
  }

  Status Run(const Context& ctx, const daemon::Options&) {
    End end;
    {
      std::unique_lock lock(mu_);
      // Counted on entry, so WaitForRuns(2) returns as soon as the second run has begun, not when
      // it ends.
      ++runs_;
      cv_.notify_all();
      if (script_.empty()) {
        // Released before blocking; otherwise runs() and WaitForRuns() would hang on the mutex.
        lock.unlock();
        (void)SystemClock().Sleep(ctx, 1h);
        return Fail(ctx.Err().value_or(ContextCanceled()));
      }
      end = script_.front();
      script_.pop_front();
    }
    switch (end) {
      case End::kError: return Fail(NewError("serial port gone"));
      case End::kModeChanged: return Fail(daemon::ErrConnectionModeChanged());
      case End::kClean: return Ok();
      case End::kCrash: throw std::runtime_error("boom");
    }
    return Ok();
  }

  bool WaitForRuns(int n) {
    std::unique_lock lock(mu_);
    // Five seconds of real time, only an upper limit for a failing test; it has nothing to do with
    // the restart delay.
    return cv_.wait_for(lock, 5s, [&] { return runs_ >= n; });
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<End> script_;
  int runs_ = 0;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void Start(bool once = false) {
    daemon::Options options;
    options.Once = once;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The context and options are copied into the thread because Start returns while it is still
    // running.
    thread_ = std::thread([this, ctx = ctx, options] {
      SuperviseDisplayWorker(
          ctx, [this](const Context& c, const daemon::Options& o) { return worker_.Run(c, o); }, &clock_,
          [this](std::string_view m) {
            std::lock_guard lock(log_mu_);
            log_ += m;
          },
          options);
      // Set only after the supervisor has returned.
      done_ = true;
    });
  }
  void TearDown() override {
    // Cancelling comes before joining, since an idle worker waits for the context and the join
    // would not return. Tests that joined the thread themselves are covered by the joinable check.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  glowdeck::testing::FakeClock clock_;
  ScriptedWorker worker_;
  std::mutex log_mu_;
  std::string log_;
  CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

TEST_F(SupervisorTest, ErrorRestartsAfterFiveSecondsOnTheClock) {
  worker_.Push(ScriptedWorker::End::kError);
  Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(1, worker_.runs());
  // One millisecond short of the 5 s delay the sleeper must still be waiting; the next 1 ms
  // completes it.
  clock_.Advance(4999ms);
  EXPECT_EQ(1u, clock_.sleepers());
  EXPECT_EQ(1, worker_.runs());
  clock_.Advance(1ms);
  ASSERT_TRUE(worker_.WaitForRuns(2));
  EXPECT_EQ("Glowdeck display worker stopped; restarting in 5s: serial port gone\n", Log());
}

TEST_F(SupervisorTest, ConnectionModeChangeRestartsAtOnce) {
  worker_.Push(ScriptedWorker::End::kModeChanged);
  Start();
  ASSERT_TRUE(worker_.WaitForRuns(2));
  // An idle worker sleeps on the system clock, so a sleeper on this clock could only be the
  // restart delay.
  EXPECT_EQ(0u, clock_.sleepers());
  EXPECT_EQ("Glowdeck connection mode changed; restarting display worker now\n", Log());
}

TEST_F(SupervisorTest, CrashIsLoggedAndRestartedAfterTheDelay) {
  worker_.Push(ScriptedWorker::End::kCrash);
  Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ("Glowdeck display worker stopped; restarting in 5s: display worker panic: boom\n", Log());
  clock_.Advance(5s);
  ASSERT_TRUE(worker_.WaitForRuns(2));
}

TEST_F(SupervisorTest, CleanEndRestartsUnlessOnce) {
  worker_.Push(ScriptedWorker::End::kClean);
  Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ("Glowdeck display worker exited; restarting in 5s\n", Log());
  clock_.Advance(5s);
  ASSERT_TRUE(worker_.WaitForRuns(2));
}

TEST_F(SupervisorTest, CleanEndWithOnceStops) {
  worker_.Push(ScriptedWorker::End::kClean);
  Start(/*once=*/true);
  // Joins without cancelling: the thread has to end by itself, and a second run would find an
  // empty script and block here.
  thread_.join();
  EXPECT_EQ(1, worker_.runs());
  EXPECT_EQ("", Log());
}

TEST_F(SupervisorTest, ContextEndStopsTheWaitAndTheWorker) {
  worker_.Push(ScriptedWorker::End::kError);
  Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The fake clock is not advanced, so only the cancellation can end the restart delay.
  cancel_();
  thread_.join();
  EXPECT_TRUE(done_);
  EXPECT_EQ(1, worker_.runs());

  // And a running worker ends with the context, without a restart.
  ScriptedWorker idle;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread refers to the local idle worker, so it must be joined before the test returns. The
  // null log function also shows that logging is optional.
  std::thread t([&, c = ctx] {
    SuperviseDisplayWorker(
        c, [&](const Context& cc, const daemon::Options& o) { return idle.Run(cc, o); }, &clock_, nullptr, {});
  });
  ASSERT_TRUE(idle.WaitForRuns(1));
  cancel();
  t.join();
  EXPECT_EQ(1, idle.runs());
}

}  // namespace
}  // namespace glowdeck::daemonhost
