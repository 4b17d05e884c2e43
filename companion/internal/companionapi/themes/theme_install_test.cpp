#include "companionapi/control_center.hpp"
#include "companionapi/setup_log.hpp"
#include "companionapi/themes/theme_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "companionapi/device_sim_test_support.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/stream_log_fixture.hpp"
#include "companionapi/themes/theme_render_pack.hpp"
#include "companionapi/themes/theme_routes.hpp"
#include "devicemgmt/target.hpp"
#include "httpserver/raw_client_test_support.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "testing/zip_builder/sample_pack.hpp"
#include "testing/zip_builder/zip_builder.hpp"
#include "transport/discovery.hpp"
#include "themeinstall/steps.hpp"
#include "themepack/themepack.hpp"
#include "usb/sender.hpp"

namespace glowdeck::companionapi {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ServerHarness;

using testsupport::kSimID;
using testing::kSampleSprite;

std::string PackZip(std::string_view usage = "live") { return testing::SamplePackZip(usage, "aurora-3.json"); }

// ---- Texts and mappings ---------------------------------------------------------------

TEST(InstallText, SwapsThemeForScreensaverOnlyForTheScreensaverSlot) {
  struct Case {
    std::string_view slot, text, want;
  } cases[] = {
      {"screensaver", "Theme install failed: theme_install", "Screensaver install failed: screensaver_install"},
      {"screensaver", "Themes and THEME", "Screensavers and THEME"},
      {"screensaver", "Ththeme", "Thscreensaver"},
      {"live", "Theme installed.", "Theme installed."},
      {"Screensaver", "Theme installed.", "Theme installed."},
      {"", "theme", "theme"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallText(c.slot, c.text), c.want) << c.slot << " " << c.text;
}

TEST(ThemeInstallTiming, RoundsToTheMillisecondInGoForm) {
  const Time start = FromUnix(1000);
  struct Case {
    Duration elapsed;
    std::string_view want;
  } cases[] = {
      {std::chrono::microseconds(850'400), "850ms"},
      {std::chrono::milliseconds(2500), "2.5s"},
      {std::chrono::milliseconds(63'250), "1m3.25s"},
      {std::chrono::microseconds(400), "0s"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    LogThemeInstallTiming([&](std::string_view l) { lines.emplace_back(l); }, " preflight ", start,
                          start + c.elapsed);
    EXPECT_THAT(lines, ElementsAre(fmt::format("Theme install timing: phase=preflight duration={}", c.want)));
  }
  std::vector<std::string> lines;
  LogThemeInstallTiming([&](std::string_view l) { lines.emplace_back(l); }, "total", Time{}, start);
  EXPECT_TRUE(lines.empty());
}

TEST(ThemeInstallErrorPayload, MapsRunAndInstallerFailures) {
  const Error hello_status = Error(std::make_shared<themeinstall::InstallError>(
      "theme-pack/check-device", "upgrade/flash-firmware",
      Wrap("Glowdeck is not reachable at http://x",
           Error(std::make_shared<transport::ReplyStatusError>("get device hello", 500, ""))),
      "check Glowdeck power/WiFi or pass --target http://<device-ip>"));
  const Error no_answer = Error(std::make_shared<themeinstall::InstallError>(
      "theme-pack/check-device", "upgrade/flash-firmware", NewError("connection refused"), ""));
  // The installer's own device check, refused by the device.
  auto refusing = std::make_shared<httpclient::Client>();
  refusing->round_trip = [](const httpclient::Request&) -> Result<httpclient::Response> {
    return httpclient::Response{.status = 401, .body = " no "};
  };
  themeinstall::Options refused_install;
  refused_install.PackBytes = PackZip();
  refused_install.Target = {"http://192.0.2.1", "tok"};
  refused_install.HTTPClient = refusing;
  refused_install.SkipFirmwareUpdate = true;
  auto refused = themeinstall::Install(Context::Background(), std::move(refused_install));
  ASSERT_FALSE(refused);
  const Error upload = Wrap("install", Error(std::make_shared<themeinstall::InstallError>(
                                           "theme-pack/upload", "upgrade/flash-firmware", NewError("boom"),
                                           "keep Glowdeck powered, then retry theme install")));
  struct Case {
    std::string name;
    std::string slot;
    Error err;
    int status;
    APIError want;
  } cases[] = {
      {"run error, screensaver words", "screensaver",
       NewStatusAPIError(502, APIError{"display_render_failed", "Theme installed, but Glowdeck could not redraw.",
                                       "Retry the theme install.", std::nullopt}),
       502,
       {"display_render_failed", "Screensaver installed, but Glowdeck could not redraw.",
        "Retry the screensaver install.", std::nullopt}},
      {"coded installer error", "screensaver", upload, 502,
       {"upgrade/flash-firmware", "Screensaver install failed: install: theme-pack/upload: boom",
        "keep Glowdeck powered, then retry screensaver install", std::nullopt}},
      {"no code", "live", NewError("plain"), 502,
       {"theme_install_failed", "Theme install failed: plain", "Keep Glowdeck powered on and retry the install.",
        std::nullopt}},
      {"render not healthy", "live", Wrap("activate", themeinstall::ErrThemeRenderNotHealthy()), 502,
       {"display_render_failed", "Glowdeck can't show this theme.", "Choose another theme.", std::nullopt}},
      {"device did not answer", "live", no_answer, 502,
       {"device_unreachable", "Glowdeck didn't answer.", "Check that Glowdeck is on and near your WiFi, then try again.",
        std::nullopt}},
      {"device answered with a status", "live", hello_status, 502,
       {"upgrade/flash-firmware",
        "Theme install failed: theme-pack/check-device: Glowdeck is not reachable at http://x: get device hello: "
        "status=500 body=\"\"",
        "check Glowdeck power/WiFi or pass --target http://<device-ip>", std::nullopt}},
      {"the installer's hello refused", "live", refused.error(), 502,
       {"upgrade/flash-firmware",
        "Theme install failed: theme-pack/check-device: Glowdeck is not reachable at http://192.0.2.1: get device "
        "hello: status=401 body=\"no\"",
        "check Glowdeck power/WiFi or pass --target http://<device-ip>", std::nullopt}},
  };
  for (const auto& c : cases) {
    const ThemeInstallFailure got = ThemeInstallErrorPayload(c.slot, c.err);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(EncodeRecord(got.error), EncodeRecord(c.want)) << c.name;
  }
}

TEST(ThemeInstallJobTest, ProgressRowsRaiseProgressAndSayTheirTexts) {
  struct Step {
    std::string_view line;
    std::string_view text;
    int progress;
  } steps[] = {
      {"Preparing theme: Aurora", "Preparing theme files.", 10},
      {"Checking device...", "Checking Glowdeck.", 20},
      {"Install screen: showing on Glowdeck", "Showing install screen on Glowdeck.", 30},
      {"Uploading theme files...", "Uploading theme files.", 40},
      {"Upload interrupted, retrying...", "Upload interrupted. Retrying.", 40},
      {"Retrying upload: path=/a attempt=2/3 reset", "Retrying theme file upload.", 40},
      {"Uploaded asset: /a bytes=3", "Uploaded theme file 1.", 46},
      {"Uploaded asset: /b bytes=3", "Uploaded theme file 2.", 52},
      {"Uploaded asset: /c bytes=3", "Uploaded theme file 3.", 58},
      {"Uploaded asset: /d bytes=3", "Uploaded theme file 4.", 64},
      {"Uploaded asset: /e bytes=3", "Uploaded theme file 5.", 70},
      {"Uploaded asset: /f bytes=3", "Uploaded theme file 6.", 70},
      {"Uploaded theme spec: /s bytes=9", "Uploaded theme layout.", 76},
      {"Activating theme...", "Activating theme.", 84},
      {"Theme activation interrupted, retrying...", "Theme activation interrupted. Retrying.", 84},
      {"Theme activation retry 2/3.", "Retrying theme activation.", 84},
      {"Theme activation did not settle, retrying...", "Waiting for Glowdeck to apply theme.", 86},
      {"Live usage frame: refreshed", "Refreshing live usage.", 90},
      {"Done: theme aurora installed on http://x", "Theme installed.", 90},  // a lower row keeps the percent
      {"Live usage frame: skipped (x)", "Waiting for live usage.", 90},
      {"Refreshing display stream...", "Refreshing display stream.", 94},
      {"Display stream: waiting for AI provider", kThemeWaitsForUsageText, 98},
  };
  // The job's own rule, as the job's task applies it to each line.
  ThemeInstallJob job{.Slot = "live", .Phase = std::string(kThemeInstallPhaseInstalling), .Progress = 5};
  for (const auto& s : steps) {
    ASSERT_TRUE(NoteInstallProgress(job, s.line)) << s.line;
    EXPECT_EQ(job.Message, s.text) << s.line;
    EXPECT_EQ(job.Progress, s.progress) << s.line;
  }
  EXPECT_FALSE(CustomerInstallProgress("Device: board=x", job));
  EXPECT_FALSE(CustomerInstallProgress("  Checking device", job));  // lines come trimmed
  EXPECT_FALSE(NoteInstallProgress(job, "Device: board=x"));
  EXPECT_EQ(job.Progress, 98);
  // A lower row after the top one leaves the progress alone.
  EXPECT_TRUE(NoteInstallProgress(job, "Checking device..."));
  EXPECT_EQ(job.Progress, 98);
  EXPECT_EQ(job.Message, "Checking Glowdeck.");
  // A finished job takes no more lines.
  job.Phase = std::string(kThemeInstallPhaseError);
  EXPECT_FALSE(NoteInstallProgress(job, "Activating theme..."));
  EXPECT_EQ(job.Message, "Checking Glowdeck.");
}

TEST(ThemeInstallJobTest, SayKeepsTwelveTextsAndSkipsRepeatsInTheSlotsWording) {
  ThemeInstallJob job{.Slot = "screensaver"};
  job.say("Preparing theme install.");
  job.say("Preparing theme install.");
  EXPECT_THAT(job.Logs, ElementsAre("Preparing screensaver install."));
  for (int i = 1; i <= 12; ++i) job.say(fmt::format("Theme step {}.", i));
  ASSERT_EQ(job.Logs.size(), 12u);
  EXPECT_EQ(job.Logs.front(), "Screensaver step 1.");
  EXPECT_EQ(job.Logs.back(), "Screensaver step 12.");
  EXPECT_EQ(job.Message, "Screensaver step 12.");
  // A copy handed out keeps its own lists.
  ThemeInstallJob copy = CloneThemeInstallJob(job);
  job.say("later");
  EXPECT_EQ(copy.Logs.back(), "Screensaver step 12.");
}

// ---- Against the simulated Glowdeck ---------------------------------------------------

// The daemon's API in front of one simulated Glowdeck on both links (Cable
// on a pty, WiFi on loopback, one device state), with config.json in
// memory. The display worker is played by the test: asked for a fresh frame
// it sends one over the configured link, lets the device count the render
// and logs the frame. Every wait of the API moves the fake clock.
class ThemeInstallApiTest : public ::testing::Test {
 protected:
  explicit ThemeInstallApiTest(std::chrono::milliseconds body_timeout = httpserver::ServeTunables{}.body_timeout)
      : h_(false, WorkerOptions(body_timeout)), log_(runtimepaths::DisplayStreamOutLog(h_.home())) {}

  void SetUp() override {
    sim::DeviceIdentity identity;
    identity.device_id = kSimID;
    state_ = std::make_shared<sim::DeviceState>(identity);
    auto c = sim::CableSim::Start(state_);
    ASSERT_TRUE(c) << c.error().Message();
    cable_ = std::move(*c);
    requests_ = sim::CableRequests::Install(*cable_);
    requests_->set_health(CableHealth());
    wifi_ = std::make_unique<sim::WiFiSim>(sim::WiFiSimOptions{.device_id = kSimID, .device = state_});
    ASSERT_TRUE(wifi_->Start());
    wifi_->SetToken(requests_->token());
    sender_ = usb::NewSenderWithConfig(nullptr, nullptr, std::chrono::nanoseconds(0), std::chrono::seconds(2),
                                       std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1));
    Bind();
    SetConfig(WiFiConfig());
    log_.At(h_.clock().Now() - std::chrono::seconds(300)).Marker(runtimepaths::kDefaultLaunchAgentLabel);
    h_.Start();
  }

  void TearDown() override {
    WaitForRunsToEnd();
    (void)h_.Stop();
    if (wifi_) wifi_->Stop();
  }

  Options WorkerOptions(std::chrono::milliseconds body_timeout) {
    Options o;
    o.Serve.body_timeout = body_timeout;
    o.DisplayStreamRunning = [] { return true; };
    o.PauseDisplayStream = [this](bool paused) {
      std::lock_guard lock(mu_);
      pauses_.push_back(paused);
    };
    o.RefreshDisplayStream = [this](const Context&, std::string_view target) -> Status {
      if (refresh_fails_) return Fail(NewError("display worker stopped"));
      if (refresh_gate_) refresh_gate_();
      if (worker_sends_frame_) WorkerSendsFrame(target);
      return Ok();
    };
    return o;
  }

  void Bind() {
    Server& s = h_.server();
    s.deps().loadConfig = [this](std::string_view) -> Result<runtimeconfig::Config> {
      std::lock_guard lock(mu_);
      if (load_fails_) return Fail(NewError("config unreadable"));
      return cfg_;
    };
    s.deps().saveConfig = [this](std::string_view, const runtimeconfig::Config& c) -> Status {
      std::lock_guard lock(mu_);
      cfg_ = c;
      return Ok();
    };
    s.deps().fetchMacAppRelease = [](const Context&) -> Result<GithubRelease> { return Fail(NewError("offline")); };
    s.deps().sleep = [this](const Context& ctx, Duration d) -> Status {
      if (auto err = ctx.Err()) return Fail(*err);
      if (on_sleep_ && on_sleep_(ctx, d)) return ctx.Err() ? Fail(*ctx.Err()) : Ok();
      h_.clock().Advance(d);
      return Ok();
    };
    // The installer's own waits return at once; live frames come from here.
    s.themes().deps.installTheme = [this](const Context& ctx, themeinstall::Options o) {
      o.clock = &install_clock_;
      o.FetchLiveFrame = [](const Context&) -> Result<protocol::Frame> {
        protocol::Frame f;
        f.V = 2;
        f.Provider = "codex";
        f.Label = "Codex";
        f.Session = 12;
        return f;
      };
      if (install_hook_) return install_hook_(ctx, o);
      return themeinstall::Install(ctx, std::move(o));
    };
    s.deps().readCableHealth = [this](const Context& ctx, const std::string& port,
                                      const std::string& id) -> Result<DeviceHealth> {
      if (cable_health_fails_) return Fail(NewError("health read timed out"));
      return h_.server().devices().ReadCableDeviceHealth(ctx, port, id);
    };
    s.themes().deps.sendCableLine = [this](const std::string& port, std::string_view line) {
      return sender_->Send(port, usb::WithLineEnding(line));
    };
    s.themes().deps.prepareCableTheme = [this](const Context& ctx, const std::string& port, const std::string& id,
                                               const std::string& token, const std::string& slot) {
      return sender_->PrepareThemeInstall(ctx, port, id, token, slot);
    };
    s.themes().deps.transferCableAsset = [this](const Context& ctx, const std::string& port, const std::string& id,
                                                const std::string& token, const std::string& path,
                                                const std::string& activate, std::string_view data) {
      return sender_->Transfer(ctx, port, id, token, usb::kSinkAsset, path, activate, data, false, nullptr);
    };
    auto& d = s.devices();
    d.resolveCablePort = [this](const Context&, const std::string&, const std::string&) -> Result<std::string> {
      return cable_->path();
    };
    d.readCableHello = [this](const Context&, const std::string& port) { return sender_->ReadHello(port); };
    d.readCableHealthRaw = [this](const Context& ctx, const std::string& p, const std::string& id) {
      return sender_->ReadHealth(ctx, p, id);
    };
  }

  // What the cable device reports: frames drawn so far as full renders.
  sim::OrderedJson CableHealth() {
    return sim::OrderedJson{{"ok", true},
                            {"uptimeMs", 1000},
                            {"render", {{"fullCount", cable_frames_.load()}, {"partialCount", 0}, {"lastKind", "usage"}}}};
  }

  void WorkerSendsFrame(std::string_view target) {
    if (!worker_reaches_device_) {
      std::lock_guard lock(mu_);
      log_.At(h_.clock().Now()).Sent(wifi_->BaseURL(), "wifi", kSimID);
      return;
    }
    if (target == devicemgmt::kCableTarget) {
      ASSERT_TRUE(sender_->Send(cable_->path(), "{\"v\":2,\"session\":12}\n"));
      ++cable_frames_;
      requests_->set_health(CableHealth());
      std::lock_guard lock(mu_);
      if (worker_logs_frame_) log_.At(h_.clock().Now()).Sent(cable_->path(), "usb", kSimID);
    } else {
      httplib::Client device("127.0.0.1", wifi_->port());
      auto res = device.Post("/frame", {{"X-Glowdeck-Token", requests_->token()}}, R"({"v":2,"session":12})",
                             "application/json");
      ASSERT_TRUE(res && res->status == 200);
      std::lock_guard lock(mu_);
      log_.At(h_.clock().Now()).Sent(wifi_->BaseURL(), "wifi", kSimID);
    }
  }

  runtimeconfig::Config CableConfig() const { return testsupport::SimCableConfig(requests_->token()); }
  runtimeconfig::Config WiFiConfig() const { return testsupport::SimWiFiConfig(requests_->token(), wifi_->BaseURL()); }
  void SetConfig(runtimeconfig::Config c) {
    c.Normalize();
    std::lock_guard lock(mu_);
    cfg_ = std::move(c);
  }

  // Over loopback, as the page posts it.
  std::pair<int, Json> PostJSON(const std::string& body) {
    auto res = h_.Client()->Post("/v1/themes/install", body, "application/json");
    return Answer(res);
  }
  std::pair<int, Json> PostZip(const std::string& query, const std::string& zip) {
    auto res = h_.Client()->Post("/v1/themes/install" + query, zip, "application/zip");
    return Answer(res);
  }
  std::pair<int, Json> Get(const std::string& path) { return Answer(h_.Client()->Get(path)); }
  static std::pair<int, Json> Answer(const httplib::Result& res) {
    if (!res) return {0, Json()};
    return {res->status, ParseJSON(res->body).value_or(Json())};
  }

  // Polls the job until it leaves "installing" (bounded in real time).
  Json PollJob(const std::string& id) {
    Json job;
    for (int i = 0; i < 2000; ++i) {
      auto [status, body] = Get("/v1/themes/install/status?jobId=" + id);
      EXPECT_EQ(status, 200);
      job = body["job"];
      if (job["phase"] != "installing") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job still installing: " << job.dump();
    return job;
  }
  // A run (tail included) holds the device locks until it returns; what its
  // job records after that is done once its thread has ended (bounded).
  void WaitForRunsToEnd() {
    {
      std::lock_guard maintenance(h_.server().devices().deviceMaintenanceMu);
      std::lock_guard repair(h_.server().devices().repairMu);
    }
    for (int i = 0; i < 6000 && h_.server().BackgroundThreadsHeld() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<bool> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  std::vector<SetupEvent> Events() { return h_.server().setupEvents().Snapshot(h_.clock().Now()).Events; }

  std::mutex mu_;
  runtimeconfig::Config cfg_;  // guarded by mu_
  bool load_fails_ = false;    // guarded by mu_
  std::vector<bool> pauses_;   // guarded by mu_
  std::atomic<uint64_t> cable_frames_{0};
  std::atomic<bool> worker_reaches_device_{true};
  std::atomic<bool> worker_sends_frame_{true};  // false: asked to refresh, the worker sends nothing
  std::atomic<bool> refresh_fails_{false};      // the display worker cannot be asked for a frame
  std::atomic<bool> worker_logs_frame_{true};   // false: a cable frame goes out unlogged
  std::atomic<bool> cable_health_fails_{false};
  std::function<void()> refresh_gate_;
  std::function<bool(const Context&, Duration)> on_sleep_;  // true: the wait is handled
  std::function<Result<themeinstall::Result>(const Context&, themeinstall::Options)> install_hook_;
  glowdeck::testing::StepClock install_clock_;
  ServerHarness h_;
  StreamLogFixture log_;  // written under mu_
  std::shared_ptr<sim::DeviceState> state_;
  std::unique_ptr<sim::CableSim> cable_;
  std::shared_ptr<sim::CableRequests> requests_;
  std::unique_ptr<sim::WiFiSim> wifi_;
  std::unique_ptr<usb::Sender> sender_;
};

TEST_F(ThemeInstallApiTest, ZipUploadOverWiFiRunsAsAJobToAVerifiedRender) {
  const uint64_t renders_before = wifi_->FullRenders() + wifi_->PartialRenders();
  auto [status, body] = PostZip("?async=true&slot=live&themeId=aurora&themeName=Aurora", PackZip());
  ASSERT_EQ(status, 202) << body.dump();
  EXPECT_EQ(body["job"]["phase"], "installing");
  EXPECT_EQ(body["job"]["progress"], 5);
  EXPECT_THAT(body["job"]["id"].get<std::string>(), ::testing::StartsWith("theme-install-"));

  Json job = PollJob(body["job"]["id"]);
  EXPECT_EQ(job["phase"], "complete") << job.dump();
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["message"], "Theme is active on Glowdeck.");
  EXPECT_EQ(job["result"]["activePath"], "/themes/u/aurora-3.json");
  EXPECT_EQ(job["result"]["target"], wifi_->BaseURL());
  EXPECT_THAT(job["logs"], Contains("Uploaded theme layout."));
  WaitForRunsToEnd();

  // The device holds the pack's files and draws its spec.
  std::map<std::string, std::string> files;
  for (const auto& a : wifi_->Assets()) files[a.path] = a.data;
  EXPECT_EQ(files["/themes/u/a.tmi"], kSampleSprite);
  EXPECT_THAT(files["/themes/u/aurora-3.json"], HasSubstr(R"("id":"aurora")"));
  EXPECT_EQ(wifi_->ActiveThemePath(), "/themes/u/aurora-3.json");
  // The tail refreshed the stream and proved a render past the baseline.
  EXPECT_GT(wifi_->FullRenders() + wifi_->PartialRenders(), renders_before + 1);
  EXPECT_THAT(Pauses(), ElementsAre(true, false));
  EXPECT_FALSE(h_.server().busyGate().ThemeInstallActive());
  EXPECT_EQ(h_.server().timelineStore().Latest("theme_install")->State, "succeeded");
  // The preview of the uploaded pack.
  EXPECT_TRUE(ThemeRenderPackMatches(ReadFile(ThemeRenderPackPath(h_.home(), "aurora")).value_or(""),
                                     "aurora-3.json", ""));
  // The status answer shows the job.
  auto [st, answer] = Get("/v1/status");
  EXPECT_EQ(answer["themeInstall"]["id"], job["id"]) << st;
}

TEST_F(ThemeInstallApiTest, ZipUploadOverTheCableRunsAsAJobToAVerifiedRender) {
  SetConfig(CableConfig());
  auto [status, body] = PostZip("?async=1&themeId=aurora", PackZip());
  ASSERT_EQ(status, 202) << body.dump();

  Json job = PollJob(body["job"]["id"]);
  EXPECT_EQ(job["phase"], "complete") << job.dump();
  EXPECT_EQ(job["message"], "Theme is active on Glowdeck.");
  EXPECT_EQ(job["result"]["target"], "cable://glowdeck");
  WaitForRunsToEnd();

  auto files = requests_->Files();
  EXPECT_EQ(files["/themes/u/a.tmi"], kSampleSprite);
  EXPECT_THAT(files["/themes/u/aurora-3.json"], HasSubstr(R"("id":"aurora")"));
  EXPECT_EQ(requests_->Prepared(), "theme");
  std::vector<std::string> activations;
  for (const auto& t : requests_->Transfers()) activations.push_back(t.path + "=" + t.activate);
  EXPECT_THAT(activations, Contains("/themes/u/aurora-3.json=theme"));
  // The install screen went out on the cable, then the worker's frame.
  EXPECT_GE(state_->Frames().size(), 2u);
  EXPECT_EQ(cable_frames_.load(), 1u);
  EXPECT_THAT(Pauses(), ElementsAre(true, false));
}

TEST_F(ThemeInstallApiTest, SynchronousInstallAnswersTheResultAndACleanLog) {
  // An embedded pack named by this companion's own address.
  h_.server().deps().controlCenterFiles = MemoryFiles({{"theme-packs/aurora.zip", PackZip()}});
  const std::string url = fmt::format("http://127.0.0.1:{}/theme-packs/aurora.zip", h_.port());
  auto [status, body] = PostJSON(fmt::format(R"({{"packUrl":"{}","themeName":"Aurora"}})", url));
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["result"]["themeId"], "aurora");
  std::vector<std::string> logs = body["logs"];
  EXPECT_THAT(logs, Contains("Preparing theme: Aurora"));
  EXPECT_THAT(logs, Contains("Preview cache: ready"));
  EXPECT_THAT(logs, Contains("Refreshing display stream..."));
  EXPECT_EQ(logs.back().substr(0, 42), "Theme install timing: phase=total duration");
  EXPECT_THAT(logs, Contains("Theme render: verified"));
  for (const auto& l : logs) {
    EXPECT_FALSE(l.empty());
    EXPECT_THAT(l, Not(HasSubstr("token=")));  // the target's token never shows
  }
  const std::vector<std::string> phases = {"device-maintenance", "preflight",   "device-install",
                                           "stream-refresh",     "render-verification", "total"};
  std::vector<std::string> seen;
  for (const auto& l : logs) {
    if (l.starts_with("Theme install timing: phase=")) seen.push_back(l.substr(28, l.find(' ', 28) - 28));
  }
  EXPECT_EQ(seen, phases);
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Status, "succeeded");
  EXPECT_EQ(events.back().Message, "Theme installed.");
}

TEST_F(ThemeInstallApiTest, ScreensaverJobSpeaksOfTheScreensaverAndSkipsTheRenderProof) {
  install_hook_ = [](const Context&, themeinstall::Options o) -> Result<themeinstall::Result> {
    for (const char* line : {"Preparing theme: Night", "Checking device...", "Uploading theme files...",
                             "Uploaded asset: /themes/s/a.tmi bytes=3", "Uploaded theme spec: /themes/s/n.json bytes=9",
                             "Selecting screensaver...", "Done: screensaver night installed on http://x"}) {
      o.Out(line);
    }
    return themeinstall::Result{.ThemeID = "night", .Slot = "screensaver"};
  };
  auto [status, body] = PostJSON(R"({"packUrl":"https://packs.example/night.zip","slot":"screensaver","async":true})");
  ASSERT_EQ(status, 202) << body.dump();
  Json job = PollJob(body["job"]["id"]);
  EXPECT_EQ(job["phase"], "complete");
  EXPECT_THAT(job["logs"], ElementsAre("Preparing screensaver install.", "Preparing screensaver files.",
                                       "Checking Glowdeck.", "Uploading screensaver files.",
                                       "Uploaded screensaver file 1.", "Uploaded screensaver layout.",
                                       "Screensaver installed.", "Screensaver is ready on Glowdeck."));
  WaitForRunsToEnd();
  std::vector<std::string> stages;
  for (const auto& e : Events()) stages.push_back(e.Stage + ":" + e.Status);
  EXPECT_THAT(stages, ElementsAre("screensaver_install:started", "screensaver_install:succeeded"));
  EXPECT_EQ(wifi_->FullRenders() + wifi_->PartialRenders(), 0u);  // no refresh, no proof
}

TEST_F(ThemeInstallApiTest, LiveJobCompletesWhenShownAndASecondJobWaitsAtMostThirtySecondsForTheTail) {
  // The first run's stream refresh stalls until the test lets it go.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false, stalled = false;
  refresh_gate_ = [&] {
    std::unique_lock lock(gate_mu);
    stalled = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
  };
  std::atomic<int> tail_waits{0};
  on_sleep_ = [&](const Context&, Duration d) {
    if (d != kThemeInstallTailWait) return false;
    ++tail_waits;  // the 30 s pass at once
    return true;
  };
  auto [status, first] = PostZip("?async=true", PackZip());
  ASSERT_EQ(status, 202);
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return stalled; }));
  }
  Json job = PollJob(first["job"]["id"]);
  EXPECT_EQ(job["phase"], "complete");
  EXPECT_EQ(job["message"], "Theme is active on Glowdeck.");
  EXPECT_FALSE(h_.server().busyGate().ThemeInstallActive());  // the guard lets the next one in

  auto [status2, second] = PostZip("?async=true", PackZip());
  ASSERT_EQ(status2, 202) << second.dump();
  Json refused = PollJob(second["job"]["id"]);
  EXPECT_EQ(refused["phase"], "error");
  EXPECT_EQ(refused["error"]["code"], "theme_install_in_progress");
  EXPECT_EQ(refused["error"]["message"], "A theme or screensaver is already being installed.");
  EXPECT_EQ(tail_waits.load(), 1);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  WaitForRunsToEnd();
  // The first job stays complete through its tail.
  EXPECT_EQ(PollJob(first["job"]["id"])["phase"], "complete");
  refresh_gate_ = nullptr;

  // After the tail, a new job runs normally.
  auto [status3, third] = PostZip("?async=true", PackZip());
  ASSERT_EQ(status3, 202);
  EXPECT_EQ(PollJob(third["job"]["id"])["phase"], "complete");
  EXPECT_EQ(tail_waits.load(), 1);
}

// A job shown lets the next install in; when the old job's task ends, the
// newer install keeps the running flag.
TEST_F(ThemeInstallApiTest, AnOldJobsEndLeavesTheNewerInstallRunning) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool first_open = false, first_stalled = false, second_open = false, second_running = false;
  refresh_gate_ = [&] {
    std::unique_lock lock(gate_mu);
    first_stalled = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return first_open; });
  };
  // The second job waits for the first one's tail to end.
  on_sleep_ = [](const Context& ctx, Duration d) {
    if (d != kThemeInstallTailWait) return false;
    (void)ctx.Wait();
    return true;
  };
  std::atomic<int> installs{0};
  install_hook_ = [&](const Context& ctx, themeinstall::Options o) -> Result<themeinstall::Result> {
    if (++installs == 2) {
      std::unique_lock lock(gate_mu);
      second_running = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return second_open; });
    }
    return themeinstall::Install(ctx, std::move(o));
  };
  auto [status, first] = PostZip("?async=true", PackZip());
  ASSERT_EQ(status, 202);
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_stalled; }));
  }
  EXPECT_EQ(PollJob(first["job"]["id"])["phase"], "complete");
  auto [status2, second] = PostZip("?async=true", PackZip());
  ASSERT_EQ(status2, 202) << second.dump();
  {
    std::unique_lock lock(gate_mu);
    first_open = true;
    gate_cv.notify_all();
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_running; }));
  }
  // The first job's thread has ended.
  for (int i = 0; i < 2000 && h_.server().BackgroundThreadsHeld() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1u, h_.server().BackgroundThreadsHeld());
  EXPECT_TRUE(h_.server().busyGate().ThemeInstallActive());
  {
    std::lock_guard lock(gate_mu);
    second_open = true;
  }
  gate_cv.notify_all();
  EXPECT_EQ(PollJob(second["job"]["id"])["phase"], "complete");
  WaitForRunsToEnd();
  refresh_gate_ = nullptr;
}

