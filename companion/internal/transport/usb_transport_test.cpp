/*
 * Runs the cable transport against a simulated display, from resolving the port to a delivered
 * frame, and checks that the process-wide sender did the work.
 */
#include "transport/usb_transport.hpp"

#include <gtest/gtest.h>

#include "testing/glowdeck_sim/cable_sim.hpp"
#include "usb/sender.hpp"

namespace glowdeck::transport {
namespace {

using namespace std::chrono_literals;

TEST(USBTransport, ForwardsToTheDefaultCableSender) {
  auto device = sim::CableSim::Start(std::make_shared<sim::DeviceState>());
  ASSERT_TRUE(device) << device.error().Message();
  const std::string path = (*device)->path();
  USBTransport usb;
  // Calls go through the base class, as callers holding any transport would make them.
  const DeviceTransport& transport = usb;
  EXPECT_EQ("usb", transport.Name());

  auto port = transport.ResolvePort({path});
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_EQ(DeviceTarget{path}, *port);
  auto caps = transport.DeviceCapabilities({path});
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ("gd-sim-0001", caps->DeviceID);
  EXPECT_EQ("usb", caps->ActiveTransport);

  ASSERT_TRUE(transport.SendLine({path}, R"({"v":2})"));
  ASSERT_TRUE((*device)->state()->WaitForFrames(1, 2s));
  EXPECT_EQ(std::vector<std::string>{R"({"v":2})"}, (*device)->state()->Frames());
  // The sender keeps the port open between calls. It outlives this test, so it is closed before
  // the simulated device goes away.
  EXPECT_EQ(path, usb::DefaultSender().OpenPath());
  usb::CloseDefaultSender();
}

}  // namespace
}  // namespace glowdeck::transport
