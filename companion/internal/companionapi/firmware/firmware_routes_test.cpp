#include "companionapi/firmware/firmware_routes.hpp"

#include <gtest/gtest.h>

#include "companionapi/firmware/firmware_test_fixture.hpp"
#include "firmwareupdate/rescue_marker.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::EventLineOf;
using testsupport::FirmwareApiTest;
using testsupport::kSimID;
using testsupport::ReadFileText;
namespace fw = firmwareupdate;

constexpr char kBoard[] = "esp32-lilygo-t-display-s3";

TEST_F(FirmwareApiTest, ReleaseCheckAnswers) {
  const std::string manifest =
      R"({"release":"r7","artifacts":[)"
      R"({"board":"ESP32-LILYGO-T-DISPLAY-S3 ","firmwareVersion":"1.0.35","message":"old"},)"
      R"({"board":"esp32-lilygo-t-display-s3","firmwareVersion":"1.0.37-beta.1","message":"beta"},)"
      R"({"board":"esp32-lilygo-t-display-s3","firmwareVersion":"1.0.37","message":"  Faster frames.  "},)"
      R"({"board":"esp32-lilygo-t-display-s3","firmwareVersion":"1.0.37","message":"second copy"},)"
      R"({"board":"esp32-lilygo-t-display-s3","firmwareVersion":"not-a-version"},)"
      R"({"board":"other-board","firmwareVersion":"9.9.9"}]})";
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    int manifest_status;
    std::string want;  // the answer without checkedAt
  } cases[] = {
      {"update available, first of two equal versions, message trimmed",
       "board=%20ESP32-lilygo-t-display-s3%20&firmware=1.0.36", manifest, 200,
       R"({"installedFirmware":"1.0.36","latestFirmware":"1.0.37","release":"r7","updateAvailable":true,)"
       R"("status":"update_available","message":"Faster frames."})"},
      {"current", std::string("board=") + kBoard + "&firmware=1.0.37", manifest, 200,
       R"({"installedFirmware":"1.0.37","latestFirmware":"1.0.37","release":"r7","updateAvailable":false,)"
       R"("status":"current","message":"Firmware is up to date."})"},
      {"newer than the newest release", std::string("board=") + kBoard + "&firmware=1.0.40", manifest, 200,
       R"({"installedFirmware":"1.0.40","latestFirmware":"1.0.37","release":"r7","updateAvailable":false,)"
       R"("status":"current","message":"Firmware is up to date."})"},
      {"blank message", std::string("board=") + kBoard + "&firmware=1.0.1",
       R"({"release":"r8","artifacts":[{"board":"esp32-lilygo-t-display-s3","firmwareVersion":"1.0.2"}]})", 200,
       R"({"installedFirmware":"1.0.1","latestFirmware":"1.0.2","release":"r8","updateAvailable":true,)"
       R"("status":"update_available","message":"Firmware update available."})"},
      {"installed version is no version", std::string("board=") + kBoard + "&firmware=abc", manifest, 200,
       R"({"installedFirmware":"abc","updateAvailable":false,"status":"check_failed",)"
       R"("message":"Installed firmware version \"abc\" is not a valid version."})"},
      {"no board", "firmware=1.0.36", manifest, 200,
       R"({"installedFirmware":"1.0.36","updateAvailable":false,"status":"missing_device_info",)"
       R"("message":"Glowdeck update info is not available yet."})"},
      {"nothing at all", "", manifest, 200,
       R"({"updateAvailable":false,"status":"missing_device_info","message":"Glowdeck update info is not available yet."})"},
      {"no release for the board", "board=unknown&firmware=1.0.36", manifest, 200,
       R"({"installedFirmware":"1.0.36","release":"r7","updateAvailable":false,"status":"no_board_release",)"
       R"("message":"No update is available for this Glowdeck."})"},
      {"manifest 404", std::string("board=") + kBoard + "&firmware=1.0.36", "missing", 404,
       R"({"installedFirmware":"1.0.36","updateAvailable":false,"status":"check_failed","message":"Firmware check failed."})"},
      {"manifest not JSON", std::string("board=") + kBoard + "&firmware=1.0.36", "<html>", 200,
       R"({"installedFirmware":"1.0.36","updateAvailable":false,"status":"check_failed","message":"Firmware check failed."})"},
      {"manifest past 1 MiB", std::string("board=") + kBoard + "&firmware=1.0.36",
       R"({"release":"r9","pad":")" + std::string(1 << 20, 'x') + R"("})", 200,
       R"({"installedFirmware":"1.0.36","updateAvailable":false,"status":"check_failed","message":"Firmware check failed."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetManifest(c.body, c.manifest_status);
    auto [status, body] = Call("GET", "/v1/updates/latest?" + c.query);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["checkedAt"], FormatRFC3339(h_.clock().Now()));
    body.erase("checkedAt");
    EXPECT_EQ(body, Json::parse(c.want));
  }

  auto [status, body] = Call("POST", "/v1/updates/latest");
  EXPECT_EQ(status, 405);
  EXPECT_EQ(body["error"]["code"], "method_not_allowed");
}