TEST_F(ThemeInstallApiTest, ATailFailureLeavesTheJobCompleteAndRecordsTheTimeline) {
  install_hook_ = [](const Context&, themeinstall::Options o) -> Result<themeinstall::Result> {
    o.Out("Live usage frame: refreshed");
    return themeinstall::Result{.ThemeID = "aurora", .Slot = "live", .LiveFrameShown = true};
  };
  // The worker logs its frame, but the device never draws it: the render
  // counters stay where the baseline found them.
  worker_reaches_device_ = false;
  auto [status, body] = PostJSON(R"({"packUrl":"https://packs.example/a.zip","async":true})");
  ASSERT_EQ(status, 202);
  PollJob(body["job"]["id"]);
  WaitForRunsToEnd();
  Json job = PollJob(body["job"]["id"]);
  EXPECT_EQ(job["phase"], "complete");
  EXPECT_EQ(job["message"], "Theme is active on Glowdeck.");
  EXPECT_EQ(job["progress"], 100);
  auto failed = h_.server().timelineStore().Latest("theme_install");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, "failed");
  EXPECT_EQ(failed->Reason, "display_render_failed");
  EXPECT_THAT(Pauses(), ElementsAre(true, false));
}

TEST_F(ThemeInstallApiTest, UnpairedDeviceEndsTheJobOrRefusesTheSynchronousRequest) {
  runtimeconfig::Config c = WiFiConfig();
  c.DeviceToken.clear();
  c.KnownDevices.clear();
  SetConfig(c);
  wifi_->SetToken("");
  auto [status, body] = PostJSON(R"({"themeId":"aurora","async":true})");
  ASSERT_EQ(status, 202);
  Json job = PollJob(body["job"]["id"]);
  EXPECT_EQ(job["phase"], "error");
  EXPECT_EQ(job["error"]["code"], "pairing_required");
  EXPECT_EQ(job["error"]["message"], "Glowdeck pairing is required before installing a theme.");
  EXPECT_FALSE(job.contains("status"));
  EXPECT_EQ(job["logs"].back(), "Theme install failed.");

  std::tie(status, body) = PostJSON(R"({"themeId":"aurora"})");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body["error"]["message"], "Glowdeck pairing is required before installing themes.");
  EXPECT_EQ(body["error"]["nextAction"], "Pair Glowdeck, then retry install.");
  EXPECT_TRUE(wifi_->Assets().empty());
}

