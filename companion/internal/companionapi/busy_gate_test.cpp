#include "companionapi/busy_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace glowdeck::companionapi