TEST_F(FirmwareApiTest, ReleaseCheckFollowsTheReleaseHostsRedirect) {
  SetManifest(R"({"release":"r7","artifacts":[{"board":"esp32-lilygo-t-display-s3","firmwareVersion":"1.0.40"}]})");
  h_.SetEnv(kFirmwareManifestURLEnv, RedirectingManifestURL());
  struct Case {
    const char* name;
    std::string location;
    std::string want_status;
  } cases[] = {
      {"to the manifest", ManifestURL(), "update_available"},
      {"to a relative address", "/firmware-manifest.json", "update_available"},
      {"to a local file", "file:///etc/hostname", "check_failed"},
      {"round in a circle", RedirectingManifestURL(), "check_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetManifestLocation(c.location);
    auto [status, body] = Call("GET", std::string("/v1/updates/latest?board=") + kBoard + "&firmware=1.0.37");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["status"], c.want_status) << body.dump();
    if (c.want_status == "update_available") {
      EXPECT_EQ(body["latestFirmware"], "1.0.40");
    }
  }
}

TEST_F(FirmwareApiTest, ReleaseCheckOnTheCableReadsTheDevice) {
  SetManifest(R"({"release":"r7","artifacts":[{"board":"esp32-lilygo-t-display-s3","firmwareVersion":"1.0.40"}]})");
  SetConfig(CableConfig());
  // The page's values give way to the device's own hello.
  auto [status, body] = Call("GET", "/v1/updates/latest?board=x&firmware=0.0.1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["status"], "update_available");
  EXPECT_EQ(body["installedFirmware"], "1.0.37");
  EXPECT_EQ(body["latestFirmware"], "1.0.40");

  state_->UpdateIdentity([](sim::DeviceIdentity& id) { std::erase(id.features, "cable-transfer-v1"); });
  std::tie(status, body) = Call("GET", "/v1/updates/latest?board=x&firmware=0.0.1");
  EXPECT_EQ(body["status"], "unsupported");
  EXPECT_EQ(body["message"], "Firmware updates are not supported for this Glowdeck over Cable.");
  EXPECT_EQ(body["installedFirmware"], "1.0.37");
}

TEST_F(FirmwareApiTest, ReleaseCheckOffersAHalfWrittenCableUpdateFirst) {
  SetManifest(R"({"release":"r7","artifacts":[{"board":"esp32-lilygo-t-display-s3","firmwareVersion":"1.0.37"}]})");
  const std::string image = h_.home() + "/firmware-1.0.37.bin";
  std::ofstream(image) << "image bytes";
  // The board waits on a port of its own where no firmware answers.
  auto port = std::make_shared<std::string>(h_.home() + "/ttyACM-rescue");
  h_.server().devices().listCablePorts = [port]() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{*port};
  };
  auto mark = [&](std::string target, std::string sha, std::string marked) {
    if (marked.empty()) marked = *port;
    fw::RescueMarker m{.Port = marked,
                       .Board = kBoard,
                       .Firmware = "1.0.30",
                       .TargetFirmware = std::move(target),
                       .ImagePath = image,
                       .ImageSHA256 = std::move(sha),
                       .ChipMAC = "0011223344556677",
                       .Ports = std::vector<std::string>{marked}};
    m.WriteStartedAt.value = h_.clock().Now();
    ASSERT_TRUE(fw::SaveRescueMarker(h_.home(), m));
  };
  const std::string intact = fw::SHA256Hex("image bytes");
  const std::string rescue_query = std::string("/v1/updates/latest?rescue=1&board=") + kBoard + "&firmware=1.0.30";
  struct Case {
    const char* name;
    std::string target;
    std::string sha;
    std::function<void()> setup;
    std::string want;
    std::string marked = "";  // the port the write began on; "" for the board's
  } cases[] = {
      {"valid marker", "1.0.37", intact, [] {},
       R"({"installedFirmware":"1.0.30","latestFirmware":"1.0.37","updateAvailable":true,)"
       R"("status":"update_available","message":"Firmware update available."})"},
      // The write began on a port that is gone; the silent board is the one
      // new port.
      {"back under another port name", "1.0.37", intact, [] {},
       R"({"installedFirmware":"1.0.30","latestFirmware":"1.0.37","updateAvailable":true,)"
       R"("status":"update_available","message":"Firmware update available."})",
       "/dev/ttyUSB-gone"},
      {"image changed on disk, also on a cable configuration", "1.0.37", fw::SHA256Hex("other"),
       [&] { SetConfig(CableConfig()); },
       R"({"installedFirmware":"1.0.30","latestFirmware":"1.0.37","release":"r7","updateAvailable":true,)"
       R"("status":"update_available","message":"Firmware update available."})"},
      {"target not newer", "1.0.30", intact, [] {},
       R"({"installedFirmware":"1.0.30","latestFirmware":"1.0.37","release":"r7","updateAvailable":true,)"
       R"("status":"update_available","message":"Firmware update available."})"},
      {"a healthy device answers on the port", "1.0.37", intact, [&] { *port = cable_->path(); },
       R"({"installedFirmware":"1.0.30","latestFirmware":"1.0.37","release":"r7","updateAvailable":true,)"
       R"("status":"update_available","message":"Firmware update available."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConfig(WiFiConfig());
    c.setup();
    mark(c.target, c.sha, c.marked);
    auto [status, body] = Call("GET", rescue_query);
    EXPECT_EQ(status, 200);
    body.erase("checkedAt");
    EXPECT_EQ(body, Json::parse(c.want));
  }
}

TEST_F(FirmwareApiTest, InstallRefusalsLeaveNoJobAndTheConfigurationAlone) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"bad JSON", [] {}, "{", 400, "invalid_json"},
      {"pairing required",
       [&] {
         auto c = WiFiConfig();
         c.DeviceToken.clear();
         c.KnownDevices[0].DeviceToken.clear();
         SetConfig(c);
         wifi_->SetToken("");
       },
       "", 403, "pairing_required"},
      {"cable-only device without a cable",
       [&] {
         auto hello = state_->HelloJson("wifi");
         hello["capabilities"]["transport"]["cableOnlyUpdates"] = true;
         state_->set_hello_override(hello.dump());
         cable_attached_ = false;
       },
       "", 409, "firmware_update_cable_required"},
      {"cable device without cable transfers",
       [&] {
         SetConfig(CableConfig());
         state_->UpdateIdentity([](sim::DeviceIdentity& id) { std::erase(id.features, "cable-transfer-v1"); });
       },
       "{}", 409, "firmware_update_unsupported"},
      {"theme install running", [&] { EXPECT_EQ(h_.server().busyGate().TryStartThemeInstall(), ""); }, "", 409,
       "theme_install_in_progress"},
      {"update hold", [&] { EXPECT_EQ(h_.server().busyGate().ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kClaimed); },
       R"({"force":true})", 409, "mac_app_restarting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConfig(WiFiConfig());
    wifi_->SetToken(requests_->token());
    state_->set_hello_override(std::nullopt);
    state_->UpdateIdentity([](sim::DeviceIdentity& id) {
      std::erase(id.features, "cable-transfer-v1");
      id.features.push_back("cable-transfer-v1");
    });
    cable_attached_ = true;
    h_.server().busyGate().FinishThemeInstall();
    c.setup();
    const std::string before = AsFile(Config());
    const int saves = Saves();
    auto [status, body] = Call("POST", "/v1/updates/install", c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_EQ(AsFile(Config()), before);
    EXPECT_EQ(Saves(), saves);
    EXPECT_FALSE(h_.server().firmware().updateJobs.Latest());
  }
  EXPECT_EQ(ChildRuns(), 0);
  auto [status, body] = Call("POST", "/v1/updates/install", "{");
  EXPECT_EQ(body["error"]["message"], "Request body must be valid JSON.");
}

