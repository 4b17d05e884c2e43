// The worker against the fake usage tool client and the simulated Glowdeck
// on loopback HTTP: the frames the device receives carry the usage the tool
// reported.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/worker_loop.hpp"
#include "protocol/frame.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "tallymeter/fake_client_env_test.hpp"
#include "tallymeter/fetch.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "transport/wifi_transport.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"

namespace glowdeck::daemon {
namespace {

using glowdeck::testing::FakeReply;
using glowdeck::testing::FakeTallymeterScenario;

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class WorkerEndToEndTest : public tallymeter::FakeClientEnv {};

// Runs the worker on a second thread, polls the simulated device until a codex frame arrives, then
// cancels and compares the session figure with the tool's answer.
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
  // The token is given here and not in options.Target, which carries the base URL alone.
  config.DeviceToken = sim_options.token;
  config.DeviceID = sim_options.device_id;
  ASSERT_TRUE(runtimeconfig::Save(home, config));

  RuntimeDeps deps;
  deps.transport = std::make_shared<transport::WiFiTransport>();
  deps.transportName = "wifi";
  deps.fetchProviders = [](const Context& c) { return tallymeter::FetchAllProviders(c); };
  // Fails at once without any network access, so the frame has to reach the device even when no
  // update state can be had.
  deps.fetchUpdateState = [](const Context&, const protocol::DeviceCapabilities&) -> Result<protocol::UpdateState> {
    return Fail(NewError("no release manifest in tests"));
  };
  // The sink is called from the worker's side while the test waits on its own thread, hence the
  // lock.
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
  // The context is copied into the thread, but options, deps and result are captured by reference
  // and must stay alive until the join.
  std::thread worker([&, c = ctx] { result = RunWithDeps(c, options, deps); });
  std::optional<protocol::Frame> shown;
  // Waits up to about a minute, 6000 turns of 10 ms, and stops as soon as a matching frame is
  // seen.
  for (int i = 0; i < 6000 && !shown; ++i) {
    // Goes through all the frames returned, so with several matches the last one sets the session.
    for (const auto& line : device.Frames()) {
      auto json = ParseJSON(line);
      if (json && json->is_object() && json->value("provider", "") == "codex") {
        shown.emplace();
        shown->Provider = "codex";
        // A frame without a session gives -1, which cannot pass for a real percentage.
        shown->Session = json->value("session", int64_t{-1});
      }
    }
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopped and joined before any assertion: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  cancel();
  worker.join();
  // The log is put together only when the assertion fails.
  ASSERT_TRUE(shown.has_value()) << [&] {
    std::lock_guard lock(log_mu);
    std::string all;
    for (const auto& l : log) all += l;
    return all;
  }();
  EXPECT_EQ(shown->Session, 40);
  // Once is false, so the run goes on until it is cancelled and must then return an error. As
  // result started out Ok, this also shows that the run set it.
  EXPECT_FALSE(result);
}

// The first frame in frames with the provider, as the device decoded it.
std::optional<protocol::Frame> Shown(const std::vector<std::string>& frames, const std::string& provider) {
  for (const auto& line : frames) {
    auto json = ParseJSON(line);
    if (json && json->is_object() && json->value("provider", "") == provider) {
      protocol::Frame f;
      f.Provider = provider;
      f.Session = json->value("session", int64_t{-1});
      return f;
    }
  }
  // Lets the caller poll again while the frame is still on its way.
  return std::nullopt;
}

// The same route over a simulated cable, with 27 percent as the figure to find, and a limit on how
// often the worker may load its configuration.
TEST_F(WorkerEndToEndTest, CableDeviceShowsTheUsageTheToolReported) {
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"claude", "Claude", true}})
            .Usage("claude", FakeReply{.stdout_text = R"([{"provider":"claude","primary":{"usedPercent":27}}])"}));
  auto started = glowdeck::sim::CableSim::Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto& device = **started;
  const char* old_ports = ::getenv("TALLYMETER_DISPLAY_SERIAL_PORTS");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  std::optional<std::string> saved_ports = old_ports ? std::optional<std::string>(old_ports) : std::nullopt;
  ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", device.path().c_str(), 1);

  runtimeconfig::Config config;
  config.ConnectionMode = "cable";
  ASSERT_TRUE(runtimeconfig::Save(dir_ + "/home", config));

  RuntimeDeps deps;
  deps.transportName = "usb";
  // WithDefaults does not fill this field, so the test supplies it.
  deps.resolveUSBDevice = [](const std::string& port, const std::string& id) {
    return usb::ResolveGlowdeckPort(port, id);
  };
  // Each turn of the loop reads config.json once (it opens the sealed token
  // too); one more read binds the cable, under the file lock.
  std::atomic<int> turns{0}, reads{0};
  // Each hello stands for one turn of the loop in the count below.
  deps.deviceCaps = [&turns](const transport::DeviceTarget& port) {
    ++turns;
    return usb::GetDeviceCapabilities(port.base);
  };
  deps.loadConfig = [&reads](const std::string& home) {
    ++reads;
    return runtimeconfig::Load(home);
  };
  deps.sendLine = [](const transport::DeviceTarget& port, std::string_view line) {
    return usb::SendLine(port.base, line);
  };
  deps.fetchProviders = [](const Context& c) { return tallymeter::FetchAllProviders(c); };
  deps.fetchUpdateState = [](const Context&, const protocol::DeviceCapabilities&) -> Result<protocol::UpdateState> {
    return Fail(NewError("no release manifest in tests"));
  };
  std::mutex log_mu;
  std::string log;
  deps.logf = [&](std::string_view m) {
    std::lock_guard lock(log_mu);
    log += m;
  };
  Options options;
  options.Transport = "usb";
  options.Port = device.path();

  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result = Ok();
  std::thread worker([&, c = ctx] { result = RunWithDeps(c, options, deps); });
  std::optional<protocol::Frame> shown;
  for (int i = 0; i < 6000 && !shown; ++i) {
    shown = Shown(device.state()->Frames(), "claude");
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  worker.join();
  // The shared sender outlives this test, so it is closed while the simulated device still exists.
  usb::CloseDefaultSender();
  // Put back before the assertions, which may return early. A variable that was not set is removed
  // again, not left empty.
  if (saved_ports) {
    ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", saved_ports->c_str(), 1);
  } else {
    ::unsetenv("TALLYMETER_DISPLAY_SERIAL_PORTS");
  }
  ASSERT_TRUE(shown.has_value()) << [&] {
    std::lock_guard lock(log_mu);
    return log;
  }();
  EXPECT_EQ(shown->Session, 27);
  EXPECT_FALSE(result);
  // Without at least one turn, the limit on reads would say little.
  EXPECT_GE(turns.load(), 1);
  // Three turns allow 5 reads, so a second load in every turn, 6 in all, would fail; with one or
  // two turns it would still fit.
  EXPECT_LE(reads.load(), turns.load() + 2) << turns.load() << " turns";
}

