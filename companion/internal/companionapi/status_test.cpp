/*
 * Runs the status route over real loopback HTTP against simulated devices and compares the JSON it
 * returns, then checks the cable and pairing rules directly in a table. The tests steer the answer
 * from outside: config.json on disk, lines in the display stream log, faults in the simulator,
 * replaced server hooks and a clock they move themselves. StatusTest provides this for WiFi, and
 * CableStatusTest adds a simulated cable device and a sender on top. Hooks are mostly set before
 * the first Status() call, because that call starts the server.
 */
#include "companionapi/status.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/stream_log_fixture.hpp"
#include "devicemgmt/manager.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"
#include "usb/transport_error.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::ServerHarness;

constexpr char kDeviceID[] = "GD-SIM-0001";
constexpr char kToken[] = "tok-1";

// The lambda shares ownership of the flag and loads it on each call, so a change to the flag is
// seen by a running server.
Options RunningWorker(std::shared_ptr<std::atomic<bool>> running) {
  Options o;
  o.DisplayStreamRunning = [running] { return running->load(); };
  return o;
}

// The daemon's API over loopback HTTP, its config.json and display stream
// log on disk, and a simulated Glowdeck on WiFi.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest()
      : running_(std::make_shared<std::atomic<bool>>(true)),
        harness_(true, RunningWorker(running_)),
        log_(runtimepaths::DisplayStreamOutLog(harness_.home())) {
    // Replaced by a failure so that no test depends on reaching the release service.
    harness_.server().deps().fetchMacAppRelease = [](const Context&) -> Result<GithubRelease> {
      return Fail(NewError("offline"));
    };
  }
  // The server stops before the simulator, so the device does not disappear under a request still
  // being answered.
  ~StatusTest() override {
    (void)harness_.Stop();
    sim_.Stop();
  }

  // ASSERT_* returns only from this helper, not from the test that called it; the failure is still
  // recorded.
  void StartDevice() {
    ASSERT_TRUE(sim_.Start());
    // A theme spec on the device and one frame drawn with it.
    sim_.PutAsset("/themes/gauge.json", R"({"v":1})");
    // Talks to the simulator directly and not through the daemon. The accepted frame is what later
    // lets health report "theme_spec_usage", which the ready state is tested with.
    httplib::Client device("127.0.0.1", sim_.port());
    httplib::Headers auth{{"X-Glowdeck-Token", kToken}};
    ASSERT_EQ(device.Post("/theme/active", auth, R"({"path":"/themes/gauge.json"})", "application/json")->status,
              200);
    ASSERT_EQ(device.Post("/frame", auth, R"({"v":1,"session":1,"weekly":2})", "application/json")->status, 200);
  }
  // Writes the text as given, so a test can also store something that is not JSON.
  void WriteConfig(std::string_view text) {
    const std::string path = runtimepaths::Path(harness_.home(), "config.json");
    ASSERT_TRUE(MakeDirs(filepath::Dir(path), 0700));
    ASSERT_TRUE(WriteFileAtomic(path, text));
  }
  void WriteWiFiConfig(std::string_view device_id = kDeviceID, std::string_view token = kToken) {
    // Doubled braces are fmt's escape for one literal brace; the single pairs are the places
    // filled in.
    WriteConfig(fmt::format(R"({{"connectionMode":"wifi","deviceTarget":"{}","deviceToken":"{}","deviceId":"{}"}})",
                            sim_.BaseURL(), token, device_id));
  }
  // This run's marker a while ago and a frame to the device ago seconds back.
  void StreamSentFrame(int64_t ago) {
    // Both times derive from the harness clock, so the age the server computes is exact. The
    // marker lies 300 seconds back, so ago must stay below 300 for the frame to fall after it and
    // belong to this run.
    const Time now = harness_.clock().Now();
    log_.At(now - std::chrono::seconds(300)).Marker(runtimepaths::kDefaultLaunchAgentLabel);
    log_.At(now - std::chrono::seconds(ago)).Sent(sim_.BaseURL(), "wifi", kDeviceID);
  }

  using Ordered = nlohmann::ordered_json;

  Ordered Status(std::string_view query = "") {
    // Started on first use, which gives a test time to replace hooks and write files. Later calls
    // reach the same server, so caches and remembered states carry over between them.
    if (harness_.port() == 0) harness_.Start();
    // Each call also checks that the status is 200 and the type JSON, so the tests cover the
    // degraded cases without repeating it.
    auto res = harness_.Client()->Get(fmt::format("/v1/status{}", query));
    EXPECT_TRUE(res);
    if (!res) return Ordered();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return Ordered::parse(res->body);
  }

  // ordered_json keeps the order of the text, so comparing these keys pins the order of the fields
  // as well as their presence.
  static std::vector<std::string> Keys(const Ordered& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  }

  // Members are initialised in the order declared here: the harness takes options built on
  // running_, and the log needs the harness's home directory.
  std::shared_ptr<std::atomic<bool>> running_;
  ServerHarness harness_;
  StreamLogFixture log_;
  sim::WiFiSim sim_{sim::WiFiSimOptions{.device_id = kDeviceID, .token = kToken}};
};

