/*
 * Tests the waits without real delays: a stepping clock moves on when a wait sleeps, so a timeout
 * of 120 s passes at once. Cable ports and hellos come from functions set on the waiter, while
 * WiFi hellos are fetched from simulated devices on local addresses. The fixture collects printed
 * text, events and the ids asked for, which lets a test check both the result and the path taken
 * to it.
 */
#include "firmwareupdate/reboot_wait.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::firmwareupdate {
namespace {

using namespace std::chrono_literals;

class RebootWaitTest : public ::testing::Test {
 protected:
  // The waiter is built before the client has its clock. That works because it only stores the
  // client's address, and client_ is declared first so that it outlives waiter_.
  RebootWaitTest() : waiter_(client_) {
    client_.clock = &clock_;
    client_.print = [this](std::string_view text) { printed_ += text; };
    waiter_.emit = [this](const Event& e) { events_.push_back(e); };
    // Records each lookup, so tests can count how often the port was resolved and see that a given
    // port skips this.
    waiter_.resolve_cable_port = [this](const Context&, const std::string& id) -> Result<std::string> {
      resolved_ids_.push_back(id);
      return std::string("/dev/ttyACM7");
    };
    // Fails by default, so a test that sets no discovery of its own does not scan the real
    // network.
    waiter_.discover = [](const Context&, transport::WiFiDiscoveryOptions) -> Result<transport::WiFiDiscoveryResult> {
      return Fail(NewError("no Glowdeck found"));
    };
  }

