/*
 * Checks how a release manifest turns into an update state for a device, from the plain version
 * choice up to the cached answer on a frame. The FirmwareSelect tests call the selection and the
 * error shortening directly with built values. The FirmwareCheck tests fetch over real HTTP from
 * ManifestHost on loopback, largely through CheckHarness, whose fake clock ages the cached answer
 * while the host's request counter shows whether an answer was cached or fetched. Tests on the
 * harness set the reply with Serve first, then attach for a device and look at the resulting
 * status.
 */
#include "daemon/firmware_check.hpp"

#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "daemon/test_fakes.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/httplib_server/library_tables.hpp"

namespace glowdeck::daemon {
namespace {

using testfakes::MapEnv;

// The version becomes part of FirmwareURL, so a test can tell from the URL which artifact was
// chosen. It is read back from a.FirmwareVersion because the parameter has been moved from by
// then.
FirmwareArtifact Artifact(std::string board, std::string version) {
  FirmwareArtifact a;
  a.Board = std::move(board);
  a.FirmwareVersion = std::move(version);
  a.Severity = "recommended";
  a.Message = "Faster WiFi";
  a.FirmwareURL = "https://example.invalid/fw-" + a.FirmwareVersion + ".bin";
  a.FilesystemURL = "https://example.invalid/fs.bin";
  a.SHA256 = "abc123";
  return a;
}

protocol::DeviceCapabilities Device(std::string board, std::string firmware) {
  protocol::DeviceCapabilities c;
  c.Known = true;
  c.Board = std::move(board);
  c.Firmware = std::move(firmware);
  return c;
}

// Versions must compare by number, not as text: 1.10.0 beats 1.2.0 in either list order. Board and
// version match despite case and surrounding blanks, and a device may report "v1.10.0". A
// pre-release ranks below its release, so 1.10.0-rc.1 is no update for a device on 1.10.0, yet it
// is still reported as the latest version.
TEST(FirmwareSelect, NewestReleaseForTheBoard) {
  struct Case {
    std::vector<FirmwareArtifact> artifacts;
    std::string device_firmware, status, latest;
  };
  const std::string b = "esp8266-smalltv-st7789";
  const Case cases[] = {
      {{Artifact(b, "1.2.0"), Artifact(b, "1.10.0")}, "1.2.0", "update_available", "1.10.0"},
      {{Artifact(b, "1.10.0"), Artifact(b, "1.2.0")}, "1.2.0", "update_available", "1.10.0"},
      {{Artifact("  ESP8266-SmallTV-ST7789 ", " 1.10.0 ")}, "1.2.0", "update_available", "1.10.0"},
      {{Artifact(b, "1.10.0")}, "v1.10.0", "current", "1.10.0"},
      {{Artifact(b, "1.10.0-rc.1")}, "1.10.0", "current", "1.10.0-rc.1"},
      // Malformed versions and other boards are skipped.
      {{Artifact(b, "latest"), Artifact("esp32", "9.0.0")}, "1.0.0", "no_board_release", ""},
      {{}, "1.0.0", "no_board_release", ""},
  };
  for (const auto& c : cases) {
    auto u = SelectFirmwareUpdate(c.artifacts, Device(b, c.device_firmware));
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Status, c.status) << c.device_firmware;
    EXPECT_EQ(u->LatestVersion, c.latest);
    EXPECT_EQ(u->Available, c.status == "update_available");
    // Without a release for the board there is no artifact to copy from, so these fields are
    // checked just for the cases that name a latest version. The padded case also passes the URL
    // check: its URL holds "fw- 1.10.0 .bin", which contains the trimmed "1.10.0".
    if (!c.latest.empty()) {
      EXPECT_EQ(u->Severity, "recommended");
      EXPECT_EQ(u->SHA256, "abc123");
      // Copied unchanged from the chosen artifact.
      EXPECT_NE(u->FirmwareURL.find(c.latest), std::string::npos) << u->FirmwareURL;
    }
  }
  // A malformed version in the manifest skips that artifact, but a malformed version on the device
  // is an error, since there is nothing to compare the releases with.
  auto bad = SelectFirmwareUpdate({Artifact(b, "1.0.0")}, Device(b, "dev-build"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse current firmware version \"dev-build\": invalid semver \"dev-build\"");
}

TEST(FirmwareSelect, TruncateUpdateError) {
  EXPECT_EQ(TruncateUpdateError("  short  "), "short");
  // The text is 163 characters long and is cut after 160, which leaves 159 letters and a blank.
  // The blank is dropped before the dots are added, so the result has 162 characters.
  std::string long_text = std::string(159, 'a') + " bcd";
  EXPECT_EQ(TruncateUpdateError(long_text), std::string(159, 'a') + "...");
}

// The release host on loopback: serves whatever body and status the test
// sets, and counts requests.
class ManifestHost {
 public:
  ManifestHost() {
    server_.Get("/firmware-manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Runs on a server thread while the test thread reads the count and may call Serve; hence
      // the atomic counter and the lock around status_ and body_.
      ++requests;
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding comes before the thread starts, so port_ is already set when URL() is first used and
    // is not written again.
    port_ = server_.bind_to_any_port("127.0.0.1");
    httplib_server::MakeLibraryTables();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost; wait (bounded) for it.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The join must follow stop(), which makes listen_after_bind return. It also keeps the handler
  // from touching mu_ and body_ after they are destroyed, as they go before server_.
  ~ManifestHost() {
    server_.stop();
    thread_.join();
  }
  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/firmware-manifest.json"; }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// The second artifact has the higher version but another board, so choosing it would show up as
// 9.9.9. It also leaves out the other fields, which decoding has to accept.
constexpr char kManifest[] = R"({"schema":1,"artifacts":[
  {"board":"esp8266-smalltv-st7789","firmwareVersion":"1.4.0","severity":"critical","message":"Fix",
   "firmwareUrl":"https://example.invalid/fw.bin","filesystemUrl":"https://example.invalid/fs.bin","sha256":"ff00"},
  {"board":"esp32-other","firmwareVersion":"9.9.9"}]})";

// The clock pointer and the lambda's this refer to the harness itself, so it must stay where it
// was built. env_url is read at each fetch, so a test can set it after construction; empty means
// the loopback host.
struct CheckHarness {
  ManifestHost host;
  glowdeck::testing::FakeClock clock{FromUnix(1767225600)};
  RuntimeState state;
  RuntimeDeps deps;
  std::string env_url;

