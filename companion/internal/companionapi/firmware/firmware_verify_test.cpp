/*
 * Checks how a finished firmware update is judged, first by the decisions on health reports alone,
 * then by the whole verification against a simulated device over WiFi and Cable. The judgement
 * tables vary a common baseline report. The fixture tests store a job, run a verification on its
 * id and read the job again to see which checks were recorded. refresh_ stands in for the restart
 * of the display stream, and hooks that capture a test's locals must be dropped before it returns.
 */
#include <gtest/gtest.h>

#include "companionapi/firmware/firmware_routes.hpp"
#include "companionapi/firmware/firmware_test_fixture.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::FirmwareApiTest;
using testsupport::kSimID;
using testsupport::ReadFileText;
namespace fw = firmwareupdate;

// The baseline has a clock picture, counters 4 and 2 and boot "boot-1", which the
// unchanged-picture table accepts as it is. change runs last, so a case can override or clear
// these values; an empty function keeps them.
devicemgmt::DeviceHealth FirmwareHealth(std::function<void(devicemgmt::DeviceHealth&)> change = {}) {
  devicemgmt::DeviceHealth h;
  h.OK = true;
  h.System.BootID = "boot-1";
  h.Display.ActiveTheme = "classic";
  h.Render.FullCount = 4;
  h.Render.PartialCount = 2;
  h.Render.LastKind = "clock";
  if (change) change(h);
  return h;
}