// The text fails to parse, so HandleStatus goes on with a default configuration. connectionMode is
// missing from the keys because that configuration has none.
TEST_F(StatusTest, UnreadableConfigStillAnswersSetupRequired) {
  WriteConfig("{not json");
  Ordered status = Status();
  EXPECT_EQ(Keys(status), (std::vector<std::string>{"ok", "companion", "device", "connectionModeChoiceRequired",
                                                    "providerSetup", "setup"}));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["companion"]["status"], "ready");
  // Compared as text, so an extra field, a missing one or a changed order fails here.
  EXPECT_EQ(status["device"].dump(),
            R"({"connected":false,"paired":false,"ready":false,"active":false,"connectionState":"setup_required",)"
            R"("stream":{"healthy":false,"running":false,"detail":"No Glowdeck target configured."},)"
            R"("legacyCableAnswered":false})");
  EXPECT_EQ(status["providerSetup"]["status"], "checking");
  EXPECT_EQ(status["setup"]["providerSelectionRequired"], true);
}

// The one case where all sources agree: the hello matches, the token is accepted, health shows a
// drawn usage frame and the log has a frame 5 seconds old.
TEST_F(StatusTest, WiFiDeviceDrawingUsageIsReady) {
  StartDevice();
  WriteWiFiConfig();
  StreamSentFrame(5);
  Ordered status = Status();
  Ordered device = status["device"];
  EXPECT_EQ(Keys(device),
            (std::vector<std::string>{"target", "deviceId", "networkMode", "connected", "paired", "ready", "active",
                                      "connectionState", "lastSeenAt", "board", "firmware", "activeTheme",
                                      "capabilities", "stream", "display", "standby", "health",
                                      "legacyCableAnswered"}));
  EXPECT_EQ(device["target"], sim_.BaseURL());
  EXPECT_EQ(device["deviceId"], kDeviceID);
  EXPECT_EQ(device["connected"], true);
  EXPECT_EQ(device["paired"], true);
  EXPECT_EQ(device["ready"], true);
  EXPECT_EQ(device["active"], true);
  EXPECT_EQ(device["connectionState"], "ready");
  // Exact equality works because the server reads the same clock, which moves only when a test
  // advances it.
  EXPECT_EQ(device["lastSeenAt"], FormatRFC3339Nano(harness_.clock().Now()));
  EXPECT_EQ(device["stream"]["healthy"], true);
  EXPECT_EQ(device["stream"]["detail"], "Display stream is sending usage frames.");
  EXPECT_EQ(device["health"]["renderKind"], "theme_spec_usage");
  EXPECT_EQ(device["display"]["themeSpec"]["path"], "/themes/gauge.json");
  EXPECT_EQ(status["connectionMode"], "wifi");
  EXPECT_EQ(status["setup"]["providerSelectionComplete"], true);

  // The stream stops: the device still answers and draws, but is not ready.
  harness_.clock().Advance(std::chrono::seconds(200));
  // The frame is now 5 + 200 = 205 seconds old. running_ is still true, so it is the frame's age
  // that fails and not a stopped worker.
  device = Status()["device"];
  EXPECT_EQ(device["ready"], false);
  EXPECT_EQ(device["connectionState"], "provider_setup_required");
  EXPECT_EQ(device["stream"]["detail"], "Last usage frame is too old.");
}

