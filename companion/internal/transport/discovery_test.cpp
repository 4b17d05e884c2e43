/*
 * Checks the search for a display from its address arithmetic up to a real scan. The helpers are
 * tested with hand-made interface addresses and hellos. Most discovery tests then hand their
 * options a client backed by FakeNetwork, whose scripted hosts and counters show which addresses
 * were probed and whether a token went along. The last two tests form a pair: the outer one reruns
 * this binary in a network namespace, where the inner one scans with the default client and the
 * system's own addresses.
 */
#include "transport/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "httpclient/client.hpp"
#include "httpclient/url.hpp"
#include "testing/fakes/netns.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::transport {
namespace {

using namespace std::chrono_literals;

// The mask is filled bit by bit from the left: bit i lands in byte i / 8, so a prefix of 10 gives
// 255.192.0.0. The prefix must stay within 0 to 32, since the mask has only four bytes.
InterfaceAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix = 24) {
  InterfaceAddress out{{a, b, c, d}, {0, 0, 0, 0}};
  for (int i = 0; i < prefix; ++i) out.Mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

// Ten zero bytes and two 0xff bytes before the address make the 16-byte IPv4-mapped form; the mask
// stays empty.
InterfaceAddress Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, {}};
}

// A hello that passes IsGlowdeckHello as it stands, so a test changes only the field it is about.
protocol::DeviceHello GoodHello(std::string id = "GD-1") {
  protocol::DeviceHello h;
  h.Kind = "hello";
  h.Board = "esp8266-smalltv-st7789";
  h.DeviceID = std::move(id);
  h.Capabilities.Transport.Active = "wifi";
  return h;
}

TEST(LocalIPv4DiscoveryTargets, OneSlash24PerPrivateAddress) {
  auto targets = LocalIPv4DiscoveryTargetsFromAddrs({V4(192, 168, 1, 23), V4(10, 0, 0, 5, 8)});
  // Each /24 has hosts 1 to 254 and leaves out the machine's own address: 2 * 253 = 506.
  ASSERT_EQ(506u, targets.size());
  EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
  std::set<std::string> all(targets.begin(), targets.end());
  EXPECT_EQ(506u, all.size());
  EXPECT_TRUE(all.contains("http://10.0.0.1"));
  EXPECT_TRUE(all.contains("http://10.0.0.254"));
  EXPECT_FALSE(all.contains("http://10.0.0.5"));
  EXPECT_FALSE(all.contains("http://10.0.1.1"));  // the /8 mask does not widen it
  EXPECT_FALSE(all.contains("http://192.168.1.23"));
  EXPECT_EQ("http://10.0.0.1", targets[0]);
  EXPECT_EQ("http://10.0.0.10", targets[1]);
  // Text order, not numeric order, puts .99 after .254, just as .10 follows .1 directly above.
  EXPECT_EQ("http://192.168.1.99", targets.back());

  // Public, loopback, link-local and shared addresses give nothing; IPv6
  // only in its IPv4-mapped form.
  EXPECT_TRUE(
      LocalIPv4DiscoveryTargetsFromAddrs({V4(8, 8, 8, 8), V4(127, 0, 0, 1, 8), V4(169, 254, 3, 4, 16),
                                          V4(100, 64, 0, 9, 10), InterfaceAddress{std::vector<uint8_t>(16, 0), {}}})
          .empty());
  EXPECT_EQ(253u, LocalIPv4DiscoveryTargetsFromAddrs({Mapped(172, 20, 1, 1)}).size());

  // Five networks reach the cap part way through the fifth, in the order
  // generated.
  auto capped = LocalIPv4DiscoveryTargetsFromAddrs(
      {V4(10, 0, 1, 1), V4(10, 0, 2, 1), V4(10, 0, 3, 1), V4(10, 0, 4, 1), V4(10, 0, 5, 1)});
  ASSERT_EQ(1024u, capped.size());
  EXPECT_EQ("http://10.0.1.2", capped.front());
  EXPECT_EQ("http://10.0.5.13", capped.back());
}