// A synchronous install checks the device before anything is sent to it:
// a firmware without theme specs is refused with 400, a health read that
// fails with 502; the installer never runs and the running flag comes back.
TEST_F(ThemeInstallApiTest, SynchronousInstallPreflightRefusesBeforeTheInstaller) {
  int installs = 0;
  install_hook_ = [&installs](const Context& ctx, themeinstall::Options o) {
    ++installs;
    return themeinstall::Install(ctx, std::move(o));
  };
  wifi_->AddFault({.method = "GET", .path = "/health", .kind = sim::FaultKind::kStatus, .times = -1, .status = 503});
  auto [status, body] = PostZip("?themeId=aurora", PackZip());
  EXPECT_EQ(status, 502) << body.dump();
  EXPECT_EQ(body["error"]["code"], "device_health_failed");
  EXPECT_EQ(body["error"]["message"], "Glowdeck health check failed before theme install.");
  EXPECT_EQ(body["error"]["nextAction"],
            "Keep Glowdeck powered on, confirm it is on the same WiFi, then retry discovery before installing.");
  EXPECT_FALSE(h_.server().busyGate().ThemeInstallActive());
  wifi_->ClearFaults();

  // Firmware from before theme specs.
  sim::OrderedJson hello = state_->HelloJson("wifi");
  sim::OrderedJson features = sim::OrderedJson::array();
  for (const auto& f : hello["features"]) {
    if (f != "theme-spec-v1") features.push_back(f);
  }
  hello["features"] = features;
  hello["capabilities"]["theme"]["supportsThemeSpecV1"] = false;
  state_->set_hello_override(hello.dump());
  h_.server().deviceClient()->ClearProbes();  // the hello of the first request
  std::tie(status, body) = PostZip("?themeId=aurora", PackZip());
  EXPECT_EQ(status, 400) << body.dump();
  EXPECT_EQ(body["error"]["code"], "theme_install_unsupported");
  EXPECT_EQ(body["error"]["message"], "This Glowdeck does not advertise theme install support.");
  EXPECT_EQ(body["error"]["nextAction"], "Update Glowdeck firmware or use a device that supports ThemeSpec v1.");
  EXPECT_FALSE(h_.server().busyGate().ThemeInstallActive());

  EXPECT_EQ(installs, 0);
  EXPECT_TRUE(wifi_->Assets().empty());
  EXPECT_TRUE(Pauses().empty());  // the display stream was never held
  std::vector<std::string> failures;
  for (const auto& e : Events()) {
    if (e.Status == "failed") failures.push_back(e.Code);
  }
  EXPECT_THAT(failures, ElementsAre("device_health_failed", "theme_install_unsupported"));
}

