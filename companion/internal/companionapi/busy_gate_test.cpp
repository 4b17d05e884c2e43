#include "companionapi/busy_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace glowdeck::companionapi {
namespace {

class BusyGateTest : public ::testing::Test {
 protected:
  Time now_ = FromUnix(1'700'000'000);
  bool installing_ = false;
  DeviceBusyGate gate_{[this] { return now_; }};

  void SetUp() override {
    gate_.firmwareUpdateInstalling = [this] { return installing_; };
  }
};

// Each owner of the device keeps a theme install out, with its own code; the
// refusal leaves the flag as it was.
TEST_F(BusyGateTest, ThemeInstallStartsOnlyWhenNothingOwnsTheDevice) {
  struct Case {
    const char* name;
    std::function<void()> busy;
    std::function<void()> idle;
    std::string refusal;
  };
  const Case cases[] = {
      {"update hold", [&] { ASSERT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed); },
       [&] { gate_.ReleaseUpdateHold(); }, "mac_app_restarting"},
      {"job installing", [&] { installing_ = true; }, [&] { installing_ = false; }, "firmware_update_in_progress"},
      {"child running", [&] { gate_.BeginFirmwareUpdate(); }, [&] { gate_.FinishFirmwareUpdate(); },
       "firmware_update_in_progress"},
      {"another install", [&] { ASSERT_EQ(gate_.TryStartThemeInstall(), ""); }, [&] { gate_.FinishThemeInstall(); },
       "theme_install_in_progress"},
  };
  for (const Case& c : cases) {
    c.busy();
    const bool before = gate_.ThemeInstallActive();
    EXPECT_EQ(gate_.TryStartThemeInstall(), c.refusal) << c.name;
    EXPECT_EQ(gate_.ThemeInstallActive(), before) << c.name;
    c.idle();
    EXPECT_EQ(gate_.TryStartThemeInstall(), "") << c.name;
    gate_.FinishThemeInstall();
  }
}

TEST_F(BusyGateTest, TheUpdateHoldRunsSixtySecondsFromEachClaim) {
  ASSERT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed);
  now_ += std::chrono::seconds(59);
  EXPECT_TRUE(gate_.Enter().UpdateHoldActive());
  ASSERT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed);
  now_ += std::chrono::seconds(59);
  EXPECT_TRUE(gate_.Enter().UpdateHoldActive());
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(gate_.Enter().UpdateHoldActive());
  ASSERT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed);
  gate_.ReleaseUpdateHold();
  EXPECT_FALSE(gate_.Enter().UpdateHoldActive());
}

TEST_F(BusyGateTest, AClaimRefusedByAnOwnerIsCountedAndSetsNoHold) {
  installing_ = true;
  EXPECT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kFirmwareBusy);
  installing_ = false;
  ASSERT_EQ(gate_.TryStartThemeInstall(), "");
  EXPECT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kThemeBusy);
  EXPECT_EQ(gate_.UpdateHoldRefusals(), 2u);
  EXPECT_FALSE(gate_.Enter().UpdateHoldActive());
  gate_.FinishThemeInstall();
  EXPECT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed);
  EXPECT_EQ(gate_.UpdateHoldRefusals(), 2u);
}

TEST_F(BusyGateTest, OnlyAnInstallingJobRefusesTheDevice) {
  Response res;
  EXPECT_FALSE(gate_.RejectBusyDevice(res, "Try again."));
  gate_.BeginFirmwareUpdate();  // the child alone: the job has not reached installing
  EXPECT_FALSE(gate_.RejectBusyDevice(res, "Try again."));
  EXPECT_TRUE(gate_.FirmwareUpdateRunning());
  gate_.FinishFirmwareUpdate();
  installing_ = true;
  EXPECT_TRUE(gate_.RejectBusyDevice(res, "Try again."));
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("\"code\":\"firmware_update_in_progress\""), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"nextAction\":\"Try again.\""), std::string::npos) << res.body;
}

// A session keeps every start out until it ends; a start waiting on it goes
// on once it is released.
TEST_F(BusyGateTest, ASessionHoldsStartsOffUntilItEnds) {
  std::optional<DeviceBusyGate::Session> session = gate_.Enter();
  std::atomic<bool> started = false;
  std::thread install([&] {
    EXPECT_EQ(gate_.TryStartThemeInstall(), "");
    started = true;
  });
  // A short look only: the start must still wait, whatever the machine's speed.
  for (int i = 0; i < 20 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(started.load());
  DeviceBusyGate::Session moved = std::move(*session);
  session.reset();  // a moved-from session gives back nothing
  EXPECT_FALSE(started.load());
  moved.Release();
  install.join();
  EXPECT_TRUE(started.load());
  EXPECT_TRUE(gate_.ThemeInstallActive());
}

TEST_F(BusyGateTest, EnterUnlessBusyWritesTheRefusalAndHoldsNothing) {
  ASSERT_EQ(gate_.TryStartThemeInstall(), "");
  Response res;
  EXPECT_FALSE(gate_.EnterUnlessBusy(res, "Wait.").has_value());
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("\"code\":\"theme_install_in_progress\""), std::string::npos) << res.body;
  gate_.FinishThemeInstall();
  // The refused entry gave the lock back.
  EXPECT_EQ(gate_.TryStartThemeInstall(), "");
}

// A route holding a session may wait on a silent device for as long as its
// context lets it: the status answer's check and the shell's update hold
// must not wait behind it.
TEST_F(BusyGateTest, ChecksAndTheUpdateHoldNeverWaitForASession) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"cable owned", [&] { EXPECT_FALSE(gate_.CableOwnedByJob()); }},
      {"hold claimed", [&] { EXPECT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed); }},
      {"hold released", [&] { gate_.ReleaseUpdateHold(); }},
  };
  for (const Case& c : cases) {
    std::optional<DeviceBusyGate::Session> session = gate_.Enter();
    auto done = std::async(std::launch::async, c.call);
    // Bounded only so that a fault fails instead of hanging.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    session.reset();
    done.get();
  }
}

// Between a firmware update's claim and its job, the update hold is refused
// as for a running update; a start that ends without a job gives it back.
TEST_F(BusyGateTest, AStartingFirmwareUpdateRefusesTheHoldUntilItsSessionEnds) {
  std::optional<DeviceBusyGate::Session> start = gate_.Enter();
  ASSERT_TRUE(start->ClaimFirmwareStart());
  auto claim = std::async(std::launch::async, [&] { return gate_.ClaimUpdateHold(); });
  auto owned = std::async(std::launch::async, [&] { return gate_.CableOwnedByJob(); });
  // Bounded only so that a fault fails instead of hanging.
  const bool answered = claim.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                        owned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  start.reset();
  if (answered) {
    EXPECT_EQ(claim.get(), DeviceBusyGate::HoldClaim::kFirmwareBusy);
    EXPECT_TRUE(owned.get());
  } else {
    (void)claim.get();
    (void)owned.get();
    gate_.ReleaseUpdateHold();
  }
  EXPECT_FALSE(gate_.CableOwnedByJob());
  ASSERT_EQ(gate_.ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed);
  EXPECT_FALSE(gate_.Enter().ClaimFirmwareStart());
  gate_.ReleaseUpdateHold();
  EXPECT_TRUE(gate_.Enter().ClaimFirmwareStart());
  EXPECT_EQ(gate_.UpdateHoldRefusals(), answered ? 1u : 0u);
}

}  // namespace
}  // namespace glowdeck::companionapi
