// The usage route in memory, over stored usage and an inventory faked at
// the providers object's seams, on the harness's fake clock.
#include <gtest/gtest.h>

#include "companionapi/providers/provider_routes.hpp"
#include "companionapi/server_test_support.hpp"

namespace glowdeck::companionapi {
namespace {

using Ordered = nlohmann::ordered_json;
using std::chrono::seconds;

TEST(UsageRefreshRequested, Values) {
  for (std::string_view v : {"1", "true", "YES", " yes ", "True"}) EXPECT_TRUE(UsageRefreshRequested(v)) << v;
  for (std::string_view v : {"", "2", "0", "no", "y"}) EXPECT_FALSE(UsageRefreshRequested(v)) << v;
}

class UsageRouteTest : public ::testing::Test {
 protected:
  UsageRouteTest() {
    options_.WakeDisplayStream = [this] { ++wakes_; };
    harness_.emplace(true, options_);
    providers::ProvidersDeps& p = harness_->server().providers().deps;
    p.loadUsage = [this](Time) -> std::optional<daemon::PersistedUsage> {
      std::lock_guard lock(mu_);
      return usage_;
    };
    p.loadInventory = [this](const Context&) -> Result<providers::SettingsList> {
      std::lock_guard lock(mu_);
      return inventory_;
    };
    p.restartUsageService = [this](const Context&) -> Status {
      ++restarts_;
      return Ok();
    };
    p.freshUsageService = [this](const Context&) -> Status {
      ++replacements_;
      return Ok();
    };
    p.wakeDisplayStream = nullptr;
  }
  ~UsageRouteTest() override { harness_->server().providers().WaitForBackgroundTasks(); }

  // A reading of provider with session 40, collected at.
  void Store(std::vector<std::pair<std::string, Time>> readings, std::string current = "") {
    daemon::PersistedUsage u;
    u.CurrentProvider = std::move(current);
    for (auto& [provider, at] : readings) {
      daemon::ProviderUsageSnapshot s;
      s.Provider = provider;
      s.Frame.V = 2;
      s.Frame.Provider = provider;
      s.Frame.Session = 40;
      s.CollectedAt = at;
      u.Providers.push_back(std::move(s));
    }
    std::lock_guard lock(mu_);
    usage_ = std::move(u);
  }
  Response Get(const std::string& query = "") {
    Response res = harness_->Call("GET", "/v1/usage" + query);
    harness_->server().providers().WaitForBackgroundTasks();
    return res;
  }
  // "state requestedAt" of a 200 answer.
  std::string Refresh(const std::string& query = "") {
    Response res = Get(query);
    EXPECT_EQ(200, res.status) << res.body;
    Ordered r = Ordered::parse(res.body)["refresh"];
    return r["state"].get<std::string>() + " " + r.value("requestedAt", "");
  }
  Time Now() { return harness_->clock().Now(); }

  Options options_;
  std::optional<testsupport::ServerHarness> harness_;
  std::atomic<int> wakes_{0}, restarts_{0}, replacements_{0};
  std::mutex mu_;
  std::optional<daemon::PersistedUsage> usage_;
  Result<providers::SettingsList> inventory_ = providers::SettingsList{};
};

TEST_F(UsageRouteTest, NothingStoredAnswersLoadingUnlessARefreshWasAsked) {
  Response res = Get();
  EXPECT_EQ(503, res.status);
  Ordered body = Ordered::parse(res.body);
  EXPECT_EQ("usage_unavailable", body["error"]["code"]);
  EXPECT_EQ("Usage is still loading.", body["error"]["message"]);
  EXPECT_EQ(503, Get("?refresh=2").status);
  EXPECT_EQ(0, replacements_);

  res = Get("?refresh=YES");
  ASSERT_EQ(200, res.status);
  body = Ordered::parse(res.body);
  EXPECT_EQ(Ordered::array(), body["providers"]);
  EXPECT_EQ("refreshing", body["refresh"]["state"]);
  EXPECT_EQ(1, replacements_);
  EXPECT_EQ(405, harness_->Call("POST", "/v1/usage").status);
}

TEST_F(UsageRouteTest, RefreshFollowsTheFirstRequestUntilNewReadings) {
  const Time t0 = Now();
  const std::string requested = FormatRFC3339(t0);
  Store({{"codex", t0 - seconds(60)}, {"claude", t0 - seconds(60)}});
  EXPECT_EQ("fresh ", Refresh());

  EXPECT_EQ("refreshing " + requested, Refresh("?refresh=1"));
  EXPECT_EQ(1, replacements_);
  EXPECT_EQ(0, wakes_);
  harness_->clock().Advance(seconds(10));
  // The second request only wakes the display worker.
  EXPECT_EQ("refreshing " + requested, Refresh("?refresh=1"));
  EXPECT_EQ(1, replacements_);
  EXPECT_EQ(1, wakes_);
  // One provider with a new reading is not enough.
  Store({{"codex", t0 + seconds(5)}, {"claude", t0 - seconds(60)}});
  EXPECT_EQ("refreshing " + requested, Refresh());
  Store({{"codex", t0 + seconds(5)}, {"claude", t0}});
  EXPECT_EQ("fresh ", Refresh());
  EXPECT_EQ("refreshing " + FormatRFC3339(Now()), Refresh("?refresh=1"));
  EXPECT_EQ(2, replacements_);
  EXPECT_EQ(0, restarts_);
}

TEST_F(UsageRouteTest, ARefreshWithoutNewReadingsGivesUpAfter900s) {
  const Time t0 = Now();
  Store({{"codex", t0 - seconds(60)}});
  EXPECT_EQ("refreshing " + FormatRFC3339(t0), Refresh("?refresh=1"));
  harness_->clock().Advance(seconds(899));
  EXPECT_EQ("refreshing " + FormatRFC3339(t0), Refresh());
  harness_->clock().Advance(seconds(1));
  EXPECT_EQ("unavailable " + FormatRFC3339(t0), Refresh());
  EXPECT_EQ(1, replacements_);
  // Given up on, the next request starts again.
  EXPECT_EQ("refreshing " + FormatRFC3339(Now()), Refresh("?refresh=1"));
  EXPECT_EQ(2, replacements_);
}

TEST_F(UsageRouteTest, ProvidersTurnedOffAreLeftOut) {
  const Time t0 = Now();
  Store({{"claude", t0}, {"codex", t0}, {"cursor", t0}}, "claude");
  {
    std::lock_guard lock(mu_);
    inventory_ = providers::SettingsList{{.ID = "codex", .Enabled = true}, {.ID = "claude", .Enabled = false}};
  }
  Response res = Get();
  ASSERT_EQ(200, res.status) << res.body;
  Ordered body = Ordered::parse(res.body);
  ASSERT_EQ(1u, body["providers"].size()) << res.body;
  EXPECT_EQ("codex", body["providers"][0]["id"]);
  EXPECT_EQ("codex", body["currentProvider"]);
  EXPECT_EQ("fresh", body["refresh"]["state"]);
  EXPECT_EQ("used", body["usageMode"]);
  EXPECT_EQ(40, body["providers"][0]["session"]);
  // Nothing left to show after the filter: loading.
  {
    std::lock_guard lock(mu_);
    inventory_ = providers::SettingsList{{.ID = "gemini", .Enabled = true}};
  }
  harness_->clock().Advance(seconds(11));
  EXPECT_EQ(503, Get().status);
}

}  // namespace
}  // namespace glowdeck::companionapi
