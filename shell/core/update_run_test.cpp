/*
 * Drives whole update runs against a local release host over https, with real downloads,
 * signatures and marker files. The fixture replaces the hooks that would touch the runtime, start
 * a program or end the process, and each replacement adds a line to one shared event list. Tests
 * compare that list to prove both what happened and in which order, and an absent line proves that
 * a step was never reached. Settings such as hold_, decision_ and start_ok_ choose how the
 * replaced hooks answer. The last test covers the user's messages without the fixture.
 */
#include "shell/core/update_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/files.hpp"
#include "shell/core/update_markers.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/release_host/release_host.hpp"
#include "testing/update_signing/update_signing.hpp"

namespace glowdeck::shell {
namespace {

using glowdeck::testing::MinisignTestKey;
using glowdeck::testing::ReleaseHost;
using glowdeck::testing::TempDir;

constexpr uint64_t kRunNow = 1'800'000'000;
// The "#!" start passes the payload check. The text lines take 38 bytes, so everything from offset
// 38 on is filler that a test can alter without touching the header.
const std::string kInstallerBytes = "#!/bin/sh\n# glowdeck installer 1.0.67\n" + std::string(4096, 'i');

class UpdateRunTest : public ::testing::Test {
 protected:
  // The keys are made once and shared by all tests of the suite. The second one gets its own
  // subfolder, so the two don't share key files.
  static void SetUpTestSuite() {
    key_dir_ = new TempDir("glowdeck-update-key");
    key_ = new MinisignTestKey(key_dir_->path());
    (void)MakeDirs(key_dir_->path() + "/other");
    other_key_ = new MinisignTestKey(key_dir_->path() + "/other");
  }
  static void TearDownTestSuite() {
    // The keys go before the folder they were made in.
    delete key_;
    delete other_key_;
    delete key_dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(host_.Start());
    run_.shell = &shell_;
    run_.endpoint = host_.Url("/latest-linux.json");
    run_.public_key = key_->PublicKeyBase64();
    run_.current_version = "1.0.66";
    run_.shell_args = {"glowdeck://install-theme/gauge", "two words"};
    // Makes the host's own authority the trusted root, so its https addresses pass the certificate
    // check.
    run_.ca_pem = host_.ca_pem();
    // The hooks capture the fixture, not run_, so a copy of run_ still records into the same event
    // list.
    run_.request_update_hold = [this] {
      Record("hold");
      return hold_;
    };
    run_.release_update_hold = [this] { Record("release"); };
    run_.prepare_install = [this](const std::optional<std::string>& marker) {
      Record(marker ? "prepare " + *marker : std::string("prepare none"));
      return decision_;
    };
    run_.app_data_dir = [this]() -> Result<std::string> { return dir_ / "data"; };
    run_.now = [] { return kRunNow; };
    run_.send_shell_update = [this](std::string v) { Record("announce " + v); };
    run_.installer_parent = [this] { return dir_.path(); };
    run_.start_installer = [this](const std::string& path, const std::vector<std::string>& args) -> Status {
      // Path and arguments are stored before the answer is chosen, so tests can inspect them after
      // a failed start too.
      installer_path_ = path;
      installer_args_ = args;
      Record("start");
      if (!start_ok_) return Fail(NewError("fork/exec: no such file"));
      return Ok();
    };
    // Returns instead of ending the process, so a successful Run comes back with NoNewerVersion,
    // shown as "outcome 1".
    run_.exit_process = [this](int code) { Record(fmt::format("exit {}", code)); };
    run_.log = [this](std::string_view m) { Record("log " + std::string(m)); };
  }

  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Offers bytes as version with a signature of signed_bytes.
  void Offer(std::string_view version, const std::string& bytes, const std::string& signed_bytes) {
    host_.Put("/installer", bytes);
    // In the format string {{ and }} stand for single braces, and the lone {} are filled with
    // version, address and signature.
    host_.Put("/latest-linux.json",
              fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                          version, host_.Url("/installer"), key_->SignBase64(signed_bytes)),
              "application/json");
  }
  std::string Marker(const char* name) { return dir_ / (std::string("data/") + name); }
  static std::string Text(const UpdateResult& r) {
    // The numbers seen in the tests are 1 for NoNewerVersion, 2 for HoldRefused, 3 for
    // TriedRecently and 4 for WindowOpened.
    return r ? fmt::format("outcome {}", static_cast<int>(*r)) : r.error();
  }