TEST_F(FirmwareApiTest, StatusNeedsAKnownJob) {
  auto [status, body] = Call("GET", "/v1/updates/install/status");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"]["code"], "missing_update_job");
  std::tie(status, body) = Call("GET", "/v1/updates/install/status?jobId=firmware-update-1-1");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["error"]["code"], "update_job_not_found");
  EXPECT_EQ(body["error"]["message"], "Update status was not found.");
}

TEST_F(FirmwareApiTest, WiFiUpdateEndsCompleteWithEveryVerificationFlag) {
  const std::string target = wifi_->BaseURL();
  ChildWrites({"Checking device " + target, "Device: GD-SIM-1 firmware 1.0.35",
               EventLineOf({.Stage = "validating_artifact", .Phase = "installing", .Firmware = "1.0.37",
                            .Target = target, .DeviceID = kSimID, .ArtifactValidated = true}),
               "Checking firmware manifest", "Updating firmware: 1.0.35 -> 1.0.37",
               "Firmware downloaded: https://user:secret@releases.example/fw.bin", "Uploading firmware",
               "Writing firmware: 40%", "Writing firmware: 80%",
               EventLineOf({.Stage = "uploading", .Phase = "installing", .Firmware = "1.0.37", .Target = target,
                            .DeviceID = kSimID, .UploadAccepted = true}),
               "Restarting Glowdeck", EventLineOf({.Stage = "rebooting", .Phase = "installing"}),
               "token " + requests_->token() + " must not be logged", "Done: firmware 1.0.37"});
  auto [status, body] = Call("POST", "/v1/updates/install");
  ASSERT_EQ(status, 202) << body.dump();
  EXPECT_EQ(body["job"]["phase"], "installing");
  EXPECT_EQ(body["job"]["progress"], 5);
  const Json job = PollJob(body["job"]["id"]);

  EXPECT_EQ(job["phase"], "complete") << job.dump() << ReadFileText(DiagnosticLogPath());
  EXPECT_EQ(job["outcome"], "updated");
  EXPECT_EQ(job["message"], "Update complete.");
  EXPECT_EQ(job["progress"], 100);
  EXPECT_TRUE(job.contains("finishedAt"));
  EXPECT_FALSE(job.contains("error"));
  const Json& result = job["result"];
  for (const char* flag :
       {"artifactValidated", "uploadAccepted", "helloVerified", "healthVerified", "streamVerified", "renderVerified"}) {
    EXPECT_EQ(result[flag], true) << flag;
  }
  EXPECT_EQ(result["observedFirmware"], "1.0.37");
  EXPECT_LE(job["logs"].size(), 12u);
  EXPECT_EQ(job["logs"].back(), "Update complete.");

  EXPECT_EQ(ChildLines("args"),
            (std::vector<std::string>{"install-update", "--target", target, "--confirm-live-update",
                                      "--skip-launchagent-pause", "--manifest-url", ManifestURL()}));
  EXPECT_EQ(ChildLines("env"),
            (std::vector<std::string>{"GLOWDECK_UPDATE_PARENT_PAUSED=1", "HOME=" + h_.home()}));
  // Paused for the child only; resumed before the stream is restarted.
  EXPECT_EQ(Pauses(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"firmware_update/started/Starting the Glowdeck update.",
                                                "firmware_update/succeeded/Glowdeck update complete."}));

  const std::string diag = ReadFileText(DiagnosticLogPath());
  EXPECT_NE(diag.find(" Writing firmware: 80%\n"), std::string::npos);
  EXPECT_NE(diag.find("Firmware downloaded: https://releases.example/fw.bin"), std::string::npos);
  EXPECT_NE(diag.find("render-repair: baseline ok=true"), std::string::npos);
  EXPECT_EQ(diag.find(requests_->token()), std::string::npos);
  EXPECT_EQ(diag.find("secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(DiagnosticLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each event of the child is a timeline step of the update, between the
  // setup step's own states; the device that took the image over WiFi is
  // remembered as one.
  std::vector<std::string> steps;
  for (const auto& e : h_.server().timelineStore().Snapshot(h_.clock().Now()).Events) {
    if (e.Component == "firmware_update") steps.push_back(e.State + "/" + e.DeviceID);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"started/", "validating_artifact/GD-SIM-1", "uploading/GD-SIM-1",
                                             "rebooting/", "succeeded/"}));
  EXPECT_EQ(Config().LegacyWiFiDeviceID, kSimID);

  // The status answer and the busy checks read the real store.
  auto [s2, status_body] = Call("GET", "/v1/status");
  EXPECT_EQ(status_body["firmwareUpdate"]["id"], job["id"]);
  EXPECT_FALSE(h_.server().busyGate().FirmwareUpdateInstalling());
}

