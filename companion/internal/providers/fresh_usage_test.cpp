#include "providers/fresh_usage.hpp"

#include <gtest/gtest.h>

#include "tallymeter/cost.hpp"

namespace glowdeck::providers {
namespace {

using tallymeter::ProviderReadiness;
using tallymeter::ProviderSetup;
using std::chrono::seconds;

const Time kFreshNow = FromUnix(1767225600);  // 2026-01-01T00:00:00Z

daemon::ProviderUsageSnapshot Fresh(std::string provider, int64_t session = 40) {
  daemon::ProviderUsageSnapshot s;
  s.Provider = std::move(provider);
  s.Frame.V = 2;
  s.Frame.Session = session;
  s.CollectedAt = kFreshNow - seconds(20);
  return s;
}

// Stale usage whose token statistics are `age` old.
daemon::ProviderUsageSnapshot TokensOnly(std::string provider, Duration age) {
  daemon::ProviderUsageSnapshot s = Fresh(std::move(provider), 0);
  s.Stale = true;
  s.Frame.WeekTokens = 1200;
  s.TokenStatsCollectedAt = kFreshNow - age;
  return s;
}

ProviderReadiness Row(std::string id, std::string status, std::optional<bool> enabled = std::nullopt) {
  ProviderReadiness r;
  r.ID = std::move(id);
  r.Label = r.ID;
  r.Status = std::move(status);
  r.Enabled = enabled;
  return r;
}

ProviderSetup MakeSetup(std::string status, std::vector<ProviderReadiness> rows, std::string engine = "ready") {
  ProviderSetup s;
  s.Status = std::move(status);
  s.Engine.Status = std::move(engine);
  s.Providers = std::move(rows);
  return s;
}

ProviderSetup WithUsage(ProviderSetup setup, std::vector<daemon::ProviderUsageSnapshot> snapshots) {
  daemon::PersistedUsage usage;
  usage.Providers = std::move(snapshots);
  return ProviderSetupWithFreshUsage([&](Time) { return std::optional(usage); }, kFreshNow, std::move(setup));
}

// "id:status" of every row, in order.
std::string Rows(const ProviderSetup& s) {
  std::string out;
  for (const auto& r : s.Providers) out += (out.empty() ? "" : " ") + r.ID + ":" + r.Status;
  return out;
}

TEST(FreshUsableUsage, TimeAndContentRules) {
  struct Case {
    const char* name;
    std::function<void(daemon::ProviderUsageSnapshot&)> change;
    bool fresh;
  };
  const Case cases[] = {
      {"recent reading", [](auto&) {}, true},
      {"collected 4 minutes ahead", [](auto& s) { s.CollectedAt = kFreshNow + seconds(240); }, true},
      {"collected exactly 5 minutes ahead", [](auto& s) { s.CollectedAt = kFreshNow + seconds(300); }, true},
      {"collected 6 minutes ahead", [](auto& s) { s.CollectedAt = kFreshNow + seconds(360); }, false},
      {"old but not stale", [](auto& s) { s.CollectedAt = kFreshNow - std::chrono::hours(5); }, true},
      {"stale", [](auto& s) { s.Stale = true; }, false},
      {"never collected", [](auto& s) { s.CollectedAt = Time{}; }, false},
      {"error frame", [](auto& s) { s.Frame.Error = "expired"; }, false},
      {"usage unavailable", [](auto& s) { s.Frame.UsageUnavailable = true; }, false},
      {"nothing shown", [](auto& s) { s.Frame.Session = 0; }, false},
      {"only a window", [](auto& s) { s.Frame.Session = 0; s.Meta.Windows = {{"w", "W", 0, 0, 0}}; }, true},
      {"only tokens", [](auto& s) { s.Frame.Session = 0; s.Frame.TotalTokens = 3; }, true},
      {"no provider id", [](auto& s) { s.Provider.clear(); }, false},
  };
  for (const Case& c : cases) {
    auto s = Fresh("codex");
    c.change(s);
    EXPECT_EQ(c.fresh, FreshUsableUsageProviderReadiness(kFreshNow, s).has_value()) << c.name;
  }
  auto row = FreshUsableUsageProviderReadiness(kFreshNow, Fresh(" Codex "));
  ASSERT_TRUE(row);
  EXPECT_EQ("codex", row->ID);
  EXPECT_EQ("Codex", row->Label);
  EXPECT_EQ("ready", row->Status);
  EXPECT_EQ("Usage data is available.", row->Detail);
  EXPECT_EQ("2025-12-31T23:59:40Z", row->CollectedAt);
}

TEST(FreshTokenUsage, NineHundredSecondsAndNoErrorFrame) {
  struct Case {
    const char* name;
    Duration age;
    std::function<void(daemon::ProviderUsageSnapshot&)> change;
    bool evidence;
  };
  const Case cases[] = {
      {"899 s old", seconds(899), [](auto&) {}, true},
      {"900 s old", seconds(900), [](auto&) {}, true},
      {"901 s old", seconds(901), [](auto&) {}, false},
      {"4 minutes ahead", -seconds(240), [](auto&) {}, true},
      {"6 minutes ahead", -seconds(360), [](auto&) {}, false},
      {"error frame", seconds(10), [](auto& s) { s.Frame.Error = "x"; }, false},
      {"no token figure", seconds(10), [](auto& s) { s.Frame.WeekTokens = 0; }, false},
      {"cost record instead", seconds(10),
       [](auto& s) {
         s.Frame.WeekTokens = 0;
         auto c = std::make_shared<tallymeter::ProviderCostUsage>();
         c->LatestTokens = 5;
         s.Meta.Cost = c;
       },
       true},
  };
  for (const Case& c : cases) {
    auto s = TokensOnly("cursor", c.age);
    c.change(s);
    EXPECT_EQ(c.evidence, FreshTokenUsageProviderReadiness(kFreshNow, s).has_value()) << c.name;
  }
  auto row = FreshTokenUsageProviderReadiness(kFreshNow, TokensOnly("cursor", seconds(899)));
  EXPECT_EQ("Token history is available; usage limits are temporarily unavailable.", row->Detail);
  EXPECT_EQ("2025-12-31T23:45:01Z", row->CollectedAt);
}

TEST(ProviderSetupWithFreshUsage, Reconciliation) {
  struct Case {
    const char* name;
    ProviderSetup setup;
    std::vector<daemon::ProviderUsageSnapshot> usage;
    std::string status;
    std::string engine;
    std::string rows;
  };
  const Case cases[] = {
      {"rate limited provider with usage becomes ready",
       MakeSetup("setup_required", {Row("tallymeter", "ready"), Row("codex", "rate_limited")}, "ready"),
       {Fresh("codex")}, "ready", "ready", "codex:ready"},
      {"a blocked provider holds the overall status",
       MakeSetup("setup_required", {Row("codex", "rate_limited"), Row("claude", "auth_required")}, "ok"),
       {Fresh("codex"), Fresh("claude")}, "setup_required", "ok", "codex:ready claude:auth_required"},
      {"a disabled provider keeps the probe row",
       MakeSetup("setup_required", {Row("cursor", "timeout", false)}, "ok"), {Fresh("cursor")}, "setup_required",
       "ok", "cursor:timeout"},
      {"a broken engine keeps its row and the status",
       MakeSetup("setup_required", {Row("tallymeter", "engine_incompatible"), Row("codex", "timeout")},
             "engine_incompatible"),
       {Fresh("codex")}, "setup_required", "engine_incompatible", "codex:ready tallymeter:engine_incompatible"},
      {"capitalised ids are keyed; empty ids vanish",
       MakeSetup("setup_required", {Row(" Codex ", "timeout"), Row(" ", "timeout"), Row("Gemini", "timeout")}),
       {Fresh("codex")}, "ready", "ready", "codex:ready gemini:timeout"},
      {"checking is left alone", MakeSetup("checking", {}, ""), {Fresh("codex")}, "checking", "", ""},
      {"token evidence only when nothing has usable usage",
       MakeSetup("setup_required", {Row("codex", "timeout")}),
       {TokensOnly("cursor", seconds(899)), TokensOnly("codex", seconds(10))}, "ready", "ready",
       "cursor:ready codex:timeout"},
      {"token evidence is ignored beside usable usage",
       MakeSetup("setup_required", {Row("codex", "timeout")}), {TokensOnly("cursor", seconds(10)), Fresh("codex")},
       "ready", "ready", "codex:ready"},
      {"token evidence never changes a listed provider",
       MakeSetup("setup_required", {Row("cursor", "timeout")}), {TokensOnly("cursor", seconds(10))},
       "setup_required", "ready", "cursor:timeout"},
      {"stale usage without recent tokens changes nothing",
       MakeSetup("setup_required", {Row("codex", "timeout")}), {TokensOnly("codex", seconds(901))}, "setup_required",
       "ready", "codex:timeout"},
  };
  for (const Case& c : cases) {
    ProviderSetup got = WithUsage(c.setup, c.usage);
    EXPECT_EQ(c.status, got.Status) << c.name;
    EXPECT_EQ(c.engine, got.Engine.Status) << c.name;
    EXPECT_EQ(c.rows, Rows(got)) << c.name;
  }
}

TEST(ProviderSetupWithFreshUsage, FillsCheckedAtOnlyWhenItChangesSomething) {
  ProviderSetup blocked = MakeSetup("setup_required", {Row("claude", "auth_required")});
  EXPECT_EQ(FormatRFC3339Nano(kFreshNow), WithUsage(blocked, {Fresh("claude")}).CheckedAt)
      << "usage rows exist, even for a blocked provider";
  EXPECT_EQ("", WithUsage(blocked, {TokensOnly("claude", seconds(5))}).CheckedAt);
  ProviderSetup stamped = blocked;
  stamped.CheckedAt = "2025-01-01T00:00:00Z";
  EXPECT_EQ("2025-01-01T00:00:00Z", WithUsage(stamped, {Fresh("claude")}).CheckedAt);
}

TEST(ProviderSetupWithFreshUsage, NoUsageOrNoLoaderLeavesTheSetup) {
  ProviderSetup s = MakeSetup("setup_required", {Row("Codex", "timeout")});
  EXPECT_EQ("Codex", ProviderSetupWithFreshUsage(nullptr, kFreshNow, s).Providers[0].ID);
  EXPECT_EQ("Codex", ProviderSetupWithFreshUsage([](Time) { return std::optional<daemon::PersistedUsage>(); }, kFreshNow, s)
                         .Providers[0]
                         .ID);
  EXPECT_EQ("Codex", WithUsage(s, {}).Providers[0].ID);
}

}  // namespace
}  // namespace glowdeck::providers