  static TempDir* key_dir_;
  static MinisignTestKey* key_;
  static MinisignTestKey* other_key_;
  TempDir dir_{"glowdeck-update-run"};
  ReleaseHost host_;
  Shell shell_;
  UpdateRun run_;
  UpdateHold hold_ = UpdateHold::Granted;
  InstallDecision decision_ = InstallDecision::InstallHidden;
  bool start_ok_ = true;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::string installer_path_;
  std::vector<std::string> installer_args_;
};
TempDir* UpdateRunTest::key_dir_ = nullptr;
MinisignTestKey* UpdateRunTest::key_ = nullptr;
MinisignTestKey* UpdateRunTest::other_key_ = nullptr;

TEST_F(UpdateRunTest, UserRunVerifiesWritesAndStartsTheInstallerThenEnds) {
  Offer("1.0.67", kInstallerBytes, kInstallerBytes);
  (void)run_.Run(UpdateMode::User);
  // The hold comes after the download and before the install, and the exit comes last. No
  // "announce" appears, since only launch runs tell the page.
  EXPECT_EQ((std::vector<std::string>{"log downloading update 1.0.67", "hold", "log installing update 1.0.67",
                                      "start", "exit 0"}),
            Events());
  EXPECT_EQ((std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "glowdeck://install-theme/gauge", "two words"}),
            installer_args_);
  EXPECT_EQ(kInstallerBytes, ReadFile(installer_path_).value_or(""));
  struct stat file_st{}, dir_st{};
  ASSERT_EQ(0, ::stat(installer_path_.c_str(), &file_st));
  // Cutting the path at its last slash gives the private folder made for this run.
  ASSERT_EQ(0, ::stat(installer_path_.substr(0, installer_path_.rfind('/')).c_str(), &dir_st));
  // The mask keeps the nine permission bits and drops the file type, so file and folder can be
  // compared with the same value.
  EXPECT_EQ(0700u, file_st.st_mode & 0777);
  EXPECT_EQ(0700u, dir_st.st_mode & 0777);
  // User runs keep no markers.
  EXPECT_FALSE(FileExists(Marker(kLaunchAttemptMarker)));
  const auto requests = host_.Requests();
  // One request for the manifest and one for the installer, in that order.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("application/json", requests[0].accept);
  EXPECT_EQ("application/octet-stream", requests[1].accept);
  EXPECT_EQ("glowdeck-updater/1.0.66", requests[1].user_agent);
}

TEST_F(UpdateRunTest, RefusesWhatDoesNotVerifyAndStartsNothing) {
  std::string tampered = kInstallerBytes;
  // Offset 100 lies in the filler, so one 'i' becomes 'h': the size and the "#!" start stay the
  // same and only the signature check can notice.
  tampered[100] ^= 1;
  Offer("1.0.67", tampered, kInstallerBytes);
  EXPECT_EQ("update download failed: the signature does not match the file", Text(run_.Run(UpdateMode::Launch)));
  // There is no "hold" line: a file that fails verification never gets as far as asking the
  // runtime.
  EXPECT_EQ((std::vector<std::string>{"announce 1.0.67", "log downloading update 1.0.67"}), Events());
  // The attempt stays noted, so launch and idle runs skip this version a day.
  EXPECT_EQ(fmt::format("1.0.67\n{}", kRunNow), ReadFile(Marker(kLaunchAttemptMarker)).value_or(""));

  // Signed by another key.
  host_.Put("/latest-linux.json",
            fmt::format(R"({{"version":"1.0.67","url":"{}","signature":"{}"}})", host_.Url("/installer"),
                        other_key_->SignBase64(tampered)));
  // A user run ignores the attempt noted above; a background run would stop as TriedRecently
  // before the download. This manifest also has the flat form, with address and signature at the
  // top level instead of under "platforms".
  auto r = run_.Run(UpdateMode::User);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("update download failed: the signature was made with key ")) << r.error();
  // Still empty after both runs, so the start hook was never called.
  EXPECT_TRUE(installer_path_.empty());
}