// A job the cable verification proved whole; a failure shows the job and
// the diagnostic log.
void ExpectCompleteAndProvenOverTheCable(const Json& job, const std::string& diagnostic_log) {
  EXPECT_EQ(job["phase"], "complete") << job.dump() << ReadFileText(diagnostic_log);
  EXPECT_EQ(job["result"]["target"], "cable://glowdeck");
  for (const char* flag : {"helloVerified", "healthVerified", "streamVerified", "renderVerified"}) {
    EXPECT_EQ(job["result"][flag], true) << flag;
  }
}

TEST_F(FirmwareApiTest, CableUpdateIsProvenOverTheCable) {
  SetConfig(CableConfig());
  uint64_t frames = 3;
  requests_->set_health(CableHealth("boot-1", frames, "usage"));
  refresh_ = [&](std::string_view target) -> Status {
    requests_->set_health(CableHealth("boot-2", ++frames, "usage"));
    WorkerSendsFrame(target);
    return Ok();
  };
  ChildWrites({EventLineOf({.Stage = "uploading", .Phase = "installing", .Firmware = "1.0.37",
                            .Target = "cable://glowdeck", .DeviceID = kSimID, .ArtifactValidated = true,
                            .UploadAccepted = true})});
  auto [status, body] = Call("POST", "/v1/updates/install");
  ASSERT_EQ(status, 202) << body.dump();
  ExpectCompleteAndProvenOverTheCable(PollJob(body["job"]["id"]), DiagnosticLogPath());
  EXPECT_EQ(ChildLines("args")[2], "cable://glowdeck");
  refresh_ = nullptr;
}

