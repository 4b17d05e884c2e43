// The sign-in and setup guide routes with fake openers: which page or
// program each provider gets, what the page is told when that fails, and
// that an address the usage tool reported is opened only when it is a plain
// https page.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "companionapi/providers/provider_routes.hpp"
#include "companionapi/server_test_support.hpp"
#include "providers/signin.hpp"

namespace glowdeck::companionapi {
namespace {

using Ordered = nlohmann::ordered_json;
using providers::SignInPlan;

constexpr int64_t kSignInT = 1767225600;

class ProviderSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.clock().Set(FromUnix(kSignInT));
    ProviderRoutesDeps& d = h_.server().providerRoutes().deps;
    d.openURL = [this](const std::string& url) -> Status {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      if (failOpen_) return Fail(NewError("xdg-open: exit status 4"));
      return Ok();
    };
    d.launchSignIn = [this](const SignInPlan& plan) -> Status {
      std::lock_guard lock(mu_);
      launched_.push_back(plan);
      if (failLaunch_) return Fail(NewError("fork/exec: permission denied"));
      return Ok();
    };
    d.lookPath = [this](std::string_view name) -> std::optional<std::string> {
      auto it = onPath_.find(std::string(name));
      if (it == onPath_.end()) return std::nullopt;
      return it->second;
    };
    // The real check, in the test's home folder.
    providers::ProvidersDeps& p = h_.server().providers().deps;
    p.loadInventory = nullptr;
    p.load = [this](const Context&) -> Result<providers::SettingsList> {
      std::lock_guard lock(mu_);
      return settings_;
    };
    p.logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(line);
    };
  }

  void Install(const std::string& rel) {
    const std::string path = h_.home() + "/" + rel;
    ASSERT_TRUE(MakeDirs(filepath::Dir(path), 0755));
    ASSERT_TRUE(WriteFilePlain(path, "#!/bin/sh\n", 0755));
  }

  // codex as the usage tool lists it (health and page), read into the cache.
  void CacheCodex(std::string health, std::string url) {
    {
      std::lock_guard lock(mu_);
      tallymeter::ProviderSetting s{.ID = "codex", .Label = "Codex", .Enabled = true};
      s.Health = std::move(health);
      s.SignInURL = std::move(url);
      settings_ = {s};
    }
    h_.server().providers().ForgetProviderPreferences();
    ASSERT_TRUE(h_.server().providers().CachedProviderSettings(Context::Background()));
  }

  // codex's exact check, age ago, reported browser sign-in at url; the cache
  // then holds health afterwards.
  void RecordCodexCheck(Duration age, const std::string& url, std::string health_after) {
    CacheCodex(tallymeter::kHealthChecking, "");
    tallymeter::ProviderSetup setup;
    setup.Status = "setup_required";
    setup.CheckedAt = FormatRFC3339Nano(h_.clock().Now() - age);
    tallymeter::ProviderReadiness row;
    row.ID = "codex";
    row.Status = "browser_sign_in_required";
    row.SignInURL = url;
    setup.Providers = {row};
    auto& p = h_.server().providers();
    p.RecordExactProviderSetup("codex", p.CurrentProviderRevision("codex"), setup);
    ASSERT_TRUE(p.ProviderReadinessFor("codex"));
    CacheCodex(std::move(health_after), "https://chatgpt.com/cached-sign-in");
  }

  Response SignIn(const std::string& provider) {
    return h_.Call("POST", "/v1/providers/sign-in?provider=" + provider);
  }

  testsupport::ServerHarness h_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<SignInPlan> launched_;
  std::vector<std::string> logged_;
  std::map<std::string, std::string> onPath_;
  providers::SettingsList settings_;
  bool failOpen_ = false;
  bool failLaunch_ = false;
};

struct PlanRouteCase {
  const char* name;
  std::string provider;
  std::map<std::string, std::string> onPath;
  std::vector<std::string> installed;  // under the home folder
  bool failLaunch;
  int status;
  std::string action;  // or the error code
  std::string url;     // or the next action
  std::optional<SignInPlan> launched;
};

