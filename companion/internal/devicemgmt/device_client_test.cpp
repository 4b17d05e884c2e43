/*
 * Drives DeviceClient from request building to probe caching, with FakeDevice in place of the
 * network and a fake clock behind steadyNow, so that cache ages are exact. FakeDevice records a
 * request before it can be held, which gives the threaded tests a fixed order: hold, start the
 * probe, wait until the request is recorded, then cancel or release. The fixture ends by releasing
 * the device and waiting for the flights that still use it. The fallback test uses the WiFi
 * simulator instead, and the record tests need no device.
 */
#include "devicemgmt/device_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/target.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::devicemgmt {
namespace {

using namespace std::chrono_literals;

// A device behind a fake round trip: answers with reply(), counts requests
// and can hold them until released.
class FakeDevice {
 public:
  // Called without the lock held and possibly on a flight's thread, so a test replaces it between
  // requests, not while one is running.
  std::function<httpclient::Response(const httpclient::Request&)> reply = [](const httpclient::Request&) {
    return httpclient::Response{.status = 200, .body = R"({"ok":true})"};
  };

  // The round trip captures this, so the FakeDevice must outlive the client and any flight that
  // client has started.
  httpclient::ClientPtr Client() {
    auto c = std::make_shared<httpclient::Client>();
    c->round_trip = [this](const httpclient::Request& req) -> Result<httpclient::Response> {
      // A held request ends when its context does.
      auto wake = req.ctx.OnDone([this] {
        // The context changes outside mu_. Taking the lock before notifying keeps the wake-up from
        // falling between the waiter's test of its condition and its sleep, where it would be
        // lost.
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      {
        std::unique_lock lock(mu_);
        // Recorded before the wait, so WaitRequests can return while the request is still held;
        // the notify below is meant for it.
        requests_.push_back(req);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_ || req.ctx.Done(); });
      }
      // A request whose context has ended fails even if the device was released meanwhile, and
      // reply is not called for it. It still counts in requests_.
      if (auto err = req.ctx.Err()) return Fail(*err);
      return reply(req);
    };
    return c;
  }