// The device came back only on the cable after a WiFi upload: the child's
// last event names the cable, and the proof follows it there.
TEST_F(FirmwareApiTest, AWiFiUpdateThatEndedOnTheCableIsProvenOverTheCable) {
  // The cable shows the theme the WiFi health showed before the update.
  auto with_theme = [](sim::OrderedJson health) {
    health["display"] = {{"themeSpec", {{"active", true}, {"path", "/themes/classic/theme.json"}, {"renderOk", true}}}};
    return health;
  };
  uint64_t frames = 3;
  requests_->set_health(with_theme(CableHealth("boot-1", frames, "usage")));
  std::vector<std::string> restarted;  // guarded by mu_
  refresh_ = [&](std::string_view target) -> Status {
    {
      std::lock_guard lock(mu_);
      restarted.emplace_back(target);
    }
    requests_->set_health(with_theme(CableHealth("boot-2", ++frames, "usage")));
    WorkerSendsFrame(target);
    return Ok();
  };
  const std::string wifi_target = wifi_->BaseURL();
  ChildWrites({EventLineOf({.Stage = "uploading", .Phase = "installing", .Firmware = "1.0.37", .Target = wifi_target,
                            .DeviceID = kSimID, .ArtifactValidated = true, .UploadAccepted = true}),
               EventLineOf({.Stage = "verifying_health", .Phase = "installing", .Firmware = "1.0.37",
                            .ObservedFirmware = "1.0.37", .Target = "cable://glowdeck", .DeviceID = kSimID,
                            .ArtifactValidated = true, .UploadAccepted = true, .HelloVerified = true})});
  auto [status, body] = Call("POST", "/v1/updates/install");
  ASSERT_EQ(status, 202) << body.dump();
  ExpectCompleteAndProvenOverTheCable(PollJob(body["job"]["id"]), DiagnosticLogPath());
  EXPECT_EQ(ChildLines("args")[2], wifi_target) << "the child was started for WiFi";
  EXPECT_EQ(Config().ConnectionMode, "cable") << "the verified cable becomes the connection";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(restarted, std::vector<std::string>{"cable://glowdeck"});
  }
  refresh_ = nullptr;
}