// A job runs under its own time limit, counted from its start; the request
// that queued it has long been answered by then.
TEST_F(ThemeInstallApiTest, EachJobHasItsOwnTimeLimit) {
  std::mutex left_mu;
  std::vector<std::chrono::steady_clock::duration> left;
  install_hook_ = [&](const Context& ctx, themeinstall::Options o) -> Result<themeinstall::Result> {
    {
      std::lock_guard lock(left_mu);
      const auto deadline = ctx.Deadline();
      left.push_back(deadline ? *deadline - std::chrono::steady_clock::now() : std::chrono::hours(24));
    }
    return themeinstall::Install(ctx, std::move(o));
  };
  for (int i = 0; i < 2; ++i) {
    auto [status, body] = PostZip("?async=true", PackZip());
    ASSERT_EQ(status, 202) << body.dump();
    EXPECT_EQ(PollJob(body["job"]["id"])["phase"], "complete");
    WaitForRunsToEnd();
  }
  std::lock_guard lock(left_mu);
  ASSERT_EQ(left.size(), 2u);
  for (const auto& d : left) {
    EXPECT_GT(d, kThemeInstallJobLimit - std::chrono::seconds(60));
    EXPECT_LE(d, kThemeInstallJobLimit);
  }
}

// The preview the Control Center draws is a cache: without it the install
// still ends on the device.
TEST_F(ThemeInstallApiTest, APreviewThatCannotBeKeptIsOnlySaid) {
  const std::string packs = runtimepaths::Path(h_.home(), "theme-render-packs");
  ASSERT_TRUE(MakeDirs(packs.substr(0, packs.rfind('/')), 0700));
  ASSERT_TRUE(WriteFilePlain(packs, "in the way"));
  auto [status, body] = PostZip("?themeId=aurora", PackZip());
  ASSERT_EQ(status, 200) << body.dump();
  std::vector<std::string> logs = body["logs"];
  EXPECT_THAT(logs, Contains(::testing::StartsWith("Preview cache: unavailable (")));
  EXPECT_THAT(logs, Contains("Theme render: verified"));
  EXPECT_EQ(wifi_->ActiveThemePath(), "/themes/u/aurora-3.json");
}

