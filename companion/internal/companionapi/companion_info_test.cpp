/*
 * Tests the Mac app release check and its cache, fetch errors, version comparison, environment
 * switches, the app path lookup and the encoded companion block. A loopback HTTP server plays the
 * release host: it answers what a test sets, counts requests and keeps the last request's headers.
 * ReleaseCheckTest points the server under test at it through the environment, then steps the
 * harness clock and compares request counts to tell a cached answer from a fetched one. The fetch
 * and switch tests leave that server out and use a map as their environment.
 */
#include "companionapi/companion_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "companionapi/server_test_support.hpp"
#include "testing/httplib_server/library_tables.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::ServerHarness;

// The code host's latest-release route on loopback.
class ReleaseHostDouble {
 public:
  ReleaseHostDouble() {
    // The handler runs on a server thread, so it shares the answer, the counter and the headers
    // with the test thread under mu_.
    server_.Get("/latest", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      headers_ = req.headers;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding before the thread starts makes port_ known when the constructor returns, so url() is
    // usable at once. The system picks the port, which keeps parallel runs from clashing.
    port_ = server_.bind_to_any_port("127.0.0.1");
    httplib_server::MakeLibraryTables();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the accept loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return so the join can finish; destroying a thread that is
  // still joinable would terminate the program.
  ~ReleaseHostDouble() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/latest", port_); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string header(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"tag_name":"v2.4.0"})";
  int requests_ = 0;
  httplib::Headers headers_;
};

class ReleaseCheckTest : public ::testing::Test {
 protected:
  // Declared before h_ and so destroyed after it: the release host outlives the server that calls
  // it.
  ReleaseHostDouble host_;
  ServerHarness h_;

  void SetUp() override {
    h_.SetEnv("TALLYMETER_DISPLAY_MAC_APP_RELEASE_API_URL", host_.url());
    h_.SetEnv("GLOWDECK_MAC_APP_VERSION", "v2.3.4");
  }
  CompanionReleaseInfo Check() { return h_.server().MacAppReleaseInfo(Context::Background()); }
};

TEST_F(ReleaseCheckTest, NewerReleaseIsAvailable) {
  CompanionReleaseInfo info = Check();
  // Release keeps the tag as sent, while LatestVersion and InstalledVersion lose the leading v.
  // CheckedAt can be compared because the harness clock has not been advanced since the check.
  EXPECT_EQ(info, (CompanionReleaseInfo{.CheckedAt = FormatRFC3339Local(h_.clock().Now()),
                                        .Status = "available",
                                        .Release = "v2.4.0",
                                        .LatestVersion = "2.4.0",
                                        .InstalledVersion = "2.3.4",
                                        .UpdateAvailable = true,
                                        .Message = "App update is available."}));
  EXPECT_EQ(host_.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(host_.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(host_.header("User-Agent"), "glowdeck-mac-app");
}

TEST_F(ReleaseCheckTest, OutcomesByTag) {
  // A padded tag still equals the installed 2.3.4, and 2.3.4-beta.1 sorts before it, so neither is
  // an update. A tag that is no version fails the check, though Release still carries it.
  struct Case {
    const char* tag;
    const char* status;
    bool update;
    const char* message;
  } cases[] = {
      {" v2.3.4 ", "available", false, "App is up to date."},
      {"2.3.4-beta.1", "available", false, "App is up to date."},
      {"nightly", "check_failed", false, "App check failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    host_.Answer(200, fmt::format(R"({{"tag_name":"{}","name":"x"}})", c.tag));
    // Without this the second case would be answered from the first case's cached result.
    h_.server().ForgetMacAppRelease();
    CompanionReleaseInfo info = Check();
    EXPECT_EQ(info.Status, c.status);
    EXPECT_EQ(info.UpdateAvailable, c.update);
    EXPECT_EQ(info.Message, c.message);
    EXPECT_EQ(info.Release, TrimSpace(c.tag));
    EXPECT_EQ(info.LatestVersion, NormalizeMacAppReleaseVersion(c.tag));
  }
}

TEST_F(ReleaseCheckTest, FailuresAreCachedForSixHours) {
  host_.Answer(403, "nope");
  CompanionReleaseInfo first = Check();
  EXPECT_EQ(first.Status, "check_failed");
  EXPECT_EQ(first.Message, "App check failed.");
  // At 5:59:59 the stored failure still answers; the step of a full six hours further down shows
  // that an age of exactly six hours no longer does.
  h_.clock().Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_EQ(Check(), first);  // same checkedAt, no request
  EXPECT_EQ(host_.requests(), 1);

  h_.server().ForgetMacAppRelease();  // the status route's checkAppUpdate
  host_.Answer(200, R"({"tag_name":"v2.4.0"})");
  EXPECT_EQ(Check().Status, "available");
  EXPECT_EQ(host_.requests(), 2);

  h_.SetEnv("GLOWDECK_MAC_APP_VERSION", "2.4.0");  // another installed version misses the cache
  EXPECT_EQ(Check().Message, "App is up to date.");
  EXPECT_EQ(host_.requests(), 3);
  h_.clock().Advance(std::chrono::hours(6));
  Check();
  EXPECT_EQ(host_.requests(), 4);
  h_.clock().Advance(-std::chrono::hours(1));  // a clock stepped back misses too
  Check();
  EXPECT_EQ(host_.requests(), 5);
}

TEST_F(ReleaseCheckTest, DisabledSendsNothing) {
  for (const char* value : {"OFF", " - ", "Disabled", ""}) {
    SCOPED_TRACE(value);
    h_.SetEnv("TALLYMETER_DISPLAY_MAC_APP_RELEASE_API_URL", value);
    // Starts each value from an empty cache, so the zero requests at the end come from the setting
    // and not from a stored answer.
    h_.server().ForgetMacAppRelease();
    CompanionReleaseInfo info = Check();
    EXPECT_EQ(info.Status, "disabled");
    EXPECT_EQ(info.Message, "App update check is disabled.");
    EXPECT_EQ(info.InstalledVersion, "2.3.4");
  }
  EXPECT_EQ(host_.requests(), 0);
}

TEST_F(ReleaseCheckTest, InstalledVersionFallsBackToTheCompanion) {
  h_.SetEnv("GLOWDECK_MAC_APP_VERSION", "");
  h_.server().deps().companionVersion = [] { return "1.0.66"; };
  EXPECT_EQ(Check().InstalledVersion, "1.0.66");
}

// Calls the fetch without the server and its cache, so consecutive calls see each new answer. The
// prefix of the message tells the stage that failed: build for a bad URL, fetch for the connection
// or the status, decode for the body.
TEST(ReleaseFetchTest, ErrorTexts) {
  ReleaseHostDouble host;
  std::map<std::string, std::string> env;
  GetenvFunc getenv = [&](std::string_view name) { return env[std::string(name)]; };

  env["TALLYMETER_DISPLAY_MAC_APP_RELEASE_API_URL"] = host.url();
  host.Answer(403, "  {\"message\":\"rate limited\"}  ");
  auto status = FetchLatestMacAppRelease(Context::Background(), getenv);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), R"(fetch mac app release: status=403 body="{\"message\":\"rate limited\"}")");

  host.Answer(200, "{\"tag_name\":");
  auto decode = FetchLatestMacAppRelease(Context::Background(), getenv);
  ASSERT_FALSE(decode);
  EXPECT_TRUE(decode.error().Message().starts_with("decode mac app release: ")) << decode.error().Message();

  // Text after the first JSON value does not fail the decode.
  host.Answer(200, R"({"tag_name":"v9.0.0"} trailing)");
  EXPECT_EQ(FetchLatestMacAppRelease(Context::Background(), getenv)->TagName, "v9.0.0");

  // Relies on nothing listening on port 1 of the loopback address. The rest of the message can
  // differ between systems, so just the prefix is compared.
  env["TALLYMETER_DISPLAY_MAC_APP_RELEASE_API_URL"] = "http://127.0.0.1:1/latest";
  auto refused = FetchLatestMacAppRelease(Context::Background(), getenv);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("fetch mac app release: ")) << refused.error().Message();

  env["TALLYMETER_DISPLAY_MAC_APP_RELEASE_API_URL"] = "http://[::1";
  auto bad = FetchLatestMacAppRelease(Context::Background(), getenv);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("build mac app release request: ")) << bad.error().Message();
}

TEST(CompanionVersionTest, NormaliseAndCompare) {
  // One lower-case v may come first and one upper-case V after it: vV1.2.3 passes, Vv1.2.3 does
  // not. Build metadata, a missing third number and a bare trailing dash are refused.
  const std::pair<const char*, const char*> normalised[] = {
      {"vV1.2.3", "1.2.3"}, {" v2.4.0 ", "2.4.0"}, {"V1.0.0-rc.1", "1.0.0-rc.1"},
      {"Vv1.2.3", ""},      {"1.2", ""},           {"1.2.3+build", ""},
      {"1.2.3-", ""},       {"nightly", ""},
  };
  for (auto [in, out] : normalised) EXPECT_EQ(NormalizeMacAppReleaseVersion(in), out) << in;
  EXPECT_LT(CompareMacAppReleaseVersions("1.2.3-beta.1", "1.2.3"), 0);
  EXPECT_GT(CompareMacAppReleaseVersions("v1.10.0", "1.9.9"), 0);
  // 1.2 is not a full version, and a side that can't be parsed makes the result 0 rather than a
  // large difference.
  EXPECT_EQ(CompareMacAppReleaseVersions("1.2", "9.9.9"), 0);
}

TEST(CompanionSwitchesTest, EnvironmentWords) {
  std::map<std::string, std::string> env;
  GetenvFunc getenv = [&](std::string_view name) { return env[std::string(name)]; };
  EXPECT_TRUE(ThemeInstallEnabled(getenv));
  EXPECT_EQ(MacAppInstallationMode(getenv), "legacy");
  // The words are trimmed and matched without case; the 2 further down is not one of them and
  // leaves the switch off.
  env["GLOWDECK_DISABLE_WIFI_THEME_INSTALL"] = " TRUE ";
  env["GLOWDECK_DISABLE_MAC_APP_SELF_UPDATE"] = "Yes";
  EXPECT_FALSE(ThemeInstallEnabled(getenv));
  EXPECT_EQ(MacAppInstallationMode(getenv), "dmg");
  env["GLOWDECK_DISABLE_WIFI_THEME_INSTALL"] = "2";
  EXPECT_TRUE(ThemeInstallEnabled(getenv));
}

TEST(CompanionAppPathTest, ShellBesideTheCompanion) {
  glowdeck::testing::TempDir dir;
  std::string exe = dir.path() + "/tallymeter-display";
  std::ofstream(exe) << "x";
  EXPECT_EQ(CompanionAppBundlePath(exe), "");
  std::filesystem::create_directory(dir.path() + "/GlowdeckControlCenter");
  EXPECT_EQ(CompanionAppBundlePath(exe), "");  // a folder of that name does not count
  std::filesystem::remove(dir.path() + "/GlowdeckControlCenter");
  std::filesystem::create_symlink(exe, dir.path() + "/GlowdeckControlCenter");
  EXPECT_EQ(CompanionAppBundlePath(exe), "");  // nor a link
  std::filesystem::remove(dir.path() + "/GlowdeckControlCenter");
  std::ofstream(dir.path() + "/GlowdeckControlCenter") << "shell";
  // The result is the resolved folder, which can differ from dir.path() when the temporary folder
  // lies behind a link.
  std::string real_dir = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(CompanionAppBundlePath(exe), real_dir);
  // Found through a link to the companion as well.
  std::string link = dir.path() + "/link";
  // This folder holds no shell of its own, so the lookup has to resolve the link before it
  // searches beside the companion.
  std::filesystem::create_directory(link);
  std::filesystem::create_symlink(exe, link + "/tallymeter-display");
  EXPECT_EQ(CompanionAppBundlePath(link + "/tallymeter-display"), real_dir);
  EXPECT_EQ(CompanionAppBundlePath(""), "");
}

TEST(CompanionInfoTest, BlockKeysInOrder) {
  ServerHarness h;
  h.SetEnv("GLOWDECK_DISABLE_WIFI_THEME_INSTALL", "1");
  h.server().deps().companionVersion = [] { return ""; };
  h.server().deps().companionRevision = [] { return " "; };
  Companion info = h.server().CompanionInfo(Context::Background());
  // Compares the encoded text because the order of keys matters, and so does leaving out fields
  // such as the latest version. The pid and the time are filled in at run time, while the os value
  // ties the test to Linux.
  EXPECT_EQ(EncodeRecord(info),
            fmt::format("{{\"status\":\"ready\",\"version\":\"0.0.0\",\"installationMode\":\"legacy\",\"app\":{{"
                        "\"installationMode\":\"legacy\",\"installedInApplications\":false}},\"runtime\":{{"
                        "\"version\":\"0.0.0\",\"builtAt\":\"unknown\",\"pid\":{},\"listenerOwner\":"
                        "\"com.tallymeter-display.daemon\",\"os\":\"linux\"}},\"update\":{{\"checkedAt\":\"{}\","
                        "\"status\":\"disabled\",\"installedVersion\":\"0.0.0\",\"updateAvailable\":false,"
                        "\"message\":\"App update check is disabled.\"}},\"features\":{{\"themeInstallEnabled\":"
                        "false,\"macAppSelfUpdateEnabled\":false,\"providerSignInEnabled\":true}}}}",
                        ::getpid(), FormatRFC3339Local(h.clock().Now())));
}

}  // namespace
}  // namespace glowdeck::companionapi
