/*
 * Checks device search from the address lists of a host up to whole sweeps. The first tests are
 * pure: they turn interface addresses into candidate URLs, classify targets and errors, and merge,
 * sort and count entries. The later ones use SweepFixture, which starts simulated devices, feeds
 * their URLs to the manager as subnet targets and replaces its sleep, so the number of recorded
 * pauses tells how many sweeps ran. A test sets up the devices and the target list before it calls
 * a search or discovery method, because the manager reads the list through a function set on it.
 */
#include "devicemgmt/search.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/files.hpp"
#include "devicemgmt/manager.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::devicemgmt {
namespace {

using namespace std::chrono_literals;

// A negative prefix leaves the mask empty, which the tests use for an address without a known
// mask. Otherwise the mask has four bytes, filled from the top bit down: prefix 12 gives
// 255.240.0.0.
transport::InterfaceAddress V4(std::initializer_list<uint8_t> ip, int prefix = -1) {
  transport::InterfaceAddress a{.IP = ip};
  if (prefix >= 0) {
    a.Mask.assign(4, 0);
    for (int i = 0; i < prefix; ++i) a.Mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return a;
}

TEST(LocalSubnetTargets, A24NearestFirst) {
  auto got = LocalSubnetTargetsFromAddrs({V4({192, 168, 1, 23}, 24)});
  // The 254 host addresses of a /24 without the host's own .23.
  ASSERT_EQ(253u, got.size());
  std::vector<std::string> head(got.begin(), got.begin() + 5);
  EXPECT_EQ((std::vector<std::string>{"http://192.168.1.22", "http://192.168.1.24", "http://192.168.1.21",
                                      "http://192.168.1.25", "http://192.168.1.20"}),
            head);
  // .1 and .45 are the 22nd pair; then upwards alone.
  EXPECT_EQ("http://192.168.1.1", got[42]);
  // Pair n holds indices 2n-2 and 2n-1, the lower address first, so pair 22 sits at 42 and 43 with
  // 23-22 and 23+22.
  EXPECT_EQ("http://192.168.1.45", got[43]);
  EXPECT_EQ("http://192.168.1.46", got[44]);
  EXPECT_EQ("http://192.168.1.254", got.back());
  // No mask reads as /24.
  EXPECT_EQ(got, LocalSubnetTargetsFromAddrs({V4({192, 168, 1, 23})}));
}

TEST(LocalSubnetTargets, WideNetworksScanTheirOwn23AndTheListIsCapped) {
  auto got = LocalSubnetTargetsFromAddrs({V4({10, 1, 0, 5}, 16)});
  ASSERT_EQ(509u, got.size());  // the other hosts of 10.1.0.0/23
  EXPECT_EQ("http://10.1.0.4", got[0]);
  EXPECT_EQ("http://10.1.0.6", got[1]);
  EXPECT_EQ("http://10.1.1.254", got.back());
  auto two = LocalSubnetTargetsFromAddrs({V4({10, 1, 0, 5}, 16), V4({172, 16, 4, 9}, 12)});
  // The first network already gives 509 targets, so under the cap of 510 the second gets a single
  // slot, which goes to the nearest address below its own.
  ASSERT_EQ(510u, two.size());
  EXPECT_EQ("http://172.16.4.8", two.back());
}

TEST(LocalSubnetTargets, Edges) {
  // A /31 or /32 has no addresses left once the first and the last of the block are taken away, so
  // there is nothing to scan.
  EXPECT_TRUE(LocalSubnetTargetsFromAddrs({V4({192, 168, 1, 4}, 31)}).empty());
  EXPECT_TRUE(LocalSubnetTargetsFromAddrs({V4({192, 168, 1, 4}, 32)}).empty());
  EXPECT_TRUE(LocalSubnetTargetsFromAddrs({V4({192, 168, 1, 0}, 24)}).empty());  // the network address itself
  // Public, loopback and link-local addresses yield no targets, even with a mask that would
  // otherwise give a full list.
  EXPECT_TRUE(LocalSubnetTargetsFromAddrs({V4({8, 8, 8, 8}, 24), V4({127, 0, 0, 1}, 8), V4({169, 254, 3, 3}, 16)})
                  .empty());
  // A /28 is scanned as it is; a mask below /8 or not contiguous as /24.
  EXPECT_EQ(13u, LocalSubnetTargetsFromAddrs({V4({192, 168, 9, 2}, 28)}).size());
  EXPECT_EQ(253u, LocalSubnetTargetsFromAddrs({V4({10, 0, 0, 2}, 4)}).size());
  // Built without a prefix, so that the mask with a gap can be put in directly.
  auto odd = V4({10, 0, 0, 2});
  odd.Mask = {255, 0, 255, 0};
  EXPECT_EQ(253u, LocalSubnetTargetsFromAddrs({odd}).size());
  // IPv4-mapped addresses count.
  transport::InterfaceAddress mapped{.IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 168, 5, 7}};
  EXPECT_EQ(253u, LocalSubnetTargetsFromAddrs({mapped}).size());
}

TEST(LocalSubnetTargets, TwoInterfacesOnOneNetworkGiveNoRepeats) {
  // The two usable interfaces share a /24 and see each other's address as a neighbour. The one
  // that is down and the loopback one must add nothing, although their addresses are private and
  // would be scanned otherwise.
  std::vector<NetworkInterface> ifaces{
      {.Up = true, .Addrs = {V4({192, 168, 1, 23}, 24)}},
      {.Up = true, .Addrs = {V4({192, 168, 1, 40}, 24)}},
      {.Up = false, .Addrs = {V4({10, 0, 0, 1}, 24)}},
      {.Up = true, .Loopback = true, .Addrs = {V4({10, 0, 1, 1}, 24)}},
  };
  auto got = LocalSubnetTargets(ifaces);
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), unique.size());
  EXPECT_EQ(254u, got.size());  // every host of the /24 but .23 ... and .23 itself from the second address
  // An unreadable interface list gives no targets, while HostHasUsableNetwork below takes the same
  // nullopt as usable: not knowing must not block a search.
  EXPECT_TRUE(LocalSubnetTargets(std::nullopt).empty());
}