// The failures of the run itself, before and after the installer: each
// says how far the install got.
TEST_F(ThemeInstallApiTest, TheRunsOwnFailures) {
  const std::string next = "Run setup again or restart the Mac App, then retry.";
  const std::string retry = "Keep Glowdeck connected and try installing the theme again.";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string code, message, next;
  } cases[] = {
      {"cable without cable health",
       [&] {
         SetConfig(CableConfig());
         state_->UpdateIdentity([](sim::DeviceIdentity& d) { std::erase(d.features, "cable-health-v1"); });
       },
       409, "theme_render_verification_unsupported", "This Glowdeck cannot verify a live theme over Cable yet.",
       "Update Glowdeck firmware, then retry the theme install."},
      {"baseline unreadable",
       [&] {
         SetConfig(CableConfig());
         cable_health_fails_ = true;
       },
       502, "display_render_failed", "Mac App could not read the current Glowdeck screen state.",
       "Keep Glowdeck powered on, then retry the theme install."},
      {"worker not reached", [&] { refresh_fails_ = true; }, 502, "display_stream_refresh_failed",
       "Theme installed, but Mac App could not refresh the Glowdeck display.", next},
      // The installer below leaves the device's render counters alone.
      {"no fresh frame", [&] { worker_sends_frame_ = false; }, 502, "display_stream_refresh_failed",
       "Theme installed, but Mac App did not send a fresh image to Glowdeck.", retry},
      {"frame not drawn", [&] { worker_reaches_device_ = false; }, 502, "display_render_failed",
       "Theme installed, but Glowdeck could not redraw the image.", retry},
      // Drawn, but the worker's stream does not show it.
      {"cable stream not running",
       [&] {
         SetConfig(CableConfig());
         worker_logs_frame_ = false;
       },
       502, "display_stream_refresh_failed",
       "Theme installed, but the continuous Glowdeck display stream is not running.", retry},
  };
  install_hook_ = [](const Context&, themeinstall::Options o) -> Result<themeinstall::Result> {
    o.Out("Live usage frame: refreshed");
    return themeinstall::Result{.ThemeID = "aurora", .Slot = "live", .LiveFrameShown = true};
  };
  const std::vector<std::string> features = state_->identity().features;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto [status, body] = PostZip("?themeId=aurora", PackZip());
    EXPECT_EQ(status, c.status) << body.dump();
    EXPECT_EQ(body["error"]["code"], c.code) << body.dump();
    EXPECT_EQ(body["error"]["message"], c.message);
    EXPECT_EQ(body["error"]["nextAction"], c.next);
    EXPECT_FALSE(h_.server().busyGate().ThemeInstallActive());
    WaitForRunsToEnd();
    SetConfig(WiFiConfig());
    state_->UpdateIdentity([&](sim::DeviceIdentity& d) { d.features = features; });
    cable_health_fails_ = false;
    refresh_fails_ = false;
    worker_sends_frame_ = true;
    worker_reaches_device_ = true;
    worker_logs_frame_ = true;
    h_.server().deviceClient()->ClearProbes();
  }
}