// The refusal has to win over a log that shows a recent frame: without the override in
// WiFiDeviceState the stream would still look healthy.
TEST_F(StatusTest, RefusedTokenMeansNotPaired) {
  StartDevice();
  WriteWiFiConfig();
  StreamSentFrame(5);
  // The hello without the token passes; the one with it is refused.
  sim_.AddFault(sim::FaultRule{.method = "GET", .path = "/hello", .kind = sim::FaultKind::kDelay});
  sim_.AddFault(sim::FaultRule{.method = "GET", .path = "/hello", .kind = sim::FaultKind::kWrongToken});
  const Ordered device = Status()["device"];
  EXPECT_EQ(device["paired"], false);
  EXPECT_EQ(device["ready"], false);
  EXPECT_EQ(device["stream"]["errorCode"], "pairing_token_rejected");
  EXPECT_EQ(device["stream"]["detail"], "Glowdeck connection needs attention.");
  // The hello was asked without the token, then, once the configured device
  // had shown itself, with it.
  std::vector<std::optional<std::string>> hello_tokens;
  for (const auto& r : sim_.Requests()) {
    if (r.path == "/hello") hello_tokens.push_back(r.token);
  }
  // Order and count both matter: nullopt is a request without the token header, and a third entry
  // would mean another try after the refusal.
  EXPECT_EQ(hello_tokens, (std::vector<std::optional<std::string>>{std::nullopt, kToken}));
}

// The simulator answers as GD-SIM-0001 while the configuration names GD-OTHER, which leads to the
// identity mismatch return.
TEST_F(StatusTest, AnotherDeviceAtTheAddressKeepsTheConfiguredBlock) {
  StartDevice();
  WriteWiFiConfig("GD-OTHER");
  StreamSentFrame(5);
  const Ordered device = Status()["device"];
  EXPECT_EQ(device["deviceId"], "GD-OTHER");
  // Nothing of the stranger may leak into the answer: its board and health stay out, and the loop
  // below shows that its health was not even asked for.
  EXPECT_FALSE(device.contains("board"));
  EXPECT_FALSE(device.contains("health"));
  EXPECT_EQ(device["connectionState"], "reconnecting");
  EXPECT_EQ(device["connected"], false);
  for (const auto& r : sim_.Requests()) EXPECT_NE(r.path, "/health");
}

TEST_F(StatusTest, LatestJobsAppearOnceThereAreAny) {
  WriteConfig("{}");
  std::optional<RawJson> theme_job;
  // Captures theme_job by reference, so the assignment further down changes what the running
  // server reports.
  harness_.server().deps().latestThemeInstallJob = [&] { return theme_job; };
  Ordered status = Status();
  EXPECT_FALSE(status.contains("themeInstall"));
  EXPECT_FALSE(status.contains("firmwareUpdate"));
  theme_job = RawJson{R"({"id":"theme-install-1-2","status":"running"})"};
  status = Status();
  EXPECT_EQ(status["themeInstall"]["id"], "theme-install-1-2");
  EXPECT_FALSE(status.contains("firmwareUpdate"));
}