TEST_F(FirmwareApiTest, ASecondStartWhileOneRunsAnswersTheSameJob) {
  Hold();
  ChildWrites({"Checking device"});
  auto [s1, first] = Call("POST", "/v1/updates/install");
  ASSERT_EQ(s1, 202);
  // The theme installer and the device routes see the running update.
  EXPECT_EQ(h_.server().busyGate().TryStartThemeInstall(), "firmware_update_in_progress");
  // The shell's update hold is refused while it runs.
  EXPECT_EQ(h_.server().busyGate().ClaimUpdateHold(), DeviceBusyGate::HoldClaim::kFirmwareBusy);
  auto [s2, second] = Call("POST", "/v1/updates/install", R"({"force":true,"rescue":true})");
  EXPECT_EQ(s2, 202);
  EXPECT_EQ(second["job"]["id"], first["job"]["id"]);
  EXPECT_TRUE(h_.server().busyGate().FirmwareUpdateInstalling());
  Release();
  const Json job = PollJob(first["job"]["id"]);
  EXPECT_NE(job["phase"], "installing");
  EXPECT_EQ(ChildRuns(), 1);
  EXPECT_EQ(ChildLines("args").back(), ManifestURL());
  std::vector<std::string> args = ChildLines("args");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--force"), 0);
}

TEST_F(FirmwareApiTest, AHelperTheChildLeftBehindDoesNotHoldTheJob) {
  std::ofstream(ChildDir() + "/linger") << "";
  ChildWrites({"Checking device"}, {"error: no device"}, 1);
  auto [status, body] = Call("POST", "/v1/updates/install");
  ASSERT_EQ(status, 202);
  // The helper keeps the pipes open far longer than the poll waits.
  const Json job = PollJob(body["job"]["id"]);
  EXPECT_EQ(job["phase"], "error");
  EXPECT_EQ(job["logs"][1], "Checking Glowdeck.");
  // And the helper went with the child.
  WaitForJobsToEnd();
  ASSERT_GT(ChildPid(), 0);
  EXPECT_TRUE(glowdeck::testing::GroupGone(ChildPid()));
}