// The device paired again during the install: the new token is saved, and
// the stream's refusal of the old one is waited out, not taken as final.
TEST_F(ThemeInstallApiTest, ARePairDuringTheInstallIsSavedAndItsStreamWaitedFor) {
  // The device is paired again as the install ends.
  install_hook_ = [this](const Context& ctx, themeinstall::Options o) -> Result<themeinstall::Result> {
    auto store = o.TokenStore;
    auto installed = themeinstall::Install(ctx, std::move(o));
    wifi_->SetToken("fresh-token");
    if (auto st = store(wifi_->BaseURL(), "fresh-token"); !st) return Fail(st.error());
    return installed;
  };
  // Asked for a frame, the worker first still fails with the old token;
  // its next cycle sends the frame.
  worker_sends_frame_ = false;
  std::atomic<bool> refreshed{false}, sent{false};
  refresh_gate_ = [&] {
    std::lock_guard lock(mu_);
    log_.At(h_.clock().Now()).CycleError("op=send-frame status=401 unauthorized");
    refreshed = true;
  };
  on_sleep_ = [&](const Context&, Duration d) {
    h_.clock().Advance(d);
    if (refreshed && !sent.exchange(true)) {
      httplib::Client device("127.0.0.1", wifi_->port());
      auto res = device.Post("/frame", {{"X-Glowdeck-Token", "fresh-token"}}, R"({"v":2,"session":12})",
                             "application/json");
      EXPECT_TRUE(res && res->status == 200);
      std::lock_guard lock(mu_);
      log_.At(h_.clock().Now()).Sent(wifi_->BaseURL(), "wifi", kSimID);
    }
    return true;
  };
  auto [status, body] = PostZip("?themeId=aurora", PackZip());
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_THAT(body["logs"].get<std::vector<std::string>>(), Contains("Theme render: verified"));
  EXPECT_TRUE(sent.load());
  std::lock_guard lock(mu_);
  EXPECT_EQ(cfg_.DeviceToken, "fresh-token");
}

// While the user still has to set up an AI provider, the worker draws no
// usage frame: the install ends once the stream says so, without a render
// proof. The paused stream is resumed before the worker is asked for a
// frame, or the worker could never send one.
TEST_F(ThemeInstallApiTest, WaitingForAnAIProviderEndsTheInstallWithoutARenderProof) {
  std::vector<bool> pauses_at_refresh;
  std::atomic<int> refreshes{0};
  refresh_gate_ = [&] {
    ++refreshes;
    std::vector<bool> pauses = Pauses();
    std::lock_guard lock(mu_);
    pauses_at_refresh = std::move(pauses);
    log_.At(h_.clock().Now()).CycleError("code=runtime/no-providers op=collect retry=5s");
  };
  // The gate above stands in for the worker's cycle: no frame is sent.
  worker_sends_frame_ = false;
  // The user has to sign in to their provider.
  h_.server().deps().providerSetupForStatus = [] {
    tallymeter::ProviderSetup setup;
    setup.Status = std::string(tallymeter::kSetupRequired);
    tallymeter::ProviderReadiness codex;
    codex.ID = "codex";
    codex.Status = "auth_required";
    setup.Providers = {codex};
    return setup;
  };
  auto [status, body] = PostZip("?themeId=aurora", PackZip());
  ASSERT_EQ(status, 200) << body.dump();
  std::vector<std::string> logs = body["logs"];
  EXPECT_THAT(logs, Contains("Display stream: waiting for AI provider"));
  EXPECT_THAT(logs, Not(Contains("Theme render: verified")));
  for (const auto& l : logs) EXPECT_THAT(l, Not(HasSubstr("phase=render-verification")));
  EXPECT_EQ(refreshes.load(), 1);
  std::lock_guard lock(mu_);
  EXPECT_THAT(pauses_at_refresh, ElementsAre(true, false));
  EXPECT_EQ(wifi_->ActiveThemePath(), "/themes/u/aurora-3.json");
}

// ---- Route refusals ------------------------------------------------------------------------

