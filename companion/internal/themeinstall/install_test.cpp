/*
 * Drives Install() from start to finish against two simulated devices, one reached over WiFi and
 * one through the cable hooks. A test builds Options with its fixture's Opts(), changes what its
 * case needs, and runs the install. It then judges the outcome by the progress lines, the requests
 * or transfers the simulator recorded, and the files and selections left on the device. Waits go
 * to a step clock that records them, so retries and polls are counted rather than sat through.
 * Simulators keep their state for the whole test body, so a body with several installs resets or
 * offsets what earlier runs left behind.
 */
#include "themeinstall/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "testing/zip_builder/sample_pack.hpp"
#include "testing/zip_builder/zip_builder.hpp"
#include "usb/sender.hpp"

namespace glowdeck::themeinstall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;

// The content must depend on the usage alone: the cable test builds the pack a second time and
// compares it byte for byte with what the device received.
std::string PackZip(std::string_view usage = "live") { return testing::SamplePackZip(usage); }

// WiFi fixture. The Options it hands out hold `this` and a pointer to clock_, so they must not
// outlive the test.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    // The device shows a stored theme and holds files of earlier installs.
    for (const char* p : {"/themes/u/old.json", "/themes/u/old.tmi", "/themes/s/saver.json", "/themes/mini/mini.gif"}) {
      // The files lie in three directories so that a sweep of the wrong slot shows: a live install
      // removes those under /themes/u and /themes/mini, a screensaver install only the one under
      // /themes/s.
      sim_.PutAsset(p, "old");
    }
    // This is the path a failed install is expected to bring back; tests without a restore blank
    // it or mark the device as still installing.
    sim_.SetActiveThemePath("/themes/u/old.json");
  }

  // Slot and pack usage come from the same argument, so they agree unless a test overrides one of
  // them.
  Options Opts(std::string_view usage = "live") {
    Options o;
    o.Slot = std::string(usage);
    o.PackBytes = PackZip(usage);
    // The trailing slash is there to be removed: results, stored targets and the updater's target
    // are all compared with the address without it.
    o.Target = {sim_.BaseURL() + "/", "tok-a"};
    // The line is copied into a string, as the view need not outlive the call.
    o.Out = [this](std::string_view line) { lines_.emplace_back(line); };
    // Records what a re-pairing would save. An empty stored_ therefore means that no new token was
    // handed over.
    o.TokenStore = [this](const std::string& target, const std::string& token) -> Status {
      stored_.emplace_back(target, token);
      return Ok();
    };
    // The frame names a theme although the installer must send usage only; LiveHappyPath checks
    // that "classic" does not travel with it.
    o.FetchLiveFrame = [](const Context&) -> glowdeck::Result<protocol::Frame> {
      protocol::Frame f;
      f.Provider = "codex";
      f.Session = 30;
      f.Theme = "classic";
      return f;
    };
    o.clock = &clock_;
    return o;
  }

  // Takes the options by value, so a test can pass the same object again after changing one field.
  glowdeck::Result<Result> Run(Options o) { return Install(Context::Background(), std::move(o)); }

  std::string Display() const { return sim_.BaseURL(); }
  // Counts waits of exactly this length, which keeps settle delays, retry pauses and health polls
  // apart only as long as their constants differ.
  size_t Waits(Duration d) const { return std::ranges::count(clock_.waits(), d); }
  // Lists, in request order, what each matching request was aimed at. The path comes from the JSON
  // body; a body without one yields the raw request target, which is why DELETE entries are
  // matched in percent-encoded form. An empty path in the body stays an empty string, and that is
  // how clearing the screensaver selection shows up.
  std::vector<std::string> Paths(std::string_view method, std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) {
      if (r.method != method || r.path != path) continue;
      const size_t at = r.body.find("\"path\":\"");
      // The searched key with its opening quote is 8 characters long. In {"path":"/a"} it is found
      // at 1, the value starts at 9 and the closing quote is at 11, so the length is 11 - 1 - 8 =
      // 2.
      out.push_back(at == std::string::npos ? r.target : r.body.substr(at + 8, r.body.find('"', at + 8) - at - 8));
    }
    return out;
  }
  // Sorted, so the expected lists do not depend on the order in which files were stored.
  std::vector<std::string> AssetPaths() const {
    std::vector<std::string> out;
    for (const auto& a : sim_.Assets()) out.push_back(a.path);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Matches whole lines only; lines that end in an address or a cause need a prefix match instead.
  size_t Count(std::string_view line) const { return std::ranges::count(lines_, std::string(line)); }

  // The simulator starts with the token that Opts() passes, so requests are accepted until a fault
  // or another token intervenes.
  sim::WiFiSim sim_{{.token = "tok-a"}};
  testing::StepClock clock_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, std::string>> stored_;
};