  testing::TempDir home_{"gd-reboot-wait"};
  testing::StepClock clock_;
  FirmwareDeviceClient client_;
  RebootWaiter waiter_;
  std::string printed_;
  std::vector<Event> events_;
  std::vector<std::string> resolved_ids_;
};

protocol::DeviceHello RebootWaitHello(std::string id, std::string firmware) {
  protocol::DeviceHello h;
  h.DeviceID = std::move(id);
  h.Firmware = std::move(firmware);
  return h;
}

TEST_F(RebootWaitTest, CableWaitGoesOnThroughEveryRoundErrorUntilTheWantedFirmware) {
  // One answer per round, and each of the first four fails for a different reason: no hello, no
  // id, a foreign id, old firmware. The second and third already carry the wanted version, which
  // shows that the version alone is not enough.
  std::deque<Result<protocol::DeviceHello>> answers;
  answers.push_back(Fail(NewError("port busy")));
  answers.push_back(RebootWaitHello("", "1.0.37"));
  answers.push_back(RebootWaitHello("GD-OTHER", "1.0.37"));
  answers.push_back(RebootWaitHello("gd-1", "1.0.35"));
  // Matches "GD-1" without regard to case, and " v1.0.37 " becomes 1.0.37 after trimming and
  // dropping the v.
  answers.push_back(RebootWaitHello("gd-1", " v1.0.37 "));
  waiter_.read_cable_hello = [&](const Context&, const std::string& port) -> Result<protocol::DeviceHello> {
    EXPECT_EQ("/dev/ttyACM7", port);
    // Copied before the pop, which destroys the element that front() refers to.
    auto next = answers.front();
    answers.pop_front();
    return next;
  };
  auto hello = waiter_.WaitForCableFirmwareVersion(Context::Background(), "1.0.37", "GD-1", "", 120s);
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ("gd-1", hello->DeviceID);
  // Five rounds have four pauses between them; the successful round returns without a further one.
  EXPECT_EQ(std::vector<Duration>(4, 1s), clock_.waits());
  // The port was looked up in every round, not just in the first.
  EXPECT_EQ(5u, resolved_ids_.size());
}

TEST_F(RebootWaitTest, CableWaitTimesOutWithTheLastRoundError) {
  struct Case {
    protocol::DeviceHello hello;
    std::string want;
  };
  // Each row repeats one hello until the 5 s are over. The expected text joins three parts: the
  // wanted version, the last round's reason and the error that ended the wait.
  const Case cases[] = {
      {RebootWaitHello("GD-1", "1.0.35"),
       "cable Glowdeck did not report firmware 1.0.37: cable Glowdeck still reports firmware 1.0.35: context deadline "
       "exceeded"},
      {RebootWaitHello("GD-2", "1.0.37"),
       "cable Glowdeck did not report firmware 1.0.37: cable Glowdeck identity changed from GD-1 to GD-2: context "
       "deadline exceeded"},
      {RebootWaitHello("", "1.0.37"),
       "cable Glowdeck did not report firmware 1.0.37: cable Glowdeck has not reported its identity yet: context "
       "deadline exceeded"},
  };
  for (const Case& c : cases) {
    waiter_.read_cable_hello = [&](const Context&, const std::string& port) -> Result<protocol::DeviceHello> {
      EXPECT_EQ("/dev/ttyUSB0", port);
      return c.hello;
    };
    auto hello = waiter_.WaitForCableFirmwareVersion(Context::Background(), "1.0.37", "GD-1", "/dev/ttyUSB0", 5s);
    ASSERT_FALSE(hello);
    EXPECT_EQ(c.want, hello.error().Message());
    // The cause must survive the longer message, so that callers can tell a timeout from other
    // failures.
    EXPECT_TRUE(Is(hello.error(), DeadlineExceeded()));
  }
  // With an explicit port the resolver must not be asked at all.
  EXPECT_TRUE(resolved_ids_.empty());
}

TEST_F(RebootWaitTest, WiFiDeviceBackWithinTheFirstTenSecondsNeedsNoRediscovery) {
  // The leading v checks that versions are normalised on the WiFi path too.
  sim::WiFiSim device({.firmware = "v1.0.37"});
  ASSERT_TRUE(device.Start());
  int discoveries = 0;
  waiter_.discover = [&](const Context&, transport::WiFiDiscoveryOptions) -> Result<transport::WiFiDiscoveryResult> {
    ++discoveries;
    return Fail(NewError("not expected"));
  };
  // The first hello already matches, so the call must return the known address without an event, a
  // discovery or a printed line.
  auto got = waiter_.WaitForHTTPFirmwareVersionWithDiscovery(Context::Background(), home_.path(), device.BaseURL(),
                                                             "1.0.37", 120s, "GD-SIM-0001");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(device.BaseURL(), *got);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(0, discoveries);
  EXPECT_EQ("", printed_);
}

TEST_F(RebootWaitTest, WiFiDeviceFoundAgainAtAnotherAddress) {
  // Still answers, but with the old firmware, so the direct wait runs its full 10 s before
  // rediscovery starts.
  sim::WiFiSim old_address({.firmware = "1.0.35"});
  sim::WiFiSim new_address({.firmware = "1.0.37"});
  ASSERT_TRUE(old_address.Start());
  ASSERT_TRUE(new_address.Start());
  std::vector<std::string> candidates;
  waiter_.discover = [&](const Context&, transport::WiFiDiscoveryOptions o) -> Result<transport::WiFiDiscoveryResult> {
    // Kept for the check at the end, because the options are gone once this call returns.
    candidates = o.Candidates;
    EXPECT_TRUE(o.Scan);
    EXPECT_EQ(8s, o.Timeout);
    EXPECT_EQ("GD-SIM-0001", o.ExpectedDeviceID);
    // The added slash must not be in the result: the address is normalised before it is polled,
    // printed and returned.
    return transport::WiFiDiscoveryResult{.Target = new_address.BaseURL() + "/", .Hello = new_address.Hello()};
  };
  auto got = waiter_.WaitForHTTPFirmwareVersionWithDiscovery(Context::Background(), home_.path(), old_address.BaseURL(),
                                                             "1.0.37", 120s, "GD-SIM-0001");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(new_address.BaseURL(), *got);
  EXPECT_EQ("Using rediscovered Glowdeck address: " + new_address.BaseURL() + "\n", printed_);
  ASSERT_EQ(1u, events_.size());
  // Compares the whole event, so a field not listed here must still have its default value.
  EXPECT_EQ((Event{.Stage = "rediscovering",
                   .Phase = "installing",
                   .Firmware = "1.0.37",
                   .Target = old_address.BaseURL(),
                   .DeviceID = "GD-SIM-0001",
                   .ArtifactValidated = true,
                   .UploadAccepted = true,
                   .HelloVerified = true}),
            events_[0]);
  // The known address is tried first. Whether a second candidate follows depends on the config in
  // the home folder, so only this one is checked.
  EXPECT_EQ(old_address.BaseURL(), candidates.at(0));
}

TEST_F(RebootWaitTest, RediscoveryOfAnotherDeviceFailsAtTheEnd) {
  sim::WiFiSim device({.firmware = "1.0.35"});
  ASSERT_TRUE(device.Start());
  int rounds = 0;
  waiter_.discover = [&](const Context&, transport::WiFiDiscoveryOptions) -> Result<transport::WiFiDiscoveryResult> {
    ++rounds;
    // The version is right but the id is not. The round fails on the id, so this address is never
    // polled.
    return transport::WiFiDiscoveryResult{.Target = "http://127.0.0.1:9", .Hello = RebootWaitHello("GD-X", "1.0.37")};
  };
  const Time start = clock_.Now();
  auto got = waiter_.WaitForHTTPFirmwareVersionWithDiscovery(Context::Background(), home_.path(), device.BaseURL(),
                                                             "1.0.37", 120s, "GD-SIM-0001");
  ASSERT_FALSE(got);
  // The message carries both failures: what the known address last reported, then why the last
  // discovery round was refused.
  EXPECT_EQ(
      "timed out waiting for firmware 1.0.37: device reported firmware \"1.0.35\", want \"1.0.37\"; rediscovery "
      "failed: rediscovered deviceId \"GD-X\" does not match original deviceId \"GD-SIM-0001\"",
      got.error().Message());
  EXPECT_GE(clock_.Now() - start, 120s);
  // The direct wait ends at 10 s, so rounds start at 10, 15 and so on up to 115 s: (120 - 10) / 5
  // = 22. The pause after the last one reaches 120 s and the loop stops.
  EXPECT_EQ(22, rounds);  // one every 5 s after the first 10 s
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