TEST_F(ProviderSignInTest, PlanWithoutABrowserPage) {
  const std::string home = h_.home();
  const std::vector<PlanRouteCase> cases = {
      {"LoginOnPath", "codex", {{"codex", "/opt/tools/codex"}}, {}, false, 200, "cli_login", "",
       SignInPlan{"cli_login", "/opt/tools/codex", {"login"}, ""}},
      {"LoginUnderHome", "%20Claude%20", {}, {".local/bin/claude"}, false, 200, "cli_login", "",
       SignInPlan{"cli_login", home + "/.local/bin/claude", {"auth", "login"}, ""}},
      {"App", "cursor", {}, {"Applications/cursor.AppImage"}, false, 200, "app", "",
       SignInPlan{"app", home + "/Applications/cursor.AppImage", {}, ""}},
      {"DownloadPage", "antigravity", {}, {}, false, 200, "download", "https://antigravity.google/download",
       SignInPlan{"download", "", {}, "https://antigravity.google/download"}},
      {"NoSignInForTheProvider", "gemini", {{"gemini", "/usr/bin/gemini"}}, {}, false, 404,
       "provider_sign_in_unavailable", "Sign in to the provider's app.", std::nullopt},
      {"NoProviderNamed", "", {}, {}, false, 404, "provider_sign_in_unavailable", "Sign in to the provider's app.",
       std::nullopt},
      {"DownloadPageFails", "cursor", {}, {}, true, 500, "provider_sign_in_failed",
       "Open https://cursor.com/download in your browser.",
       SignInPlan{"download", "", {}, "https://cursor.com/download"}},
      {"LoginFailsWithoutAPage", "codex", {{"codex", "/opt/tools/codex"}}, {}, true, 500, "provider_sign_in_failed",
       "Sign in to the provider's app.", SignInPlan{"cli_login", "/opt/tools/codex", {"login"}, ""}},
  };
  for (const PlanRouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home + "/.local");
    std::filesystem::remove_all(home + "/Applications");
    for (const auto& rel : c.installed) Install(rel);
    onPath_ = c.onPath;
    failLaunch_ = c.failLaunch;
    launched_.clear();

    Response res = SignIn(c.provider);
    Ordered body = Ordered::parse(res.body);
    EXPECT_EQ(c.status, res.status) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(body, Ordered::parse(fmt::format(R"({{"ok":true,"action":"{}","url":"{}"}})", c.action, c.url)));
    } else {
      EXPECT_EQ(c.action, body["error"]["code"]);
      EXPECT_EQ(c.url, body["error"]["nextAction"]);
    }
    if (c.launched) {
      ASSERT_EQ(1u, launched_.size());
      EXPECT_EQ(*c.launched, launched_[0]);
    } else {
      EXPECT_TRUE(launched_.empty());
    }
  }
  EXPECT_TRUE(opened_.empty()) << "no browser page was reported";
  EXPECT_EQ(405, h_.Call("GET", "/v1/providers/sign-in?provider=codex").status);
  EXPECT_EQ(405, h_.Call("GET", "/v1/providers/setup-guide").status);
}

