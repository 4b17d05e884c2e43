/*
 * Sends requests for the health answer and the update hold through a ServerHarness, whose
 * dependencies, environment and clock each test sets as it needs. The health tests compare the
 * answer, where it runs and how often it looks things up. The hold tests share a fixture that
 * claims and releases over the route, then asks the busy gate directly what came of it. Time moves
 * only when a test advances the harness clock, so the 60-second limit is checked without waiting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "companionapi/server_test_support.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::ServerHarness;

// The whole body of a successful claim or release, with the line feed that ends every JSON answer.
const std::string kOK = "{\"ok\":true}\n";

TEST(RuntimeHealthTest, AnswerKeysInOrder) {
  for (bool writer : {false, true}) {
    ServerHarness h(writer);
    // The spaces around this version and the app version below must be gone from the answer.
    h.server().deps().companionVersion = [] { return " 1.0.66 "; };
    h.server().deps().companionRevision = [] { return std::string(40, 'c'); };
    h.SetEnv("GLOWDECK_MAC_APP_VERSION", " 2.3.4 ");
    h.SetEnv("GLOWDECK_MAC_APP_BUILD", "77");
    Response res = h.Call("GET", "/v1/runtime-health");
    EXPECT_EQ(res.status, 200);
    // Doubled braces stand for single ones in the format string; the three plain pairs take the
    // writer flag, the revision and the process id. Comparing the whole text fixes the key order
    // and also shows that no further key appears.
    EXPECT_EQ(res.body, fmt::format("{{\"ok\":true,\"displayWriter\":{},\"updateInProgress\":false,"
                                    "\"updateHoldRefusals\":0,\"companion\":{{\"version\":\"1.0.66\",\"app\":{{"
                                    "\"version\":\"2.3.4\",\"build\":\"77\",\"installationMode\":\"legacy\","
                                    "\"installedInApplications\":false}},\"runtime\":{{\"version\":\"1.0.66\","
                                    "\"commit\":\"{}\",\"builtAt\":\"unknown\",\"pid\":{},\"listenerOwner\":"
                                    "\"com.tallymeter-display.daemon\",\"os\":\"linux\"}}}}}}\n",
                                    writer, std::string(40, 'c'), ::getpid()));
  }
}

// Runtime health reads memory only, so the serve loop answers it without a
// worker; the update hold takes the device start lock, which device work
// holds for long, so it stays on a worker like every other route.
TEST(RuntimeHealthTest, OnlyTheHealthAnswerRunsOnTheServeLoop) {
  ServerHarness h(false);
  // Only the admission step is asked, so no handler runs and the device lock is never needed here.
  const httpserver::Service service = h.server().MakeService();
  struct Case {
    std::string method;
    std::string path;
    bool on_loop;
  };
  const Case cases[] = {
      {"GET", "/v1/runtime-health", true},
      {"POST", "/v1/runtime-health/update-hold", false},
      {"GET", "/v1/status", false},
  };
  for (const Case& c : cases) {
    httpserver::HttpRequest http;
    http.method = c.method;
    http.path = c.path;
    http.headers.emplace("Host", "127.0.0.1:" + std::to_string(h.port()));
    const Admission admission = service.admit(Request(http));
    // An answer at this point would mean that admission itself had settled the request, so its
    // on_loop flag would say little about the route.
    EXPECT_FALSE(admission.answer) << c.path;
    EXPECT_EQ(admission.on_loop, c.on_loop) << c.path;
  }
}

// The desktop shell polls this answer; the executable does not move while
// the program runs, so its path is looked up and resolved once, and the
// shell beside it is still looked for at every answer.
TEST(RuntimeHealthTest, ExecutableIsResolvedOnceAndTheShellLookedForEachTime) {
  glowdeck::testing::TempDir dir("gd-health");
  // The temporary directory may itself lie behind a symbolic link, so it is resolved first to
  // match the resolved path in the answer.
  const std::string real_dir = std::filesystem::canonical(dir.path()).string();
  std::ofstream(dir / "tallymeter-display") << "x";
  std::filesystem::create_directory(dir / "link");
  // The link sits in a directory of its own while the shell is later written beside the real file.
  // The shell is therefore found only if the link is followed before looking.
  std::filesystem::create_symlink(dir / "tallymeter-display", dir / "link/tallymeter-display");
  ServerHarness h;
  std::atomic<int> asked{0};
  h.server().deps().executablePath = [&] {
    ++asked;
    return dir / "link/tallymeter-display";
  };
  // The shell is missing at the first answer, appears before the second and is still there at the
  // third, so a remembered "not found" would fail the second round.
  for (bool shell : {false, true, true}) {
    if (shell) std::ofstream(dir / "GlowdeckControlCenter") << "shell";
    Response res = h.Call("GET", "/v1/runtime-health");
    ASSERT_EQ(res.status, 200);
    auto body = ParseJSON(res.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["companion"]["runtime"]["executable"], real_dir + "/tallymeter-display");
    // A missing "path" key reads as "" here. When the shell exists, the path is the directory that
    // holds it, not the file.
    EXPECT_EQ((*body)["companion"]["app"].value("path", ""), shell ? real_dir : "");
  }
  // Three answers, one lookup of the executable.
  EXPECT_EQ(asked.load(), 1);
}

TEST(RuntimeHealthTest, MethodsAreEnforced) {
  ServerHarness h;
  EXPECT_EQ(h.Call("POST", "/v1/runtime-health").status, 405);
  EXPECT_EQ(h.Call("GET", "/v1/runtime-health/update-hold").status, 405);
  EXPECT_EQ(h.Call("POST", "/v1/setup/events").status, 405);
}

class UpdateHoldTest : public ::testing::Test {
 protected:
  ServerHarness h_;
  bool firmware_ = false;

  void SetUp() override {
    // The gate reads the flag through this function, so a test can start a firmware update midway
    // by setting firmware_.
    h_.server().busyGate().firmwareUpdateInstalling = [this] { return firmware_; };
  }
  bool HoldActive() { return h_.server().busyGate().Enter().UpdateHoldActive(); }
  // Without an argument the request carries no body at all, which the route takes as a plain
  // claim, just like an empty one.
  Response Claim(std::optional<std::string> body = std::nullopt) {
    return h_.Call("POST", "/v1/runtime-health/update-hold", std::move(body));
  }
};

TEST_F(UpdateHoldTest, ClaimExtendAndRelease) {
  EXPECT_FALSE(HoldActive());
  // None of these bodies sets release to true, so each is a claim, and a hold already in place
  // does not refuse the next one.
  for (const char* body : {"", "{}", "{\"release\":false}", "  "}) {
    Response res = Claim(body);
    EXPECT_EQ(res.status, 200) << body;
    EXPECT_EQ(res.body, kOK) << body;
  }
  EXPECT_TRUE(HoldActive());
  h_.clock().Advance(std::chrono::seconds(59));
  EXPECT_TRUE(HoldActive());
  h_.clock().Advance(std::chrono::seconds(1));
  EXPECT_FALSE(HoldActive());  // 60 s after the claim

  EXPECT_EQ(Claim().status, 200);
  h_.clock().Advance(std::chrono::seconds(50));
  EXPECT_EQ(Claim().status, 200);  // extends to 60 s from this claim
  // Now 100 seconds after the first of these two claims but 50 after the second: the hold would be
  // over had the second not extended it.
  h_.clock().Advance(std::chrono::seconds(50));
  EXPECT_TRUE(HoldActive());

  EXPECT_EQ(Claim("{\"release\":true}").body, kOK);
  EXPECT_FALSE(HoldActive());
  EXPECT_EQ(Claim("{\"release\":true}").status, 200);  // also with no hold
}

TEST_F(UpdateHoldTest, MalformedBodyChangesNothing) {
  // The optional decoder wants exactly one value, so the text after the object fails the request
  // before its release is looked at.
  Response res = Claim("{\"release\":true} trailing");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Claim("{\"release\":\"yes\"}").status, 400);
  // Neither body may fall back to the default, which would be a claim and leave a hold behind.
  EXPECT_FALSE(HoldActive());
  EXPECT_EQ(h_.server().busyGate().UpdateHoldRefusals(), 0u);
}

TEST_F(UpdateHoldTest, RefusedWhileAnUpdateOrInstallRuns) {
  // An empty string means the install has started. Nothing ends it, so the gate stays busy with it
  // for the rest of the test.
  EXPECT_EQ(h_.server().busyGate().TryStartThemeInstall(), "");
  Response theme = Claim();
  EXPECT_EQ(theme.status, 409);
  EXPECT_EQ(theme.body,
            "{\"ok\":false,\"error\":{\"code\":\"theme_install_in_progress\",\"message\":\"A theme or screensaver is "
            "still being installed.\",\"nextAction\":\"Wait for it to finish.\"}}\n");

  firmware_ = true;  // both run: the firmware answer wins
  Response fw = Claim("{}");
  EXPECT_EQ(fw.status, 409);
  EXPECT_EQ(fw.body,
            "{\"ok\":false,\"error\":{\"code\":\"firmware_update_in_progress\",\"message\":\"Glowdeck update is still "
            "running.\",\"nextAction\":\"Wait for the update to finish.\"}}\n");
  EXPECT_FALSE(HoldActive());
  // Each refusal warns once, in the order of the two claims.
  EXPECT_EQ(h_.warnings(),
            (std::vector<std::string>{"Glowdeck update hold refused: a theme install owns this runtime",
                                      "Glowdeck update hold refused: a firmware update owns this runtime"}));

  Response health = h_.Call("GET", "/v1/runtime-health");
  // The count is 2, one for the theme refusal and one for the firmware refusal; the comma after it
  // keeps a number such as 20 from matching.
  EXPECT_NE(health.body.find("\"updateInProgress\":true,\"updateHoldRefusals\":2,"), std::string::npos) << health.body;
  // A release always succeeds.
  EXPECT_EQ(Claim("{\"release\":true}").status, 200);
}

TEST_F(UpdateHoldTest, BusyDeviceAnswers) {
  Response idle;
  EXPECT_FALSE(h_.server().busyGate().RejectBusyDevice(idle, "Wait for the update to finish, then try again."));
  EXPECT_EQ(idle.status, -1);
  EXPECT_TRUE(idle.body.empty());

  EXPECT_EQ(h_.server().busyGate().TryStartThemeInstall(), "");
  Response theme;
  // The caller's text becomes the next action only for a firmware update; a theme install answers
  // with its own, as the body below shows.
  EXPECT_TRUE(h_.server().busyGate().RejectBusyDevice(theme, "ignored for themes"));
  EXPECT_EQ(theme.status, 409);
  EXPECT_EQ(theme.body,
            "{\"ok\":false,\"error\":{\"code\":\"theme_install_in_progress\",\"message\":\"A theme or screensaver is "
            "still being installed.\",\"nextAction\":\"Wait for it to finish, then try again.\"}}\n");

  // The theme install is still running, so this also shows that the firmware answer comes first
  // here, as it does for the hold.
  firmware_ = true;
  Response fw;
  EXPECT_TRUE(h_.server().busyGate().RejectBusyDevice(fw, "Wait for the update to finish, then try again."));
  EXPECT_EQ(fw.body,
            "{\"ok\":false,\"error\":{\"code\":\"firmware_update_in_progress\",\"message\":\"Glowdeck update is still "
            "running.\",\"nextAction\":\"Wait for the update to finish, then try again.\"}}\n");
}

}  // namespace
}  // namespace glowdeck::companionapi