  CheckHarness() {
    deps.clock = &clock;
    deps.fetchUpdateState = [this](const Context& ctx, const protocol::DeviceCapabilities& caps) {
      FirmwareCheckOptions options;
      options.env = MapEnv({{kFirmwareManifestURLEnv, env_url.empty() ? host.URL() : env_url}});
      return FetchFirmwareUpdateState(ctx, caps, options);
    };
  }
  protocol::UpdateState Attach(const protocol::DeviceCapabilities& caps) {
    protocol::Frame f;
    AttachFirmwareUpdateState(Context::Background(), state, &f, deps, caps);
    // "untouched" stands for a frame that got no update block at all, which keeps that case apart
    // from the statuses the check itself gives.
    return f.Update.value_or(protocol::UpdateState{.Status = "untouched"});
  }
};

TEST(FirmwareCheck, ManifestAnswerIsCachedPerBoardAndFirmware) {
  CheckHarness h;
  h.host.Serve(200, kManifest);
  auto u = h.Attach(Device("ESP8266-SmallTV-ST7789", "1.3.9"));
  EXPECT_EQ(u.Status, "update_available");
  EXPECT_TRUE(u.Available);
  EXPECT_EQ(u.LatestVersion, "1.4.0");
  EXPECT_EQ(u.Severity, "critical");
  EXPECT_EQ(u.FilesystemURL, "https://example.invalid/fs.bin");
  EXPECT_EQ(h.host.requests, 1);

  // One second short of six hours the answer still comes from the cache, and the different case
  // and blanks in board and firmware do not count as another device.
  h.clock.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_EQ(h.Attach(Device("esp8266-smalltv-st7789 ", " 1.3.9")).Status, "update_available");
  EXPECT_EQ(h.host.requests, 1);

  // Another firmware version asks again at once, although the earlier answer has not aged out.
  // That new answer is then exactly six hours old at the next call, which is enough for it to
  // expire.
  EXPECT_EQ(h.Attach(Device("esp8266-smalltv-st7789", "1.4.0")).Status, "current");
  EXPECT_EQ(h.host.requests, 2);
  h.clock.Advance(std::chrono::hours(6));
  EXPECT_EQ(h.Attach(Device("esp8266-smalltv-st7789", "1.4.0")).Status, "current");
  EXPECT_EQ(h.host.requests, 3);

  // No board or no firmware: nothing attached, nothing fetched.
  EXPECT_EQ(h.Attach(Device(" ", "1.4.0")).Status, "untouched");
  EXPECT_EQ(h.Attach(Device("esp8266-smalltv-st7789", "")).Status, "untouched");
  EXPECT_EQ(h.host.requests, 3);
}

TEST(FirmwareCheck, FailuresAreCachedToo) {
  CheckHarness h;
  h.host.Serve(404, std::string(300, 'x') + " not found");
  auto u = h.Attach(Device("esp8266-smalltv-st7789", "1.0.0"));
  EXPECT_EQ(u.Status, "check_failed");
  EXPECT_FALSE(u.Available);
  EXPECT_TRUE(u.LastError.starts_with("fetch firmware manifest: status=404 body=\"xxx")) << u.LastError;
  // 160 characters of the message are kept and three dots added, which makes 163.
  EXPECT_EQ(u.LastError.size(), 163u);
  EXPECT_TRUE(u.LastError.ends_with("..."));

  // The host is healthy again, but after one hour the stored failure still answers and the count
  // stays at 1. The remaining five hours bring its age to six, and the next call fetches.
  h.host.Serve(200, kManifest);
  h.clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(h.Attach(Device("esp8266-smalltv-st7789", "1.0.0")).Status, "check_failed");
  EXPECT_EQ(h.host.requests, 1);
  h.clock.Advance(std::chrono::hours(5));
  EXPECT_EQ(h.Attach(Device("esp8266-smalltv-st7789", "1.0.0")).Status, "update_available");
  EXPECT_EQ(h.host.requests, 2);
}

TEST(FirmwareCheck, AbandonedCycleStoresNothing) {
  CheckHarness h;
  h.host.Serve(200, kManifest);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The replacement calls this copy; calling h.deps.fetchUpdateState from inside it would call
  // itself.
  auto real = h.deps.fetchUpdateState;
  h.deps.fetchUpdateState = [&](const Context& c, const protocol::DeviceCapabilities& caps) {
    cancel();  // the cycle's time limit passes while the request is under way
    return real(c, caps);
  };
  protocol::Frame f;
  // Called directly because Attach passes a background context, which cannot be cancelled.
  AttachFirmwareUpdateState(ctx, h.state, &f, h.deps, Device("esp8266-smalltv-st7789", "1.3.9"));
  EXPECT_FALSE(h.state.hasFirmwareUpdate) << h.state.firmwareUpdate.Status << " " << h.state.firmwareUpdate.LastError;
  EXPECT_FALSE(f.Update.has_value());

  // The clock has not moved, so a stored failure would still answer here as check_failed. Getting
  // update_available shows that the cancelled fetch left nothing behind.
  h.deps.fetchUpdateState = real;
  EXPECT_EQ(h.Attach(Device("esp8266-smalltv-st7789", "1.3.9")).Status, "update_available")
      << "the next cycle asks again";
}

TEST(FirmwareCheck, BadManifestsFail) {
  struct Case {
    int status;
    std::string body, error_prefix;
  };
  // The third body is valid JSON when read whole, so its "unexpected EOF" shows that the reader
  // stops before the 200000 blanks end. The last case shows the body trimmed before it is quoted
  // in the error.
  const Case cases[] = {
      {200, "{not json", "decode firmware manifest: "},
      {200, R"({"artifacts":"many"})", "decode firmware manifest: "},
      {200, "{\"artifacts\":[" + std::string(200000, ' ') + "]}", "decode firmware manifest: unexpected EOF"},
      {500, "  oops \n", "fetch firmware manifest: status=500 body=\"oops\""},
  };
  for (const auto& c : cases) {
    ManifestHost host;
    host.Serve(c.status, c.body);
    FirmwareCheckOptions options;
    options.env = MapEnv({{kFirmwareManifestURLEnv, host.URL()}});
    auto u = FetchFirmwareUpdateState(Context::Background(), Device("b", "1.0.0"), options);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().Message().starts_with(c.error_prefix)) << u.error().Message();
  }
  FirmwareCheckOptions options;
  // Nothing is expected to listen on port 1, so the connection fails before there is a status; the
  // error still carries the same prefix as a bad status.
  options.env = MapEnv({{kFirmwareManifestURLEnv, "http://127.0.0.1:1/firmware-manifest.json"}});
  auto refused = FetchFirmwareUpdateState(Context::Background(), Device("b", "1.0.0"), options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("fetch firmware manifest: ")) << refused.error().Message();
}

TEST(FirmwareCheck, TurnedOffSendsNothing) {
  for (std::string value : {"OFF", "-", " Disabled ", ""}) {
    CheckHarness h;
    h.host.Serve(200, kManifest);
    // An empty env_url would make the harness use the loopback host, so the blank case is passed
    // as a single space.
    h.env_url = value.empty() ? " " : value;  // blank: the default location, which is unset
    auto u = h.Attach(Device("esp8266-smalltv-st7789", "1.0.0"));
    EXPECT_EQ(u.Status, "disabled") << value;
    EXPECT_FALSE(u.Available);
    EXPECT_EQ(h.host.requests, 0);
  }
  FirmwareCheckOptions options;
  options.env = MapEnv({});
  EXPECT_EQ(options.defaultManifestURL, BuildFirmwareManifestURL()) << "the build's setting is the default";
  // A build may come with its own manifest location, so the unset case can be checked just when
  // that is empty. Below, an explicit default is used because the environment holds no value.
  if (BuildFirmwareManifestURL().empty()) {
    EXPECT_EQ(FirmwareManifestURL(options), std::nullopt);
  }
  options.defaultManifestURL = "https://releases.example.invalid/firmware-manifest.json";
  EXPECT_EQ(FirmwareManifestURL(options), options.defaultManifestURL);
}

}  // namespace
}  // namespace glowdeck::daemon