  // Needs no notify: it takes away a reason to wake rather than adding one. Requests already past
  // the wait are not affected.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after five seconds and returns false, so a probe that never sends its request fails
    // the test instead of hanging it.
    return cv_.wait_for(lock, 5s, [&] { return requests_.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Returns a copy, because a later request may move the vector's elements. At least one request
  // must have been recorded, as back() on an empty vector is undefined.
  httpclient::Request last() {
    std::lock_guard lock(mu_);
    return requests_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<httpclient::Request> requests_;
};

class DeviceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = DeviceClient::Make(device.Client());
    // Feeds the fake clock's time in as a steady time point, so clock.Advance is what ages cached
    // probes and real time plays no part.
    client->steadyNow = [this] { return std::chrono::steady_clock::time_point(clock.Now().time_since_epoch()); };
  }
  void TearDown() override {
    // A flight may still be held here. Releasing it first lets the wait finish, and the wait must
    // finish before the members are destroyed, because flights reach device through a raw pointer.
    device.Release();
    EXPECT_TRUE(client->WaitForProbes(5s));
  }

  // Declared before client and so destroyed after it, in line with the raw pointer that the
  // client's round trip holds.
  FakeDevice device;
  glowdeck::testing::FakeClock clock;
  std::shared_ptr<DeviceClient> client;
};

TEST_F(DeviceClientTest, JSONRequestCarriesTokenInHeaderOnly) {
  // The target carries an old token in its query and the real one has spaces around it. The URL
  // must come out without the query and the header with "tok".
  ASSERT_TRUE(client->DoJSON(Context::Background(), "POST", "192.168.1.20/?token=old", "/api/x", " tok ",
                             std::string(R"({"a":1})")));
  auto req = device.last();
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("http://192.168.1.20/api/x", req.url);
  EXPECT_EQ("tok", req.headers.Get(kDeviceTokenHeader));
  EXPECT_EQ("application/json", req.headers.Get("Content-Type"));
  EXPECT_EQ(R"({"a":1})", req.body);

  // Neither a body nor a token is given, so both headers must be absent, not present with an empty
  // value.
  ASSERT_TRUE(client->DoJSON(Context::Background(), "GET", "192.168.1.20", "/hello", "", std::nullopt));
  req = device.last();
  EXPECT_FALSE(req.headers.Has("Content-Type"));
  EXPECT_FALSE(req.headers.Has(kDeviceTokenHeader));
}

TEST_F(DeviceClientTest, FormKeysInOrder) {
  // "z" is listed first but sent last, because the map sorts its keys. The two values of "a b"
  // keep their given order, each with the key repeated.
  ASSERT_TRUE(client->DoForm(Context::Background(), "192.168.1.20", "/api/settings", "t",
                             {{"z", {"1"}}, {"a b", {"x&y", "2"}}}));
  auto req = device.last();
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("application/x-www-form-urlencoded", req.headers.Get("Content-Type"));
  EXPECT_EQ("a+b=x%26y&a+b=2&z=1", req.body);
}

// Covers both entry points. The form error is matched with Is as well, since callers identify the
// refusal by the shared error rather than by its text.
TEST_F(DeviceClientTest, NothingIsSentWhileAFirmwareUpdateRuns) {
  client->firmwareUpdateActive = [] { return true; };
  auto json = client->DoJSON(Context::Background(), "GET", "192.168.1.20", "/hello", "", std::nullopt);
  auto form = client->DoForm(Context::Background(), "192.168.1.20", "/x", "", {});
  ASSERT_FALSE(json);
  ASSERT_FALSE(form);
  EXPECT_EQ("Glowdeck firmware update is in progress", json.error().Message());
  EXPECT_TRUE(Is(form.error(), ErrFirmwareUpdateInProgress()));
  EXPECT_EQ(0u, device.count());
}

TEST_F(DeviceClientTest, ErrorAnswersKeepStatusAndAtMost512Bytes) {
  std::string html = "  <html>" + std::string(2000, 'x') + "</html>";
  device.reply = [&](const httpclient::Request& req) {
    httpclient::Response r{.status = 403};
    // Plays the part of a client that honours the cap. The default of 1 MiB is larger than this
    // body, so the cut to 512 bytes has to happen in Do.
    r.body = html.substr(0, static_cast<size_t>(req.max_body_bytes));
    return r;
  };
  DeviceHealth out;
  auto st = client->DoJSON(Context::Background(), "GET", "192.168.1.20", "/health", "", std::nullopt,
                           DecodeInto(out));
  ASSERT_FALSE(st);
  const auto* e = As<DeviceHTTPError>(st.error());
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(403, e->StatusCode);
  // The first 512 bytes start with two spaces, and trimming them leaves 510. In the message below
  // those are the 6 characters of "<html>" and 504 times "x".
  EXPECT_EQ(html.substr(2, 510), e->Body);
  // The status must still be found when the error sits under a wrapper.
  EXPECT_EQ(403, DeviceHTTPStatus(Wrap("probe", st.error())));
  EXPECT_EQ("device status=403 body=\"<html>" + std::string(504, 'x') + "\"", st.error().Message());

  device.reply = [](const httpclient::Request&) { return httpclient::Response{.status = 500, .body = "  oops \n"}; };
  // Sent without a reader, so this covers the path where Do lowers the cap itself; the status and
  // trimmed body are still reported.
  st = client->DoJSON(Context::Background(), "POST", "192.168.1.20", "/x", "", std::nullopt);
  EXPECT_EQ("device status=500 body=\"oops\"", st.error().Message());
}

TEST_F(DeviceClientTest, SuccessBodiesAreReadThroughTheirCap) {
  int64_t seen_cap = 0;
  device.reply = [&](const httpclient::Request& req) {
    seen_cap = req.max_body_bytes;
    // The body is complete JSON and would decode, so the failure below can come from nothing but
    // the truncated flag.
    return httpclient::Response{.status = 200, .body = R"({"ok":true})", .body_truncated = true};
  };
  DeviceHealth out;
  auto st = client->DoJSON(Context::Background(), "GET", "192.168.1.20", "/x", "", std::nullopt, DecodeInto(out));
  EXPECT_FALSE(st);
  EXPECT_EQ(1 << 20, seen_cap);
  EXPECT_FALSE(client->GetHealth(Context::Background(), "192.168.1.20", ""));
  EXPECT_EQ(64 << 10, seen_cap);
  // Without a reader the success body is not wanted.
  EXPECT_TRUE(client->DoJSON(Context::Background(), "POST", "192.168.1.20", "/x", "", std::nullopt));
  // The same truncated reply succeeds here: with no reader, Do returns before it looks at the
  // flag. The 512 shows that the 1 MiB default was replaced.
  EXPECT_EQ(512, seen_cap);

  device.reply = [](const httpclient::Request&) { return httpclient::Response{.status = 200, .body = "not json"}; };
  EXPECT_FALSE(client->DoJSON(Context::Background(), "GET", "192.168.1.20", "/x", "", std::nullopt, DecodeInto(out)));
}

TEST_F(DeviceClientTest, HelloIsNormalisedAndLegacyDevicesRemembered) {
  std::vector<std::string> remembered;
  client->rememberLegacyWiFiDevice = [&](std::string_view id) { remembered.emplace_back(id); };
  device.reply = [](const httpclient::Request&) {
    return httpclient::Response{
        .status = 200,
        .body = R"({"kind":"HELLO","deviceId":" GD-1 ","networkMode":"Legacy-WiFi-Only","capabilities":{}})"};
  };
  // Covers three normalisations: "HELLO" to "hello", " GD-1 " to "GD-1", and the mode to lower
  // case, without which the callback would not fire.
  auto hello = client->GetHello(Context::Background(), "192.168.1.20", "");
  ASSERT_TRUE(hello);
  EXPECT_EQ("GD-1", hello->DeviceID);
  EXPECT_EQ("hello", hello->Kind);
  EXPECT_EQ(std::vector<std::string>{"GD-1"}, remembered);

  device.reply = [](const httpclient::Request&) {
    // The capabilities value is missing, so the JSON breaks off after the id. The read must fail
    // and yet leave the id within reach.
    return httpclient::Response{.status = 200, .body = R"({"kind":"hello","deviceId":"GD-2","capabilities":})"};
  };
  hello = client->GetHello(Context::Background(), "192.168.1.20", "");
  ASSERT_FALSE(hello);
  // The identity is taken from the error itself, so a caller can still tell which device answered
  // although no complete hello exists.
  auto [partial, found] = protocol::HelloIdentity(hello.error());
  EXPECT_TRUE(found);
  EXPECT_EQ("GD-2", partial.DeviceID);
}

TEST_F(DeviceClientTest, WeakSignalComesFromTheClientNotTheDevice) {
  device.reply = [](const httpclient::Request&) {
    return httpclient::Response{.status = 200, .body = R"({"ok":true,"wifi":{"rssi":-85,"weak":true}})"};
  };
  auto health = client->GetHealth(Context::Background(), "192.168.1.20", "");
  ASSERT_TRUE(health);
  // The device said weak, but with no callback set the client's own answer is false.
  EXPECT_FALSE(health->WiFi.Weak);
  std::string asked;
  client->wifiSignalStaysWeak = [&](std::string_view target, int64_t rssi) {
    asked = std::string(target) + " " + std::to_string(rssi);
    return true;
  };
  health = client->GetHealth(Context::Background(), "192.168.1.20", "");
  EXPECT_TRUE(health->WiFi.Weak);
  // The callback gets the target as the caller wrote it and the reading from the reply, -85,
  // rather than the device's own verdict.
  EXPECT_EQ("192.168.1.20 -85", asked);
}

TEST_F(DeviceClientTest, ProbeCacheSharesAFlightAndReusesResultsFor750ms) {
  device.Hold();
  std::optional<Result<DeviceHealth>> a, b;
  std::thread first([&] { a = client->GetHealthProbe(Context::Background(), "192.168.1.20", "t", 1s); });
  ASSERT_TRUE(device.WaitRequests(1));
  // Spelled with a trailing slash and a padded token to show that both spellings share one key.
  // Whether this thread joins the flight or finds its stored result, the fake clock stands still,
  // so one request is right either way.
  std::thread second([&] { b = client->GetHealthProbe(Context::Background(), "192.168.1.20/", " t ", 1s); });
  device.Release();
  first.join();
  second.join();
  ASSERT_TRUE(*a);
  ASSERT_TRUE(*b);
  EXPECT_EQ(1u, device.count());

  // At an age of 500 ms the result is reused. The next step brings it to exactly 750 ms, which
  // already counts as expired, so a second request goes out.
  clock.Advance(500ms);
  EXPECT_TRUE(client->GetHealthProbe(Context::Background(), "192.168.1.20", "t", 1s));
  EXPECT_EQ(1u, device.count());
  clock.Advance(250ms);
  EXPECT_TRUE(client->GetHealthProbe(Context::Background(), "192.168.1.20", "t", 1s));
  EXPECT_EQ(2u, device.count());
  // Another token is another key.
  EXPECT_TRUE(client->GetHealthProbe(Context::Background(), "192.168.1.20", "u", 1s));
  EXPECT_EQ(3u, device.count());
  // Clear forgets stored results.
  client->ClearProbes();
  // The clock has not moved since the previous probe, so without the clear this one would have
  // been answered from the cache.
  EXPECT_TRUE(client->GetHealthProbe(Context::Background(), "192.168.1.20", "u", 1s));
  EXPECT_EQ(4u, device.count());
}

TEST_F(DeviceClientTest, FailuresAreCachedLikeValues) {
  device.reply = [](const httpclient::Request&) { return httpclient::Response{.status = 503, .body = "busy"}; };
  auto first = client->GetHelloProbe(Context::Background(), "192.168.1.20", "", 1s);
  ASSERT_FALSE(first);
  device.reply = [](const httpclient::Request&) {
    return httpclient::Response{.status = 200, .body = R"({"kind":"hello","deviceId":"GD-1"})"};
  };
  // The device would answer properly by now, yet at 749 ms the stored 503 is still served; one
  // more millisecond reaches the limit and the new hello comes through.
  clock.Advance(749ms);
  auto again = client->GetHelloProbe(Context::Background(), "192.168.1.20", "", 1s);
  ASSERT_FALSE(again);
  EXPECT_EQ(503, DeviceHTTPStatus(again.error()));
  EXPECT_EQ(1u, device.count());
  clock.Advance(1ms);
  EXPECT_TRUE(client->GetHelloProbe(Context::Background(), "192.168.1.20", "", 1s));
  EXPECT_EQ(2u, device.count());
}

// The wall clock may be set back (time sync, the user); a cached answer
// still ages by the time that really passed.
TEST(DeviceManagerProbeClock, WallClockSteppingBackDoesNotServeAStaleAnswer) {
  FakeDevice device;
  device.reply = [](const httpclient::Request&) { return httpclient::Response{.status = 404, .body = "gone"}; };
  glowdeck::testing::FakeClock wall;
  // Atomic because probes run apart from the test's thread, which moves this clock between calls.
  std::atomic<std::chrono::steady_clock::time_point> steady{std::chrono::steady_clock::time_point{}};
  DeviceManager m(device.Client());
  m.now = [&] { return wall.Now(); };
  // Set after the manager has built its client, so the client has to look the clock up when it
  // probes, not keep the one it found at construction.
  m.steadyNow = [&] { return steady.load(); };

  auto first = m.client->GetHelloProbe(Context::Background(), "192.168.1.20", "", 1s);
  ASSERT_FALSE(first);
  EXPECT_EQ(404, DeviceHTTPStatus(first.error()));
  device.reply = [](const httpclient::Request&) {
    return httpclient::Response{.status = 200, .body = R"({"kind":"hello","deviceId":"GD-1"})"};
  };
  // By the wall clock the stored 404 would now have an age of minus one hour and look fresh. By
  // the steady clock it is 1 s old, past the 750 ms limit, so the device is asked again.
  wall.Set(wall.Now() - 1h);
  steady = steady.load() + 1s;
  auto again = m.client->GetHelloProbe(Context::Background(), "192.168.1.20", "", 1s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ("GD-1", again->DeviceID);
  EXPECT_EQ(2u, device.count());
  // Within the cache time on the monotonic clock the answer is reused,
  // however far the wall clock jumps ahead.
  wall.Advance(2h);
  steady = steady.load() + 500ms;
  EXPECT_TRUE(m.client->GetHelloProbe(Context::Background(), "192.168.1.20", "", 1s));
  EXPECT_EQ(2u, device.count());
}

TEST_F(DeviceClientTest, CancelledWaiterLeavesAtOnceAndTheFlightStillStores) {
  device.Hold();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<DeviceHealth>> waited;
  std::thread waiter([&] { waited = client->GetHealthProbe(ctx, "192.168.1.20", "", 5s); });
  // Without this wait the cancel could come before the probe has started its flight, and there
  // would be nothing for the later caller to find.
  ASSERT_TRUE(device.WaitRequests(1));
  cancel();
  waiter.join();  // returns although the device still holds the request
  ASSERT_FALSE(*waited);
  EXPECT_TRUE(Is(waited->error(), ContextCanceled()));

  // Uses the same key with a live context. It either joins the running flight or reads what that
  // flight stored; a count of one shows that the first caller's cancel did not end it.
  std::optional<Result<DeviceHealth>> late;
  std::thread joiner([&] { late = client->GetHealthProbe(Context::Background(), "192.168.1.20", "", 5s); });
  device.Release();
  joiner.join();
  EXPECT_TRUE(*late);
  EXPECT_EQ(1u, device.count());
}

// A flight nobody waits for any more still ends when its owner stops: it
// runs on the flight context, not on the context of the caller that began it.
TEST_F(DeviceClientTest, FlightsEndWithTheFlightContext) {
  device.Hold();
  auto [owner, stop] = WithCancel(Context::Background());
  // Set before the probe starts, because the flight picks its context when it begins.
  client->flightContext = owner;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([&, c = ctx] { (void)client->GetHelloProbe(c, "192.168.1.20", "", 600s); });
  ASSERT_TRUE(device.WaitRequests(1));
  // Ends the waiting caller alone. The device is still held, so the flight goes on until stop()
  // ends the owner's context.
  cancel();
  waiter.join();
  stop();
  // Bounded far below the probe's own time limit.
  EXPECT_TRUE(client->WaitForProbes(60s));
}

TEST_F(DeviceClientTest, ZeroTimeoutBypassesTheCache) {
  EXPECT_TRUE(client->GetHealthProbe(Context::Background(), "192.168.1.20", "", 0s));
  EXPECT_TRUE(client->GetHealthProbe(Context::Background(), "192.168.1.20", "", 0s));
  EXPECT_EQ(2u, device.count());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A bypassed probe runs on the caller's context, so the cancellation reaches the read itself.
  // The device still records this request, making it the third of the four counted below.
  auto bounded = client->GetHealthProbe(ctx, "192.168.1.20", "", 0s);
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(Is(bounded.error(), ContextCanceled()));
  // A zero cache time turns caching off even though this probe has a positive timeout, so a new
  // request is sent.
  client->probeCacheTime = 0s;
  EXPECT_TRUE(client->GetHealthProbe(Context::Background(), "192.168.1.20", "", 1s));
  EXPECT_EQ(4u, device.count());
}

TEST(TokenFallback, RefusedTokenThenAnswerWithout) {
  sim::WiFiSim sim({.device_id = "GD-FALLBACK"});
  ASSERT_TRUE(sim.Start());
  sim.AddFault({.method = "GET", .path = "/hello", .kind = sim::FaultKind::kWrongToken});
  auto client = DeviceClient::Make(httpclient::NewClient(5s));
  auto got = client->GetHelloProbeWithTokenFallback(Context::Background(), sim.BaseURL(), " stale ", 2s);
  EXPECT_FALSE(got.Err) << MessageOf(got.Err);
  EXPECT_EQ("GD-FALLBACK", got.Hello.DeviceID);
  EXPECT_EQ("", got.UsedToken);
  EXPECT_TRUE(got.TokenRejected);
  auto requests = sim.Requests();
  ASSERT_EQ(2u, requests.size());
  // The token arrives trimmed in the first request and is absent, not empty, in the second.
  EXPECT_EQ("stale", requests[0].token);
  EXPECT_FALSE(requests[1].token.has_value());

  // A good token: one probe, the token used.
  got = client->GetHelloProbeWithTokenFallback(Context::Background(), sim.BaseURL(), "fresh", 2s);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ("fresh", got.UsedToken);
  EXPECT_FALSE(got.TokenRejected);

  // Both refused: the first error, the token kept. (A fresh client: the
  // tokenless answer above is still cached.)
  client = DeviceClient::Make(httpclient::NewClient(5s));
  // Two refusals are needed, one for the probe with the token and one for the probe without; with
  // one, the second probe would succeed.
  sim.AddFault({.method = "GET", .path = "/hello", .kind = sim::FaultKind::kStatus, .times = 2, .status = 403});
  got = client->GetHelloProbeWithTokenFallback(Context::Background(), sim.BaseURL(), "other", 2s);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(403, DeviceHTTPStatus(*got.Err));
  EXPECT_EQ("other", got.UsedToken);
  EXPECT_TRUE(got.TokenRejected);
  EXPECT_TRUE(got.Hello.DeviceID.empty());
  EXPECT_TRUE(client->WaitForProbes(5s));
}

TEST(DeviceRecords, DeviceFromHelloAndKeyOrder) {
  protocol::DeviceHello hello;
  hello.Kind = "hello";
  hello.DeviceID = "GD-1";
  hello.Board = "esp32-lilygo-t-display-s3";
  hello.Firmware = "1.4.2";
  hello.NetworkMode = "Station";
  // The target holds credentials and a token in its query, and the held token is padded; none of
  // these may show up in the public record.
  auto info = DeviceFromHello("http://u:p@192.168.1.20/?token=abc", " tok ", hello);
  EXPECT_EQ("http://192.168.1.20", info.Target);
  EXPECT_TRUE(info.Connected);
  EXPECT_TRUE(info.Paired);
  ASSERT_TRUE(info.Capabilities);
  JsonWriter w;
  record::Write(w, info);
  std::string json = w.text();
  // A position of 0 means the text starts with this, which fixes the order of the keys as well as
  // their values; a substring found further in would fail.
  EXPECT_EQ(0u, json.find(R"({"target":"http://192.168.1.20","deviceId":"GD-1","networkMode":"station",)"
                          R"("connected":true,"paired":true,"ready":false,"active":false,)"
                          R"("board":"esp32-lilygo-t-display-s3","firmware":"1.4.2","capabilities":{)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(},"legacyCableAnswered":false})")) << json;
  // Pairing is shown as a flag, so the token's text must not occur anywhere in the output.
  EXPECT_EQ(std::string::npos, json.find("tok"));

  // Unknown capabilities (no hello kind): not connected, no block, not paired.
  info = DeviceFromHello("192.168.1.20", "  ", protocol::DeviceHello{});
  // Without a hello kind the capabilities are unknown, which leaves the device unconnected and its
  // block unset; a token of only spaces does not count as paired.
  EXPECT_FALSE(info.Connected);
  EXPECT_FALSE(info.Paired);
  EXPECT_FALSE(info.Capabilities);

  DeviceSearchEntry entry{.Target = "cable://glowdeck", .Transport = "cable", .Board = "b"};
  JsonWriter e;
  record::Write(e, entry);
  // Empty firmware and a false rescue are left out, while known and active are written even when
  // false. Setting rescue below makes its key appear at the end.
  EXPECT_EQ(R"({"target":"cable://glowdeck","transport":"cable","board":"b","known":false,"active":false})", e.text());
  entry.Rescue = true;
  JsonWriter r;
  record::Write(r, entry);
  EXPECT_TRUE(r.text().ends_with(R"("active":false,"rescue":true})"));
}

TEST(DeviceRecords, HealthReadsLeniently) {
  DeviceHealth h;
  // The decoder keeps a reference to h, so it is called at once while h is alive. The input mixes
  // an upper-case key, an unknown key, nulls and text after the first value, and none of them may
  // fail the read.
  auto st = DecodeInto(h)(
      R"({"OK":true,"system":{"bootId":"b","uptimeMs":18446744073709551615,"resetCount":3},"extra":1,)"
      R"("display":{"activeTheme":"crt","themeSpec":{"renderOk":null,"renderFailures":2}},)"
      R"("render":{"fullCount":5,"partialCount":null,"lastKind":"usage"},"standby":null} trailing)");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(h.OK);
  // The largest unsigned 64-bit value, 2^64 - 1. Reading it through a double would round it, so
  // this shows that integers are kept exact.
  EXPECT_EQ(18446744073709551615ull, h.System.UptimeMs);
  EXPECT_EQ(3u, h.System.ResetCount);
  EXPECT_EQ("crt", h.Display.ActiveTheme);
  // A null leaves an optional field unset, which keeps "not reported" apart from false or zero.
  EXPECT_FALSE(h.Display.ThemeSpec.RenderOk.has_value());
  EXPECT_EQ(5u, h.Render.FullCount);
  EXPECT_FALSE(h.Render.PartialCount);
  EXPECT_FALSE(h.Standby);
}

TEST(SupportsTransport, ExactEntryAfterNormalising) {
  protocol::DeviceHello hello;
  hello.Capabilities.Transport.Supported = {" USB ", "wifi"};
  EXPECT_TRUE(SupportsTransport(" Usb", hello));
  EXPECT_TRUE(SupportsTransport("wifi", hello));
  // "wi" is the start of a listed entry, so a prefix or substring match would wrongly accept it.
  EXPECT_FALSE(SupportsTransport("wi", hello));
}

}  // namespace
}  // namespace glowdeck::devicemgmt
