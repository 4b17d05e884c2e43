/*
 * Checks target parsing, error classification, the paced raw body and the device calls built on
 * them, comparing results with exact texts, byte counts and recorded waits. The first tests call
 * free functions and the body writer directly. The DeviceUploadTest cases send a small image or a
 * hello through one client, either to a simulated device that logs its requests or to a replaced
 * dialer or round trip. Such replacements, and the raw port, must be set on the client before the
 * call that uses them. Time comes from a step clock, so pacing is judged by the waits it
 * collected.
 */
#include "firmwareupdate/wifi_upload.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/files.hpp"
#include "base/text.hpp"
#include "httpclient/url.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/free_port.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::firmwareupdate {
namespace {

using namespace std::chrono_literals;

TEST(WiFiUpload, NormalizeHTTPBaseURL) {
  struct Case {
    std::string target;
    std::string want;  // "error: ..." for a failure
  };
  // User, port, path and query survive. Trailing slashes are dropped even when a query follows, so
  // ":81/?q=1" becomes ":81?q=1". A blank target and a target with a scheme but no host give
  // different errors.
  const Case cases[] = {
      {"192.168.1.42", "http://192.168.1.42"},
      {"  https://glowdeck.local:8443/// ", "https://glowdeck.local:8443"},
      {"http://10.0.0.5/base/#frag", "http://10.0.0.5/base"},
      {"http://user@10.0.0.5:81/?q=1", "http://user@10.0.0.5:81?q=1"},
      {"", "error: target is required, for example http://192.168.1.42"},
      {"ftp://10.0.0.5", "error: unsupported target scheme \"ftp\""},
      {"http://", "error: target host is required"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeHTTPBaseURL(c.target);
    // Success and failure are folded into one string, so an unexpected success shows up as a
    // mismatch and error() is not called on a result that holds a value.
    EXPECT_EQ(c.want, got ? *got : "error: " + got.error().Message()) << c.target;
  }
}

// The target's own port, path and fragment give way to the raw route, while an IPv6 host must keep
// its brackets or its colons would run into the port. A port of blanks counts as unset and gives
// 8081.
TEST(WiFiUpload, RawEndpointKeepsHostAndQueryOnTheRawPort) {
  EXPECT_EQ("http://10.0.0.5:8081/update/firmware.raw?k=v", *RawFirmwareEndpoint("http://10.0.0.5:80/x?k=v#f"));
  EXPECT_EQ("http://[::1]:9000/update/firmware.raw", *RawFirmwareEndpoint("http://[::1]/", "9000"));
  EXPECT_EQ("target host is required", RawFirmwareEndpoint("http:///x").error().Message());
  EXPECT_EQ("http://10.0.0.5:8081/update/firmware.raw", *RawFirmwareEndpoint("http://10.0.0.5", " "));
  // 0 and 65536 lie just outside the valid range. "80a" and "8081/x" begin with good digits, so
  // the whole string has to be checked; otherwise a port setting could add text to the URL.
  for (const char* port : {"0", "65536", "80a", "-1", "123456", "8081/x"}) {
    auto got = RawFirmwareEndpoint("http://10.0.0.5", port);
    EXPECT_EQ(fmt::format("invalid raw firmware port {}", Quote(port)), got ? *got : got.error().Message());
  }
}

// The two answers lead to opposite actions: an unavailable raw route allows the multipart
// fallback, an interrupted upload does not, since part of the image may already be there. No row
// is both, and a 401 is neither.
TEST(WiFiUpload, InterruptedAndUnavailableTexts) {
  struct Case {
    Error err;
    bool interrupted;
    bool raw_unavailable;
  };
  // The first row carries the sentinel in its chain and the second a wrapped EOF. The others are
  // plain errors with nothing but their text, so they can be recognised by wording alone.
  const Case cases[] = {
      {WrapWithMessage("firmware upload may have written data: x", ErrFirmwareUploadMayHaveWritten()), true, false},
      {Wrap("post", httpclient::ErrEOF()), true, false},
      {NewError("read: Connection reset by peer"), true, false},
      {NewError("write: Broken pipe"), true, false},
      {NewError("i/o timeout"), true, false},
      {NewError("Update failed: No Error"), true, false},
      {NewError("dial tcp 10.0.0.5:8081: connect: Connection refused"), false, true},
      {NewError("connect: No route to host"), false, true},
      {NewError("POST /update/firmware.raw returned 404 Not Found body=\"\""), false, true},
      {NewError("POST /update/firmware returned 401 Unauthorized body=\"\""), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.interrupted, FirmwareUploadConnectionInterrupted(c.err)) << c.err.Message();
    EXPECT_EQ(c.raw_unavailable, RawFirmwareUploadUnavailable(c.err)) << c.err.Message();
  }
}

TEST(WiFiUpload, RawBodyGoesOutInPiecesThatStopAtEachAcknowledgementPoint) {
  testing::StepClock clock;
  std::vector<size_t> pieces;
  int acks = 0;
  // This destination accepts each piece whole, so the recorded sizes are exactly the writer's own
  // cuts.
  RawFirmwareBodyWriter writer(
      [&](std::string_view b) -> Result<size_t> {
        pieces.push_back(b.size());
        return b.size();
      },
      [&]() -> Status {
        ++acks;
        return Ok();
      },
      kRawWritePause, clock, Context::Background());
  // 1000 bytes first, so the 1024-byte point falls inside the second write.
  auto [n1, e1] = writer.Write(std::string(1000, 'a'));
  // The count towards the next acknowledgement carries over between calls. After 1000 bytes, 24
  // remain to the point at 1024; the other 76 go out as 64 and 12.
  auto [n2, e2] = writer.Write(std::string(100, 'b'));
  EXPECT_EQ(1000u, n1);
  EXPECT_EQ(100u, n2);
  EXPECT_FALSE(e1 || e2);
  std::vector<size_t> want(15, 64);
  want.push_back(40);  // 1000 = 15 * 64 + 40
  want.push_back(24);  // up to the acknowledgement point at 1024
  want.push_back(64);
  want.push_back(12);
  EXPECT_EQ(want, pieces);
  EXPECT_EQ(1, acks);
  // Each piece is followed by one pause, including the short ones and the last: 19 pieces, 19
  // waits of 10 ms.
  EXPECT_EQ(std::vector<Duration>(pieces.size(), 10ms), clock.waits());

  // 1100 bytes in one write: 16 pieces to the point, then 64 and 12.
  testing::StepClock clock2;
  pieces.clear();
  // The acknowledgement wait is an empty function here although the body passes 1024 bytes. The
  // writer has to skip it, because calling an empty std::function throws.
  RawFirmwareBodyWriter whole(
      [&](std::string_view b) -> Result<size_t> {
        pieces.push_back(b.size());
        return b.size();
      },
      {}, kRawWritePause, clock2, Context::Background());
  EXPECT_EQ(1100u, whole.Write(std::string(1100, 'c')).first);
  std::vector<size_t> want2(16, 64);
  want2.push_back(64);
  want2.push_back(12);
  EXPECT_EQ(want2, pieces);
  EXPECT_EQ(18u, clock2.waits().size());

  // A failing piece reports what went before it.
  int calls = 0;
  RawFirmwareBodyWriter failing(
      [&](std::string_view b) -> Result<size_t> {
        // The third piece fails after two of 64 bytes went out, hence the count of 128. The caller
        // gets both the count and the error, and the rest of the 500 bytes is not reported as
        // written.
        if (++calls == 3) return Fail(NewError("write: Broken pipe"));
        return b.size();
      },
      {}, Duration::zero(), clock2, Context::Background());
  auto [n3, e3] = failing.Write(std::string(500, 'd'));
  EXPECT_EQ(128u, n3);
  ASSERT_TRUE(e3);
  EXPECT_EQ("write: Broken pipe", e3->Message());
}

// The image file and a client whose waits cost no real time.
class DeviceUploadTest : public ::testing::Test {
 protected:
  DeviceUploadTest() {
    image_ = std::string(1100, '\0');
    // 7 is odd, so i * 7 runs through all 256 byte values before repeating. The image therefore
    // holds zeros, line feeds and carriage returns, which a transfer treating it as text would
    // damage. Its 1100 bytes also cross the 1024-byte acknowledgement point once.
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>(i * 7);
    // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(WriteFilePlain(dir_ / "glowdeck-1.0.37.bin", image_));
    // The client keeps a bare pointer, so the clock must outlive it; clock_ is declared before
    // client_ and is thus destroyed after it.
    client_.clock = &clock_;
    client_.print = [this](std::string_view text) { printed_ += text; };
  }
  std::string ImagePath() const { return dir_ / "glowdeck-1.0.37.bin"; }

  testing::TempDir dir_{"gd-wifi-upload"};
  testing::StepClock clock_;
  FirmwareDeviceClient client_;
  std::string image_;
  std::string printed_;
};

// The installed firmware picks the upload form and the fault picks the device's answer. Each row
// gets a fresh device, so its request log and stored uploads start empty.
TEST_F(DeviceUploadTest, UploadFormAndStatusMapping) {
  struct Case {
    std::string name;
    std::string installed;
    bool raw_route;
    std::optional<sim::FaultRule> fault;
    std::string want_path;  // the route that received a POST last; "" for none
    int posts;              // upload requests the device saw
    bool ok;
    bool may_have_written;
    bool cable_only;
  };
  using sim::FaultKind;
  // A 404 means different things by route: on the raw one it leads to multipart, giving two posts,
  // while on the multipart one it means updates work over the cable only. A refused raw port also
  // falls back but leaves one post, since no raw request reached the device. After a reset there
  // is no second attempt. Blanks and a leading "v" don't matter in the version, but a pre-release
  // suffix does.
  const Case cases[] = {
      {"raw for 1.0.36", "1.0.36", true, {}, "/update/firmware.raw", 1, true, false, false},
      {"raw for v1.0.36 with blanks", " v1.0.36 ", true, {}, "/update/firmware.raw", 1, true, false, false},
      {"multipart for a pre-release", "1.0.36-rc.1", true, {}, "/update/firmware", 1, true, false, false},
      {"multipart when the raw port refuses", "1.0.36", false, {}, "/update/firmware", 1, true, false, false},
      {"multipart when the raw route is missing", "1.0.36", true,
       sim::FaultRule{.method = "POST", .path = "/update/firmware.raw", .status = 404}, "/update/firmware", 2, true,
       false, false},
      {"raw reset is final", "1.0.36", true,
       sim::FaultRule{.method = "POST", .path = "/update/firmware.raw", .kind = FaultKind::kReset},
       "/update/firmware.raw", 1, false, true, false},
      {"404 is cable only", "1.4.2", false, sim::FaultRule{.method = "POST", .path = "/update/firmware", .status = 404},
       "/update/firmware", 1, false, false, true},
      {"401 is plain", "1.4.2", false,
       sim::FaultRule{.method = "POST", .path = "/update/firmware", .kind = FaultKind::kWrongToken}, "/update/firmware",
       1, false, false, false},
      {"500 may have written", "1.4.2", false,
       sim::FaultRule{.method = "POST", .path = "/update/firmware", .status = 500, .body = "flash busy"},
       "/update/firmware", 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::WiFiSim device({.token = "tok", .raw_upload = c.raw_route});
    ASSERT_TRUE(device.Start());
    if (c.fault) device.AddFault(*c.fault);
    // Without a raw route the client is pointed at a free port, where the connection is expected
    // to be refused.
    client_.raw_port = std::to_string(c.raw_route ? device.raw_port() : testing::FreeLoopbackPort());
    auto st = client_.UploadFirmwareOTA(Context::Background(), device.BaseURL(), ImagePath(), "tok", c.installed);
    EXPECT_EQ(c.ok, st.has_value()) << (st ? "" : st.error().Message());
    std::vector<sim::LoggedRequest> posts;
    for (const auto& r : device.Requests()) {
      if (r.method == "POST") posts.push_back(r);
    }
    // Must be fatal: the lines below call posts.back(), which is undefined on an empty vector.
    ASSERT_EQ(static_cast<size_t>(c.posts), posts.size());
    EXPECT_EQ(c.want_path, posts.back().path);
    EXPECT_EQ("tok", posts.back().token.value_or(""));
    if (c.ok) {
      // Stored images are counted apart from posts, since a raw attempt answered with 404 is
      // logged as a post but must leave no image.
      ASSERT_EQ(1u, device.FirmwareUploads().size());
      EXPECT_EQ(image_, device.FirmwareUploads()[0]);
      if (c.want_path == "/update/firmware") {
        EXPECT_EQ("glowdeck-1.0.37.bin", posts.back().file_name);
      }
      continue;
    }
    EXPECT_EQ(c.may_have_written, Is(st.error(), ErrFirmwareUploadMayHaveWritten())) << st.error().Message();
    // The sentinel alone must be enough for the interruption check, so both share one expected
    // value, even for a 500, where the device did answer.
    EXPECT_EQ(c.may_have_written, FirmwareUploadConnectionInterrupted(st.error())) << st.error().Message();
    EXPECT_EQ(c.cable_only, Is(st.error(), ErrFirmwareUpdateCableOnly()));
  }
}

TEST_F(DeviceUploadTest, ErrorTextsOfTheMultipartRoute) {
  sim::WiFiSim device;
  ASSERT_TRUE(device.Start());
  device.AddFault({.method = "POST", .path = "/update/firmware", .status = 500, .body = " flash busy "});
  // The added slash must not end up doubled in the request path, or the request would miss the
  // route the fault is set for.
  auto st = client_.UploadFirmwareOTAMultipart(Context::Background(), device.BaseURL() + "/", ImagePath(), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      "firmware upload may have written data: POST /update/firmware returned 500 Internal Server Error "
      "body=\"flash busy\"",
      st.error().Message());
  device.AddFault({.method = "POST", .path = "/update/firmware", .kind = sim::FaultKind::kWrongToken});
  st = client_.UploadFirmwareOTAMultipart(Context::Background(), device.BaseURL(), ImagePath(), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(FirmwareOTAAuthError(st.error()));
  // A refused token gets no "may have written" prefix, unlike the 500 above. The body is quoted
  // with its inner quotes escaped.
  EXPECT_EQ(
      "POST /update/firmware returned 401 Unauthorized body=\"{\\\"ok\\\":false,\\\"error\\\":\\\"unauthorized\\\"}\"",
      st.error().Message());
}

TEST_F(DeviceUploadTest, MultipartBodyIsPacedAt32KiBPerSecond) {
  sim::WiFiSim device;
  ASSERT_TRUE(device.Start());
  // Replaces the fixture's 1100 bytes, which would take only about 34 ms at this rate, too little
  // to tell pacing from rounding.
  image_ = std::string(100000, 'x');
  ASSERT_TRUE(WriteFilePlain(ImagePath(), image_));
  ASSERT_TRUE(client_.UploadFirmwareOTAMultipart(Context::Background(), device.BaseURL(), ImagePath(), ""));
  Duration waited{0};
  for (Duration d : clock_.waits()) waited += d;
  // The form adds a few hundred bytes to the 100000 of the image.
  EXPECT_GE(waited, 3050ms);
  // 100000 / 32768 is about 3.052 s. The upper limit of 3.1 s equals about 101580 bytes, which
  // leaves some 1500 for the form around the image.
  EXPECT_LE(waited, 3100ms);
}

TEST_F(DeviceUploadTest, RawHeadRefusesUnsafeTargetsAndTokensBeforeConnecting) {
  int dials = 0;
  // Counts calls and fails, so a check that came too late would show up both as a wrong error text
  // and as a dial.
  client_.dial_raw = [&](const Context&, const std::string&, const std::string&,
                         Context::SteadyTime) -> Result<std::unique_ptr<RawConnection>> {
    ++dials;
    return Fail(NewError("dial refused by test"));
  };
  struct Case {
    std::string target;
    std::string token;
    std::string want;
  };
  // The raw request head is written by hand, so a blank in the target would split the request line
  // and a line feed in the token would begin a new header line. The tab is already stopped by URL
  // parsing, which lets the blank through to the upload's own check. An https target is refused
  // because the raw route is plain TCP.
  const Case cases[] = {
      {"http://127.0.0.1/?a b", "tok", "raw firmware upload target contains blanks or control characters"},
      {"http://127.0.0.1/?a\tb", "tok", "parse \"http://127.0.0.1/?a\\tb\": net/url: invalid control character in URL"},
      {"http://127.0.0.1", "to\nken", "firmware update token contains an invalid newline"},
      {"https://127.0.0.1", "tok", "raw firmware upload requires http, got \"https\""},
  };
  for (const Case& c : cases) {
    auto st = client_.UploadFirmwareOTARaw(Context::Background(), c.target, ImagePath(), c.token);
    ASSERT_FALSE(st) << c.target;
    EXPECT_EQ(c.want, st.error().Message()) << c.target;
  }
  EXPECT_EQ(0, dials);
}

TEST_F(DeviceUploadTest, HelloRetriesTransientFailuresOnlyAndRedactsTheToken) {
  // The slash and the blank change under escaping, so replacing just the plain form would leave
  // most of the token readable in the escaped ones.
  const std::string token = "s3cr/et tok";
  std::atomic<int> calls = 0;
  // Captured by reference and read on each call, so the loop below can turn the same client from
  // transport failures to refusals.
  int status = 0;  // 0: transport failure
  auto c = std::make_shared<httpclient::Client>();
  c->round_trip = [&](const httpclient::Request& req) -> Result<httpclient::Response> {
    ++calls;
    EXPECT_EQ(token, req.headers.Get(transport::kDeviceTokenHeader).value_or(""));
    if (status == 0) {
      return Fail(
          Errorf("i/o timeout sending {} {} {}", token, httpclient::QueryEscape(token), httpclient::PathEscape(token)));
    }
    httpclient::Response res;
    res.status = status;
    res.body = "no";
    return res;
  };
  client_.http = c;

  auto hello = client_.FetchDeviceHelloRetry(Context::Background(), "http://127.0.0.1:1/", token);
  ASSERT_FALSE(hello);
  EXPECT_EQ(3, calls.load());
  // Two pauses for three attempts: none follows the last one.
  EXPECT_EQ(std::vector<Duration>({500ms, 500ms}), clock_.waits());
  const std::string redacted = "i/o timeout sending [REDACTED] [REDACTED] [REDACTED]";
  // Only the end is compared, as the text before it is not fixed here. A message shorter than the
  // expected ending would make the subtraction wrap and substr throw.
  EXPECT_EQ(redacted, hello.error().Message().substr(hello.error().Message().size() - redacted.size()));
  EXPECT_EQ(std::string::npos, printed_.find("s3cr")) << printed_;
  // The third failure is returned without being printed. One message fits both lines because every
  // attempt fails with the same text, and the printed lines must be redacted as well as the
  // returned error.
  EXPECT_EQ("Transient preflight error (attempt 1/3), retrying: " + hello.error().Message() + "\n" +
                "Transient preflight error (attempt 2/3), retrying: " + hello.error().Message() + "\n",
            printed_);

  // A refused token would be refused again, so one call must be the end of it. The counter is
  // reset because it still holds the earlier attempts.
  for (int refused : {401, 403}) {
    calls = 0;
    status = refused;
    hello = client_.FetchDeviceHelloRetry(Context::Background(), "http://127.0.0.1:1", token);
    ASSERT_FALSE(hello);
    EXPECT_EQ(1, calls.load()) << refused;
    EXPECT_TRUE(FirmwareOTAAuthError(hello.error()));
  }
}

// The cut answer must still yield the device id and firmware, since the firmware decides which
// upload form is used.
TEST_F(DeviceUploadTest, HelloCutBeforeItsCapabilitiesStillIdentifiesTheDevice) {
  sim::WiFiSim device({.device_id = "GD-77", .firmware = "1.0.35"});
  ASSERT_TRUE(device.Start());
  device.AddFault({.method = "GET", .path = "/hello", .kind = sim::FaultKind::kTruncatedHello});
  auto hello = client_.FetchDeviceHello(Context::Background(), device.BaseURL(), "");
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ("GD-77", hello->DeviceID);
  EXPECT_EQ("1.0.35", hello->Firmware);
  // A blank token must leave the header out altogether, not send it empty.
  EXPECT_FALSE(device.Requests().back().token.has_value());
}

TEST_F(DeviceUploadTest, TokenRequestsNeverFollowARedirect) {
  sim::WiFiSim device({.token = "tok"});
  sim::WiFiSim elsewhere;
  ASSERT_TRUE(device.Start());
  ASSERT_TRUE(elsewhere.Start());
  device.AddFault({.path = "/hello", .kind = sim::FaultKind::kRedirect, .location = elsewhere.BaseURL() + "/hello"});
  device.AddFault(
      {.path = "/update/firmware", .kind = sim::FaultKind::kRedirect, .location = elsewhere.BaseURL() + "/x"});
  auto hello = client_.FetchDeviceHello(Context::Background(), device.BaseURL(), "tok");
  ASSERT_FALSE(hello);
  // The 302 itself is the failure: it is outside 2xx and is reported like any other refused
  // status.
  EXPECT_EQ("GET /hello returned 302 Found body=\"\"", hello.error().Message());
  auto st = client_.UploadFirmwareOTAMultipart(Context::Background(), device.BaseURL(), ImagePath(), "tok");
  ASSERT_FALSE(st);
  // The redirect may arrive after the device has taken in the body, so for an upload it counts as
  // possibly written.
  EXPECT_TRUE(Is(st.error(), ErrFirmwareUploadMayHaveWritten()));
  // An empty log on the second device proves that neither the token nor the image was passed on.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST(WiFiUpload, PrintableTextReplacesControlCharacters) {
  // Each control character, DEL included, becomes one "?". With its line feed gone, text from a
  // device cannot begin a new output line that looks like an event.
  EXPECT_EQ("board?TALLY_FIRMWARE_UPDATE_EVENT {}??", PrintableText("board\nTALLY_FIRMWARE_UPDATE_EVENT {}\r\x7f"));
  // The bytes of multi-byte UTF-8 characters are above 0x7f and must pass unchanged.
  EXPECT_EQ("plain ünïcode", PrintableText("plain ünïcode"));
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