TEST_F(InstallTest, LiveHappyPath) {
  auto r = Run(Opts());
  ASSERT_TRUE(r) << r.error().Message();
  // ElementsAre fixes both the order and the absence of further lines, so an added or reworded
  // progress line fails here.
  EXPECT_THAT(lines_, ElementsAre("Preparing theme: Aurora", "Checking device...", "Install screen: showing on Glowdeck",
                                  "Uploading theme files...", "Activating theme...", "Live usage frame: refreshed",
                                  "Cleaning old theme files...", "Done: theme aurora installed on " + Display()));
  EXPECT_EQ("aurora", r->ThemeID);
  EXPECT_EQ("aurora", r->PackID);
  EXPECT_EQ("Aurora", r->Name);
  EXPECT_EQ("live", r->Slot);
  EXPECT_EQ(Display(), r->Target);
  EXPECT_EQ("/themes/u/theme.json", r->ActivePath);
  EXPECT_EQ(3, r->ThemeRevision);
  EXPECT_TRUE(r->CapabilitiesKnown);
  EXPECT_TRUE(r->LiveFrameShown);
  EXPECT_EQ("/themes/u/theme.json", sim_.ActiveThemePath());
  // Old live files go in ascending order; the screensaver's stays.
  EXPECT_THAT(Paths("DELETE", "/assets"),
              ElementsAre(HasSubstr("mini%2Fmini.gif"), HasSubstr("old.json"), HasSubstr("old.tmi")));
  EXPECT_THAT(AssetPaths(), ElementsAre("/themes/s/saver.json", "/themes/u/a.tmi", "/themes/u/theme.json"));
  // The install screen, then a usage-only live frame.
  const auto frames = sim_.Frames();
  ASSERT_EQ(2u, frames.size());
  // The spec is expected as a raw JSON object directly after the key, not as a quoted string.
  EXPECT_THAT(frames[0], HasSubstr(std::string(R"("themeSpec":)") + std::string(InstallScreenSpec())));
  EXPECT_THAT(frames[1], StartsWith(R"({"v":2,"provider":"codex","session":30,)"));
  EXPECT_THAT(frames[1], ::testing::Not(HasSubstr("theme")));
  // Opts() leaves UploadSettleDelay at 0, which selects the default. The two waits match the two
  // files uploaded, a.tmi and theme.json.
  EXPECT_EQ(2u, Waits(kDefaultSettleDelay));
  EXPECT_TRUE(stored_.empty());
  // Covers every request of the install, query strings included, so a token put into a URL
  // anywhere is caught.
  for (const auto& req : sim_.Requests()) EXPECT_EQ(std::string::npos, req.target.find("tok-a")) << req.target;
}

// A target handed over without a token takes the environment's; one with its
// own token keeps it. Either way the token goes in the header only.
TEST_F(InstallTest, ATargetWithoutATokenTakesTheEnvironments) {
  for (const std::string own : {"", "tok-a"}) {
    SCOPED_TRACE(own.empty() ? "no token of its own" : "its own token");
    // Without this the second round would also check the requests of the first.
    sim_.ClearRequests();
    // With a token of its own the target meets a different one in the environment. Were the
    // environment preferred, the requests below would carry tok-other and the comparison would
    // fail.
    testing::ScopedEnv env("TALLYMETER_DISPLAY_DEVICE_TOKEN", own.empty() ? "tok-a" : "tok-other");
    Options o = Opts();
    o.Target = {sim_.BaseURL(), own};
    auto r = Run(std::move(o));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(stored_.empty());  // never re-paired
    for (const auto& req : sim_.Requests()) {
      if (req.path == "/frame" || req.path == "/theme/active") {
        EXPECT_EQ("tok-a", req.token.value_or("")) << req.path;
      }
      // The shared prefix catches both tokens, the right one and the decoy.
      EXPECT_EQ(std::string::npos, req.target.find("tok-")) << req.target;
    }
  }
}