TEST(IPv4Addresses, FormsAndPrivateRanges) {
  EXPECT_EQ((std::array<uint8_t, 4>{192, 168, 1, 2}), *IPv4FromAddr({{192, 168, 1, 2}, {}}));
  EXPECT_EQ((std::array<uint8_t, 4>{10, 1, 2, 3}), *IPv4FromAddr(Mapped(10, 1, 2, 3)));
  // Sixteen bytes are accepted only with the IPv4-mapped prefix; all ones is some other IPv6
  // address.
  EXPECT_FALSE(IPv4FromAddr({std::vector<uint8_t>(16, 1), {}}));
  EXPECT_FALSE(IPv4FromAddr({{1, 2, 3}, {}}));
  // The 172.16/12 block runs from 172.16 to 172.31, so 172.15 and 172.32 test both of its edges.
  const std::pair<std::vector<uint8_t>, bool> cases[] = {
      {{10, 255, 0, 1}, true},
      {{172, 16, 0, 1}, true},
      {{172, 31, 255, 1}, true},
      {{172, 15, 0, 1}, false},
      {{172, 32, 0, 1}, false},
      {{192, 168, 0, 1}, true},
      {{192, 169, 0, 1}, false},
      {{169, 254, 1, 1}, false},
      {{100, 64, 0, 1}, false},
      {Mapped(192, 168, 9, 9).IP, true},
      {std::vector<uint8_t>(16, 0), false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(want, IsPrivateIPv4(ip)) << int(ip[0]) << "." << int(ip[1]);
}

TEST(IsGlowdeckHello, Table) {
  struct Case {
    const char* name;
    std::function<void(protocol::DeviceHello&)> edit;
    bool want;
  };
  // A known word in the board name still needs a WiFi transport. Any other board must offer theme
  // spec v1, by feature or by capability, and have WiFi as its active or a supported channel.
  const Case cases[] = {
      {"known board word", [](auto&) {}, true},
      {"mixed case board", [](auto& h) { h.Board = " ESP32 Glowdeck S3 "; }, true},
      {"no active transport", [](auto& h) { h.Capabilities.Transport.Active = ""; }, false},
      {"not a hello", [](auto& h) { h.Kind = "status"; }, false},
      {"other board", [](auto& h) { h.Board = "esp32-devkit"; }, false},
      {"other board, theme spec over wifi",
       [](auto& h) {
         h.Board = "esp32-devkit";
         h.Features = {"theme-spec-v1"};
       },
       true},
      {"other board, theme spec, wifi among channels",
       [](auto& h) {
         h.Board = "esp32-devkit";
         h.Capabilities.Theme.SupportsThemeSpecV1 = true;
         h.Capabilities.Transport.Active = "usb";
         h.Capabilities.Transport.Supported = {"usb", " WiFi "};
       },
       true},
      {"other board, theme spec, cable only",
       [](auto& h) {
         h.Board = "esp32-devkit";
         h.Capabilities.Theme.SupportsThemeSpecV1 = true;
         h.Capabilities.Transport.Active = "usb";
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh hello, so no change carries over to the next row.
    protocol::DeviceHello h = GoodHello();
    c.edit(h);
    EXPECT_EQ(c.want, IsGlowdeckHello(h)) << c.name;
  }
  // Ids are compared without case and without surrounding blanks on either side; a blank expected
  // id matches any display.
  protocol::DeviceHello h = GoodHello(" abc-1 ");
  EXPECT_TRUE(MatchesExpectedDeviceID(" ABC-1", h));
  EXPECT_TRUE(MatchesExpectedDeviceID("  ", h));
  EXPECT_FALSE(MatchesExpectedDeviceID("abc-2", h));
}

TEST(DiscoveryTargets, PublicFormsOnce) {
  // The first target normalises, which drops its slash and token. The second has a scheme that
  // normalising refuses, so only blanks and trailing slashes are trimmed off.
  EXPECT_EQ("http://192.168.1.40", PublicDiscoveryTarget(" 192.168.1.40/?token=abc "));
  EXPECT_EQ("ftp://x", PublicDiscoveryTarget(" ftp://x// "));
  EXPECT_EQ((std::vector<std::string>{"http://192.168.1.40", "http://192.168.1.41"}),
            UniqueDiscoveryTargets({"http://192.168.1.40/?token=a ", " ", "192.168.1.40", "192.168.1.41/"}));
}

// A network made of functions: hosts that answer, and for every other
// address a probe that hangs until its context ends (an unanswered SYN).
class FakeNetwork {
 public:
  // The client's round trip keeps a pointer to this object, so the network must outlive every
  // client it hands out.
  httpclient::ClientPtr Client() {
    auto c = std::make_shared<httpclient::Client>();
    c->timeout = 200ms;  // an unanswered probe, shortened
    c->round_trip = [this](const httpclient::Request& r) -> Result<httpclient::Response> {
      auto u = httpclient::ParseURL(r.url);
      std::function<Result<httpclient::Response>()> answer;
      {
        // Probes arrive from several threads at once. The answer is copied out under the lock and
        // run after it is released; a silent host waiting with the lock held would stall all other
        // probes.
        std::lock_guard lock(mu_);
        ++probes_;
        seen_.push_back(r.url);
        tokens_ += r.headers.Has("X-Glowdeck-Token");
        if (auto it = hosts_.find(u->host); it != hosts_.end()) answer = it->second;
      }
      if (answer) return answer();
      return Fail(r.ctx.Wait());
    };
    return c;
  }
  // Hosts are keyed by the host part of the URL alone, without scheme or path; a second answer for
  // the same host replaces the first.
  void Answer(const std::string& host, protocol::DeviceHello hello) {
    std::lock_guard lock(mu_);
    hosts_[host] = [hello] { return httpclient::Response{.status = 200, .body = protocol::MarshalJSON(hello)}; };
  }
  void AnswerStatus(const std::string& host, int status, std::string body) {
    std::lock_guard lock(mu_);
    hosts_[host] = [=] { return httpclient::Response{.status = status, .body = body}; };
  }
  int probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }
  // Returns a copy, so a test can walk the list without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::function<Result<httpclient::Response>()>> hosts_;
  int probes_ = 0;
  int tokens_ = 0;
  std::vector<std::string> seen_;
};

WiFiDiscoveryOptions ScanOptions(FakeNetwork& net, std::vector<InterfaceAddress> addrs) {
  WiFiDiscoveryOptions o;
  o.Scan = true;
  o.Client = net.Client();
  o.InterfaceAddresses = [addrs] { return addrs; };
  return o;
}

TEST(DiscoverWiFiDevice, NothingToTry) {
  FakeNetwork net;
  WiFiDiscoveryOptions o;
  o.Client = net.Client();
  auto got = DiscoverWiFiDevice(Context::Background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ("no discovery candidates", got.error().Message());

  // The scan is on this time, but neither address is private, so there are no hosts to list. Both
  // failures must come before any probe is sent.
  got = DiscoverWiFiDevice(Context::Background(), ScanOptions(net, {V4(8, 8, 4, 4), V4(169, 254, 0, 7)}));
  ASSERT_FALSE(got);
  EXPECT_EQ("no local IPv4 networks available for discovery", got.error().Message());
  EXPECT_EQ(0, net.probes());
}

TEST(DiscoverWiFiDevice, CandidatesAreProbedOnceWithoutToken) {
  sim::WiFiSim s({.device_id = "abc-1", .token = "secret"});
  ASSERT_TRUE(s.Start());
  WiFiDiscoveryOptions o;
  // Both spellings normalise to the same base, so the simulator must see exactly one request, and
  // without the token given in the first.
  o.Candidates = {" " + s.BaseURL() + "/?token=secret ", s.BaseURL()};
  o.ExpectedDeviceID = " ABC-1 ";
  // Room for a slow simulator: a first probe that timed out would try the
  // second candidate.
  o.Client = httpclient::NewClient(30s);
  o.Timeout = 60s;
  auto got = DiscoverWiFiDevice(Context::Background(), o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(s.BaseURL(), got->Target);
  EXPECT_EQ("candidate", got->Source);
  EXPECT_EQ("abc-1", got->Hello.DeviceID);
  ASSERT_EQ(1u, s.Requests().size());
  EXPECT_FALSE(s.Requests()[0].token);
  EXPECT_EQ("/hello", s.Requests()[0].target);
}

TEST(DiscoverWiFiDevice, CandidateErrorsAndAFailedScan) {
  FakeNetwork net;
  net.Answer("10.9.9.2", GoodHello("XYZ-9"));
  net.AnswerStatus("10.9.9.3", 404, std::string(300, 'n'));
  // The scan covers 10.9.9.x; every host but the candidates stays silent
  // until the discovery's deadline.
  auto o = ScanOptions(net, {V4(10, 9, 9, 1)});
  // The candidates fail in different ways, first a 404 and then a wrong id. The message below
  // carries only the last candidate's error, joined with that of the scan.
  o.Candidates = {"10.9.9.3", "http://10.9.9.2/"};
  o.ExpectedDeviceID = "ABC-1";
  // The scan has 253 - 2 = 251 silent hosts left. At 48 at a time and 200 ms each they need six
  // rounds, about 1.2 s, so the deadline always comes first.
  o.Timeout = 300ms;
  auto got = DiscoverWiFiDevice(Context::Background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(R"(Glowdeck device id mismatch: expected="ABC-1" got="XYZ-9"; network scan: context deadline exceeded)",
            got.error().Message());
  // The joined error must still let callers find the deadline in its chain, not just in its text.
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded()));
  // The candidates were not probed again by the scan.
  auto seen = net.seen();
  EXPECT_EQ(1, std::count(seen.begin(), seen.end(), "http://10.9.9.2/hello"));
  EXPECT_EQ(1, std::count(seen.begin(), seen.end(), "http://10.9.9.3/hello"));
  EXPECT_EQ(0, net.tokens());

  // A 404 with a long body reports at most 256 bytes of it.
  o.Candidates = {"10.9.9.3"};
  o.Scan = false;
  got = DiscoverWiFiDevice(Context::Background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ("get device hello: status=404 body=\"" + std::string(256, 'n') + "\"", got.error().Message());
}

TEST(DiscoverWiFiDevice, ScanExhaustedWithoutAnswer) {
  FakeNetwork net;
  // Every host answers at once, none as a Glowdeck.
  for (int h = 1; h <= 254; ++h) net.AnswerStatus(fmt::format("192.168.50.{}", h), 404, "");
  auto o = ScanOptions(net, {V4(192, 168, 50, 10)});
  o.Timeout = 60s;  // the end of the hosts, not the deadline, ends the scan
  auto got = DiscoverWiFiDevice(Context::Background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ("no Glowdeck device found on local network", got.error().Message());
  // All 254 hosts have an answer, but the machine's own address, .10, is never probed.
  EXPECT_EQ(253, net.probes());
}

TEST(DiscoverWiFiDevice, FirstOfTwoAnswersWinsAndTheRestStop) {
  FakeNetwork net;
  net.Answer("192.168.7.9", GoodHello("GD-9"));
  net.Answer("192.168.7.19", GoodHello("GD-19"));
  auto o = ScanOptions(net, {V4(192, 168, 7, 1)});
  o.Timeout = 10s;
  auto got = DiscoverWiFiDevice(Context::Background(), o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ("network-scan", got->Source);
  // Probes run side by side, so either display may win.
  EXPECT_TRUE(got->Target == "http://192.168.7.9" || got->Target == "http://192.168.7.19") << got->Target;
  // The silent hosts were not waited out: the first 48 probes started, the
  // rest of the 253 never did.
  int probes = net.probes();
  EXPECT_LT(probes, 253);
  // All tasks must have ended when the call returns; a probe started late would raise the count
  // during this pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probes, net.probes());
}

// Runs a discovery scan for real inside a network namespace of its own: a
// veth pair with two private addresses, the simulator on port 80 of one of
// them. The outer test starts this binary again under `unshare -rn`.
constexpr char kNetnsChildEnv[] = "GLOWDECK_DISCOVERY_NETNS_CHILD";

TEST(DiscoveryInNetworkNamespace, Inner) {
  if (std::getenv(kNetnsChildEnv) == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
  ASSERT_EQ(0, std::system("ip link set lo up"));
  if (std::system("ip link add gdscan0 type veth peer name gdscan1 2>/dev/null") == 0) {
    ASSERT_EQ(0, std::system("ip addr add 192.168.77.1/24 dev gdscan0 && ip addr add 192.168.77.50/24 dev gdscan1 && "
                             "ip link set gdscan0 up && ip link set gdscan1 up"));
  } else {
    // Without veth support both addresses go on the loopback device. They are still private
    // addresses, so the scan treats them the same way.
    ASSERT_EQ(0, std::system("ip addr add 192.168.77.1/24 dev lo && ip addr add 192.168.77.50/32 dev lo"));
  }
  // Scan targets carry no port, so the simulator has to listen on port 80, the HTTP default.
  // Though .50 is local too, the scan of the network around .1 still covers it.
  sim::WiFiSim device({.host = "192.168.77.50", .port = 80, .device_id = "GD-NETNS"});
  ASSERT_TRUE(device.Start());
  WiFiDiscoveryOptions o;
  o.Scan = true;
  // At the default 700 ms per probe, 253 hosts in rounds of 48 take at most about 4.2 s, well
  // within this limit.
  o.Timeout = 20s;
  o.ExpectedDeviceID = "gd-netns";
  auto got = DiscoverWiFiDevice(Context::Background(), o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ("http://192.168.77.50", got->Target);
  EXPECT_EQ("network-scan", got->Source);
  EXPECT_EQ("GD-NETNS", got->Hello.DeviceID);
}

TEST(DiscoveryInNetworkNamespace, FindsTheSimulatedDevice) {
  // The rerun binary has this variable set; skipping here keeps it from starting yet another
  // child.
  if (std::getenv(kNetnsChildEnv) != nullptr) GTEST_SKIP();
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -rn is not permitted here";
  if (std::system("unshare -rn ip link set lo up >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip tool";
  // The test is picked by its name as text, so renaming Inner means changing this string too.
  auto run = glowdeck::testing::RunTestInNetworkNamespace(kNetnsChildEnv, "DiscoveryInNetworkNamespace.Inner");
  ASSERT_TRUE(run.ran) << run.output;
  EXPECT_TRUE(run.Passed()) << run.output;
}

}  // namespace
}  // namespace glowdeck::transport