TEST_F(UpdateRunTest, CheckAnswersAndSettings) {
  struct Case {
    const char* name;
    std::function<void(ReleaseHost&, UpdateRun&)> setup;
    std::string want;
  };
  const std::string no_fetch = "update check failed: Could not fetch a valid release JSON from the remote";
  // The signature "s" is enough here because no row gets as far as a download. In the "same
  // version" row the leading v does not make "v1.0.66" differ from the running 1.0.66.
  const Case cases[] = {
      {"204", [](ReleaseHost& h, UpdateRun&) { h.PutStatus("/latest-linux.json", 204); }, "outcome 1"},
      {"missing manifest", [](ReleaseHost&, UpdateRun&) {}, no_fetch},
      {"same version",
       [](ReleaseHost& h, UpdateRun&) {
         h.Put("/latest-linux.json", R"({"version":"v1.0.66","url":"https://x/i","signature":"s"})");
       },
       "outcome 1"},
      {"plain http download address",
       [](ReleaseHost& h, UpdateRun&) {
         h.Put("/latest-linux.json", R"({"version":"1.0.67","url":"http://127.0.0.1:9/i","signature":"s"})");
       },
       "update check failed: the download address \"http://127.0.0.1:9/i\" is not https"},
      {"no address set", [](ReleaseHost&, UpdateRun& r) { r.endpoint.clear(); },
       "updater unavailable: no update address is set"},
      {"no key built in", [](ReleaseHost&, UpdateRun& r) { r.public_key.clear(); },
       "updater unavailable: this build has no update signing key"},
      {"http address", [](ReleaseHost&, UpdateRun& r) { r.endpoint = "http://127.0.0.1:9/latest-linux.json"; },
       "updater unavailable: the update address must be https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a manifest, which is all that the "missing manifest" row needs.
    host_.Remove("/latest-linux.json");
    // A copy, so a row that clears the address or the key does not spoil the rows after it.
    UpdateRun run = run_;
    c.setup(host_, run);
    EXPECT_EQ(c.want, Text(run.Run(UpdateMode::User)));
  }
  // Not even the download line was logged, so every row ended in the settings or the check.
  EXPECT_TRUE(Events().empty());
}

TEST_F(UpdateRunTest, RedirectsStayOnHttpsAndAreBounded) {
  Offer("1.0.67", kInstallerBytes, kInstallerBytes);
  // A move of the manifest is followed.
  host_.PutRedirect("/moved.json", host_.Url("/latest-linux.json"));
  run_.endpoint = host_.Url("/moved.json");
  (void)run_.Run(UpdateMode::User);
  // Index 3 follows the download line, "hold" and the install line. at() throws if the run stopped
  // earlier, which fails the test instead of reading past the end.
  EXPECT_EQ("start", Events().at(3));

  // The address is never contacted, since the redirect check refuses the scheme first.
  host_.PutRedirect("/to-http.json", "http://127.0.0.1:9/latest-linux.json");
  run_.endpoint = host_.Url("/to-http.json");
  auto r = run_.Run(UpdateMode::User);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find("refusing a redirect away from https") != std::string::npos) << r.error();

  // This builds 11 redirects, /loop0 to /loop1 and so on up to /loop10 to /loop11, one more than
  // the limit of 10. The end of the chain exists, so the limit is what stops the run.
  for (int i = 0; i < 11; ++i) host_.PutRedirect(fmt::format("/loop{}", i), host_.Url(fmt::format("/loop{}", i + 1)));
  host_.Put("/loop11", "{}");
  run_.endpoint = host_.Url("/loop0");
  r = run_.Run(UpdateMode::User);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("update check failed: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("stopped after 10 redirects")) << r.error();
}

TEST_F(UpdateRunTest, DownloadsAreBoundedInSizeAndTime) {
  // A declared length over the cap is refused before any byte is kept.
  host_.PutGenerated("/huge", kMaxInstallerBytes + 1);
  host_.Put("/latest-linux.json", fmt::format(R"({{"version":"1.0.67","url":"{}","signature":"s"}})", host_.Url("/huge")));
  auto r = run_.Run(UpdateMode::User);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("update download failed: ")) << r.error();
  EXPECT_TRUE(r.error().find("Maximum file size exceeded") != std::string::npos) << r.error();

  host_.Put("/latest-linux.json",
            fmt::format(R"({{"version":"1.0.67","url":"{}","signature":"s"}})", host_.Url("/missing")));
  EXPECT_EQ("update download failed: `Download request failed with status: 404 Not Found`",
            Text(run_.Run(UpdateMode::User)));

  // A stalled host ends a user run at its limit instead of holding it.
  host_.PutStall("/stall");
  host_.Put("/latest-linux.json", fmt::format(R"({{"version":"1.0.67","url":"{}","signature":"s"}})", host_.Url("/stall")));
  // Only the read limit is shortened, to 1 s. The limits for the whole check and download stay at
  // 30 s and 600 s, so the silence of the host is what ends the run.
  run_.user_limits = UpdateLimits{std::chrono::seconds(30), std::chrono::seconds(1), std::chrono::seconds(600)};
  // The two runs above have logged their own download lines, which would otherwise count below.
  events_.clear();
  r = run_.Run(UpdateMode::User);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("update download failed: ")) << r.error();
  EXPECT_TRUE(r.error().find("deadline exceeded") != std::string::npos) << r.error();
  EXPECT_EQ(std::vector<std::string>{"log downloading update 1.0.67"}, Events());
}

TEST_F(UpdateRunTest, BackgroundRunsKeepTheDailyRuleAndTheHold) {
  Offer("1.0.67", kInstallerBytes, kInstallerBytes);
  // Tried an hour ago: nothing is downloaded.
  ASSERT_TRUE(WriteMarker(Marker(kLaunchAttemptMarker), fmt::format("1.0.67\n{}", kRunNow - 3600)));
  // 3600 s is well under the 86400 s a version has to wait.
  EXPECT_EQ("outcome 3", Text(run_.Run(UpdateMode::Idle)));
  // The manifest is still requested, because the daily rule needs to know which version is
  // offered.
  EXPECT_EQ(1u, host_.Requests().size());
  EXPECT_TRUE(Events().empty());

  // A refused hold drops the download and forgets the attempt.
  DeleteMarker(Marker(kLaunchAttemptMarker));
  hold_ = UpdateHold::Refused;
  // With the marker gone the same version counts as untried, so this run gets through to the hold.
  EXPECT_EQ("outcome 2", Text(run_.Run(UpdateMode::Launch)));
  EXPECT_FALSE(FileExists(Marker(kLaunchAttemptMarker)));
  EXPECT_EQ((std::vector<std::string>{"announce 1.0.67", "log downloading update 1.0.67", "hold"}), Events());

  // No runtime counts as held.
  events_.clear();
  hold_ = UpdateHold::NoRuntime;
  (void)run_.Run(UpdateMode::Launch);
  // This run gets past the daily rule at the very same time only because the refused hold removed
  // the marker.
  EXPECT_EQ("exit 0", Events().back());
  // Four fixed arguments and the two from shell_args; a launch run adds none of its own.
  EXPECT_EQ(6u, installer_args_.size());
}

TEST_F(UpdateRunTest, IdleInstallDecisionsAndFailedInstalls) {
  Offer("1.0.67", kInstallerBytes, kInstallerBytes);
  struct Case {
    const char* name;
    InstallDecision decision;
    // Stands for a window opened while the update ran.
    bool window_flag;
    bool start_ok;
    std::string want;
    std::vector<std::string> tail;  // events after "hold"
    // Checked only in rows where the start fails. There 0 is the phase of an idle check with
    // nobody waiting and 1 the one with a user waiting.
    uint8_t phase_after;
    bool launch_marker_left;
  };
  // The slash binds tighter than the plus, so the path is joined first and "prepare " is put in
  // front of it.
  const std::string prepare = "prepare " + dir_ / (std::string("data/") + kIdleRelaunchMarker);
  const std::string failed = "update install failed: fork/exec: no such file";
  // SkipInstall releases the hold and drops the launch marker, so the version may be tried again.
  // Each install that got as far as starting keeps that marker, whether or not the start worked.
  const Case cases[] = {
      {"window opened", InstallDecision::SkipInstall, false, true, "outcome 4", {prepare, "release"}, 0, false},
      {"hidden install starts", InstallDecision::InstallHidden, false, true, "outcome 1",
       {prepare, "log installing update 1.0.67", "start", "exit 0"}, 5, true},
      {"hidden install fails", InstallDecision::InstallHidden, false, false, failed,
       {prepare, "log installing update 1.0.67", "start", "release"}, 0, true},
      {"hidden install fails after the window opened", InstallDecision::InstallHidden, true, false, failed,
       {prepare, "log installing update 1.0.67", "start", "release"}, 1, true},
      {"taken over install fails", InstallDecision::InstallForeground, false, false, failed,
       {prepare, "log installing update 1.0.67", "start", "release"}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // An earlier row may have left the marker, and this row would then end as "outcome 3" before
    // downloading.
    DeleteMarker(Marker(kLaunchAttemptMarker));
    decision_ = c.decision;
    start_ok_ = c.start_ok;
    // Starts from the phase that fits the decision, so a failed run has to change it to reach
    // phase_after.
    shell_.update_state.update_phase = c.decision == InstallDecision::InstallForeground ? kPhaseForegroundCheck
                                                                                         : kPhaseIdleInstallStarting;
    shell_.update_state.window_opened_during_update = c.window_flag;
    // The relaunch marker as prepare_install would have written it.
    if (c.decision == InstallDecision::InstallHidden) {
      // The replaced prepare_install only records its call, so the test writes the file itself.
      ASSERT_TRUE(WriteMarker(Marker(kIdleRelaunchMarker), std::to_string(kRunNow)));
    }
    EXPECT_EQ(c.want, Text(run_.Run(UpdateMode::Idle)));
    std::vector<std::string> want{"log downloading update 1.0.67", "hold"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(want, Events());
    // A skipped install never calls the start hook. It is the first row, so installer_args_ is
    // still empty and back() would not be valid.
    if (c.decision != InstallDecision::SkipInstall) {
      EXPECT_EQ(kAfterIdleUpdateArg, installer_args_.back());
    }
    if (!c.start_ok) {
      EXPECT_EQ(c.phase_after, shell_.update_state.update_phase);
      // Cleared after any failed start, including the row that set it.
      EXPECT_FALSE(shell_.update_state.window_opened_during_update);
    }
    // The relaunch marker may remain only when a hidden install really started; after a failed
    // start Run has to delete it.
    EXPECT_EQ(c.decision == InstallDecision::InstallHidden && c.start_ok, FileExists(Marker(kIdleRelaunchMarker)));
    EXPECT_EQ(c.launch_marker_left, FileExists(Marker(kLaunchAttemptMarker)));
    DeleteMarker(Marker(kIdleRelaunchMarker));
  }
}

TEST_F(UpdateRunTest, RefusesAPayloadThatIsNoProgram) {
  // Signed correctly, so verification passes and the check of the leading bytes is what refuses
  // it.
  const std::string zip = "PK\x03\x04 not an installer";
  Offer("1.0.67", zip, zip);
  EXPECT_EQ("update install failed: the downloaded file is not an installer program", Text(run_.Run(UpdateMode::User)));
  // The payload is checked after the hold is taken, so this failure has to give it back.
  EXPECT_EQ("release", Events().back());
  EXPECT_TRUE(installer_path_.empty());
}

TEST(UpdateRunReportTest, UserSeesOneMessagePerEnding) {
  const std::string failed_box =
      "The update could not be installed. Check your internet connection and try again; if this keeps happening, "
      "download the latest installer from glowdeck.example.";
  const std::pair<UpdateResult, std::vector<std::string>> cases[] = {
      {UpdateResult(std::unexpected(std::string("update check failed: EOF"))),
       {"log update check failed: EOF", "box " + failed_box}},
      {UpdateOutcome::NoNewerVersion, {"box Glowdeck Control Center is up to date."}},
      {UpdateOutcome::HoldRefused,
       {"log update deferred: a firmware update or theme install owns the runtime",
        "box The update was not installed because a Glowdeck update or theme install is running. Try again when it "
        "has finished."}},
  };
  for (const auto& [result, want] : cases) {
    // Both callbacks append to one list, so the comparison also fixes the order: the log line
    // comes before the box.
    std::vector<std::string> seen;
    ReportUserUpdateResult(
        result, "glowdeck.example", [&](std::string_view m) { seen.push_back("log " + std::string(m)); },
        [&](std::string m) { seen.push_back("box " + m); });
    EXPECT_EQ(want, seen);
  }
}

}  // namespace
}  // namespace glowdeck::shell
