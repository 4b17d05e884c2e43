/*
 * Checks the transport against a simulator started afresh for each fixture test, and its plain
 * rules with tables or a stubbed client. A test queues faults, makes a call and then compares the
 * error text, the requests the simulator logged and the waits that the replaced sleep recorded. A
 * fault is used up by one matching request unless its times field says otherwise, and faults for
 * the same route are served in the order they were added. Logged requests and waits add up over a
 * test, so later counts include earlier calls unless they are cleared.
 */
#include "transport/wifi_transport.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/text.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::transport {
namespace {

using namespace std::chrono_literals;
using sim::FaultKind;
using sim::FaultRule;

// A simulator with a paired device and a transport whose waits are recorded
// instead of slept.
class WiFiTransportTest : public ::testing::Test {
 protected:
  // The replaced sleep returns at once, so paced uploads and retries take no real time. It
  // captures the fixture, and copies made from wifi record into the same list.
  void SetUp() override {
    ASSERT_TRUE(sim.Start());
    wifi.sleep = [this](const Context&, Duration d) -> Status {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      return Ok();
    };
  }

  // The trailing slash is deliberate: it sends each call through the normalisation, which must
  // remove it before a route is appended.
  DeviceTarget Target() const { return {sim.BaseURL() + "/", std::string(kToken)}; }
  std::vector<Duration> Sleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }
  // Compares the path without its query, so uploads to "/assets?path=..." count under "/assets".
  int Count(std::string_view method, std::string_view path) {
    int n = 0;
    for (const auto& r : sim.Requests()) n += r.method == method && r.path == path;
    return n;
  }

  static constexpr std::string_view kToken = "tok-123";
  // Starts out with the same token that Target sends, so requests are accepted until a test
  // changes it with SetToken.
  sim::WiFiSim sim{{.token = std::string(kToken)}};
  WiFiTransport wifi;
  std::mutex mu;
  std::vector<Duration> sleeps;
};

// Calls each operation once, then checks the log as a whole. The upload comes before the
// activations and the delete that name its file.
TEST_F(WiFiTransportTest, TokenTravelsOnlyInTheHeaderOfTheRoutesThatNeedIt) {
  ASSERT_TRUE(wifi.DeviceCapabilities(Target()));
  ASSERT_TRUE(wifi.SendLine(Target(), R"({"v":2,"provider":"codex"})"));
  ASSERT_TRUE(wifi.DeviceHealth(Target()));
  ASSERT_TRUE(wifi.DeviceAssets(Target()));
  ASSERT_TRUE(wifi.UploadAsset(Target(), "themes/a.json", "", "{}"));
  ASSERT_TRUE(wifi.ActivateStoredTheme(Target(), " themes/a.json "));
  ASSERT_TRUE(wifi.ActivateScreensaver(Target(), "themes/a.json"));
  ASSERT_TRUE(wifi.DeleteAsset(Target(), "themes/a.json"));
  auto token = wifi.PairDevice(Target());
  ASSERT_TRUE(token) << token.error().Message();
  // Compared with the simulator's current token, as the one handed out by pairing need not be the
  // one sent with the request.
  EXPECT_EQ(sim.Token(), *token);

  // Maps each expected route to whether it must carry the token. Only the two plain reads, health
  // and the listing, go without.
  const std::map<std::string, bool> wants = {
      {"GET /hello", true},         {"POST /frame", true},
      {"GET /health", false},       {"GET /assets", false},
      {"POST /assets", true},       {"DELETE /assets", true},
      {"POST /theme/active", true}, {"POST /screensaver/active", true},
      {"POST /api/pair", true},
  };
  std::set<std::string> seen;
  for (const auto& r : sim.Requests()) {
    std::string key = r.method + " " + r.path;
    SCOPED_TRACE(key);
    seen.insert(key);
    // Together with the size comparison after the loop this works both ways: a route outside the
    // table fails here, and a listed route that was never called leaves the set too small.
    ASSERT_TRUE(wants.contains(key));
    EXPECT_EQ(wants.at(key), r.token.has_value());
    if (r.token) {
      EXPECT_EQ(kToken, *r.token);
    }
    // The target includes the query, so this catches a token that leaks into the URL.
    EXPECT_EQ(std::string::npos, r.target.find(kToken));
    EXPECT_EQ("close", r.connection);
  }
  EXPECT_EQ(wants.size(), seen.size());
  // The activation body carries the trimmed path; the frame goes as given.
  for (const auto& r : sim.Requests()) {
    if (r.path == "/theme/active") {
      EXPECT_EQ(R"({"path":"themes/a.json"})", r.body);
    }
    if (r.path == "/frame") {
      EXPECT_EQ(R"({"v":2,"provider":"codex"})", r.body);
      EXPECT_EQ("application/json", r.content_type);
    }
  }
  EXPECT_EQ("themes/a.json", sim.ScreensaverPath());
  // One frame must cause one render; whether the simulator drew all or part of the screen does not
  // matter, hence the sum.
  EXPECT_EQ(1u, sim.FullRenders() + sim.PartialRenders());
}