// The entry the daemon runs: on the cable it closes the shared sender when it
// returns, so the port is free for setup, firmware and other programs.
TEST_F(WorkerEndToEndTest, CableRunClosesTheSharedSenderWhenItReturns) {
  auto started = glowdeck::sim::CableSim::Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto& device = **started;
  // Keeps both variables for Restore, as the run below needs its own values.
  tallymeter::SavedEnv saved;
  saved.Save({"TALLYMETER_DISPLAY_SERIAL_PORTS", "TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL"});
  ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", device.path().c_str(), 1);
  ::setenv("TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL", "off", 1);  // no release host in tests
  runtimeconfig::Config config;
  config.ConnectionMode = "cable";
  ASSERT_TRUE(runtimeconfig::Save(dir_ + "/home", config));

  Options options;
  options.Transport = "usb";
  options.Port = device.path();
  // The run returns after one cycle, so it can use the test's own thread and a context that nobody
  // cancels.
  options.Once = true;
  std::mutex log_mu;
  std::string log;
  (void)RunWithLogger(Context::Background(), [&](std::string_view m) {
    std::lock_guard lock(log_mu);
    log += m;
  }, options);
  // Noted before the cleanup, which closes the sender itself and would make the check pass every
  // time. The comparison waits until the environment is restored.
  const std::string left_open = usb::DefaultSender().OpenPath();
  usb::CloseDefaultSender();
  saved.Restore();
  // The board reads on a thread of its own: the line can still be on its way
  // when the run returns.
  ASSERT_TRUE(device.state()->WaitForFrames(1, std::chrono::seconds(10)))
      << "fixture: the run wrote to the device\n" << log;
  // An empty path would also be found if the port had never been opened; the frame received above
  // rules that out.
  EXPECT_EQ("", left_open);
}

}  // namespace
}  // namespace glowdeck::daemon