// The live theme has to survive a screensaver install. The install screen takes its place during
// the uploads, it is restored before the new screensaver is selected, and old files go last, when
// nothing selected points at them any more.
TEST_F(InstallTest, ScreensaverHappyPath) {
  auto r = Run(Opts("screensaver"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(lines_,
              ElementsAre("Preparing theme: Aurora", "Checking device...",
                          "Clearing the screensaver selection during the install...",
                          "Install screen: showing on Glowdeck", "Uploading theme files...",
                          "Restoring previous theme...", "Restore previous theme: activated",
                          "Live usage frame: refreshed", "Selecting screensaver...", "Cleaning old theme files...",
                          "Done: screensaver aurora installed on " + Display()));
  EXPECT_EQ("/themes/s/theme.json", sim_.ScreensaverPath());
  EXPECT_EQ("/themes/u/old.json", sim_.ActiveThemePath());
  // The first request, with an empty path, clears the old selection; the second selects the new
  // spec after its files are on the device.
  EXPECT_THAT(Paths("POST", "/screensaver/active"), ElementsAre("", "/themes/s/theme.json"));
  // Only saver.json is gone. The live theme's files and the mini asset belong to the other slot
  // and stay.
  EXPECT_THAT(AssetPaths(), ElementsAre("/themes/mini/mini.gif", "/themes/s/a.tmi", "/themes/s/theme.json",
                                        "/themes/u/old.json", "/themes/u/old.tmi"));
  // A usage frame did go out, as the lines show, yet the flag stays false for this slot.
  EXPECT_FALSE(r->LiveFrameShown);
}

// Old screensaver files are swept only when the device's health reads and
// the screensaver is not on screen: a file it may be drawing stays.
TEST_F(InstallTest, ScreensaverSweepIsSkippedWhileTheScreensaverShowsOrHealthFails) {
  struct Case {
    std::string name;
    // Runs in the middle of the install. A screensaver already showing at the start would end the
    // install before any upload, as ScreensaverSlotRules shows, and the sweep would never be
    // reached.
    std::function<void()> at_selection;  // as the new screensaver is selected
    std::string line;                    // the skip line (its start)
  };
  const Case cases[] = {
      {"showing",
       [this] {
         sim::SimRenderHealth showing;
         showing.standby_active = true;
         sim_.SetRenderHealth(showing);
       },
       "Theme file cleanup: skipped while the screensaver is showing"},
      {"health fails",
       [this] {
         sim_.AddFault({.method = "GET", .path = "/health", .kind = sim::FaultKind::kStatus, .times = -1, .status = 503});
       },
       "Theme file cleanup: skipped ("},
  };
  // The stored files are not reset between the cases. That works because a skipped sweep leaves
  // saver.json in place for the next one.
  for (const Case& c : cases) {
    sim_.ClearFaults();
    sim_.SetRenderHealth({});
    sim_.ClearRequests();
    lines_.clear();
    Options o = Opts("screensaver");
    // Install calls Out on the caller's thread, so the device changes state before the installer
    // takes its next step.
    o.Out = [this, &c](std::string_view line) {
      lines_.emplace_back(line);
      if (line == "Selecting screensaver...") c.at_selection();
    };
    auto r = Run(std::move(o));
    // A skipped clean-up is no failure: the install still succeeds and the new screensaver is
    // selected.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ("/themes/s/theme.json", sim_.ScreensaverPath()) << c.name;
    EXPECT_EQ(1, std::ranges::count_if(lines_, [&](const std::string& l) { return l.starts_with(c.line); })) << c.name;
    EXPECT_EQ(0u, Count("Cleaning old theme files...")) << c.name;
    EXPECT_TRUE(Paths("DELETE", "/assets").empty()) << c.name;
    EXPECT_THAT(AssetPaths(), ::testing::Contains("/themes/s/saver.json")) << c.name;
  }
}

// Both refusals come before any upload. The first depends on what the device is doing, the second
// on what it advertises.
TEST_F(InstallTest, ScreensaverSlotRules) {
  sim::SimRenderHealth showing;
  showing.standby_active = true;
  sim_.SetRenderHealth(showing);
  auto r = Run(Opts("screensaver"));
  ASSERT_FALSE(r);
  EXPECT_EQ("theme-pack/screensaver-slot: live theme path unavailable while screensaver is showing",
            r.error().Message());
  EXPECT_TRUE(Paths("POST", "/assets").empty());

  // A device without a screensaver slot is refused before anything is sent.
  auto hello = sim_.Hello();
  // The simulator still reports the screensaver as showing. The capability error expected below
  // therefore also proves that this check comes before the one on the device's state.
  hello.Capabilities.Standby.Supported = false;
  sim_.SetHello(hello);
  sim_.ClearRequests();
  r = Run(Opts("screensaver"));
  ASSERT_FALSE(r);
  EXPECT_EQ("theme-pack/capabilities: Glowdeck does not advertise a screensaver slot", r.error().Message());
  EXPECT_EQ("update Glowdeck firmware, then retry the screensaver install", errcode::Recovery(r.error()));
  // Reading from the device is allowed before the refusal; anything that could change it is not.
  for (const auto& req : sim_.Requests()) EXPECT_EQ("GET", req.method) << req.path;
}

// The refusal hits the first upload, after earlier steps have already used the old token. The new
// one must then reach the token store and every later request that carries a token, while the
// target in the result and in the lines stays free of it.
TEST_F(InstallTest, RefusedTokenRepairsOnceAndLaterStepsUseTheNewToken) {
  sim::FaultRule refuse{.method = "POST", .path = "/assets", .kind = sim::FaultKind::kWrongToken};
  sim_.AddFault(refuse);
  auto r = Run(Opts());
  ASSERT_TRUE(r) << r.error().Message();
  // Read after the run, because pairing replaces the token the simulator accepts.
  const std::string fresh = sim_.Token();
  ASSERT_NE("tok-a", fresh);
  ASSERT_EQ(1u, stored_.size());
  EXPECT_EQ(Display(), stored_[0].first);
  EXPECT_EQ(fresh, stored_[0].second);
  EXPECT_EQ(1u, Paths("POST", "/api/pair").size());
  // Walks the requests in order. Those before the pairing rightly carry the old token and are
  // passed over, as are requests without a token.
  bool paired = false;
  for (const auto& req : sim_.Requests()) {
    if (req.path == "/api/pair") {
      paired = true;
    } else if (paired && req.token) {
      EXPECT_EQ(fresh, *req.token) << req.method << " " << req.path;
    }
  }
  EXPECT_EQ("Done: theme aurora installed on " + Display(), lines_.back());
  EXPECT_EQ(Display(), r->Target);
}

// A file gets three tries in all. With two short writes the third succeeds; with three the install
// fails on the sprite and the spec is never sent.
TEST_F(InstallTest, SizeMismatchIsUploadedAgainUpToThreeTimes) {
  sim_.AddFault({.method = "POST", .path = "/assets", .kind = sim::FaultKind::kShortWrite, .times = 2});
  auto r = Run(Opts());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(2u, Count("Upload verification failed, retrying..."));
  // There is one pause for each repeated upload, two here.
  EXPECT_EQ(2u, Waits(kRetryPause));
  EXPECT_EQ(4u, Paths("POST", "/assets").size());  // the sprite three times, the spec once

  lines_.clear();
  sim_.ClearRequests();
  // The first install swept this file and activated its own theme. Both are put back so that the
  // second run has an earlier theme to return to.
  sim_.PutAsset("/themes/u/old.json", "old");
  sim_.SetActiveThemePath("/themes/u/old.json");
  sim_.AddFault({.method = "POST", .path = "/assets", .kind = sim::FaultKind::kShortWrite, .times = 3});
  r = Run(Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      "theme-pack/upload: theme upload did not finish for /themes/u/a.tmi: uploaded asset /themes/u/a.tmi has size "
      "21 bytes, expected 22",
      r.error().Message());
  EXPECT_EQ("keep Glowdeck powered and on the same WiFi, then retry theme install",
            errcode::Recovery(r.error()));
  EXPECT_EQ("upgrade/flash-firmware", errcode::Of(r.error()));
  // Three posts, all for a.tmi: a fourth would mean an extra try or a spec sent without its
  // sprite.
  EXPECT_EQ(3u, Paths("POST", "/assets").size());
  // The device goes back to the theme it showed.
  EXPECT_THAT(lines_, ::testing::IsSupersetOf({"Restoring previous theme...", "Restore previous theme: activated"}));
  EXPECT_EQ("/themes/u/old.json", sim_.ActiveThemePath());
}

// Activation also has three tries. The numbered line names the try about to start, so 2/3 follows
// the first refusal, and the successful third try adds no line of its own.
TEST_F(InstallTest, ActivationRefusedTwiceThenAccepted) {
  sim_.AddFault({.method = "POST", .path = "/theme/active", .kind = sim::FaultKind::kStatus, .times = 2, .status = 503});
  auto r = Run(Opts());
  ASSERT_TRUE(r) << r.error().Message();
  const auto from = std::ranges::find(lines_, "Activating theme...");
  ASSERT_NE(from, lines_.end());
  // Reads six lines from the activation on, which requires that many to be there; the live frame
  // line closes the range.
  EXPECT_THAT(std::vector<std::string>(from, from + 6),
              ElementsAre("Activating theme...", "Theme activation interrupted, retrying...",
                          "Theme activation retry 2/3.", "Theme activation interrupted, retrying...",
                          "Theme activation retry 3/3.", "Live usage frame: refreshed"));
  EXPECT_EQ(2u, Waits(kRetryPause));
  EXPECT_EQ(3u, Paths("POST", "/theme/active").size());
}

// A 503 answer is tried again, a reset connection is not: the install gives up on the new spec and
// goes straight to the restore.
TEST_F(InstallTest, ConnectionResetEndsActivationAtOnce) {
  // One reset only, so the restore's post to the same path gets through.
  sim_.AddFault({.method = "POST", .path = "/theme/active", .kind = sim::FaultKind::kReset});
  auto r = Run(Opts());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("theme-pack/activate: post theme activation: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("connection reset"));
  EXPECT_EQ(0u, Count("Theme activation interrupted, retrying..."));
  // One try at the new spec, then the restore of the old one.
  EXPECT_THAT(Paths("POST", "/theme/active"), ElementsAre("/themes/u/theme.json", "/themes/u/old.json"));
}

// The device accepts the activation but its health never confirms the drawing. Each activation is
// followed by health polls, and when these run out the spec is activated again, three times in
// all.
TEST_F(InstallTest, RenderNeverHealthy) {
  sim::SimRenderHealth broken;
  broken.render_ok = false;
  broken.render_error = "sprite decode failed";
  sim_.SetRenderHealth(broken);
  auto r = Run(Opts());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith("theme-pack/render-health: theme render not healthy: active=true "
                         "path=\"/themes/u/theme.json\" renderOk=false renderError=\"sprite decode failed\""));
  // The sentinel must stay reachable through the step's wrapping, so callers can test for it
  // without parsing the message.
  EXPECT_TRUE(Is(r.error(), ErrThemeRenderNotHealthy()));
  EXPECT_EQ("keep Glowdeck powered and retry theme install; if this repeats, contact support with "
            "`tallymeter-display health` output",
            errcode::Recovery(r.error()));
  EXPECT_EQ(24u, Waits(kHealthPollPause));
  // Two pauses lie between three activations, matching the two lines counted next.
  EXPECT_EQ(2u, Waits(kRetryPause));
  EXPECT_EQ(2u, Count("Theme activation did not settle, retrying..."));
  // Three activations of the new spec, three live frames, then the restore.
  EXPECT_EQ(4u, Paths("POST", "/theme/active").size());
  EXPECT_EQ(4u, Count("Live usage frame: refreshed"));
  // Health still reads broken at this point, so going back to the old theme does not hinge on a
  // good reading.
  EXPECT_EQ("/themes/u/old.json", sim_.ActiveThemePath());
}

// Three failures, each ending on an install screen that no restored theme replaces: no earlier
// theme, an earlier install screen, and an earlier theme that is refused too. A final frame has to
// clear the screen in each case.
TEST_F(InstallTest, FailureWithoutSnapshotClearsTheInstallScreen) {
  sim_.SetActiveThemePath("");
  // Three refusals use up all activation tries.
  sim_.AddFault({.method = "POST", .path = "/theme/active", .kind = sim::FaultKind::kStatus, .times = 3, .status = 500});
  auto r = Run(Opts());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("theme-pack/activate: post theme activation: status=500"));
  EXPECT_EQ("Clear install screen: refreshed", lines_.back());
  const auto frames = sim_.Frames();
  ASSERT_FALSE(frames.empty());
  // The spec is sent as an explicit null together with the confirmation field; merely leaving the
  // spec out, as a plain usage frame does, is not what is expected here.
  EXPECT_THAT(frames.back(), HasSubstr(R"("themeSpec":null,"confirmClearThemeSpec":true)"));

  // A device still on an install screen is not restored to it.
  lines_.clear();
  sim_.SetActiveThemePath("/themes/u/old.json");
  // The stored path is valid again, but the active theme's name marks an install screen, and that
  // alone rules out the restore.
  sim_.SetActiveTheme("Installing");
  sim_.AddFault({.method = "POST", .path = "/theme/active", .kind = sim::FaultKind::kReset});
  r = Run(Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(0u, Count("Restoring previous theme..."));
  EXPECT_EQ("Clear install screen: refreshed", lines_.back());

  // The previous theme refused as well: the install screen is cleared all
  // the same.
  lines_.clear();
  sim_.SetActiveTheme("");
  sim_.ClearFaults();
  // The fault stays in force, so the restore's post is refused as well as those for the new spec.
  sim_.AddFault({.method = "POST", .path = "/theme/active", .kind = sim::FaultKind::kStatus, .times = -1, .status = 500});
  // Frames of the two earlier installs are still recorded, and they end in the same clearing
  // frame. The count shows that this run sent frames of its own.
  const size_t frames_before = sim_.Frames().size();
  r = Run(Opts());
  ASSERT_FALSE(r);
  // Guards the index below, which would wrap around with fewer than two lines.
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_THAT(lines_[lines_.size() - 2], StartsWith("Restore previous theme: skipped ("));
  EXPECT_EQ("Clear install screen: refreshed", lines_.back());
  ASSERT_GT(sim_.Frames().size(), frames_before);
  EXPECT_THAT(sim_.Frames().back(), HasSubstr(R"("themeSpec":null,"confirmClearThemeSpec":true)"));
}

// An interrupted upload is said once however often it is retried; the
// verbose log names each retry with its attempt.
TEST_F(InstallTest, UploadRetriesAreSaidOnceAndEachInTheVerboseLog) {
  sim_.AddFault({.method = "POST", .path = "/assets", .kind = sim::FaultKind::kStatus, .times = 2, .status = 503});
  Options o = Opts();
  o.Verbose = true;
  auto r = Run(std::move(o));
  ASSERT_TRUE(r) << r.error().Message();
  // Two retries take place, yet the plain message appears once.
  EXPECT_EQ(1u, Count("Upload interrupted, retrying..."));
  std::vector<std::string> retries;
  for (const auto& l : lines_) {
    if (l.starts_with("Retrying upload: ")) retries.push_back(l);
  }
  // Numbering counts the first upload as attempt 1, so the two retries are 2 and 3. The total
  // after the slash is left open.
  EXPECT_THAT(retries, ElementsAre(StartsWith("Retrying upload: path=/themes/u/a.tmi attempt=2/"),
                                   StartsWith("Retrying upload: path=/themes/u/a.tmi attempt=3/")));
  for (const auto& l : retries) EXPECT_THAT(l, HasSubstr(" status=503")) << l;
}

// Contradictory or missing sources and a pack for the wrong slot are settled from the options and
// the pack alone. The final check on the empty request list covers every install in this test.
TEST_F(InstallTest, EarlyFailures) {
  Options both = Opts();
  both.PackURL = "https://packs.example.com/a.zip";
  EXPECT_EQ("use either pack bytes or packUrl/catalogUrl", Run(both).error().Message());
  Options none = Opts();
  // Must be reset rather than emptied, since bytes that are present count as the source even with
  // nothing in them.
  none.PackBytes.reset();
  EXPECT_EQ("missing theme pack source: pass packUrl or themeId", Run(none).error().Message());
  none.PackURL = "https://packs.example.com/a.zip";
  none.CatalogURL = "https://packs.example.com/c.json";
  EXPECT_EQ("use either packUrl or catalogUrl, not both", Run(none).error().Message());
  {
    // No catalog is built in: an install by theme id alone needs one.
    testing::ScopedEnv env(kCatalogURLEnv, std::nullopt);
    Options by_id = Opts();
    by_id.PackBytes.reset();
    by_id.ThemeID = "aurora";
    EXPECT_EQ("missing theme catalog", Run(by_id).error().Message());
  }
  Options wrong_slot = Opts("screensaver");
  // A blank slot is read as live, which then disagrees with the screensaver pack. The hint
  // accordingly asks for a live pack.
  wrong_slot.Slot = " ";
  auto r = Run(wrong_slot);
  EXPECT_THAT(r.error().Message(), StartsWith("theme-pack/usage: "));
  EXPECT_EQ("pick a pack with usage live for this slot", errcode::Recovery(r.error()));
  EXPECT_EQ("protocol/theme-spec-incompatible", errcode::Of(r.error()));
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(InstallTest, FirmwareFirst) {
  // The device lacks a feature the pack needs that an update brings.
  auto hello = sim_.Hello();
  hello.Features = {"theme", "theme-spec-v1"};
  // The feature has to be missing from the list and from the capability flags, or the device would
  // pass without an update.
  hello.Capabilities.Theme.SupportsUsageWindowsV1 = false;
  sim_.SetHello(hello);
  Options o = Opts();
  o.PackBytes = testing::MakeZip(
      {{"manifest.json",
        R"({"kind":"glowdeck-theme-pack","schemaVersion":1,"id":"aurora","name":"Aurora",)"
        R"("requiredCapabilities":["usage-windows-v1"],"themeSpec":{"path":"/themes/u/theme.json","file":"t.json"}})"},
       {"t.json", R"({"v":1,"id":"aurora","rev":1,"p":[{"t":"tx","v":"hi"}]})"}});
  int updates = 0;
  o.Updater = [&](const Context&, const transport::DeviceTarget& target,
                  const std::string&) -> glowdeck::Result<transport::DeviceTarget> {
    ++updates;
    // The updater receives the cleaned address and the token in use, not the target as the caller
    // wrote it.
    EXPECT_EQ((transport::DeviceTarget{sim_.BaseURL(), "tok-a"}), target);
    auto h = sim_.Hello();
    // Only the feature list gains the entry while the flag stays false, and the install still
    // passes: the list is enough after the recheck.
    h.Features.push_back("usage-windows-v1");
    sim_.SetHello(h);
    // With a blank base the install goes on with the address and token it had.
    return transport::DeviceTarget{};
  };
  auto r = Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(1, updates);
  EXPECT_THAT(lines_, ::testing::Contains("Rechecking device after firmware update..."));

  // The updater runs on a device that already passes, and its cable-only
  // refusal names the cable.
  o.Updater = [](const Context&, const transport::DeviceTarget&,
                 const std::string&) -> glowdeck::Result<transport::DeviceTarget> {
    return Fail(Wrap("install firmware", ErrCableOnlyUpdates()));
  };
  r = Run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ("theme-pack/check-firmware: install firmware: Glowdeck installs updates only over the USB cable",
            r.error().Message());
  EXPECT_EQ("connect Glowdeck to this Mac with the USB cable, switch to USB-C in Settings, then retry theme install",
            errcode::Recovery(r.error()));
  // The updater still fails if called, so success here shows that it was not.
  o.SkipFirmwareUpdate = true;
  EXPECT_TRUE(Run(o));
}

// Two kinds of unknown device, one that answers without capabilities and one that does not answer.
// Each is refused by default and goes on with the local profile when AllowUnknown is set.
TEST_F(InstallTest, UnreachableDeviceAndTheFallbackProfile) {
  // A device that answers hello with nothing it can do.
  protocol::DeviceHello blank;
  blank.Kind = "hello";
  blank.DeviceID = sim_.Hello().DeviceID;
  // Kept before the hello is replaced, so it can be put back later.
  const auto full = sim_.Hello();
  sim_.SetHello(blank);
  auto r = Run(Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ("theme-pack/capabilities: device capabilities unavailable; connect device and retry", r.error().Message());
  EXPECT_EQ("protocol/theme-spec-incompatible", errcode::Of(r.error()));

  // Allowed, the install runs on the local profile, which has no
  // screensaver slot.
  Options o = Opts();
  o.AllowUnknown = true;
  o.Verbose = true;
  lines_.clear();
  r = Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  // The fallback profile counts as known, so this flag does not tell whether the device itself was
  // read.
  EXPECT_TRUE(r->CapabilitiesKnown);
  EXPECT_THAT(lines_, ::testing::Contains("Checking device: using local fallback profile"));
  EXPECT_THAT(lines_, ::testing::Contains("Device warning: capabilities unknown on " + Display()));
  EXPECT_EQ("/themes/u/theme.json", sim_.ActiveThemePath());
  Options saver = Opts("screensaver");
  saver.AllowUnknown = true;
  r = Run(saver);
  ASSERT_FALSE(r);
  EXPECT_EQ("theme-pack/capabilities: Glowdeck does not advertise a screensaver slot", r.error().Message());

  // Nothing answers at all.
  sim_.SetHello(full);
  // Taken before the simulator stops, so the expected messages do not rest on what it answers
  // afterwards.
  const std::string gone = Display();
  sim_.Stop();
  o.AllowUnknown = false;
  r = Run(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("theme-pack/check-device: Glowdeck is not reachable at " + gone + ": "));
  EXPECT_THAT(r.error().Message(), HasSubstr("connection refused"));
  EXPECT_EQ("check Glowdeck power/WiFi or pass --target http://<device-ip>", errcode::Recovery(r.error()));
  EXPECT_EQ("upgrade/flash-firmware", errcode::Of(r.error()));
  // The message quotes the address and the connection error, which makes it a place where the
  // token could slip out.
  EXPECT_EQ(std::string::npos, r.error().Message().find("tok-a"));

  // Allowed, the fallback profile gets as far as the upload; the screen was
  // never shown, so nothing is restored.
  o.AllowUnknown = true;
  lines_.clear();
  r = Run(o);
  ASSERT_FALSE(r);
  // No step before the first upload needs an answer once unknown devices are allowed, so the dead
  // connection ends the install only here.
  EXPECT_THAT(r.error().Message(), StartsWith("theme-pack/upload: upload failed for /themes/u/a.tmi: "));
  EXPECT_THAT(lines_, ::testing::Contains(StartsWith("Device warning: hello unavailable for " + gone + ": ")));
  EXPECT_THAT(lines_, ::testing::Contains(StartsWith("Install screen: skipped (")));
  EXPECT_EQ(0u, Count("Restoring previous theme..."));
  for (const auto& l : lines_) EXPECT_EQ(std::string::npos, l.find("tok-a")) << l;
}

// The cable flow against the simulated Glowdeck on a pseudo-terminal: the
// hooks are the Cable's own preparation, frame line and transfer.
class CableInstallTest : public ::testing::Test {
 protected:
  // The order matters: the request handlers attach to a running device, and the capabilities are
  // read through the sender as a cable caller must do before Install.
  void SetUp() override {
    auto device = sim::CableSim::Start();
    ASSERT_TRUE(device) << device.error().Message();
    device_ = std::move(*device);
    requests_ = sim::CableRequests::Install(*device_);
    // A short reply window keeps unanswered cases quick; no silent reset.
    sender_ = usb::NewSenderWithConfig(nullptr, nullptr, std::chrono::nanoseconds(0), milliseconds(400),
                                       std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1));
    auto caps = sender_->DeviceCapabilities(device_->path());
    ASSERT_TRUE(caps) << caps.error().Message();
    caps_ = *caps;
  }

  // There is no target, updater or live frame source here; the cable hooks are the only way to the
  // device.
  Options Opts(std::string_view usage = "live") {
    Options o;
    o.Slot = std::string(usage);
    o.PackBytes = PackZip(usage);
    o.Out = [this](std::string_view line) { lines_.emplace_back(line); };
    o.clock = &clock_;
    const std::string path = device_->path();
    const std::string id = caps_.DeviceID;
    const std::string token = requests_->token();
    CableInstallOptions cable;
    cable.Capabilities = caps_;
    // Path, id and token are captured by value because they are locals of Opts(). The sender is
    // reached through `this`, so the hooks are valid only during the test.
    cable.Prepare = [=, this](const Context& ctx, const std::string& slot) {
      return sender_->PrepareThemeInstall(ctx, path, id, token, slot);
    };
    cable.SendLine = [=, this](std::string_view line) { return sender_->Send(path, line); };
    cable.Upload = [=, this](const Context& ctx, const std::string& device_path, std::string_view data,
                             const std::string& activate) {
      // The activation is passed on unchanged, which lets the tests see on the device which file
      // carried it.
      return sender_->Transfer(ctx, path, id, token, usb::kSinkAsset, device_path, activate, data, false, nullptr);
    };
    o.Cable = std::move(cable);
    return o;
  }

  // The device answers a finished transfer as incomplete n times: the
  // Cable's "cable transfer interrupted".
  void InterruptTransfers(int n) {
    // Scripted replies are used up in the order they were added, so a reply added before this call
    // answers the earlier transfers.
    requests_->AddScript("transfer-finish", {.action = sim::RequestScript::Action::kReply,
                                             .lines = {R"({"kind":"transfer","status":"incomplete"})"},
                                             .times = n});
  }
  // Covers all transfers since SetUp; a test with several installs has to cut off the earlier ones
  // itself.
  std::vector<std::string> TransferPaths() const {
    std::vector<std::string> out;
    for (const auto& t : requests_->Transfers()) out.push_back(t.path);
    return out;
  }
  size_t Count(std::string_view line) const { return std::ranges::count(lines_, std::string(line)); }

  std::unique_ptr<sim::CableSim> device_;
  std::shared_ptr<sim::CableRequests> requests_;
  // Declared after the device and its handlers, so it is destroyed before them.
  std::unique_ptr<usb::Sender> sender_;
  protocol::DeviceCapabilities caps_;
  testing::StepClock clock_;
  std::vector<std::string> lines_;
};

// Runs both slots on one device. The lines are fewer than over WiFi: the capabilities are given,
// and the device activates the spec when its transfer completes.
TEST_F(CableInstallTest, PackArrivesAndIsActivatedByTheDevice) {
  struct Case {
    std::string slot;
    std::string dir;
    std::string activate;
  };
  for (const Case& c : {Case{"live", "/themes/u/", "theme"}, Case{"screensaver", "/themes/s/", "screensaver"}}) {
    SCOPED_TRACE(c.slot);
    lines_.clear();
    auto r = Install(Context::Background(), Opts(c.slot));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_THAT(lines_, ElementsAre("Preparing theme: Aurora", "Uploading theme files by Cable...",
                                    "Theme transferred and activated by Cable."));
    EXPECT_EQ(kCableTarget, r->Target);
    EXPECT_EQ(c.slot, r->Slot);
    EXPECT_EQ(c.dir + "theme.json", r->ActivePath);
    EXPECT_TRUE(r->CapabilitiesKnown);
    EXPECT_FALSE(r->LiveFrameShown);
    EXPECT_EQ(c.activate, requests_->Prepared());
    // The files the device holds are the pack's, byte for byte; only the
    // spec carries the activation.
    const auto pack = themepack::LoadZipBytes("memory", PackZip(c.slot));
    ASSERT_TRUE(pack);
    const auto files = requests_->Files();
    for (const auto& f : pack->Assets) EXPECT_EQ(f.Data, files.at(f.Entry.Path)) << f.Entry.Path;
    EXPECT_EQ(pack->ThemeSpecRaw, files.at(pack->ThemeSpecFile.Entry.Path));
    const auto transfers = requests_->Transfers();
    // Transfers pile up across the two rounds, so the checks count from the end: the last is the
    // spec, the one before it an asset with no activation.
    ASSERT_GE(transfers.size(), 2u);
    EXPECT_EQ("", transfers[transfers.size() - 2].activate);
    EXPECT_EQ(c.activate, transfers.back().activate);
    // The install screen went out as a frame line before the files.
    const auto frames = device_->state()->Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_THAT(frames.back(), HasSubstr(std::string(R"("themeSpec":)") + std::string(InstallScreenSpec())));
  }
  // An uninterrupted cable install waits for nothing, neither to settle after uploads nor to poll
  // health.
  EXPECT_TRUE(clock_.waits().empty());
}

// Each file has three tries, and a pause comes only between tries: three interruptions make three
// transfers but two pauses. A refusal by the device is final at once, for it would be refused
// again without anything having changed.
TEST_F(CableInstallTest, OnlyInterruptedTransfersAreRetriedOneSecondApart) {
  struct Case {
    std::string name;
    std::function<void()> script;
    bool ok;
    std::vector<std::string> transfers;  // in order, one per try
    size_t pauses;
    std::string error;  // beginning of the failure
  };
  const std::string sprite = "/themes/u/a.tmi";
  const std::string spec = "/themes/u/theme.json";
  const std::vector<Case> cases = {
      {"interrupted twice", [&] { InterruptTransfers(2); }, true, {sprite, sprite, sprite, spec}, 2, ""},
      {"interrupted three times", [&] { InterruptTransfers(3); }, false, {sprite, sprite, sprite}, 2,
       "theme-pack/upload: cable transfer interrupted"},
      {"refused",
       [&] {
         // The preparation is a transfer start too; the asset's is refused.
         requests_->AddScript("transfer-start", {.action = sim::RequestScript::Action::kReply,
                                                 .lines = {R"({"kind":"transfer","status":"prepared"})"},
                                                 .times = 1});
         requests_->AddScript("transfer-start", {.code = "storage-full", .message = "full", .times = 1});
       },
       false, {}, 0, "theme-pack/upload: cable transfer rejected: storage-full"},
      {"spec interrupted three times",
       [&] {
         // Lets the sprite finish, so the interruptions that follow fall on the spec and the
         // failure is reported as an activation.
         requests_->AddScript("transfer-finish", {.action = sim::RequestScript::Action::kReply,
                                                  .lines = {R"({"kind":"transfer","status":"complete"})"},
                                                  .times = 1});
         InterruptTransfers(3);
       },
       false, {sprite, spec, spec, spec}, 2, "theme-pack/activate: cable transfer interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Transfers and waits are never cleared on the fixture, so each case compares only what was
    // added after these counts.
    const size_t before = requests_->Transfers().size();
    const size_t waits_before = clock_.waits().size();
    lines_.clear();
    // Drops replies an earlier case did not use up, which would otherwise answer this one.
    requests_->ClearScripts();
    c.script();
    auto r = Install(Context::Background(), Opts());
    ASSERT_EQ(c.ok, r.has_value()) << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.error));
      EXPECT_EQ("upgrade/flash-firmware", errcode::Of(r.error()));
    }
    auto paths = TransferPaths();
    paths.erase(paths.begin(), paths.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(c.transfers, paths);
    EXPECT_EQ(c.pauses, Count("Upload interrupted, retrying..."));
    const auto waits = clock_.waits();
    // Compares the whole list, so a wait of another length or one too many fails as well. With two
    // pauses the expected value is {1 s, 1 s}.
    EXPECT_EQ(std::vector<Duration>(c.pauses, std::chrono::seconds(1)),
              std::vector<Duration>(waits.begin() + static_cast<ptrdiff_t>(waits_before), waits.end()));
  }
}

TEST_F(CableInstallTest, MissingHooksAndAnEndedContext) {
  Options o = Opts();
  // The other hooks stay set; one missing hook is enough to refuse the install.
  o.Cable->Upload = nullptr;
  EXPECT_EQ("cable theme transfer is unavailable", Install(Context::Background(), o).error().Message());

  // Cancelled while waiting to retry: the last transfer error, no more tries.
  InterruptTransfers(3);
  auto [ctx, cancel] = WithCancel(Context::Background());
  o = Opts();
  auto upload = o.Cable->Upload;
  // Cancels as soon as the first transfer has returned, before the installer can wait for its
  // retry. The real hook is copied into the lambda because the member it came from is being
  // replaced.
  o.Cable->Upload = [&, upload](const Context& c, const std::string& p, std::string_view d, const std::string& a) {
    auto st = upload(c, p, d, a);
    cancel();
    return st;
  };
  auto r = Install(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("theme-pack/upload: cable transfer interrupted"));
  // Three interruptions were scripted, enough for all tries, so a single transfer shows that the
  // cancelled context stopped the retries.
  EXPECT_EQ(1u, requests_->Transfers().size());
}

}  // namespace
}  // namespace glowdeck::themeinstall