// Walks the pending move through a refused and then an accepted confirmation, looking at both the
// answer and the file on disk after each.
TEST_F(StatusTest, ConfirmedMoveToWiFiIsCommitted) {
  StartDevice();
  sim_.SetPendingWiFiTransition(true);
  // Puts the start of the move 30 seconds before the harness clock's present, so it is under way
  // but recent.
  const int64_t started = UnixSeconds(harness_.clock().Now()) - 30;
  // No connectionMode is written: the key is absent from the first answer and appears only once
  // the commit has saved "wifi".
  WriteConfig(fmt::format(R"({{"wifiTransitionStartedAt":{},"deviceTarget":"{}","deviceToken":"{}","deviceId":"{}",)"
                          R"("cableAutoBindDisabled":true}})",
                          started, sim_.BaseURL(), kToken, kDeviceID));
  // The device refuses the confirmation once: nothing is committed.
  sim_.AddFault(sim::FaultRule{.method = "POST", .path = "/api/connection-mode/confirm", .status = 409});
  Ordered status = Status();
  EXPECT_FALSE(status.contains("connectionMode"));
  // The device did answer its hello, but the failed confirmation returns empty evidence, hence not
  // "ready" or any other connected state.
  EXPECT_EQ(status["device"]["connectionState"], "reconnecting");
  auto cfg = runtimeconfig::Load(harness_.home());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->WiFiTransitionPending());

  harness_.clock().Advance(std::chrono::seconds(1));  // past the hello probe cache
  status = Status();
  // Comes from the configuration the commit handed back within this same request, not from a later
  // read.
  EXPECT_EQ(status["connectionMode"], "wifi");
  EXPECT_EQ(status["device"]["deviceId"], kDeviceID);
  EXPECT_EQ(status["device"]["paired"], true);
  cfg = runtimeconfig::Load(harness_.home());
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->WiFiTransitionPending());
  EXPECT_EQ(cfg->ConnectionMode, "wifi");
  // The commit also clears the flag written above and stores the transports and the known device,
  // so the next checks guard the whole saved result and not just the mode.
  EXPECT_FALSE(cfg->CableAutoBindDisabled);
  EXPECT_EQ(cfg->DeviceToken, kToken);
  EXPECT_EQ(cfg->DeviceTransports, (std::vector<std::string>{"usb", "wifi"}));
  ASSERT_TRUE(cfg->LookupKnownDevice(kDeviceID));
  EXPECT_EQ(cfg->LookupKnownDevice(kDeviceID)->Target, sim_.BaseURL());
  int confirms = 0;
  // Adds one for each matching path, as true converts to 1. The total of 2 is the refused
  // confirmation plus the accepted one.
  for (const auto& r : sim_.Requests()) confirms += r.path == "/api/connection-mode/confirm";
  EXPECT_EQ(confirms, 2);
}

// Covers the branch for mode "legacy-wifi-only", where the status request starts a cable lookup
// and remembers the device's id.
TEST_F(StatusTest, LegacyWiFiOnlyDeviceIsLookedForOnTheCable) {
  StartDevice();
  protocol::DeviceHello hello = sim_.Hello();
  hello.Capabilities.Transport.Mode = "legacy-wifi-only";
  hello.NetworkMode = "legacy-wifi-only";
  sim_.SetHello(hello);
  // Starts with another remembered id, "GD-OLD", so finding kDeviceID afterwards proves that it
  // was replaced and not merely left alone.
  WriteConfig(fmt::format(R"({{"connectionMode":"wifi","deviceTarget":"{}","deviceToken":"{}","deviceId":"{}",)"
                          R"("legacyWifiDeviceId":"GD-OLD"}})",
                          sim_.BaseURL(), kToken, kDeviceID));
  std::vector<std::pair<std::string, std::string>> resolved;
  Server& s = harness_.server();
  int saves = 0;
  // Counts and still saves for real, because the test loads the file again below.
  s.deps().saveConfig = [&](std::string_view home, const runtimeconfig::Config& c) {
    ++saves;
    return runtimeconfig::Save(home, c);
  };
  // One port is listed so that there is something to look at, while the lookup itself fails;
  // legacyCableAnswered therefore stays false.
  s.deps().listCablePorts = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"/dev/ttyACM0"}); };
  s.deps().resolveCablePort = [&](const Context&, const std::string& port,
                                  const std::string& id) -> Result<std::string> {
    resolved.emplace_back(port, id);
    return Fail(NewError("no answer"));
  };
  EXPECT_EQ(Status()["device"]["legacyCableAnswered"], false);
  // Exactly one lookup, with an empty last port, since no cable was used before, and the
  // configured id.
  EXPECT_EQ(resolved, (std::vector<std::pair<std::string, std::string>>{{"", kDeviceID}}));
  // The device is remembered as a legacy one, written once.
  auto cfg = runtimeconfig::Load(harness_.home());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->LegacyWiFiDeviceID, kDeviceID);
  harness_.clock().Advance(std::chrono::seconds(1));
  (void)Status();
  // The second request finds the id already remembered, so it must not write the file again.
  EXPECT_EQ(saves, 1);
}