TEST_F(FirmwareApiTest, ChildFailuresEndTheJobWithTheirPayload) {
  const std::string target = wifi_->BaseURL();
  const std::string accepted = EventLineOf({.Stage = "uploading", .Phase = "installing", .Firmware = "1.0.37",
                                            .Target = target, .DeviceID = kSimID, .UploadAccepted = true});
  struct Case {
    const char* name;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::string phase;
    std::string code;
  } cases[] = {
      {"refused version", {"Checking firmware"},
       {"error code=upgrade/version-guard", "error: firmware 1.0.37 is not allowed", "recovery: update together"},
       "error", "firmware_update_blocked"},
      {"device must restart",
       {EventLineOf({.Stage = "uploading", .RetryPolicy = "power_cycle", .Target = target, .DeviceID = kSimID})},
       {"error: upload failed"}, "error", "firmware_update_restart_required"},
      {"plain failure", {"Uploading firmware"}, {"error: upload failed"}, "error", "firmware_update_failed"},
      {"failure after the device took the image, proven afterwards", {accepted}, {"error: wait timed out"},
       "complete", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildWrites(c.out, c.err, 1);
    auto [status, body] = Call("POST", "/v1/updates/install");
    ASSERT_EQ(status, 202);
    const Json job = PollJob(body["job"]["id"]);
    EXPECT_EQ(job["phase"], c.phase) << job.dump();
    if (c.code.empty()) {
      EXPECT_FALSE(job.contains("error"));
      continue;
    }
    EXPECT_EQ(job["error"]["code"], c.code);
    EXPECT_EQ(job["message"], "Update failed.");
    EXPECT_EQ(job["progress"], 100);
    EXPECT_EQ(job["logs"].back(), "Update failed.");
    EXPECT_EQ(Events().back(), "firmware_update/failed/" + job["error"]["message"].get<std::string>() + "/" + c.code);
  }
}

TEST_F(FirmwareApiTest, RescueWithoutAnyDeviceEndsInErrorWithItsTrail) {
  SetConfig(runtimeconfig::Config{});
  ChildWrites({"Checking device cable-rescue://glowdeck"}, {"error: no Glowdeck on the cable"}, 1);
  auto [status, body] = Call("POST", "/v1/updates/install", R"({"rescue":true})");
  ASSERT_EQ(status, 202) << body.dump();
  const Json job = PollJob(body["job"]["id"]);
  EXPECT_EQ(job["phase"], "error");
  EXPECT_EQ(job["error"]["code"], "firmware_update_failed");
  EXPECT_EQ(job["logs"], Json::parse(R"(["Preparing Glowdeck update.","Checking Glowdeck.","Update failed."])"));
  EXPECT_EQ(ChildLines("args")[2], "cable-rescue://glowdeck");
  const std::string diag = ReadFileText(DiagnosticLogPath());
  EXPECT_NE(diag.find(job["id"].get<std::string>() + " error: no Glowdeck on the cable\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(DiagnosticLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "firmware_update/started/Starting the Glowdeck update.",
                          "firmware_update/failed/Glowdeck update failed./firmware_update_failed"}));
}

TEST(FirmwareCommandTest, ArgumentsAndEnvironment) {
  EXPECT_EQ(FirmwareUpdateCommandArgs("cable://glowdeck", "  ", true),
            (std::vector<std::string>{"install-update", "--target", "cable://glowdeck", "--confirm-live-update",
                                      "--skip-launchagent-pause", "--force"}));
  EXPECT_EQ(FirmwareUpdateCommandEnv({"HOME=/old", "PATH=/bin", "GLOWDECK_UPDATE_PARENT_PAUSED=0", "HOMEX=1"}, true,
                                     "/home/u"),
            (std::vector<std::string>{"PATH=/bin", "HOMEX=1", "GLOWDECK_UPDATE_PARENT_PAUSED=1", "HOME=/home/u"}));
  EXPECT_EQ(FirmwareUpdateCommandEnv({"HOME=/old"}, false, " "), (std::vector<std::string>{"HOME=/old"}));
}

}  // namespace
}  // namespace glowdeck::companionapi