TEST_F(ThemeInstallApiTest, RefusalsOfTheInstallRoute) {
  const std::string big(64, 'x');
  struct Case {
    std::string name;
    std::string query;
    std::string content_type;
    std::string body;
    int status;
    std::string code, message, next;
    std::function<void()> before;
  } cases[] = {
      {"bad async", "?async=yes", "application/zip", PackZip(), 400, "invalid_theme_install_request",
       "Theme install request is invalid.", "Try the theme install again."},
      {"empty upload", "?slot=screensaver", "application/zip", "", 400, "empty_theme_pack",
       "Screensaver file is empty.", "Export the screensaver again, then retry."},
      {"not a pack", "", "application/zip; charset=x", "not a zip", 400, "invalid_theme_pack", "Theme file is invalid.",
       "Export the theme again, then retry."},
      {"not json", "", "text/plain", "{", 400, "invalid_json", "", ""},
      {"no source", "", "application/json", R"({"slot":"live"})", 400, "missing_theme_source",
       "themeId or packUrl is required.", "Select a theme and retry."},
      {"capital slot", "", "application/json", R"({"themeId":"a","slot":"Live"})", 400, "invalid_install_slot",
       "This theme cannot be installed here.", "Reload Control Center, then try again."},
      {"http pack", "", "application/json", R"({"packUrl":"http://packs.example/a.zip"})", 400,
       "invalid_theme_pack_url", "Theme pack URL is invalid.",
       "Fix the theme pack URL to an http(s) download URL, then reload the catalog."},
      {"catalog with user", "", "application/json", R"({"themeId":"a","catalogUrl":"https://u@c.example/x"})", 400,
       "invalid_theme_pack_url", "Theme pack URL is invalid.",
       "Fix the theme pack URL to an http(s) download URL, then reload the catalog."},
      {"own host with query", "", "application/json", R"({"packUrl":"http://HOST/theme-packs/a.zip?x=1"})", 400,
       "invalid_theme_pack_url", "Theme pack URL is invalid.",
       "Fix the theme pack URL to an http(s) download URL, then reload the catalog."},
      {"own host outside the packs", "", "application/json", R"({"packUrl":"http://HOST/theme-packs/../x.zip"})", 400,
       "invalid_theme_pack_url", "Theme pack URL is invalid.", "Reload the theme catalog, then try again."},
      // The built-in packs ship with the web app, which this build lacks.
      {"own host, no such pack", "", "application/json", R"({"packUrl":"http://HOST/theme-packs/classic.zip"})", 400,
       "invalid_theme_pack_url", "Theme pack URL is invalid.", "Reload the theme catalog, then try again."},
      {"own host, not a zip", "", "application/json", R"({"packUrl":"http://HOST/theme-packs/a.json"})", 400,
       "invalid_theme_pack_url", "Theme pack URL is invalid.", "Reload the theme catalog, then try again."},
      {"switched off", "", "application/json", R"({"themeId":"a"})", 403, "theme_install_disabled",
       "Theme install is disabled for this Companion build.",
       "Unset GLOWDECK_DISABLE_WIFI_THEME_INSTALL, then restart the Mac App.",
       [&] { h_.SetEnv("GLOWDECK_DISABLE_WIFI_THEME_INSTALL", "yes"); }},
      {"config unreadable", "", "application/json", R"({"themeId":"a"})", 500, "internal_error", "", "",
       [&] {
         std::lock_guard lock(mu_);
         load_fails_ = true;
       }},
      {"another install", "", "application/json", R"({"themeId":"a"})", 409, "theme_install_in_progress",
       "A theme or screensaver is already being installed.", "Wait for it to finish, then try again.",
       [&] { EXPECT_EQ(h_.server().busyGate().TryStartThemeInstall(), ""); }},
      {"firmware update", "", "application/json", R"({"themeId":"a"})", 409, "firmware_update_in_progress",
       "Glowdeck update is still running.", "Wait for the update to finish, then try again.",
       [&] { h_.server().busyGate().BeginFirmwareUpdate(); }},
      {"update hold", "", "application/json", R"({"themeId":"a"})", 409, "mac_app_restarting", "Mac App is restarting.",
       "Wait a moment, then try again.",
       [&] { EXPECT_EQ(h_.server().busyGate().ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed); }},
  };
  const std::string host = fmt::format("127.0.0.1:{}", h_.port());
  for (auto& c : cases) {
    if (c.before) c.before();
    std::string body = c.body;
    for (size_t at; (at = body.find("HOST")) != std::string::npos;) body.replace(at, 4, host);
    auto res = h_.Client()->Post("/v1/themes/install" + c.query, body, c.content_type);
    auto [status, answer] = Answer(res);
    EXPECT_EQ(status, c.status) << c.name << " " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(answer["error"]["message"], c.message) << c.name;
      EXPECT_EQ(answer["error"]["nextAction"], c.next) << c.name;
    }
    // A refusal past the start guard gives the running flag back.
    if (c.code != "theme_install_in_progress") {
      EXPECT_FALSE(h_.server().busyGate().ThemeInstallActive()) << c.name;
    }
    h_.server().busyGate().FinishThemeInstall();
    h_.server().busyGate().FinishFirmwareUpdate();
    h_.server().busyGate().ReleaseUpdateHold();
    h_.SetEnv("GLOWDECK_DISABLE_WIFI_THEME_INSTALL", "");
    std::lock_guard lock(mu_);
    load_fails_ = false;
  }
  EXPECT_EQ(Answer(h_.Client()->Get("/v1/themes/install")).first, 405);
  EXPECT_TRUE(wifi_->Assets().empty());
}

TEST_F(ThemeInstallApiTest, RefusedScreensaverUploadIsLoggedUnderTheScreensaverStage) {
  auto [status, body] = PostZip("?slot=screensaver&async=true", "");
  EXPECT_EQ(status, 400);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Stage, "screensaver_install");
  EXPECT_EQ(events[0].Status, "failed");
  EXPECT_EQ(events[0].Message, "Screensaver file is empty.");
}

TEST_F(ThemeInstallApiTest, TheSetupLogNeverHoldsThePackURLsCredentialsOrQuery) {
  auto [status, body] =
      PostJSON(R"({"themeId":"aurora","packUrl":"http://user:secret@packs.example/a.zip?X-Sig=abc#frag"})");
  EXPECT_EQ(status, 400);
  auto events = Events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].Status, "started");
  EXPECT_EQ(events[0].Subject, "aurora http://packs.example/a.zip");
  // An upload is told apart by its digest.
  const std::string zip = PackZip();
  h_.SetEnv("GLOWDECK_DISABLE_WIFI_THEME_INSTALL", "1");
  std::tie(status, body) = PostZip("?async=true", zip);
  EXPECT_EQ(status, 403);
  events = Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2].Subject, themepack::SHA256Hex(zip));
}

// A signed download address that fails: its query (the signature) and
// fragment reach neither the answer, the job nor the setup log.
TEST_F(ThemeInstallApiTest, ASignedPackURLThatFailsLeavesNoSignatureBehind) {
  // The name lookup fails at once: no request leaves the machine.
  themepack::AddressPolicy offline;
  offline.allowed = [](const themepack::IpAddress&) { return false; };
  offline.lookup = [](const Context&, const std::string& host) -> Result<std::vector<themepack::IpAddress>> {
    return Fail(Errorf("lookup {}: no such host", host));
  };
  install_hook_ = [&offline](const Context& ctx, themeinstall::Options o) {
    o.address_policy = &offline;
    return themeinstall::Install(ctx, std::move(o));
  };
  const std::string url =
      "https://cdn.example/packs/aurora.zip?X-Amz-Credential=AKIA1%2F2026&X-Amz-Signature=deadbeef0123&sig=s3cr3t#frag";
  const std::string want =
      "Theme install failed: download theme pack zip: Get \"https://cdn.example/packs/aurora.zip\": resolve remote "
      "theme host: lookup cdn.example: no such host";
  const std::string request = fmt::format(R"({{"themeId":"aurora","packUrl":"{}","packSha256":"{}","packSizeBytes":9)",
                                          url, std::string(64, 'a'));
  auto secret_free = [](std::string_view text) {
    for (std::string_view secret : {"X-Amz", "deadbeef", "sig=", "s3cr3t", "#frag", "AKIA"}) {
      if (text.find(secret) != std::string_view::npos) return false;
    }
    return true;
  };

  // While the request waits.
  auto [status, body] = PostJSON(request + "}");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body["error"]["message"], want) << body.dump();
  // As a job.
  std::tie(status, body) = PostJSON(request + R"(,"async":true})");
  ASSERT_EQ(status, 202) << body.dump();
  Json job = PollJob(body["job"]["id"].get<std::string>());
  EXPECT_EQ(job["phase"], "error");
  EXPECT_EQ(job["error"]["message"], want) << job.dump();
  EXPECT_TRUE(secret_free(job.dump())) << job.dump();

  // The job's failure repeats the request's and may fold into it.
  const std::vector<SetupEvent> events = Events();
  int failures = 0;
  for (const SetupEvent& e : events) {
    EXPECT_TRUE(secret_free(e.Message) && secret_free(e.NextAction)) << e.Message;
    if (e.Status == "failed") {
      ++failures;
      EXPECT_EQ(e.Message, want);
    }
  }
  EXPECT_GE(failures, 1);
  auto file = ReadFile(runtimepaths::Path(h_.home(), "setup-log.json"));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_NE(file->find("cdn.example/packs/aurora.zip"), std::string::npos) << *file;
  EXPECT_TRUE(secret_free(*file)) << *file;
}

