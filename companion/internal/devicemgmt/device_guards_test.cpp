/*
 * Tests the identity guard, the WiFi confirmation and the maintenance hold against an in-memory
 * configuration. Requests go either to a simulated device, whose request log shows what was sent
 * and in which order, or to a counting client that proves nothing was sent. GuardFixture joins
 * these to a real DeviceManager by replacing its hooks, and tests change cfg directly between
 * calls to set up the next case.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "devicemgmt/manager.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::devicemgmt {
namespace {

using namespace std::chrono_literals;

// A manager whose configuration lives in memory.
struct GuardFixture {
  GuardFixture() {
    // Hands out a normalized copy, so a test can write raw values into cfg and the manager cannot
    // alter the stored configuration through a read.
    m.config = [this]() -> Result<runtimeconfig::Config> {
      std::lock_guard lock(mu);
      auto c = cfg;
      c.Normalize();
      return c;
    };
    m.updateConfig = [this](const std::function<Status(runtimeconfig::Config&)>& change)
        -> Result<runtimeconfig::Config> {
      std::lock_guard lock(mu);
      // The change works on cfg itself, so edits made before a failing return would stay in place.
      if (auto st = change(cfg); !st) return Fail(st.error());
      cfg.Normalize();
      return cfg;
    };
    // Pairing waits return at once, which keeps the tests from depending on real time.
    m.pairer.sleep = [](const Context&, Duration) { return Ok(); };
  }
  // Waits while mu and cfg still exist, and fails the test if a probe is still running after 5
  // seconds.
  ~GuardFixture() { EXPECT_TRUE(m.client->WaitForProbes(5s)); }

  std::mutex mu;
  runtimeconfig::Config cfg;
  // Declared last so that it is destroyed first; its hooks use mu and cfg.
  DeviceManager m{httpclient::NewClient(5s)};
};

// A client that answers 200 to everything and counts the requests.
httpclient::ClientPtr CountingClient(int& requests) {
  auto counting = std::make_shared<httpclient::Client>();
  // The count is held by reference, so the caller's integer must outlive the client.
  counting->round_trip = [&requests](const httpclient::Request&) -> Result<httpclient::Response> {
    ++requests;
    return httpclient::Response{.status = 200};
  };
  return counting;
}

// The configuration of a move from the cable to WiFi still awaiting
// confirmation.
void MakePending(runtimeconfig::Config& c, std::string id) {
  // These fields, together with a device id, make WiFiTransitionPending report true; the tests
  // below rely on that.
  c.ConnectionMode = "";
  c.CableAutoBindDisabled = true;
  c.ConnectionModeChoiceRequired = false;
  c.DeviceID = std::move(id);
}

TEST(RequireDeviceIdentity, NoTargetIsNotFoundWithoutARequest) {
  GuardFixture f;
  int requests = 0;
  // Swaps only the HTTP layer, so the manager and device client under test stay real.
  f.m.client->client = CountingClient(requests);
  auto got = f.m.RequireDeviceIdentity(Context::Background(), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(DeviceNotFound(), got.error());
  EXPECT_EQ(0, requests);

  // An unreadable configuration must show as an internal error, not as a missing device.
  f.m.config = [] { return Result<runtimeconfig::Config>(Fail(NewError("unreadable"))); };
  got = f.m.RequireDeviceIdentity(Context::Background(), false);
  EXPECT_EQ(500, got.error().Status);
  EXPECT_EQ("internal_error", got.error().Code);
}

TEST(RequireDeviceIdentity, ReadsTheConfiguredDeviceWithItsToken) {
  // The simulator refuses a hello without the token, so success also proves that the configured
  // token was sent.
  sim::WiFiSim sim({.device_id = "GD-1", .token = "tok", .hello_requires_token = true});
  ASSERT_TRUE(sim.Start());
  // The probe cache's ages run on this clock alone, however long the
  // machine takes between the reads.
  glowdeck::testing::FakeClock clock;
  GuardFixture f;
  f.m.now = [&clock] { return clock.Now(); };
  f.m.client->steadyNow = [&clock] { return std::chrono::steady_clock::time_point(clock.Now().time_since_epoch()); };
  f.cfg.DeviceTarget = sim.BaseURL();
  f.cfg.DeviceToken = "tok";
  f.cfg.DeviceID = "GD-1";
  auto got = f.m.RequireDeviceIdentity(Context::Background(), false);
  ASSERT_TRUE(got);
  EXPECT_EQ("GD-1", got->Hello.DeviceID);
  EXPECT_FALSE(got->HelloLacksCapabilities);

  // While a firmware update runs the hello is refused, unless cached: read
  // within the cache time, not at its end.
  f.m.firmwareUpdateActive = [] { return true; };
  // The first read was at time zero of this clock, so the cached hello is now one millisecond
  // short of expiry and is still served during the update.
  clock.Advance(f.m.client->probeCacheTime - 1ms);
  EXPECT_TRUE(f.m.RequireDeviceIdentity(Context::Background(), false));
  // The age now equals probeCacheTime exactly, which already counts as expired, and the running
  // update blocks a new read.
  clock.Advance(1ms);
  EXPECT_EQ(DeviceNotFound(), f.m.RequireDeviceIdentity(Context::Background(), false).error());
  // A cleared cache is read again at once, with the clock standing still.
  f.m.firmwareUpdateActive = [] { return false; };
  f.m.client->ClearProbes();
  EXPECT_TRUE(f.m.RequireDeviceIdentity(Context::Background(), false));
  f.m.firmwareUpdateActive = [] { return true; };
  // The previous call refilled the cache, so this one succeeds although the update flag is set
  // again.
  EXPECT_TRUE(f.m.RequireDeviceIdentity(Context::Background(), false));
  f.m.client->ClearProbes();
  EXPECT_EQ(DeviceNotFound(), f.m.RequireDeviceIdentity(Context::Background(), false).error());
}

TEST(RequireDeviceIdentity, HelloWithoutCapabilitiesOnlyWhenAllowedAndTheSameDevice) {
  sim::WiFiSim sim({.device_id = "GD-1"});
  ASSERT_TRUE(sim.Start());
  sim.AddFault({.path = "/hello", .kind = sim::FaultKind::kTruncatedHello, .times = -1});
  GuardFixture f;
  f.cfg.DeviceTarget = sim.BaseURL();
  // The id differs from the simulator's in case only, which must still count as the same device.
  f.cfg.DeviceID = "gd-1";
  auto got = f.m.RequireDeviceIdentity(Context::Background(), true);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->HelloLacksCapabilities);
  // The id comes from the incomplete hello in the device's own spelling, not from the
  // configuration.
  EXPECT_EQ("GD-1", got->Hello.DeviceID);
  EXPECT_FALSE(f.m.RequireDeviceIdentity(Context::Background(), false));
  f.cfg.DeviceID = "GD-2";
  EXPECT_FALSE(f.m.RequireDeviceIdentity(Context::Background(), true));
  // A move to WiFi awaiting confirmation needs the full hello, even from
  // the same device.
  MakePending(f.cfg, "gd-1");
  got = f.m.RequireDeviceIdentity(Context::Background(), true);
  ASSERT_FALSE(got);
  EXPECT_EQ(DeviceNotFound(), got.error());
}

TEST(ConfirmPendingWiFiTransition, NothingPendingSendsNothing) {
  GuardFixture f;
  int requests = 0;
  f.m.client->client = CountingClient(requests);
  protocol::DeviceHello hello;
  hello.DeviceID = "GD-1";
  EXPECT_TRUE(f.m.ConfirmPendingWiFiTransition(Context::Background(), "192.168.1.20", "", "GD-1", hello));

  // Pending, but not the expected device moving to WiFi.
  hello.Capabilities.Transport = {.Active = "wifi", .Mode = "wifi", .TransitionPending = true, .TransitionTo = "cable"};
  auto wrong_way = f.m.ConfirmPendingWiFiTransition(Context::Background(), "192.168.1.20", "t", "GD-1", hello);
  // The mixed case is deliberate: normalization turns it into wifi, which leaves the device id as
  // the only reason for the next two failures.
  hello.Capabilities.Transport.TransitionTo = "WiFi";
  auto other_id = f.m.ConfirmPendingWiFiTransition(Context::Background(), "192.168.1.20", "t", "GD-2", hello);
  auto no_id = f.m.ConfirmPendingWiFiTransition(Context::Background(), "192.168.1.20", "t", " ", hello);
  for (const auto& st : {wrong_way, other_id, no_id}) {
    ASSERT_FALSE(st);
    EXPECT_EQ("pending WiFi transition did not rediscover the expected Glowdeck identity", st.error().Message());
  }
  // No token and no pending configuration for it.
  auto unauth = f.m.ConfirmPendingWiFiTransition(Context::Background(), "192.168.1.20", "", "gd-1", hello);
  ASSERT_FALSE(unauth);
  EXPECT_EQ("pending WiFi transition requires pairing authentication", unauth.error().Message());
  EXPECT_EQ(0, requests);
}

TEST(ConfirmPendingWiFiTransition, PairsOnceAndKeepsTheToken) {
  sim::WiFiSim sim({.device_id = "GD-1"});
  ASSERT_TRUE(sim.Start());
  sim.SetPendingWiFiTransition(true);
  auto h = sim.Hello();
  h.Capabilities.Transport.Active = "wifi";
  h.Capabilities.Transport.Mode = "wifi";
  sim.SetHello(h);
  GuardFixture f;
  MakePending(f.cfg, "GD-1");
  // The known entry has the same id in lower case and no token, so storing the token must update
  // it instead of adding a second one.
  f.cfg.KnownDevices.push_back({"gd-1", "", ""});

  // The identity guard reads the hello and confirms the move.
  f.cfg.DeviceTarget = sim.BaseURL();
  auto got = f.m.RequireDeviceIdentity(Context::Background(), false);
  ASSERT_TRUE(got) << got.error().Code;
  std::vector<std::string> paths;
  for (const auto& r : sim.Requests()) paths.push_back(r.method + " " + r.path);
  // The order matters: the hello supplies the id, pairing supplies the token, and the confirmation
  // needs both.
  EXPECT_EQ((std::vector<std::string>{"GET /hello", "POST /api/pair", "POST /api/connection-mode/confirm"}), paths);
  auto confirm = sim.Requests().back();
  EXPECT_EQ(sim.Token(), confirm.token);
  EXPECT_EQ(R"({"deviceId":"GD-1"})", confirm.body);
  EXPECT_EQ("application/json", confirm.content_type);
  // The configured and known-device copies of the token must agree with the one the device issued.
  EXPECT_EQ(sim.Token(), f.cfg.DeviceToken);
  ASSERT_EQ(1u, f.cfg.KnownDevices.size());
  EXPECT_EQ(sim.Token(), f.cfg.KnownDevices[0].DeviceToken);
  EXPECT_EQ(sim.BaseURL(), f.cfg.KnownDevices[0].Target);
}

TEST(RememberPendingWiFiTransitionToken, ChangedTransitionKeepsOnlyTheKnownDevice) {
  GuardFixture f;
  MakePending(f.cfg, "GD-1");
  ASSERT_TRUE(f.m.RememberPendingWiFiTransitionToken(" 192.168.1.20/ ", "gd-1", " tok "));
  EXPECT_EQ("http://192.168.1.20", f.cfg.DeviceTarget);
  EXPECT_EQ("tok", f.cfg.DeviceToken);

  f.cfg = {};
  // The configuration now awaits GD-9 while the token belongs to GD-1, as if the selection had
  // changed during pairing.
  MakePending(f.cfg, "GD-9");
  auto st = f.m.RememberPendingWiFiTransitionToken("192.168.1.20", "GD-1", "tok");
  ASSERT_FALSE(st);
  EXPECT_EQ("pending WiFi transition changed before pairing completed", st.error().Message());
  // The active token stays empty, yet GD-1 keeps its token among the known devices for later use.
  EXPECT_EQ("", f.cfg.DeviceToken);
  auto known = f.cfg.LookupKnownDevice("GD-1");
  ASSERT_TRUE(known);
  EXPECT_EQ("tok", known->DeviceToken);
}

TEST(HoldDeviceForMaintenance, LocksInOrderAndPausesTheStream) {
  GuardFixture f;
  std::vector<std::string> events;
  f.m.pauseDisplayStream = [&](bool paused) { events.push_back(paused ? "pause" : "resume"); };
  {
    auto hold = f.m.HoldDeviceForMaintenance();
    EXPECT_FALSE(f.m.deviceMaintenanceMu.try_lock());
    EXPECT_FALSE(f.m.repairMu.try_lock());
    EXPECT_EQ(std::vector<std::string>{"pause"}, events);
  }
  // Leaving the scope releases the hold, which must resume the stream exactly once.
  EXPECT_EQ((std::vector<std::string>{"pause", "resume"}), events);
  ASSERT_TRUE(f.m.repairMu.try_lock());
  f.m.repairMu.unlock();

  // Not the display writer: the locks only.
  f.m.pauseDisplayStream = nullptr;
  auto hold = f.m.HoldDeviceForMaintenance();
  hold.Release();
  // A second release must do nothing, because unlocking the mutexes twice would be undefined
  // behavior.
  hold.Release();
  ASSERT_TRUE(f.m.deviceMaintenanceMu.try_lock());
  f.m.deviceMaintenanceMu.unlock();
}

}  // namespace
}  // namespace glowdeck::devicemgmt
