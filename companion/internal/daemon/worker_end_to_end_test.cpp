// The worker against the fake usage tool client and the simulated Glowdeck
// on loopback HTTP: the frames the device receives carry the usage the tool
// reported.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/worker_loop.hpp"
#include "protocol/frame.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "tallymeter/fake_client_env_test.hpp"
#include "tallymeter/fetch.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "transport/wifi_transport.hpp"

namespace glowdeck::daemon {
namespace {

using glowdeck::testing::FakeReply;
using glowdeck::testing::FakeTallymeterScenario;

class WorkerEndToEndTest : public tallymeter::FakeClientEnv {};

TEST_F(WorkerEndToEndTest, WiFiDeviceShowsTheUsageTheToolReported) {
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"codex", "Codex", true}})
            .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","primary":{"usedPercent":40}}])"}));

  glowdeck::sim::WiFiSimOptions sim_options;
  sim_options.token = "e2e-token-0123456789abcdef";
  glowdeck::sim::WiFiSim device(sim_options);
  ASSERT_TRUE(device.Start());

  std::string home = dir_ + "/home";
  runtimeconfig::Config config;
  config.ConnectionMode = "wifi";
  config.DeviceTarget = device.BaseURL();
  config.DeviceToken = sim_options.token;
  config.DeviceID = sim_options.device_id;
  ASSERT_TRUE(runtimeconfig::Save(home, config));

  RuntimeDeps deps;
  deps.transport = std::make_shared<transport::WiFiTransport>();
  deps.transportName = "wifi";
  deps.fetchProviders = [](const Context& c) { return tallymeter::FetchAllProviders(c); };
  deps.fetchProvider = [](const Context& c, const std::string& p) { return tallymeter::FetchProvider(c, p); };
  deps.fetchUpdateState = [](const Context&, const protocol::DeviceCapabilities&) -> Result<protocol::UpdateState> {
    return Fail(NewError("no release manifest in tests"));
  };
  std::mutex log_mu;
  std::vector<std::string> log;
  deps.logf = [&](std::string_view m) {
    std::lock_guard lock(log_mu);
    log.emplace_back(m);
  };
  Options options;
  options.Transport = "wifi";
  options.Target = device.BaseURL();

  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result = Ok();
  std::thread worker([&, c = ctx] { result = RunWithDeps(c, options, deps); });
  std::optional<protocol::Frame> shown;
  for (int i = 0; i < 1500 && !shown; ++i) {
    for (const auto& line : device.Frames()) {
      auto json = ParseJSON(line);
      if (json && json->is_object() && json->value("provider", "") == "codex") {
        shown.emplace();
        shown->Provider = "codex";
        shown->Session = json->value("session", int64_t{-1});
      }
    }
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  worker.join();
  ASSERT_TRUE(shown.has_value()) << [&] {
    std::lock_guard lock(log_mu);
    std::string all;
    for (const auto& l : log) all += l;
    return all;
  }();
  EXPECT_EQ(shown->Session, 40);
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace glowdeck::daemon