TEST_F(WiFiTransportTest, CapabilitiesComeFromTheHello) {
  auto caps = wifi.DeviceCapabilities(Target());
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_TRUE(caps->Known);
  EXPECT_EQ("GD-SIM-0001", caps->DeviceID);
  EXPECT_EQ(2, caps->NegotiatedProtocolVersion);
  EXPECT_EQ("wifi", caps->ActiveTransport);

  // This hello lacks the capabilities but still names the device. The call must fail, yet the
  // identity must survive in the wrapped error.
  sim.AddFault({.path = "/hello", .kind = FaultKind::kTruncatedHello});
  caps = wifi.DeviceCapabilities(Target());
  ASSERT_FALSE(caps);
  EXPECT_EQ("decode device hello: Glowdeck /hello arrived without capabilities", caps.error().Message());
  auto [hello, ok] = protocol::HelloIdentity(caps.error());
  EXPECT_TRUE(ok);
  EXPECT_EQ("GD-SIM-0001", hello.DeviceID);

  auto resolved = wifi.ResolvePort({" " + sim.BaseURL() + "// ", std::string(kToken)});
  ASSERT_TRUE(resolved);
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the comma inside the braces.
  EXPECT_EQ((DeviceTarget{sim.BaseURL(), std::string(kToken)}), *resolved);
  EXPECT_EQ("wifi", wifi.Name());
}

TEST_F(WiFiTransportTest, RepliesAreCheckedAndCapped) {
  // A redirect is a refusing reply, never followed.
  sim.AddFault({.path = "/hello", .kind = FaultKind::kRedirect, .location = "/moved"});
  auto caps = wifi.DeviceCapabilities(Target());
  ASSERT_FALSE(caps);
  EXPECT_EQ(R"(get device hello: status=302 body="")", caps.error().Message());
  // The refused redirect alone would not show that the client stayed put; the empty count for its
  // location does.
  EXPECT_EQ(0, Count("GET", "/moved"));

  // Error bodies are shown trimmed and cut at 512 bytes.
  sim.AddFault({.path = "/frame", .status = 503, .body = "  " + std::string(600, 'e')});
  auto st = wifi.SendLine(Target(), "{}");
  ASSERT_FALSE(st);
  // The two leading spaces count toward the 512 bytes and are trimmed afterwards, which leaves 510
  // letters.
  EXPECT_EQ("post frame: status=503 body=\"" + std::string(510, 'e') + "\"", st.error().Message());

  // A success whose body is past its cap is refused.
  const std::string huge = R"({"ok":true,"pad":")" + std::string(70000, 'x') + "\"}";
  // The body is a little over 70000 bytes, beyond the 65536 allowed for health and hello.
  sim.AddFault({.path = "/health", .status = 200, .body = huge});
  auto health = wifi.DeviceHealthSnapshot(Target());
  ASSERT_FALSE(health);
  EXPECT_EQ("decode device health: reply body larger than 65536 bytes", health.error().Message());
  sim.AddFault({.path = "/hello", .status = 200, .body = huge});
  caps = wifi.DeviceCapabilities(Target());
  ASSERT_FALSE(caps);
  // Hello has no length test of its own: the cut body fails in the decoder, so only the start of
  // the message is fixed here.
  EXPECT_TRUE(caps.error().Message().starts_with("decode device hello: ")) << caps.error().Message();

  // A refused token is a status like any other.
  sim.SetToken("other");
  st = wifi.ActivateStoredTheme(Target(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(R"(post theme activation: status=401 body="{\"ok\":false,\"error\":\"unauthorized\"}")",
            st.error().Message());

  // The body is valid JSON with a field of the wrong type, so the failure comes from the decoder
  // and not from the parser.
  sim.AddFault({.method = "GET", .path = "/assets", .status = 200, .body = R"({"assets":"nope"})"});
  auto assets = wifi.DeviceAssets(Target());
  ASSERT_FALSE(assets);
  EXPECT_EQ("decode device assets: json: cannot unmarshal string into field assets of type array",
            assets.error().Message());
}

// Sets the two ways of losing a connection side by side: a close without reply is a success for a
// frame, a reset is not.
TEST_F(WiFiTransportTest, FrameClosedWithoutReplyCountsAsDelivered) {
  sim.AddFault({.path = "/frame", .kind = FaultKind::kCloseWithoutReply});
  EXPECT_TRUE(wifi.SendLine(Target(), "{}"));
  sim.AddFault({.path = "/frame", .kind = FaultKind::kReset});
  auto st = wifi.SendLine(Target(), "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("post frame: Post \"" + sim.BaseURL() + "/frame\": "))
      << st.error().Message();
  EXPECT_NE(std::string::npos, st.error().Message().find("connection reset by peer")) << st.error().Message();
  // The same error would earn an upload another attempt; SendLine reports it after one.
  EXPECT_TRUE(RetryableAssetError(st.error()));
}