TEST_F(ThemeInstallApiTest, UploadsAreReadThroughTheirOwnLimit) {
  // Past 1 MiB, the JSON body limit: an upload has a limit of its own.
  const std::string zip = testing::MakeZip(
      {{"manifest.json", R"({"kind":"glowdeck-theme-pack","schemaVersion":1,"id":"aurora","name":"Aurora",)"
                         R"("usage":"live","themeSpec":{"path":"/themes/u/t.json","file":"theme.json"}})"},
       {"theme.json", R"({"v":1,"id":"aurora","rev":1,"p":[{"t":"tx","v":"hi"}]})"},
       {"pad.bin", std::string(3 << 20, 'p'), false, true}});
  ASSERT_GT(zip.size(), 1u << 20);
  auto [status, body] = PostZip("?async=true", zip);
  EXPECT_EQ(status, 202) << body.dump();
  PollJob(body["job"]["id"]);
}

// The same server with a body deadline short enough to pass while a test
// waits.
class ThemeInstallSlowUploadTest : public ThemeInstallApiTest {
 protected:
  ThemeInstallSlowUploadTest() : ThemeInstallApiTest(std::chrono::milliseconds(300)) {}
};

TEST_F(ThemeInstallSlowUploadTest, AnUploadNotSentWithinItsDeadlineIsAnsweredByTheRoute) {
  // Half the declared body arrives; the rest never does.
  const std::string head = fmt::format(
      "POST /v1/themes/install?async=true HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/zip\r\n"
      "Content-Length: 2000\r\n\r\n",
      h_.port());
  const std::string in = testsupport::RawExchange(h_.port(), head + std::string(1000, 'z'));
  ASSERT_TRUE(in.starts_with("HTTP/1.1 408 ")) << in;
  EXPECT_NE(in.find("Connection: close\r\n"), std::string::npos) << in;
  auto body = ParseJSON(in.substr(in.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << in;
  EXPECT_EQ((*body)["error"]["code"], "theme_pack_upload_timeout");
  EXPECT_EQ((*body)["error"]["message"], "Theme upload took too long.");
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Status, "failed");
  EXPECT_EQ(events.back().Code, "theme_pack_upload_timeout");
  EXPECT_EQ(events.back().NextAction, "Export the theme again, then retry.");
  EXPECT_FALSE(h_.server().busyGate().ThemeInstallActive());
}

// The status line and body of a raw exchange.
std::pair<std::string, std::string> RawExchange(int port, const std::string& head, const std::string& body) {
  const std::string in = testsupport::RawExchange(port, head + body);
  const size_t line_end = in.find("\r\n");
  const size_t body_at = in.find("\r\n\r\n");
  if (line_end == std::string::npos || body_at == std::string::npos) return {in, ""};
  return {in.substr(0, line_end), in.substr(body_at + 4)};
}

TEST_F(ThemeInstallApiTest, UploadsAboveThirtyTwoMebibytesAreRefused) {
  const size_t limit = 32u << 20;
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", h_.port());
  const std::string request = "POST /v1/themes/install?slot=screensaver HTTP/1.1\r\n" + host +
                              "Content-Type: application/zip\r\nConnection: close\r\n";
  // Declared: refused before any of the body is sent.
  auto declared = RawExchange(h_.port(), request + fmt::format("Content-Length: {}\r\n\r\n", limit + 1), "");
  // Undeclared: refused once 32 MiB + 1 byte have been read (all of it, so
  // the answer is not lost to a reset).
  std::string chunked;
  const std::string piece(1 << 20, 'z');
  for (size_t sent = 0; sent < limit; sent += piece.size()) chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  chunked += "1\r\nz\r\n0\r\n\r\n";
  auto undeclared = RawExchange(h_.port(), request + "Transfer-Encoding: chunked\r\n\r\n", chunked);
  for (const auto& [name, answer] : {std::pair{"declared", declared}, std::pair{"undeclared", undeclared}}) {
    EXPECT_EQ(answer.first, "HTTP/1.1 413 Content Too Large") << name;
    auto body = ParseJSON(answer.second).value_or(Json());
    EXPECT_EQ(body["error"]["code"], "theme_pack_too_large") << name;
    EXPECT_EQ(body["error"]["message"], "Screensaver file is too large.") << name;
    EXPECT_EQ(body["error"]["nextAction"], "Export a smaller screensaver, then try again.") << name;
  }
  EXPECT_FALSE(h_.server().busyGate().ThemeInstallActive());
}

TEST_F(ThemeInstallApiTest, StatusRoute) {
  EXPECT_EQ(Get("/v1/themes/install/status").first, 400);
  auto [status, body] = Get("/v1/themes/install/status?jobId=nope");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["error"]["code"], "install_job_not_found");
  EXPECT_EQ(Answer(h_.Client()->Post("/v1/themes/install/status?jobId=x", "", "application/json")).first, 405);
  std::tie(status, body) = Get("/v1/themes/install/status?jobId=%20");
  EXPECT_EQ(body["error"]["code"], "missing_install_job");
}

// A job outlives its request: the client that asked for it may close its
// connection (which ends that request's context) while the job runs.
TEST_F(ThemeInstallApiTest, AJobRunsOnAfterItsClientLeaves) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool running = false, open = false, cancelled_before_open = false;
  install_hook_ = [&](const Context& ctx, themeinstall::Options o) -> Result<themeinstall::Result> {
    {
      std::unique_lock lock(gate_mu);
      running = true;
      gate_cv.notify_all();
      gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return open || ctx.Done(); });
      cancelled_before_open = !open;
    }
    return themeinstall::Install(ctx, std::move(o));
  };
  std::string id;
  {
    httpserver::testsupport::RawConn client(h_.port());
    ASSERT_TRUE(client.connected());
    const std::string zip = PackZip();
    ASSERT_TRUE(client.Send(fmt::format("POST /v1/themes/install?async=true HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                        "Content-Type: application/zip\r\nContent-Length: {}\r\n\r\n",
                                        h_.port(), zip.size()) +
                            zip));
    auto answer = client.Read(std::chrono::seconds(20));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 202) << answer->head;
    id = ParseJSON(answer->body).value_or(Json())["job"]["id"].get<std::string>();
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return running; }));
  }
  // The close reaches the serve loop before these are answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/v1/runtime-health").first, 200);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_EQ(PollJob(id)["phase"], "complete");
  std::lock_guard lock(gate_mu);
  EXPECT_FALSE(cancelled_before_open);
}

}  // namespace
}  // namespace glowdeck::companionapi
