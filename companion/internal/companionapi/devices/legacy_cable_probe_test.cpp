#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "companionapi/devices/device_routes.hpp"
#include "companionapi/server_test_support.hpp"
#include "errcode/errcode.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::ServerHarness;

// The probe's allowance, counted on the fake clock.
TEST(LegacyCableProbeTest, ThreeTriesPerSetOfPortsTenSecondsApart) {
  ServerHarness h;
  Server& s = h.server();
  std::vector<std::string> ports = {"/dev/ttyUSB1", "/dev/ttyACM0"};
  std::optional<Error> failure;
  int resolves = 0;
  s.deps().listCablePorts = [&] { return Result<std::vector<std::string>>(ports); };
  s.deps().resolveCablePort = [&](const Context&, const std::string&, const std::string&) -> Result<std::string> {
    ++resolves;
    if (failure) return Fail(*failure);
    return std::string("/dev/ttyACM0");
  };
  auto probe_at = [&](int64_t seconds) {
    h.clock().Set(FromUnix(1767225600 + seconds));
    const int before = resolves;
    s.deviceRoutes().ProbeLegacyWiFiCable(Context::Background(), "GD-1");
    return resolves - before;
  };
  EXPECT_EQ(probe_at(0), 1);
  EXPECT_EQ(probe_at(9), 0);
  EXPECT_EQ(probe_at(10), 1);
  EXPECT_EQ(probe_at(25), 1);
  EXPECT_EQ(probe_at(60), 0);  // three tries for this set of ports
  std::ranges::reverse(ports);
  EXPECT_EQ(probe_at(61), 0);  // the same set in another order
  ports.push_back("/dev/ttyUSB2");
  EXPECT_EQ(probe_at(62), 1);  // a new allowance

  // Never while an update or install owns the cable.
  ports = {"/dev/ttyACM1"};
  EXPECT_EQ(s.busyGate().TryStartThemeInstall(), "");
  EXPECT_EQ(probe_at(100), 0);
  s.busyGate().FinishThemeInstall();
  s.busyGate().firmwareUpdateInstalling = [] { return true; };
  EXPECT_EQ(probe_at(101), 0);
  s.busyGate().firmwareUpdateInstalling = nullptr;
  ports.clear();
  EXPECT_EQ(probe_at(102), 0);

  // A port someone else holds gives the try back, up to 30 times.
  ports = {"/dev/ttyACM2"};
  failure = usb::WrapTransportError(errcode::kTransportSerialOpen, "open", "/dev/ttyACM2", NewError("busy"), "");
  int busy_probes = 0;
  for (int i = 0; i < 40; ++i) busy_probes += probe_at(200 + 10 * i);
  EXPECT_EQ(busy_probes, 30);
  ports = {"/dev/ttyACM3"};
  failure = NewError("no hello");
  int plain_probes = 0;
  for (int i = 0; i < 10; ++i) plain_probes += probe_at(1000 + 10 * i);
  EXPECT_EQ(plain_probes, 3);
}

}  // namespace
}  // namespace glowdeck::companionapi