// The daemon's API with the simulated Glowdeck on a pseudo-terminal, met
// through a sender of the test's own as the display worker would.
class CableStatusTest : public StatusTest {
 protected:
  // Used twice: for the test's own sender and, through the port hooks, for the senders made for
  // probing.
  static std::unique_ptr<usb::Sender> ShortSender() {
    using namespace std::chrono_literals;
    return usb::NewSenderWithConfig(nullptr, nullptr, 0ns, 600ms, 0ns, -1ns);
  }

  void SetUp() override {
    // Environment and hooks belong to the whole process, so both are kept for TearDown. They are
    // saved before the first ASSERT because gtest runs TearDown even when SetUp fails.
    const char* old = ::getenv(kPortsEnv);
    saved_env_ = old ? std::optional<std::string>(old) : std::nullopt;
    usb::PortHooks hooks;
    hooks.new_probe_sender = ShortSender;
    saved_hooks_ = usb::ReplacePortHooks(hooks);
    auto started = sim::CableSim::Start(std::make_shared<sim::DeviceState>());
    ASSERT_TRUE(started) << started.error().Message();
    cable_ = std::move(*started);
    requests_ = sim::CableRequests::Install(*cable_);
    // Describes a theme that rendered and a last draw of kind "theme_spec_usage", the cable
    // counterpart of what StartDevice brings about over WiFi.
    requests_->set_health(nlohmann::ordered_json::parse(
        R"({"ok":true,"display":{"activeTheme":"gauge","themeSpec":{"active":true,"path":"/t/gauge.json",)"
        R"("renderOk":true}},"render":{"fullCount":3,"partialCount":7,"lastKind":"theme_spec_usage"}})"));
    ::setenv(kPortsEnv, cable_->path().c_str(), 1);
    // Made after the variable and the hooks are in place, so it works with the simulated port.
    sender_ = ShortSender();

    Server& s = harness_.server();
    // These hooks all go to the one sender_, so the server sees the port and hello that the test's
    // worker step produced.
    s.deps().cablePortVanished = [this] { return sender_->CablePortVanished(); };
    s.deps().currentCableHello = [this] { return sender_->CurrentHello(); };
    s.deps().lastCablePort = [this] { return sender_->CablePath(); };
    s.deps().resolveCablePort = [this](const Context&, const std::string& port, const std::string& id) {
      return sender_->ResolveControlPort(port, id);
    };
    // Set on the device service and not in the deps. The health request counted in the test below
    // shows that the status route gets here.
    s.devices().readCableHealthRaw = [this](const Context& ctx, const std::string& port, const std::string& id) {
      return sender_->ReadHealth(ctx, port, id);
    };
    WriteConfig(fmt::format(R"({{"connectionMode":"cable","deviceId":"{}","deviceToken":"{}"}})", kCableID, kToken));
  }
  void TearDown() override {
    // The sender goes first, while the hooks and the port variable it worked with are still in
    // place.
    sender_.reset();
    usb::ReplacePortHooks(saved_hooks_);
    if (saved_env_) {
      ::setenv(kPortsEnv, saved_env_->c_str(), 1);
    } else {
      ::unsetenv(kPortsEnv);
    }
  }

