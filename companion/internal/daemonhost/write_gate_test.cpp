#include "daemonhost/write_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace glowdeck::daemonhost {
namespace {

using namespace std::chrono_literals;

// A wait that only ever shortens a test that should fail: it shows that a
// call is still blocked, never that it will stay blocked.
constexpr auto kStillBlocked = 50ms;

TEST(DeviceWriteCoordinator, PauseWaitsForTheWriteInFlight) {
  DeviceWriteCoordinator gate;
  auto end_write = gate.BeginWrite();
  auto pause = std::async(std::launch::async, [&] { gate.SetPaused(true); });
  // The pause is announced at once so the worker stops starting device work.
  while (!gate.IsPaused()) std::this_thread::yield();
  EXPECT_EQ(std::future_status::timeout, pause.wait_for(kStillBlocked));
  end_write();
  pause.get();
  EXPECT_TRUE(gate.IsPaused());
  EXPECT_EQ(0, gate.WritesInFlight());
}

TEST(DeviceWriteCoordinator, WriteAfterThePauseWaitsForTheResume) {
  DeviceWriteCoordinator gate;
  gate.SetPaused(true);
  auto write = std::async(std::launch::async, [&] { gate.BeginWrite()(); });
  EXPECT_EQ(std::future_status::timeout, write.wait_for(kStillBlocked));
  gate.SetPaused(false);
  write.get();
  EXPECT_FALSE(gate.IsPaused());
}

TEST(DeviceWriteCoordinator, PauseIsNotStarvedByABusyWorker) {
  DeviceWriteCoordinator gate;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // Two writers that keep overlapping, so the gate is never free on its own.
  auto writer = [&] {
    while (!stop) {
      auto end = gate.BeginWrite();
      ++writes;
      std::this_thread::yield();
      end();
    }
  };
  std::thread a(writer), b(writer);
  while (writes < 100) std::this_thread::yield();
  gate.SetPaused(true);
  EXPECT_EQ(0, gate.WritesInFlight());
  int during = writes;
  std::this_thread::sleep_for(kStillBlocked);
  EXPECT_EQ(during, writes.load()) << "a write started while paused";
  stop = true;
  gate.SetPaused(false);
  a.join();
  b.join();
}

TEST(DeviceWriteCoordinator, PauseTwiceResumeOnceLeavesItUnpaused) {
  DeviceWriteCoordinator gate;
  gate.SetPaused(true);
  gate.SetPaused(true);
  gate.SetPaused(false);
  EXPECT_FALSE(gate.IsPaused());
  gate.BeginWrite()();
  // A resume while unpaused changes nothing.
  gate.SetPaused(false);
  EXPECT_FALSE(gate.IsPaused());
  gate.BeginWrite()();
}

TEST(DeviceWriteCoordinator, ReleasingTwiceCountsOnce) {
  DeviceWriteCoordinator gate;
  auto first = gate.BeginWrite();
  auto second = gate.BeginWrite();
  first();
  first();
  EXPECT_EQ(1, gate.WritesInFlight());
  second();
  EXPECT_EQ(0, gate.WritesInFlight());
}

TEST(DeviceWriteCoordinator, StopEndsAWriteWaitingBehindAPause) {
  DeviceWriteCoordinator gate;
  gate.SetPaused(true);
  auto write = std::async(std::launch::async, [&] { gate.BeginWrite()(); });
  EXPECT_EQ(std::future_status::timeout, write.wait_for(kStillBlocked));
  gate.Stop();
  write.get();
  // And a pause no longer waits for writes that will never end.
  gate.SetPaused(false);
  auto held = gate.BeginWrite();
  gate.SetPaused(true);
  held();
}

}  // namespace
}  // namespace glowdeck::daemonhost
