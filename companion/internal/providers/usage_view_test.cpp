/*
 * Checks how stored usage snapshots become provider entries and a whole response, and how both are
 * written as JSON. Tests build a valid reading with Snapshot(), change the fields under test, then
 * run UsageProviderFromSnapshot for one provider or UsageResponseFromPersisted for a list.
 * Expected JSON is compared as one exact string, so key order and left-out keys are part of what
 * is checked. All times hang off the constant kNow, which keeps the results independent of the
 * clock.
 */
#include "providers/usage_view.hpp"

#include <gtest/gtest.h>

#include "base/record.hpp"
#include "tallymeter/cost.hpp"

namespace glowdeck::providers {
namespace {

const Time kNow = FromUnix(1767225600);  // 2026-01-01T00:00:00Z

// The reading is dated 30 seconds before kNow, which is why the JSON test below expects
// 2025-12-31T23:59:30Z. Token counts, cost and labels are left for each test to set.
daemon::ProviderUsageSnapshot Snapshot(std::string provider, int64_t session, int64_t weekly) {
  daemon::ProviderUsageSnapshot s;
  s.Provider = std::move(provider);
  s.Frame.V = 2;
  s.Frame.Session = session;
  s.Frame.Weekly = weekly;
  s.Frame.UsageMode = "used";
  s.CollectedAt = kNow - std::chrono::seconds(30);
  return s;
}

std::shared_ptr<const tallymeter::ProviderCostUsage> Cost(double today) {
  auto c = std::make_shared<tallymeter::ProviderCostUsage>();
  c->TodayCostUSD = today;
  return c;
}

std::string Encode(const UsageProviderInfo& p) {
  JsonWriter w;
  record::Write(w, p);
  return w.text();
}

// Each row edits its own fresh snapshot, so no change carries over to the next row. The last
// column is compared only when a provider comes back.
TEST(UsageProviderFromSnapshot, AcceptsOrRefusesSnapshots) {
  struct Case {
    const char* name;
    std::function<void(daemon::ProviderUsageSnapshot&)> change;
    bool accepted;
    bool usage_unavailable;
  };
  // Both figures must be zero as well as marked unavailable: the rows below vary what still lets
  // such an empty snapshot through, namely a collection time, the two half marks or a cost record.
  auto empty_unavailable = [](daemon::ProviderUsageSnapshot& s) {
    s.Frame.Session = s.Frame.Weekly = 0;
    s.Frame.UsageUnavailable = true;
  };
  const Case cases[] = {
      {"plain reading", [](auto&) {}, true, false},
      {"error frame", [](auto& s) { s.Frame.Error = "boom"; }, false, false},
      {"no id anywhere", [](auto& s) { s.Provider = "  "; }, false, false},
      {"id from the frame", [](auto& s) { s.Provider = ""; s.Frame.Provider = "Codex"; }, true, false},
      {"unavailable, empty, never collected",
       [&](auto& s) { empty_unavailable(s); s.CollectedAt = Time{}; }, false, false},
      {"unavailable, empty, collected, not stale", empty_unavailable, true, true},
      {"unavailable, empty, stale", [&](auto& s) { empty_unavailable(s); s.Stale = true; }, false, false},
      {"unavailable, empty, stale, both halves marked",
       [&](auto& s) {
         empty_unavailable(s);
         s.Stale = true;
         // The previous row is refused for being stale; marking both the session and the weekly
         // half unavailable is what turns the same snapshot into an accepted one.
         s.Frame.SessionUnavailable = s.Frame.WeeklyUnavailable = true;
       },
       true, true},
      {"unavailable with a cost record is not empty",
       [&](auto& s) { empty_unavailable(s); s.CollectedAt = Time{}; s.Meta.Cost = Cost(1); }, true, true},
  };
  for (const Case& c : cases) {
    daemon::ProviderUsageSnapshot s = Snapshot("codex", 30, 80);
    c.change(s);
    auto p = UsageProviderFromSnapshot(s);
    ASSERT_EQ(c.accepted, p.has_value()) << c.name;
    if (p) {
      EXPECT_EQ("codex", p->ID) << c.name;
      EXPECT_EQ(c.usage_unavailable, p->UsageUnavailable) << c.name;
    }
  }
}

// Ids come out trimmed and in lower case, and a given label is only trimmed. With no label the id
// is used with its first letter raised, so "codex" gives "Codex" while "9lives" has no leading
// letter to raise.
TEST(UsageProviderFromSnapshot, LabelsAndIds) {
  struct Case {
    const char* provider;
    const char* frame_label;
    const char* id;
    const char* label;
  } cases[] = {
      {"codex", "", "codex", "Codex"},
      {" Claude ", "  Claude Code ", "claude", "Claude Code"},
      {"9lives", "", "9lives", "9lives"},
  };
  for (const auto& c : cases) {
    auto s = Snapshot(c.provider, 1, 1);
    s.Frame.Label = c.frame_label;
    auto p = UsageProviderFromSnapshot(s);
    ASSERT_TRUE(p) << c.provider;
    EXPECT_EQ(c.id, p->ID);
    EXPECT_EQ(c.label, p->Label);
  }
}

TEST(UsageProviderFromSnapshot, WritesTheDeclaredKeysAndDropsEmptyMetaEntries) {
  auto s = Snapshot("codex", 30, 80);
  s.Source = " oauth ";
  s.Frame.ResetSec = 90;
  // Only the first window survives: its id is lowered to "session" and 145 percent is capped at
  // 100. The second has no id and the third a blank label, so both are dropped.
  s.Meta.Windows = {{"Session", "5h", 145, 90, 300}, {"", "nameless", 1, 0, 0}, {"weekly", " ", 1, 0, 0}};
  // A status holding nothing but blanks and an untouched credits record must leave no key at all
  // in the JSON.
  s.Meta.Status = tallymeter::ProviderStatus{" ", "", Time{}, ""};
  s.Meta.ResetCredits = tallymeter::ProviderResetCredits{};
  // The entry without a window name goes. In the other, 130 is capped at 100 and the summary loses
  // its spaces.
  s.Meta.Pace = {{"", "x", 1, 2, true, 3, ""}, {"Weekly", "ahead", 5, 130, false, 0, " ok "}};
  // The day without a date goes, but a dated day stays even with a total of 0. Within it the
  // nameless service and the one with 0 credits are dropped, leaving only "chat" with 2.5.
  s.Meta.OverTime = {{"", 3, {}}, {"2026-01-01", 0, {{"", 1}, {"api", 0}, {"chat", 2.5}}}};
  s.TokenHistorySettled = true;
  EXPECT_EQ(
      R"({"id":"codex","label":"Codex","source":"oauth","session":30,"weekly":80,"resetSecs":90,"usageMode":"used",)"
      R"("stale":false,"collectedAt":"2025-12-31T23:59:30Z",)"
      R"("windows":[{"id":"session","label":"5h","usedPercent":100,"resetSecs":90,"windowMinutes":300}],)"
      R"("costSettled":true,)"
      R"("pace":[{"window":"weekly","stage":"ahead","deltaPercent":5,"expectedUsedPercent":100,"willLastToReset":false,"summary":"ok"}],)"
      R"("usageOverTime":[{"day":"2026-01-01","totalCreditsUsed":0,"services":[{"service":"chat","creditsUsed":2.5}]}]})",
      Encode(*UsageProviderFromSnapshot(s)));
}

// A record with nothing filled in yields no cost, yet a known zero is a real answer and must be
// kept. Its currency reads "USD" although the test sets none.
TEST(UsageProviderFromSnapshot, CostRecordOnlyWhenItSaysSomething) {
  auto s = Snapshot("codex", 1, 1);
  auto empty = std::make_shared<tallymeter::ProviderCostUsage>();
  s.Meta.Cost = empty;
  EXPECT_FALSE(UsageProviderFromSnapshot(s)->Cost);
  auto zero = std::make_shared<tallymeter::ProviderCostUsage>();
  zero->KnownZero = true;
  s.Meta.Cost = zero;
  auto cost = UsageProviderFromSnapshot(s)->Cost;
  ASSERT_TRUE(cost);
  EXPECT_EQ("USD", cost->CurrencyCode);
  EXPECT_TRUE(cost->KnownZero);
}

TEST(UsageResponseFromPersisted, TokenFiguresOnlyFromOneCompleteCollection) {
  daemon::PersistedUsage usage;
  auto a = Snapshot("codex", 10, 10);
  a.Frame.WeekTokens = 500;
  // The two providers' token figures date from 60 and 120 seconds before kNow. That mismatch alone
  // makes the first response drop tokens and cost for both.
  a.TokenStatsCollectedAt = kNow - std::chrono::seconds(60);
  a.Meta.Cost = Cost(2);
  auto b = Snapshot("claude", 20, 20);
  b.Frame.TotalTokens = 900;
  b.TokenStatsCollectedAt = kNow - std::chrono::seconds(120);
  usage.Providers = {a, b};

  UsageResponse mixed = UsageResponseFromPersisted(kNow, usage);
  EXPECT_FALSE(mixed.TokenUsageReady);
  EXPECT_TRUE(mixed.TokenUsageUpdating) << "judged before the token fields are dropped";
  for (const auto& p : mixed.Providers) {
    EXPECT_EQ(0, p.WeekTokens + p.TotalTokens + p.SessionTokens) << p.ID;
    EXPECT_FALSE(p.Cost) << p.ID;
    EXPECT_FALSE(p.TokenUsageReady) << p.ID;
  }
  EXPECT_EQ("codex", mixed.CurrentProvider) << "the first listed provider when none is stored";

  // With equal collection times the figures belong together, so tokens and cost now come through.
  // The padded current provider also shows that the stored id is trimmed.
  usage.Providers[1].TokenStatsCollectedAt = usage.Providers[0].TokenStatsCollectedAt;
  usage.CurrentProvider = " claude ";
  UsageResponse same = UsageResponseFromPersisted(kNow, usage);
  EXPECT_TRUE(same.TokenUsageReady);
  EXPECT_TRUE(same.TokenUsageUpdating);
  EXPECT_EQ(500, same.Providers[0].WeekTokens);
  EXPECT_TRUE(same.Providers[0].Cost);
  EXPECT_EQ("claude", same.CurrentProvider);

  // Ready and updating are separate answers: the figures above were ready while still updating.
  // Settling the history of the first provider ends the updating here.
  usage.Providers[0].TokenHistorySettled = true;
  EXPECT_FALSE(UsageResponseFromPersisted(kNow, usage).TokenUsageUpdating);
}

// An empty list counts as no result, not as trivially complete. Tokens or a cost each suffice for
// one provider, but a single provider with neither makes the answer false.
TEST(UsageProvidersHaveTokenResult, NeedsEveryProviderToHaveTokensOrCost) {
  EXPECT_FALSE(UsageProvidersHaveTokenResult({}));
  UsageProviderInfo with_tokens{.TokenUsageReady = true, .TokenStatsCollectedAt = kNow};
  UsageProviderInfo with_cost{.Cost = UsageCostInfo{}};
  UsageProviderInfo neither;
  EXPECT_TRUE(UsageProvidersHaveTokenResult({with_tokens, with_cost}));
  EXPECT_FALSE(UsageProvidersHaveTokenResult({with_tokens, neither}));
}

// The empty refresh state and provider list are still written, whereas the current provider has no
// key when there is none.
TEST(UsageResponse, EmptyAnswerWritesAnEmptyProviderList) {
  JsonWriter w;
  record::Write(w, EmptyUsageResponse(kNow, "tallymeter-display"));
  EXPECT_EQ(R"({"ok":true,"generatedAt":"2026-01-01T00:00:00Z","source":"tallymeter-display","usageMode":"used",)"
            R"("refresh":{"state":""},"tokenUsageReady":false,"tokenUsageUpdating":false,"providers":[]})",
            w.text());
}

// Session 30 turns into 70, weekly 80 into 20 and the window's 45 into 55. The provider marked
// NoReading keeps both its numbers and its "used" mode, so modes can differ within one response.
TEST(UsageResponseForDisplayMode, RemainingModeFlipsReadProvidersOnly) {
  daemon::PersistedUsage usage;
  auto read = Snapshot("codex", 30, 80);
  read.Meta.Windows = {{"session", "5h", 45, 0, 0}};
  read.Meta.Pace = {{"session", "", 0, 40, false, 0, ""}};
  auto never = Snapshot("claude", 30, 80);
  never.NoReading = true;
  usage.Providers = {read, never};

  UsageResponse r = UsageResponseForDisplayMode(false, UsageResponseFromPersisted(kNow, usage));
  EXPECT_EQ("remaining", r.UsageMode);
  const UsageProviderInfo& codex = r.Providers[0];
  EXPECT_EQ(70, codex.Session);
  EXPECT_EQ(20, codex.Weekly);
  EXPECT_EQ(55, codex.Windows[0].UsedPercent);
  EXPECT_EQ(40, codex.Pace[0].ExpectedUsedPercent) << "pace is never converted";
  EXPECT_EQ("remaining", codex.UsageMode);
  const UsageProviderInfo& claude = r.Providers[1];
  EXPECT_EQ(30, claude.Session);
  EXPECT_EQ(80, claude.Weekly);
  EXPECT_EQ("used", claude.UsageMode);

  // A second conversion must change nothing; flipping again would bring 70 back to 30.
  UsageResponse back = UsageResponseForDisplayMode(false, r);
  EXPECT_EQ(70, back.Providers[0].Session) << "already in the display's mode";
}

// Case and surrounding spaces are ignored, but the word must be whole: "remain" falls back to
// "used".
TEST(UsageModeOrDefault, OnlyRemainingIsRemaining) {
  EXPECT_EQ("remaining", UsageModeOrDefault(" Remaining "));
  EXPECT_EQ("used", UsageModeOrDefault("remain"));
  EXPECT_EQ("used", UsageModeOrDefault(""));
}

}  // namespace
}  // namespace glowdeck::providers