  // The worker finds the device and sends it a frame.
  void WorkerSendsFrame() {
    // Resolving makes the sender remember a port and a hello. Until then lastCablePort is empty
    // and CableDeviceState skips the check. The frame itself is only a log line and is not sent
    // over the cable.
    auto port = sender_->ResolvePort("", kCableID);
    ASSERT_TRUE(port) << port.error().Message();
    log_.At(harness_.clock().Now() - std::chrono::seconds(300)).Marker(runtimepaths::kDefaultLaunchAgentLabel);
    log_.At(harness_.clock().Now() - std::chrono::seconds(5)).Sent(*port, "usb", kCableID);
  }

  static constexpr char kPortsEnv[] = "TALLYMETER_DISPLAY_SERIAL_PORTS";
  static constexpr char kCableID[] = "gd-sim-0001";
  std::unique_ptr<sim::CableSim> cable_;
  std::shared_ptr<sim::CableRequests> requests_;
  std::unique_ptr<usb::Sender> sender_;
  std::optional<std::string> saved_env_;
  usb::PortHooks saved_hooks_;
};

// Takes one device through four states in order: not reached yet, ready, owned by an update,
// unplugged. Each step relies on what the one before left in the sender.
TEST_F(CableStatusTest, DrawingDeviceIsReadyUntilItsCableIsPulled) {
  // Before the worker ever reached the device the cable is not touched.
  Ordered device = Status()["device"];
  EXPECT_EQ(device["target"], "cable://glowdeck");
  EXPECT_EQ(device["connectionState"], "reconnecting");
  EXPECT_FALSE(device.contains("board"));
  // Proves the skip from the device's side: with no last port known, not a single line was sent to
  // it.
  EXPECT_TRUE(cable_->ReceivedLines().empty());

  WorkerSendsFrame();
  Ordered status = Status();
  device = status["device"];
  EXPECT_EQ(status["connectionMode"], "cable");
  EXPECT_EQ(device["deviceId"], kCableID);
  EXPECT_EQ(device["board"], "esp32-lilygo-t-display-s3");
  EXPECT_EQ(device["capabilities"]["transport"]["active"], "usb");
  EXPECT_EQ(device["connected"], true);
  EXPECT_EQ(device["paired"], true);
  EXPECT_EQ(device["ready"], true);
  EXPECT_EQ(device["connectionState"], "ready");
  EXPECT_EQ(device["health"]["renderKind"], "theme_spec_usage");
  EXPECT_EQ(device["stream"]["healthy"], true);
  // The log holds the real port path, but the answer shows the public cable target in its place.
  EXPECT_EQ(device["stream"]["lastTarget"], "cable://glowdeck");
  EXPECT_EQ(requests_->Requests("health").size(), 1u);

  // While a firmware update owns the cable, nothing goes over it.
  const size_t lines = cable_->ReceivedLines().size();
  // Makes CableOwnedByJob report true, so the comparison of line counts shows that the request
  // stayed off the cable.
  harness_.server().busyGate().firmwareUpdateInstalling = [] { return true; };
  device = Status()["device"];
  EXPECT_EQ(cable_->ReceivedLines().size(), lines);
  EXPECT_FALSE(device.contains("health"));
  // Board still comes from the last matching hello, while health needs a fresh answer and is
  // missing.
  EXPECT_EQ(device["board"], "esp32-lilygo-t-display-s3");
  // Cleared so that the next request checks the port again; the disconnect is then tested without
  // a job in the way.
  harness_.server().busyGate().firmwareUpdateInstalling = nullptr;

  cable_->Disconnect();
  device = Status()["device"];
  EXPECT_EQ(device["connected"], false);
  EXPECT_EQ(device["ready"], false);
  EXPECT_EQ(device["connectionState"], "reconnecting");
  // The lost port overrides a log whose last frame is still recent, so the stream is reported as
  // failed all the same.
  EXPECT_EQ(device["stream"]["errorCode"], "device_not_found");
  EXPECT_EQ(device["stream"]["detail"], "Glowdeck's USB connection is disconnected.");
  EXPECT_EQ(device["stream"]["target"], "cable://glowdeck");
}