TEST(NetworkTests, UsableNetworkAndLoopbackTargets) {
  EXPECT_TRUE(HostHasUsableNetwork(std::nullopt));
  // An empty list is a definite answer, unlike nullopt: the host has no interface, so no network.
  EXPECT_FALSE(HostHasUsableNetwork(std::vector<NetworkInterface>{}));
  EXPECT_FALSE(HostHasUsableNetwork(std::vector<NetworkInterface>{
      {.Up = true, .Loopback = true, .Addrs = {V4({127, 0, 0, 1}, 8)}},
      {.Up = true, .Addrs = {V4({169, 254, 1, 1}, 16)}},
      {.Up = false, .Addrs = {V4({192, 168, 1, 2}, 24)}},
  }));
  EXPECT_TRUE(HostHasUsableNetwork(std::vector<NetworkInterface>{{.Up = true, .Addrs = {V4({192, 168, 1, 2}, 24)}}}));
  transport::InterfaceAddress v6{.IP = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_TRUE(HostHasUsableNetwork(std::vector<NetworkInterface>{{.Up = true, .Addrs = {v6}}}));
  transport::InterfaceAddress fe80{.IP = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_FALSE(HostHasUsableNetwork(std::vector<NetworkInterface>{{.Up = true, .Addrs = {fe80}}}));

  // One loopback target among others is enough, and the host name is compared without regard to
  // case.
  EXPECT_TRUE(AnyLoopbackTarget({"http://10.0.0.1", "http://LOCALHOST:8080"}));
  EXPECT_TRUE(AnyLoopbackTarget({"http://127.0.0.5:80"}));
  EXPECT_TRUE(AnyLoopbackTarget({"http://[::1]:80"}));
  // Text that does not parse and blank text count as not loopback instead of failing the call.
  EXPECT_FALSE(AnyLoopbackTarget({"http://10.0.0.1", "%%%", ""}));

  // The errno is found through the wrapping error too.
  EXPECT_TRUE(LocalNetworkPermissionError(Wrap("dial", SyscallError("connect", EACCES))));
  EXPECT_TRUE(LocalNetworkPermissionError(SyscallError("connect", EPERM)));
  // An error without an errno is recognised by its text.
  EXPECT_TRUE(LocalNetworkPermissionError(NewError("Local Network Prohibited by policy")));
  // A refused connection means the network was reached, so it must not be reported as a missing
  // permission.
  EXPECT_FALSE(LocalNetworkPermissionError(SyscallError("connect", ECONNREFUSED)));
}

TEST(SearchEntries, IdentityMergeAndOrder) {
  runtimeconfig::Config cfg;
  cfg.DeviceID = "GD-1";
  cfg.KnownDevices.push_back({"GD-2", "", ""});
  protocol::DeviceHello h;
  h.DeviceID = " gd-1 ";
  EXPECT_TRUE(DeviceIdentityMatches(cfg, h));
  // The configured device is known although KnownDevices lists only GD-2.
  EXPECT_TRUE(DeviceIdentityIsKnown(cfg, h));
  h.DeviceID = "gd-2";
  EXPECT_FALSE(DeviceIdentityMatches(cfg, h));
  EXPECT_TRUE(DeviceIdentityIsKnown(cfg, h));
  // With no expected id any device passes; with one, a different id and a missing id both fail.
  EXPECT_TRUE(DeviceIDMatchesExpected("", h));
  EXPECT_FALSE(DeviceIDMatchesExpected("GD-1", h));
  h.DeviceID = "";
  EXPECT_FALSE(DeviceIDMatchesExpected("GD-1", h));
  EXPECT_FALSE(DeviceIdentityIsKnown(cfg, h));

  // The input is in nearly the reverse of the wanted order, so the sort has to move entries: cable
  // comes first, then active, then known, then the rest.
  std::vector<DeviceSearchEntry> entries{
      {.Target = "http://b", .Transport = "wifi", .DeviceID = "x"},
      {.Target = "http://a", .Transport = "wifi", .DeviceID = "y", .Known = true},
      {.Target = "http://c", .Transport = "wifi", .DeviceID = "z", .Active = true},
      {.Target = "cable://glowdeck", .Transport = "cable", .DeviceID = "X"},
  };
  SortDeviceSearchEntries(entries);
  EXPECT_EQ("cable://glowdeck", entries[0].Target);
  EXPECT_EQ("http://c", entries[1].Target);
  EXPECT_EQ("http://a", entries[2].Target);
  EXPECT_EQ("http://b", entries[3].Target);
  // The ids "x" and "X" are one device, so four entries count as three.
  EXPECT_EQ(3u, DistinctDeviceSearchCount(entries));  // x on cable and WiFi is one device

  std::map<std::string, DeviceSearchEntry> merged;
  MergeDeviceSearchEntry(merged, "k", {.Target = "http://first"});
  // Under the same key an entry that is no better leaves the first in place; a known one replaces
  // it.
  MergeDeviceSearchEntry(merged, "k", {.Target = "http://second"});
  EXPECT_EQ("http://first", merged["k"].Target);
  MergeDeviceSearchEntry(merged, "k", {.Target = "http://known", .Known = true});
  EXPECT_EQ("http://known", merged["k"].Target);

  EXPECT_EQ("multiple Glowdeck devices found: http://a, http://b",
            NewMultipleDevicesError({"http://a", "http://b"}).Message());
  EXPECT_EQ("multiple Glowdeck devices found", NewMultipleDevicesError({}).Message());
  EXPECT_EQ((std::vector<std::string>{"http://a", "http://b"}), UniqueTargets({" a/ ", "", "http://a", "b", "a"}));
}

// Sweeps against simulated devices on loopback, found through injected
// subnet targets.
struct SweepFixture {
  SweepFixture() {
    // The simulated devices answer at once; a loaded machine must not turn
    // that into a missed candidate.
    m.searchProbeTimeout = 10s;
    // Records the pause and returns at once, so the tests do not wait in real time. A cancelled
    // context is still reported, as a real sleep would do, so that a loop relying on it can end.
    m.sleep = [this](const Context& ctx, Duration d) -> Status {
      pauses.push_back(d);
      if (auto err = ctx.Err()) return Fail(*err);
      return Ok();
    };
  }
  // Runs before the members are destroyed, so probes still under way can finish while the manager
  // and the simulated devices exist.
  ~SweepFixture() { EXPECT_TRUE(m.client->WaitForProbes(5s)); }
  // Starts a device and returns a reference that stays valid when more are added, because the
  // vector holds pointers and not the devices themselves. An empty mode leaves the simulator's own
  // network mode.
  sim::WiFiSim& Add(std::string id, std::string mode = "") {
    sims.push_back(std::make_unique<sim::WiFiSim>(sim::WiFiSimOptions{.device_id = std::move(id)}));
    auto& s = *sims.back();
    EXPECT_TRUE(s.Start());
    if (!mode.empty()) {
      auto h = s.Hello();
      h.NetworkMode = mode;
      // The hello was changed in a local copy, so it has to be handed back to take effect.
      s.SetHello(h);
    }
    return s;
  }
  // The list is captured by value: the function is called later, after the argument is gone.
  void SubnetIs(std::vector<std::string> targets) {
    m.subnetTargets = [targets] { return targets; };
  }

  // Declared before the manager and therefore destroyed after it, so the devices outlive the
  // client that talks to them.
  std::vector<std::unique_ptr<sim::WiFiSim>> sims;
  DeviceManager m{httpclient::NewClient(5s)};
  std::vector<Duration> pauses;
};

TEST(SearchDevices, WithoutAConfiguredDeviceOneMoreSweepAfterTheFirstFind) {
  SweepFixture f;
  auto& a = f.Add("GD-A");
  auto& setup = f.Add("GD-SETUP", "setup");
  // The last address belongs to no simulated device; it must not add an entry or fail the search.
  f.SubnetIs({a.BaseURL(), setup.BaseURL(), "http://127.0.0.1:9"});
  runtimeconfig::Config cfg;
  cfg.DeviceToken = "secret";
  auto got = f.m.SearchDevicesUntilCable(Context::Background(), "", nullptr, cfg);
  ASSERT_FALSE(got.Err);
  ASSERT_EQ(1u, got.Entries.size());  // the setup-mode device is not listed
  EXPECT_EQ(a.BaseURL(), got.Entries[0].Target);
  EXPECT_EQ("wifi", got.Entries[0].Transport);
  EXPECT_FALSE(got.Entries[0].Known);
  // A pause lies between two sweeps, so one pause after an immediate find proves exactly one
  // repeat.
  EXPECT_EQ(std::vector<Duration>{1200ms}, f.pauses);  // two sweeps
  // The configured token must not be sent to devices that merely turned up in a subnet search.
  for (const auto& r : a.Requests()) EXPECT_FALSE(r.token.has_value());
}

TEST(SearchDevices, AConfiguredDeviceRepeatsUntilItAnswers) {
  SweepFixture f;
  auto& other = f.Add("GD-OTHER");
  auto& mine = f.Add("GD-MINE");
  // The device refuses three times, so sweeps one to three miss it and the fourth finds it. That
  // makes three pauses, although GD-OTHER answers from the start.
  mine.AddFault({.path = "/hello", .times = 3, .status = 503});
  f.SubnetIs({other.BaseURL(), mine.BaseURL()});
  // Without cached results each sweep asks the devices again, which the count of three faults
  // depends on.
  f.m.client->probeCacheTime = 0s;
  runtimeconfig::Config cfg;
  cfg.DeviceID = "gd-mine";
  auto got = f.m.SearchDevicesUntilCable(Context::Background(), "", nullptr, cfg);
  ASSERT_FALSE(got.Err);
  ASSERT_EQ(2u, got.Entries.size());
  EXPECT_EQ(mine.BaseURL(), got.Entries[0].Target);  // active first
  EXPECT_TRUE(got.Entries[0].Active);
  EXPECT_EQ(3u, f.pauses.size());
}

TEST(SearchDevices, CableFoundStopsTheSweeps) {
  SweepFixture f;
  auto& other = f.Add("GD-OTHER");
  f.SubnetIs({other.BaseURL()});
  runtimeconfig::Config cfg;
  cfg.DeviceID = "gd-absent";
  // The context stands for the cable search running beside the sweeps; cancelling it tells them
  // that the cable was found.
  auto [cable_found, signal] = WithCancel(Context::Background());
  int sweeps = 0;
  // Replaces the fixture's sleep, so pauses are counted here. The signal comes during the second
  // pause, and the configured device is absent, so only the signal can end the loop.
  f.m.sleep = [&](const Context& ctx, Duration) -> Status {
    if (++sweeps == 2) signal();
    return ctx.Err() ? Fail(*ctx.Err()) : Ok();
  };
  auto got = f.m.SearchDevicesUntilCable(Context::Background(), "", &cable_found, cfg);
  EXPECT_EQ(2, sweeps);
  // What the sweeps had found before the signal is still returned.
  EXPECT_EQ(1u, got.Entries.size());
}

TEST(SearchDevices, NoNetworkUnlessACandidateIsLoopback) {
  SweepFixture f;
  f.m.localNetworkAvailable = [] { return false; };
  // An address from a range reserved for documentation, so no real device is meant by it.
  f.SubnetIs({"http://192.0.2.1"});
  runtimeconfig::Config cfg;
  auto got = f.m.SearchDevicesOnce(Context::Background(), "", cfg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoLocalNetwork()));
  auto& a = f.Add("GD-A");
  // The configured target is a candidate as well. As it is on loopback, the search goes ahead
  // although the network is still reported as missing.
  cfg.DeviceTarget = a.BaseURL();
  got = f.m.SearchDevicesOnce(Context::Background(), "", cfg);
  ASSERT_TRUE(got);
  EXPECT_EQ(1u, got->size());
}

TEST(SearchDevices, PendingTransitionEndsAtTheMovingDevice) {
  SweepFixture f;
  auto& other = f.Add("GD-OTHER");
  auto& moving = f.Add("GD-MOVING");
  f.SubnetIs({other.BaseURL(), moving.BaseURL()});
  runtimeconfig::Config cfg;
  cfg.CableAutoBindDisabled = true;
  cfg.DeviceID = "gd-moving";
  // Guards the setup: the rest of the test means nothing unless these two fields make the
  // transition pending.
  ASSERT_TRUE(cfg.WiFiTransitionPending());
  auto got = f.m.SearchDevicesOnce(Context::Background(), "", cfg);
  ASSERT_TRUE(got);
  // GD-OTHER is a candidate too, but while a transition is pending the result holds just the
  // device that is moving.
  ASSERT_EQ(1u, got->size());
  EXPECT_EQ("GD-MOVING", (*got)[0].DeviceID);
}

TEST(Discover, SubnetAmbiguityAndSetupModeDevices) {
  SweepFixture f;
  auto& b = f.Add("GD-B");
  auto& a = f.Add("GD-A", "setup");
  f.SubnetIs({b.BaseURL(), a.BaseURL()});
  runtimeconfig::Config cfg;
  auto got = f.m.Discover(Context::Background(), "", cfg);
  ASSERT_FALSE(got);
  const auto* multi = As<MultipleDevicesError>(got.error());
  ASSERT_NE(nullptr, multi);
  // The test does not know which base URL sorts first, so it sorts its own list to match the
  // sorted targets in the error.
  std::vector<std::string> want{a.BaseURL(), b.BaseURL()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, multi->Targets);
  EXPECT_EQ(409, DiscoveryRefusal(got.error()).Status);

  // An explicit target: whatever device answers, setup mode included.
  got = f.m.Discover(Context::Background(), a.BaseURL() + "/", cfg);
  ASSERT_TRUE(got);
  // The "/" added to the request is gone: the returned target is the normalised one.
  EXPECT_EQ(a.BaseURL(), got->first);
  EXPECT_EQ("setup", got->second.NetworkMode);

  // The configured id narrows the subnet to one device.
  cfg.DeviceID = "gd-b";
  got = f.m.Discover(Context::Background(), "", cfg);
  ASSERT_TRUE(got);
  EXPECT_EQ(b.BaseURL(), got->first);

  // Devices answer, but none has the configured id. That is an identity error and not an
  // ambiguity, and it is shown to the caller as device not found instead of 409.
  cfg.DeviceID = "gd-c";
  got = f.m.Discover(Context::Background(), "", cfg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeviceIdentityChanged()));
  EXPECT_EQ(DeviceNotFound(), DiscoveryRefusal(got.error()));

  // No target function at all and a list holding nothing but blanks are told apart by their
  // messages.
  f.m.subnetTargets = nullptr;
  EXPECT_EQ("subnet discovery unavailable", f.m.Discover(Context::Background(), "", cfg).error().Message());
  f.SubnetIs({" "});
  EXPECT_EQ("no subnet candidates", f.m.Discover(Context::Background(), "", cfg).error().Message());
}

TEST(ProbeCandidates, StoppingEarlyEndsEveryWorker) {
  SweepFixture f;
  auto& slow = f.Add("GD-SLOW");
  // The delay is shorter than the five seconds the fixture waits at the end, so the abandoned
  // probe can still finish in time.
  slow.AddFault({.path = "/hello", .kind = sim::FaultKind::kDelay, .times = -1, .delay = 3s});
  auto& fast = f.Add("GD-FAST");
  size_t seen = 0;
  f.m.ProbeCandidates(Context::Background(), {slow.BaseURL(), fast.BaseURL(), "http://127.0.0.1:9"}, "",
                      [&](DeviceManager::CandidateProbeResult) {
                        ++seen;
                        return false;
                      });
  // Returning false from the callback stops the results: with three candidates it ran once.
  EXPECT_EQ(1u, seen);
  f.m.ProbeCandidates(Context::Background(), {}, "", [&](DeviceManager::CandidateProbeResult) {
    ++seen;
    return true;
  });
  // An empty candidate list returns without calling the callback, so the count stays at one.
  EXPECT_EQ(1u, seen);
}

}  // namespace
}  // namespace glowdeck::devicemgmt