// Each row pairs what the job recorded before the update with the health seen after it. A
// non-empty skip says why the picture check is left out, a non-empty attention is the message to
// show, and with both empty the check goes ahead.
TEST(FirmwareVerifyJudgementTest, RenderSkipTable) {
  auto theme = [](std::string path, bool active) {
    return [=](devicemgmt::DeviceHealth& h) {
      h.Display.ThemeSpec.Path = path;
      h.Display.ThemeSpec.Active = active;
    };
  };
  auto setup_screen = [](devicemgmt::DeviceHealth& h) { h.Display.ActiveTheme = "theme-missing"; };
  fw::Job had_theme;
  had_theme.themePathBeforeUpdate = "/themes/a.json";
  had_theme.themeActiveBeforeUpdate = true;
  fw::Job had_setup_screen;
  had_setup_screen.themeSetupRequiredBeforeUpdate = true;
  // Nothing is recorded about the theme before the update, so a setup screen seen afterwards has
  // no earlier one to match and gives no skip.
  const fw::Job unknown;
  const std::string stored = "Firmware is current, but the stored theme could not be verified.";
  struct Case {
    const char* name;
    bool provider_setup;
    fw::Job job;
    devicemgmt::DeviceHealth health;
    std::string skip;
    std::string attention;
  } cases[] = {
      {"provider setup screen, same theme", true, had_theme, FirmwareHealth(theme("/themes/a.json", true)),
       "provider_setup_required", ""},
      {"provider setup screen, another theme", true, had_theme, FirmwareHealth(theme("/themes/b.json", true)), "", stored},
      {"provider setup screen, theme failed to draw", true, had_theme,
       FirmwareHealth([](devicemgmt::DeviceHealth& h) {
         h.Display.ThemeSpec = {.Active = true, .Path = "/themes/a.json", .RenderOk = false};
       }),
       "", stored},
      {"theme gone after the update, stream healthy", false, had_theme, FirmwareHealth(), "", stored},
      {"theme setup screen before and after", false, had_setup_screen, FirmwareHealth(setup_screen), "theme_setup_required",
       ""},
      {"theme setup screen after only", false, unknown, FirmwareHealth(setup_screen), "", ""},
      {"standby keeps the live theme", false, had_theme,
       FirmwareHealth([](devicemgmt::DeviceHealth& h) { h.Standby = devicemgmt::DeviceHealthStandby{.Active = true, .LiveThemePath = "/themes/a.json"}; }),
       "", ""},
      {"nothing known, picture checked", false, unknown, FirmwareHealth(theme("/themes/a.json", true)), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderSkip got = FirmwareUpdateRenderSkip(c.provider_setup, c.job, c.health);
    EXPECT_EQ(got.skip, c.skip);
    EXPECT_EQ(got.attention, c.attention);
  }
  EXPECT_TRUE(FirmwareThemeSetupRequired(FirmwareHealth(setup_screen)));
  // A spec hash beside "theme-missing" is enough to rule out theme setup, even with nothing else
  // in the spec set.
  EXPECT_FALSE(FirmwareThemeSetupRequired(FirmwareHealth([&](devicemgmt::DeviceHealth& h) {
    setup_screen(h);
    h.Display.ThemeSpec.Hash = "abc";
  })));
}

// A picture that was not redrawn is accepted only while the second report shows no restart, new
// draw or failure. base and the first row come from identical calls, so each false row fails
// because of what its lambda changed.
TEST(FirmwareVerifyJudgementTest, UnchangedLivePictureTable) {
  const auto base = FirmwareHealth();
  struct Case {
    const char* name;
    devicemgmt::DeviceHealth current;
    bool unchanged;
  } cases[] = {
      {"same counters, same boot, clock", FirmwareHealth(), true},
      {"another boot", FirmwareHealth([](auto& h) { h.System.BootID = "boot-2"; }), false},
      {"counters moved", FirmwareHealth([](auto& h) { h.Render.PartialCount = 3; }), false},
      {"a counter missing", FirmwareHealth([](auto& h) { h.Render.FullCount.reset(); }), false},
      {"not a live kind", FirmwareHealth([](auto& h) { h.Render.LastKind = "boot"; }), false},
      {"new render failures", FirmwareHealth([](auto& h) { h.Display.ThemeSpec.RenderFailures = 1; }), false},
      {"active spec drawn ok",
       FirmwareHealth([](auto& h) { h.Display.ThemeSpec = {.Active = true, .Path = "/t", .RenderOk = true}; }), true},
      {"active spec without renderOk", FirmwareHealth([](auto& h) { h.Display.ThemeSpec = {.Active = true, .Path = "/t"}; }),
       false},
      {"inactive spec reporting renderOk", FirmwareHealth([](auto& h) { h.Display.ThemeSpec.RenderOk = true; }), false},
      {"not ok", FirmwareHealth([](auto& h) { h.OK = false; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(UnchangedLivePicture(base, c.current), c.unchanged) << c.name;
}

// Verification straight after a child run, on the simulated Glowdeck.
class FirmwareVerifyTest : public FirmwareApiTest {
 protected:
  // Stores a job as a finished child run would leave it. The id is known only inside Create's
  // callback, so the job is built there; change runs after Result is set and can override it.
  // Callers keep the id to reach the same stored job after the verification.
  std::string JobWithResult(fw::JobResult result, std::function<void(fw::Job&)> change = {}) {
    auto job = h_.server().firmware().updateJobs.Create(fw::kJobIDPrefix, [&](const std::string& id) {
      fw::Job j = fw::NewJob(id, h_.clock().Now());
      j.Result = result;
      if (change) change(j);
      return j;
    });
    return job.ID;
  }
  fw::JobResult WiFiResult(std::string id = kSimID, std::string firmware = "1.0.37") {
    return fw::JobResult{.Firmware = firmware, .Target = wifi_->BaseURL(), .DeviceID = id, .UploadAccepted = true};
  }
  fw::Job Job(const std::string& id) { return *h_.server().firmware().updateJobs.Snapshot(id); }
};

// The device calls itself "GD-SIM-1", so "gd-sim-1" passing shows that ids compare without regard
// to case, while "GD-SIM-2" is a mismatch. A result without a target is refused with an error of
// its own.
TEST_F(FirmwareVerifyTest, WiFiFirmwareAndIdentityChecks) {
  struct Case {
    const char* name;
    fw::JobResult result;
    std::string error;  // "" = verified
  } cases[] = {
      {"id differing in case only", WiFiResult("gd-sim-1"), ""},
      {"another device", WiFiResult("GD-SIM-2"),
       R"(Glowdeck identity mismatch after update: expected="GD-SIM-2" got="GD-SIM-1")"},
      {"firmware in another case", WiFiResult(kSimID, "1.0.37-RC1"),
       R"(Glowdeck firmware mismatch after update: expected="1.0.37-RC1" got="1.0.37")"},
      {"nothing to verify", fw::JobResult{.Firmware = "1.0.37", .DeviceID = kSimID},
       "firmware update result is missing firmware, device id, or target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = JobWithResult(c.result);
    auto got = VerifyFirmwareUpdateResult(h_.server().firmware(), Context::Background(), id, Config());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->outcome, "updated");
      EXPECT_EQ(got->attention, "");
      EXPECT_TRUE(Job(id).Result->RenderVerified);
      EXPECT_EQ(Job(id).Stage, "verifying_render");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(FirmwareVerifyTest, ARediscoveredAddressIsSavedAndAlreadyCurrentIsKept) {
  auto cfg = WiFiConfig();
  cfg.DeviceTarget = "http://127.0.0.1:9";  // where the device was before its restart
  SetConfig(cfg);
  const std::string id = JobWithResult(WiFiResult(), [](fw::Job& j) { j.Outcome = "already_current"; });
  // cfg still holds the old address here, so the new one found in Config() afterwards was written
  // by the verification, not by this test.
  auto got = VerifyFirmwareUpdateResult(h_.server().firmware(), Context::Background(), id, cfg);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->outcome, "already_current");
  EXPECT_EQ(Config().DeviceTarget, wifi_->BaseURL());
}

TEST_F(FirmwareVerifyTest, HealthThatStaysBadAsksForAttentionAfterThirtySeconds) {
  // Other paths keep answering, so the identity can be confirmed while each health read gets a
  // 503. The negative count keeps the fault going through all the reads counted below.
  wifi_->AddFault({.path = "/health", .kind = sim::FaultKind::kStatus, .times = -1, .status = 503});
  const std::string id = JobWithResult(WiFiResult());
  const Time start = h_.clock().Now();
  auto got = VerifyFirmwareUpdateResult(h_.server().firmware(), Context::Background(), id, Config());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->outcome, "firmware_current_health_attention");
  EXPECT_EQ(got->attention, "Firmware is current, but Glowdeck health still needs attention.");
  // One read at once, then one a second until the window has passed.
  EXPECT_EQ(h_.clock().Now() - start, std::chrono::seconds(30));
  // Reads at 0, 1, 2 and so on up to 30 seconds make 31, so the one at the very end of the window
  // counts too.
  int reads = 0;
  for (const auto& r : wifi_->Requests()) reads += r.path == "/health";
  EXPECT_EQ(reads, 31);
  EXPECT_TRUE(Job(id).Result->HelloVerified);
  EXPECT_FALSE(Job(id).Result->HealthVerified);
}

TEST_F(FirmwareVerifyTest, AStreamThatNeverRestartsAsksForAttention) {
  refresh_ = [](std::string_view) -> Status { return Fail(NewError("worker gone")); };
  const std::string id = JobWithResult(WiFiResult());
  auto got = VerifyFirmwareUpdateResult(h_.server().firmware(), Context::Background(), id, Config());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, "firmware_current_stream_restart_attention");
  EXPECT_TRUE(Job(id).Result->HealthVerified);
  EXPECT_FALSE(Job(id).Result->StreamVerified);
}

TEST_F(FirmwareVerifyTest, AParkedDisplayIsRepairedByActivatingItsThemeAgain) {
  // The worker's frame never reaches the device: only the theme's
  // activation draws it again.
  wifi_->PutAsset("/themes/classic/theme.json", R"({"version":1})");
  // Logs a frame as sent but sends none, so the log shows a working stream while the device keeps
  // its old picture.
  refresh_ = [&](std::string_view) -> Status {
    std::lock_guard lock(mu_);
    log_.At(h_.clock().Now()).Sent(wifi_->BaseURL(), "wifi", kSimID);
    return Ok();
  };
  // The device draws its last frame again once the theme is activated.
  bool drawn = false;
  // The verification waits through this hook, which lets the test act as the device between two
  // polls. An ended context is reported first, as a cancelled wait must.
  h_.server().deps().sleep = [&](const Context& ctx, Duration d) -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    const auto requests = wifi_->Requests();
    const bool activated = std::ranges::any_of(requests, [](const sim::LoggedRequest& r) {
      return r.method == "POST" && r.path == "/theme/active";
    });
    // exchange runs only once activated is true. The first sleep after the activation therefore
    // posts the frame and sets drawn, and later sleeps find it true and post nothing.
    if (activated && !std::exchange(drawn, true)) {
      httplib::Client device("127.0.0.1", wifi_->port());
      auto res = device.Post("/frame", {{"X-Glowdeck-Token", requests_->token()}}, R"({"v":2,"session":12})",
                             "application/json");
      EXPECT_TRUE(res && res->status == 200);
    }
    h_.clock().Advance(d);
    return Ok();
  };
  const std::string id = JobWithResult(WiFiResult());
  auto got = VerifyFirmwareUpdateResult(h_.server().firmware(), Context::Background(), id, Config());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->outcome, "updated") << ReadFileText(DiagnosticLogPath());
  EXPECT_EQ(got->attention, "");
  EXPECT_TRUE(Job(id).Result->RenderVerified);
  const std::string diag = ReadFileText(DiagnosticLogPath());
  // The outcome would be "updated" without a repair too, so these lines prove the path taken:
  // failed check, health read again, theme activated again. find tests their presence, not their
  // order.
  EXPECT_NE(diag.find(id + " render-repair: verify failed err="), std::string::npos) << diag;
  EXPECT_NE(diag.find(id + " render-repair: refetched health err=<nil>, ok=true specActive=true"), std::string::npos);
  EXPECT_NE(diag.find(id + " render-repair: reactivated after verify err=<nil>"), std::string::npos);
  // The writer was paused around the activation only.
  EXPECT_EQ(Pauses(), (std::vector<bool>{true, false}));
  refresh_ = nullptr;
  Bind();  // the sleep above reads this test's locals
}

// Over Cable the picture counts as verified in two ways: a new frame was drawn after the stream
// restart, or the counters stood still on the same boot with a live picture. Without the
// cable-health feature neither can be shown.
TEST_F(FirmwareVerifyTest, CableVerification) {
  SetConfig(CableConfig());
  const fw::JobResult cable_result{.Firmware = "1.0.37", .Target = "cable://glowdeck", .DeviceID = kSimID};
  const std::string picture = "Firmware is current, but the picture could not be verified.";
  struct Case {
    const char* name;
    bool health_feature;
    std::string boot_after_restart;  // "" = the stream restart draws a frame
    std::string outcome;
    std::string attention;
    bool logged_unchanged;
  } cases[] = {
      {"no cable health", false, "", "firmware_current_render_attention",
       "Firmware is current, but this Glowdeck cannot verify the picture over Cable yet.", false},
      {"picture drawn", true, "", "updated", "", false},
      {"unchanged live picture, same boot", true, "boot-1", "updated", "", true},
      {"unchanged counters, new boot", true, "boot-2", "firmware_current_render_attention", picture, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // state_ lasts through the loop, so the feature is removed first and added only if the row
    // wants it. Otherwise rows would inherit it from earlier ones and pile up duplicates.
    state_->UpdateIdentity([&](sim::DeviceIdentity& id) {
      std::erase(id.features, "cable-health-v1");
      if (c.health_feature) id.features.push_back("cable-health-v1");
    });
    // Starts at 3 again for each row. A drawn picture makes the restart report 4; otherwise it
    // reports 3 again, and just the boot id tells the last two rows apart.
    uint64_t frames = 3;
    requests_->set_health(CableHealth("boot-1", frames, "clock"));
    refresh_ = [&](std::string_view target) -> Status {
      EXPECT_EQ(target, devicemgmt::kCableTarget);
      if (c.boot_after_restart.empty()) {
        requests_->set_health(CableHealth("boot-1", ++frames, "usage"));
      } else {
        requests_->set_health(CableHealth(c.boot_after_restart, frames, "clock"));
      }
      // A frame goes out in each row, even where the counters stand still, so the outcome turns on
      // the picture and not on the stream.
      WorkerSendsFrame(target);
      return Ok();
    };
    // A job id per row keeps the log search below from matching a line written for an earlier row.
    const std::string id = JobWithResult(cable_result);
    auto got = VerifyCableFirmwareUpdateResult(h_.server().firmware(), Context::Background(), id, Config());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->outcome, c.outcome);
    EXPECT_EQ(got->attention, c.attention);
    EXPECT_EQ(Job(id).Result->Target, "cable://glowdeck");
    EXPECT_EQ(Job(id).Result->RenderVerified, c.attention.empty());
    const bool logged = ReadFileText(DiagnosticLogPath()).find(id + " render: live picture unchanged since the "
                                                                    "stream restart") != std::string::npos;
    EXPECT_EQ(logged, c.logged_unchanged);
  }
  // The last hook refers to c and frames, which ended with the loop.
  refresh_ = nullptr;
}

}  // namespace
}  // namespace glowdeck::companionapi