TEST_F(ProviderSignInTest, ReportedBrowserPage) {
  onPath_ = {{"codex", "/opt/tools/codex"}};
  const std::string page = "https://auth.openai.com/sign-in?state=abc";
  struct Case {
    const char* name;
    Duration age;
    std::string recorded;
    std::string healthAfter;
    std::string want;  // "" for the plan
  };
  const std::vector<Case> cases = {
      {"RecentCheck", std::chrono::minutes(2), page, "healthy", page},
      {"CheckExactly300sAgo", std::chrono::seconds(300), page, "healthy", page},
      {"OldCheckCachedSettingStillSaysSignIn", std::chrono::minutes(6), page, "browser_sign_in_required",
       "https://chatgpt.com/cached-sign-in"},
      {"OldCheckAndTheProviderRecovered", std::chrono::minutes(6), page, "healthy", ""},
      {"CheckInTheFuture", -std::chrono::seconds(5), page, "healthy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCodexCheck(c.age, c.recorded, c.healthAfter);
    opened_.clear();
    launched_.clear();
    Response res = SignIn("codex");
    ASSERT_EQ(200, res.status) << res.body;
    Ordered body = Ordered::parse(res.body);
    if (c.want.empty()) {
      EXPECT_EQ("cli_login", body["action"]);
      EXPECT_TRUE(opened_.empty());
    } else {
      EXPECT_EQ("browser", body["action"]);
      EXPECT_EQ(c.want, body["url"]);
      EXPECT_EQ(std::vector<std::string>{c.want}, opened_);
      EXPECT_TRUE(launched_.empty());
    }
  }

  RecordCodexCheck(std::chrono::minutes(1), page, "healthy");
  failOpen_ = true;
  Response res = SignIn("codex");
  EXPECT_EQ(500, res.status);
  Ordered err = Ordered::parse(res.body)["error"];
  EXPECT_EQ("provider_sign_in_failed", err["code"]);
  EXPECT_EQ("The browser could not be opened.", err["message"]);
  EXPECT_EQ("Open " + page + " in your browser, sign in.", err["nextAction"]);
}

TEST_F(ProviderSignInTest, CraftedPagesAreNeverOpened) {
  onPath_ = {{"codex", "/opt/tools/codex"}};
  const std::vector<std::string> crafted_pages = {
      "file:///etc/passwd", "javascript:alert(document.cookie)", "http://auth.openai.com/login",
      "https://user:secret@auth.openai.com/", "/usr/bin/xcalc", "https://auth.openai.com/\x1b]8;;"};
  for (const std::string& crafted : crafted_pages) {
    SCOPED_TRACE(crafted);
    // Both where the check recorded it and where the cached settings name it.
    RecordCodexCheck(std::chrono::minutes(1), crafted, "healthy");
    CacheCodex("browser_sign_in_required", crafted);
    logged_.clear();
    launched_.clear();
    Response res = SignIn("codex");
    ASSERT_EQ(200, res.status) << res.body;
    EXPECT_EQ(Ordered::parse(R"({"ok":true,"action":"cli_login","url":""})"), Ordered::parse(res.body));
    EXPECT_TRUE(opened_.empty());
    ASSERT_EQ(1u, launched_.size()) << "the plan goes on";
    ASSERT_FALSE(logged_.empty());
    EXPECT_TRUE(logged_[0].starts_with("provider sign-in: refused the reported sign-in page of codex")) << logged_[0];
    for (const auto& line : logged_) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(ProviderSignInTest, SetupGuide) {
  // Without the environment's page, the build's setting; by default it
  // names none, and nothing opens.
  for (const char* blank : {"", "   "}) {
    h_.SetEnv("GLOWDECK_SETUP_GUIDE_URL", blank);
    Response res = h_.Call("POST", "/v1/providers/setup-guide");
    if (!BuiltSetupGuideURL().empty()) {
      EXPECT_EQ(200, res.status);
      EXPECT_EQ(std::string(BuiltSetupGuideURL()), Ordered::parse(res.body)["url"]);
      opened_.clear();
      continue;
    }
    EXPECT_EQ(500, res.status) << "no maker page configured";
    Ordered err = Ordered::parse(res.body)["error"];
    EXPECT_EQ("provider_setup_guide_failed", err["code"]);
    EXPECT_EQ("Open the Glowdeck setup guide in your browser.", err["nextAction"]);
    EXPECT_TRUE(opened_.empty());
  }

  h_.SetEnv("GLOWDECK_SETUP_GUIDE_URL", " https://glowdeck.invalid/pages/setup ");
  Response res = h_.Call("POST", "/v1/providers/setup-guide");
  EXPECT_EQ(200, res.status);
  EXPECT_EQ(Ordered::parse(R"({"ok":true,"url":"https://glowdeck.invalid/pages/setup"})"), Ordered::parse(res.body));
  EXPECT_EQ(std::vector<std::string>{"https://glowdeck.invalid/pages/setup"}, opened_);

  failOpen_ = true;
  res = h_.Call("POST", "/v1/providers/setup-guide");
  EXPECT_EQ(500, res.status);
  Ordered err = Ordered::parse(res.body)["error"];
  EXPECT_EQ("provider_setup_guide_failed", err["code"]);
  EXPECT_EQ("The browser could not be opened.", err["message"]);
  EXPECT_EQ("Open https://glowdeck.invalid/pages/setup in your browser.", err["nextAction"]);
}

}  // namespace
}  // namespace glowdeck::companionapi