TEST(WiFiTransportTimeouts, FramesAndUploads) {
  EXPECT_EQ(20s, FrameTimeout(0s));
  EXPECT_EQ(20s, FrameTimeout(5s));
  EXPECT_EQ(60s, FrameTimeout(60s));
  EXPECT_EQ(30s, AssetUploadTimeout(0, 5s));
  // 10000 bytes take about 1.2 s, and with the 15 s added that is still below the lower limit of
  // 30 s.
  EXPECT_EQ(30s, AssetUploadTimeout(10000, 5s));
  // 1048576 / 8192 = 128 s, plus 15 s.
  EXPECT_EQ(143s, AssetUploadTimeout(1 << 20, 5s));
  // 512 s + 15 s = 527 s exceeds the upper limit, which only a larger client timeout can lift, as
  // in the next line.
  EXPECT_EQ(300s, AssetUploadTimeout(4 << 20, 5s));
  EXPECT_EQ(600s, AssetUploadTimeout(4 << 20, 600s));
  EXPECT_EQ(30s, AssetUploadTimeout(1, 0s));

  // The request itself runs under those limits.
  std::vector<Duration> seen;
  auto client = std::make_shared<httpclient::Client>();
  client->timeout = 5s;
  // Stands in for the network and notes how much time each request has left. The reply is a valid
  // empty listing, which the upload's first step needs; the frame and the upload look only at its
  // status.
  client->round_trip = [&](const httpclient::Request& r) -> Result<httpclient::Response> {
    seen.push_back(*r.ctx.Remaining());
    return httpclient::Response{.status = 200, .body = R"({"assets":[]})"};
  };
  WiFiTransport wifi(client);
  wifi.sleep = [](const Context&, Duration) { return Ok(); };
  ASSERT_TRUE(wifi.SendLine({"192.0.2.7"}, "{}"));
  // The stub never calls the body reader, so the 4 MiB are not paced and only the limit is tested.
  ASSERT_TRUE(wifi.UploadAsset({"192.0.2.7"}, "a.gif", "", std::string(4 << 20, 'g')));
  ASSERT_EQ(3u, seen.size());  // frame, listing, upload
  EXPECT_GT(seen[0], 19s);
  EXPECT_LE(seen[0], 20s);
  // The listing keeps the client's own 5 s although it belongs to the upload; only the upload
  // request gets the longer limit.
  EXPECT_LE(seen[1], 5s);
  EXPECT_GT(seen[2], 299s);
}

