/*
 * Exercises the gate from key to client: which URLs share a key, how two requests to one display
 * queue while another display answers, what a cancelled waiter leaves behind, and what a second
 * release does. Simulated displays count the requests that reach them, and the last test uses a
 * fake layer in place of the network.
 */
#include "transport/device_gate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "transport/wifi_transport.hpp"

namespace glowdeck::transport {
namespace {

using namespace std::chrono_literals;

TEST(DeviceGateKey, SchemeAndHostWithPort) {
  EXPECT_EQ(*DeviceGateKey("HTTP://192.168.1.40:80/x"), *DeviceGateKey("http://192.168.1.40:80/y?z"));
  EXPECT_NE(*DeviceGateKey("http://192.168.1.40"), *DeviceGateKey("http://192.168.1.40:80"));
  EXPECT_NE(*DeviceGateKey("http://192.168.1.40"), *DeviceGateKey("https://192.168.1.40"));
  EXPECT_EQ("http://glowdeck.local", *DeviceGateKey("http://GlowDeck.LOCAL/hello"));
}

TEST(DeviceGate, OneExchangePerDisplayWhileOthersGoOn) {
  sim::WiFiSim a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  // One delay for each of the two health reads, so the first still occupies the display while the
  // checks below run.
  a.AddFault({.path = "/health", .kind = sim::FaultKind::kDelay, .times = 2, .delay = 1500ms});
  WiFiTransport wifi;

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (wifi.DeviceHealth({a.BaseURL()})) ++ok;
    });
    if (i == 0) {
      // The second thread starts only after the first request has arrived, so it is sure to find
      // the gate taken.
      ASSERT_TRUE(a.WaitInFlight(1));
    }
  }
  // The other display answers while the first one is busy, and the second
  // request to the busy one has not been sent.
  ASSERT_TRUE(wifi.DeviceHealth({b.BaseURL()}));
  EXPECT_EQ(1u, a.Requests().size());
  for (auto& t : threads) t.join();
  EXPECT_EQ(2, ok.load());
  EXPECT_EQ(1, a.MaxInFlight());
  EXPECT_EQ(2u, a.Requests().size());
}

TEST(DeviceGate, CancelledWaiterSendsNothing) {
  sim::WiFiSim s;
  ASSERT_TRUE(s.Start());
  // The path differs from the waiter's /hello, yet both use one gate because the key leaves the
  // path out.
  auto held = AcquireDeviceHTTPGate(Context::Background(), s.BaseURL() + "/anything");
  ASSERT_TRUE(held);

  auto client = SerializeDeviceHTTPClient(httpclient::NewClient(5s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Written by the waiter thread and read only after join, so it needs no lock.
  std::optional<Error> err;
  std::thread waiter([&, ctx = ctx] {
    httpclient::Request req;
    req.url = s.BaseURL() + "/hello";
    req.ctx = ctx;
    auto res = client->Do(req);
    if (!res) err = res.error();
  });
  // Lets the waiter reach the queue. If it is slower than this, the check for an ended context
  // gives the same error.
  std::this_thread::sleep_for(100ms);
  cancel();
  waiter.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ContextCanceled()));
  EXPECT_TRUE(s.Requests().empty());

  (*held)();
  httpclient::Request req;
  req.url = s.BaseURL() + "/hello";
  ASSERT_TRUE(client->Do(req));
  EXPECT_EQ(1u, s.Requests().size());
}

TEST(DeviceGate, ReleasingTwiceFreesOnce) {
  const std::string url = "http://192.0.2.10:1234";
  auto first = AcquireDeviceHTTPGate(Context::Background(), url);
  ASSERT_TRUE(first);
  (*first)();
  (*first)();
  auto second = AcquireDeviceHTTPGate(Context::Background(), url);
  ASSERT_TRUE(second);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // The second holder still has the gate, so this waits out its 100 ms. If the extra release had
  // been stored up as a free slot, it would get in.
  auto third = AcquireDeviceHTTPGate(ctx, url);
  cancel();
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(third.error(), DeadlineExceeded()));
  (*second)();
}

TEST(SerializeDeviceHTTPClient, CopiesSettingsAndWrapsOnce) {
  auto plain = std::make_shared<httpclient::Client>();
  plain->timeout = 7s;
  int calls = 0;
  plain->round_trip = [&](const httpclient::Request& r) -> Result<httpclient::Response> {
    ++calls;
    EXPECT_TRUE(r.close);
    return httpclient::Response{.status = 204};
  };
  auto once = SerializeDeviceHTTPClient(plain);
  auto twice = SerializeDeviceHTTPClient(once);
  EXPECT_EQ(7s, twice->timeout);
  EXPECT_FALSE(twice->follow_redirects);
  auto* outer = twice->round_trip.target<SerializedDeviceRoundTripper>();
  ASSERT_NE(nullptr, outer);
  // A second gate layer inside the first would wait for the gate its own outer layer holds.
  EXPECT_EQ(nullptr, outer->base.target<SerializedDeviceRoundTripper>());
  // The original is left as it was.
  EXPECT_EQ(nullptr, plain->round_trip.target<SerializedDeviceRoundTripper>());

  httpclient::Request req;
  req.url = "http://192.0.2.11/hello";
  // Starts as false so that the fake layer's check proves the wrapper sets it.
  req.close = false;
  auto res = twice->Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(204, res->status);
  EXPECT_EQ(1, calls);
}

}  // namespace
}  // namespace glowdeck::transport