// RequireMethod answers before any configuration or device is read, so the test needs neither.
TEST_F(StatusTest, OnlyGet) {
  auto res = harness_.Call("POST", "/v1/status", "{}");
  EXPECT_EQ(res.status, 405);
}

// Calls the rules without a server, so that each edge of id, transport and mode can be tried on
// its own.
TEST(StatusRulesTest, CableHelloTables) {
  auto hello = [](std::string id, std::string active, std::string mode, std::string network = "") {
    protocol::DeviceHello h;
    h.DeviceID = std::move(id);
    h.NetworkMode = std::move(network);
    h.Capabilities.Transport.Active = std::move(active);
    h.Capabilities.Transport.Mode = std::move(mode);
    return h;
  };
  struct Case {
    std::string name;
    std::string configured;
    protocol::DeviceHello hello;
    bool matches, configures;
  };
  // Columns are name, configured id, hello, then the expected results of the match and of the WiFi
  // setup rule. The two differ only for "wifi mode in setup"; " gd-1 " against "GD-1" shows that
  // blanks and case are ignored.
  const std::vector<Case> cases = {
      {"same id on the cable", " gd-1 ", hello("GD-1", "USB", "Cable"), true, true},
      {"both ids empty", "", hello("", "usb", "cable"), true, true},
      {"other id", "GD-1", hello("GD-2", "usb", "cable"), false, false},
      {"over wifi", "GD-1", hello("GD-1", "wifi", "cable"), false, false},
      {"wifi mode in setup", "GD-1", hello("GD-1", "usb", "wifi", "setup"), false, true},
      {"wifi mode joined", "GD-1", hello("GD-1", "usb", "wifi", "sta"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CableHelloMatchesConfig(c.configured, c.hello), c.matches) << c.name;
    EXPECT_EQ(CableHelloCanConfigureWiFi(c.configured, c.hello), c.configures) << c.name;
  }

  protocol::TransportCapabilities legacy{.Supported = {"wifi", "usb"}, .Mode = "wifi", .CableOnlyUpdates = true};
  EXPECT_TRUE(LegacyWiFiDeviceAnsweredCable(" gd-1 ", "GD-1", legacy));
  // Blank ids must not count as a match here, though the table above accepts them for the cable
  // hello.
  EXPECT_FALSE(LegacyWiFiDeviceAnsweredCable("", "", legacy));
  // Removes the value instead of setting it to false: a device that does not report the setting is
  // not taken as cable-only.
  legacy.CableOnlyUpdates.reset();
  EXPECT_FALSE(LegacyWiFiDeviceAnsweredCable("gd-1", "GD-1", legacy));

  EXPECT_TRUE(SavedPairingRemainsValid("t", false, ""));
  EXPECT_FALSE(SavedPairingRemainsValid("t", true, ""));
  EXPECT_FALSE(SavedPairingRemainsValid("t", false, " device_pairing_required "));
  EXPECT_FALSE(SavedPairingRemainsValid(" ", false, ""));
  EXPECT_EQ(PairingTokenForReadiness("saved", " worked ", false), "worked");
  EXPECT_EQ(PairingTokenForReadiness(" saved ", "", true), "saved");
  // An unpaired device gets no token even though one is saved, so a refused token is not passed
  // on.
  EXPECT_EQ(PairingTokenForReadiness("saved", "", false), "");

  EXPECT_TRUE(CableConnectionChoiceDevice(false, hello("GD-1", "usb", "cable")).DeviceID.empty());
  // A known id is not enough: this hello is refused because its active transport is "wifi".
  EXPECT_TRUE(CableConnectionChoiceDevice(true, hello("GD-1", "wifi", "wifi")).DeviceID.empty());
  DeviceInfo choice = CableConnectionChoiceDevice(true, hello("GD-1", "usb", "cable"));
  EXPECT_EQ(choice.DeviceID, "GD-1");
  // Shows that the offer carries no target, so it is not mistaken for a configured device.
  EXPECT_TRUE(choice.Target.empty());
}

}  // namespace
}  // namespace glowdeck::companionapi