TEST(RetryableAssetError, Table) {
  EXPECT_FALSE(RetryableAssetError(std::nullopt));
  EXPECT_TRUE(RetryableAssetError(DeadlineExceeded()));
  // Wrapping must not hide the cause, because errors reach callers with a prefix.
  EXPECT_TRUE(RetryableAssetError(Wrap("post asset a", httpclient::ErrEOF())));
  EXPECT_TRUE(RetryableAssetError(httpclient::ErrUnexpectedEOF()));
  // The capital letter checks that the text is compared without regard to case.
  EXPECT_TRUE(RetryableAssetError(NewError("write tcp 1.2.3.4:80: write: Broken pipe")));
  EXPECT_TRUE(RetryableAssetError(NewError("dial tcp 1.2.3.4:80: connect: connection refused")));
  EXPECT_TRUE(RetryableAssetError(NewError("http: server closed idle connection")));
  // A name that does not resolve and a cancelled context are not among the passing failures, so
  // neither is tried again.
  EXPECT_FALSE(RetryableAssetError(NewError("dial tcp: lookup: no such host")));
  EXPECT_FALSE(RetryableAssetError(ContextCanceled()));
}

TEST_F(WiFiTransportTest, UploadIsPacedAndStoresTheFile) {
  const std::string data(5000, 'q');
  // The blanks around the path must be trimmed, and the blank file name must be replaced by the
  // last part of that path, "x y.gif".
  ASSERT_TRUE(wifi.UploadAsset(Target(), " themes/x y.gif ", "  ", data));
  auto assets = sim.Assets();
  ASSERT_EQ(1u, assets.size());
  EXPECT_EQ("themes/x y.gif", assets[0].path);
  EXPECT_EQ(data, assets[0].data);
  // The copy is kept in a variable because post refers into it. The upload is the last entry,
  // after the listing that UploadAsset asks for first.
  const auto posts = sim.Requests();
  const auto& post = posts.back();
  EXPECT_EQ(
      "/assets?path=themes%2Fx+y.gif&hash="
      "2c4922b7659befab6ab40a98e2774a4b",
      post.target)
      << "hash is the MD5 of the data";
  EXPECT_EQ("x y.gif", post.file_name);
  EXPECT_TRUE(post.content_type.starts_with("multipart/form-data; boundary="));

  // Every piece is at most 512 bytes, and together they take the body's
  // length at 8192 bytes per second.
  Duration total{0};
  const auto waits = Sleeps();
  for (Duration d : waits) {
    // A full piece of 512 bytes waits 62.5 ms; shorter ones wait less.
    EXPECT_LE(d, std::chrono::nanoseconds(512LL * 1'000'000'000 / 8192));
    total += d;
  }
  // The form's boundaries and headers are sent and paced too, so the length must exceed the 5000
  // bytes of data.
  ASSERT_GT(post.content_length, 5000);
  const auto expected = std::chrono::nanoseconds(post.content_length * 1'000'000'000 / 8192);
  // Each wait is rounded down to whole nanoseconds, so the sum may fall slightly short; 1 ms of
  // tolerance covers that.
  EXPECT_NEAR(expected.count(), total.count(), 1'000'000);
  // Pieces can be smaller than 512 bytes but not larger, so this is the least number of waits.
  EXPECT_GE(static_cast<int64_t>(waits.size()), post.content_length / 512);
}

TEST_F(WiFiTransportTest, UploadBrokenOffAfterStoringCountsAsDone) {
  // With after_handler the simulator stores the file before it resets the connection. The earlier
  // listing was empty, so finding 8 bytes afterwards proves that the upload arrived.
  sim.AddFault({.method = "POST", .path = "/assets", .kind = FaultKind::kReset, .after_handler = true});
  std::vector<AssetUploadRetry> retries;
  auto observed = wifi.WithAssetUploadRetryObserver([&](const AssetUploadRetry& r) { retries.push_back(r); });
  observed.sleep = wifi.sleep;
  ASSERT_TRUE(observed.UploadAsset(Target(), "a.gif", "a.gif", "GIF89a-1"));
  EXPECT_EQ(1, Count("POST", "/assets"));
  EXPECT_TRUE(retries.empty());

  // The same file was there before: the listing proves nothing, so it is
  // sent again.
  sim.AddFault({.method = "POST", .path = "/assets", .kind = FaultKind::kReset, .after_handler = true});
  // The new data differs but is also 8 bytes long, so the size cannot tell old from new and the
  // commit check stays off.
  ASSERT_TRUE(observed.UploadAsset(Target(), "a.gif", "a.gif", "GIF89a-2"));
  // One request from the first upload and two from this one.
  EXPECT_EQ(3, Count("POST", "/assets"));
  ASSERT_EQ(1u, retries.size());
  EXPECT_EQ("a.gif", retries[0].DevicePath);
  EXPECT_EQ(1, retries[0].Attempt);
  EXPECT_EQ(3, retries[0].MaxAttempts);
  ASSERT_TRUE(retries[0].Err);
  EXPECT_TRUE(retries[0].Err->Message().starts_with("post asset a.gif: ")) << retries[0].Err->Message();
  EXPECT_EQ(0, retries[0].StatusCode);
}

TEST_F(WiFiTransportTest, UploadRetriesOnlyPassingFailures) {
  std::vector<AssetUploadRetry> retries;
  auto observed = wifi.WithAssetUploadRetryObserver([&](const AssetUploadRetry& r) { retries.push_back(r); });
  observed.sleep = wifi.sleep;

  // 413 lies outside the statuses worth repeating, so a single request and no report are expected.
  sim.AddFault({.method = "POST", .path = "/assets", .status = 413, .body = "too big"});
  auto st = observed.UploadAsset(Target(), "big.gif", "", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(R"(post asset big.gif: status=413 body="too big")", st.error().Message());
  EXPECT_EQ(1, Count("POST", "/assets"));
  EXPECT_TRUE(retries.empty());

  sim.AddFault({.method = "POST", .path = "/assets", .times = 3, .status = 503, .body = "busy"});
  st = observed.UploadAsset(Target(), "b.gif", "", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(R"(post asset b.gif: status=503 body="busy")", st.error().Message());
  // Three attempts here plus the one refused with 413 above.
  EXPECT_EQ(4, Count("POST", "/assets"));
  // The third failure ends the upload without a report, so only attempts 1 and 2 appear.
  ASSERT_EQ(2u, retries.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(i + 1, retries[i].Attempt);
    EXPECT_EQ(503, retries[i].StatusCode);
    EXPECT_FALSE(retries[i].Err);
  }
  const auto waits = Sleeps();
  // The list also holds the pacing waits, but those are at most 62.5 ms each and cannot be
  // mistaken for the retry wait.
  EXPECT_EQ(2, std::count(waits.begin(), waits.end(), Duration(1500ms)));

  st = wifi.UploadAsset(Target(), "  ", "", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ("asset path required", st.error().Message());
}

TEST_F(WiFiTransportTest, PairingRetriesAndRefusals) {
  // For each case, times is how often the simulator gives the answer. It equals the expected
  // number of requests, so no unused fault is left for the next case.
  struct Case {
    const char* name;
    int status;
    int times;
    int requests;
    int waits;
    const char* error;
    const char* body = nullptr;  // the answer when not the default one
  };
  const Case cases[] = {
      {"cable only", 404, 1, 1, 0,
       "pair device failed after 3 attempts: post device pair: status=404: Glowdeck pairs only over the USB cable: "
       "connect it to this Mac and press Connect in the Mac App"},
      {"refused", 401, 1, 1, 0, R"(pair device failed after 3 attempts: post device pair: status=401 body="no")"},
      {"rate limited", 429, 1, 1, 0, R"(pair device failed after 3 attempts: post device pair: status=429 body="no")"},
      {"server error", 500, 3, 3, 2, R"(pair device failed after 3 attempts: post device pair: status=500 body="no")"},
      {"no token", 200, 3, 3, 2, "pair device failed after 3 attempts: pairing response did not include token"},
      // Not a plain header value: no token.
      {"token with CR LF", 200, 3, 3, 2, "pair device failed after 3 attempts: pairing response did not include token",
       R"({"ok":true,"token":"abc\r\nX-Evil: injected"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and waits are cleared for every case, so the counts below belong to one pairing
    // alone.
    sim.ClearRequests();
    sleeps.clear();
    // Without a body of its own, a 200 case answers with a blank token, which trimming leaves
    // empty; the other statuses answer "no".
    sim.AddFault({.path = "/api/pair",
                  .times = c.times,
                  .status = c.status,
                  .body = c.body ? c.body : c.status == 200 ? R"({"ok":true,"token":"  "})" : "no"});
    auto got = wifi.PairDevice(Target());
    ASSERT_FALSE(got);
    EXPECT_EQ(c.error, got.error().Message());
    EXPECT_EQ(c.requests, Count("POST", "/api/pair"));
    // Parentheses build a list of c.waits equal entries. Pairing sends no paced body, so the
    // recorded waits are the pauses between attempts and nothing else.
    EXPECT_EQ(std::vector<Duration>(c.waits, 500ms), Sleeps());
  }
  // A passing failure is retried until it works; the token is trimmed.
  sim.ClearRequests();
  // The two faults answer the first and the second request in turn, so the success comes on the
  // second attempt.
  sim.AddFault({.path = "/api/pair", .status = 500, .body = "later"});
  sim.AddFault({.path = "/api/pair", .status = 200, .body = R"({"ok":true,"token":" fresh "})"});
  auto got = wifi.PairDevice(Target());
  ASSERT_TRUE(got);
  EXPECT_EQ("fresh", *got);
  for (const auto& r : sim.Requests()) {
    EXPECT_EQ("/api/pair?api=1", r.target);
    // The retry must carry the target's token as well, not only the first request.
    EXPECT_EQ(kToken, r.token.value_or(""));
  }
}

TEST_F(WiFiTransportTest, DeleteTreatsMissingAsDoneAndRefusesBlankPaths) {
  EXPECT_TRUE(wifi.DeleteAsset(Target(), "never/there.gif"));
  auto st = wifi.DeleteAsset(Target(), " ");
  ASSERT_FALSE(st);
  EXPECT_EQ("asset path required", st.error().Message());
  // The blank path is refused before sending, so the log holds just the first delete, which the
  // simulator answered for a file it never had.
  EXPECT_EQ(1u, sim.Requests().size());
  EXPECT_EQ("/assets?path=never%2Fthere.gif", sim.Requests()[0].target);
}

TEST_F(WiFiTransportTest, HealthAndAssetsSnapshots) {
  sim.PutAsset("themes/live.json", "{}");
  sim.PutAsset("themes/old.json", "{\"a\":1}");
  sim.PutAsset("sprites/a.gif", "GIF");
  // The theme must be activated before the health is read, since the snapshot is expected to name
  // it as the active spec.
  ASSERT_TRUE(wifi.ActivateStoredTheme(Target(), "themes/live.json"));
  ASSERT_TRUE(wifi.SendLine(Target(), "{}"));
  auto h = wifi.DeviceHealthSnapshot(Target());
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_TRUE(h->OK);
  EXPECT_TRUE(h->Display.ThemeSpec.Active);
  EXPECT_EQ("themes/live.json", h->Display.ThemeSpec.Path);
  // Only the length of the hash is checked, 32 characters, not its value.
  EXPECT_EQ(32u, h->Display.ThemeSpec.Hash.size());
  EXPECT_EQ("themes/live.json", h->LiveThemeSpecPath());

  auto a = wifi.DeviceAssets(Target());
  ASSERT_TRUE(a);
  // The stored text {"a":1} is 7 bytes long. The blanks around the argument are ignored, but its
  // case is not, as the next line shows.
  EXPECT_EQ(std::make_pair(int64_t{7}, true), a->AssetSize(" themes/old.json "));
  EXPECT_EQ(std::make_pair(int64_t{0}, false), a->AssetSize("THEMES/old.json"));
  // The result leaves out the sprite. Parentheses again keep the macro from splitting at the
  // comma.
  EXPECT_EQ((std::vector<std::string>{"themes/live.json", "themes/old.json"}), a->PathsWithPrefix(" themes/"));
  EXPECT_TRUE(a->PathsWithPrefix("  ").empty());
}

TEST(DeviceHealthSnapshot, LiveThemeSpecPath) {
  struct Case {
    bool standby_active;
    const char* live;
    bool spec_active;
    const char* spec_path;
    const char* want;
  };
  // The rows follow the order of the rules: a remembered path wins and is trimmed, standby without
  // one gives nothing even with an active spec, an inactive spec gives nothing, and a blank
  // remembered path falls back to the active spec's trimmed path.
  const Case cases[] = {
      {true, " themes/remembered.json ", false, "", "themes/remembered.json"},
      {true, "", true, "themes/a.json", ""},
      {false, "", false, "themes/a.json", ""},
      {false, " ", true, " themes/a.json ", "themes/a.json"},
  };
  for (const auto& c : cases) {
    DeviceHealthSnapshot h;
    h.Standby = {c.standby_active, c.live};
    h.Display.ThemeSpec.Active = c.spec_active;
    h.Display.ThemeSpec.Path = c.spec_path;
    EXPECT_EQ(c.want, h.LiveThemeSpecPath());
  }
}

}  // namespace
}  // namespace glowdeck::transport
