// The provider selector over successive display cycles: usage growth, the
// sticky current provider, providers that go stale, drop out and come back.
#include "tallymeter/selector.hpp"

#include <gtest/gtest.h>

namespace glowdeck::tallymeter {
namespace {

struct Figures {
  int64_t session = 0;
  int64_t weekly = 0;
  int64_t session_tokens = 0;
  int64_t week_tokens = 0;
  int64_t total_tokens = 0;
  bool stale = false;
  bool unavailable = false;
  bool history_growing = false;
};

ParsedFrame Reading(std::string provider, Figures f) {
  ParsedFrame r;
  r.Provider = std::move(provider);
  r.Frame.Provider = r.Provider;
  r.Frame.Session = f.session;
  r.Frame.Weekly = f.weekly;
  r.Frame.SessionTokens = f.session_tokens;
  r.Frame.WeekTokens = f.week_tokens;
  r.Frame.TotalTokens = f.total_tokens;
  r.Frame.UsageUnavailable = f.unavailable;
  r.Stale = f.stale;
  r.TokenHistoryGrowing = f.history_growing;
  return r;
}

struct Want {
  std::string provider;
  std::string source;
  std::string reason;
  std::string activity_detail;  // "" = no activity
};

void ExpectDecision(ProviderSelector& s, const std::vector<ParsedFrame>& readings, const Want& want) {
  auto [d, found] = s.SelectWithDecision(readings);
  ASSERT_TRUE(found);
  EXPECT_EQ(want.provider, d.Selected.Provider);
  EXPECT_EQ(want.source, d.Source);
  EXPECT_EQ(want.reason, d.Reason);
  EXPECT_EQ(want.activity_detail, d.ActivityDetail);
  EXPECT_EQ(want.activity_detail.empty() ? "" : "usage-delta", d.ActivitySource);
}

TEST(ProviderSelector, FollowsUsageAcrossCycles) {
  auto s = NewProviderSelector();

  // Nothing to choose from leaves no trace.
  auto [none, found] = s->SelectWithDecision({});
  EXPECT_FALSE(found);
  EXPECT_EQ("", s->current_key());

  // First cycle: only list order is known, and a stale reading is passed over.
  ExpectDecision(*s, {Reading("a", {.total_tokens = 1000, .stale = true}), Reading("b", {.total_tokens = 5000})},
                 {"b", "tallymeter-order", "initial-provider-order", ""});
  EXPECT_EQ("b", s->current_key());

  ExpectDecision(*s, {Reading("a", {.total_tokens = 1000, .stale = true}), Reading("b", {.total_tokens = 5000})},
                 {"b", "sticky-current", "provider=b", ""});

  // Token growth decides, and outranks a larger percentage rise of another
  // provider whose token figures did not move.
  ExpectDecision(*s,
                 {Reading("a", {.session = 10, .total_tokens = 1500}),
                  Reading("b", {.session = 90, .total_tokens = 5100})},
                 {"a", "usage-delta", "provider=a score=session+0 weekly+0 sessionTokens+0 weekTokens+0 totalTokens+500",
                  "source=usage-delta score=session+0 weekly+0 sessionTokens+0 weekTokens+0 totalTokens+500"});
  EXPECT_EQ("a", s->current_key());

  // The current provider goes stale while nothing grows: first usable one.
  ExpectDecision(*s,
                 {Reading("a", {.total_tokens = 1500, .stale = true}),
                  Reading("b", {.session = 90, .total_tokens = 5100})},
                 {"b", "tallymeter-order", "current-provider-unavailable provider=a", ""});
  EXPECT_EQ("b", s->current_key());

  // a drops out of the list and is forgotten...
  ExpectDecision(*s, {Reading("b", {.session = 90, .total_tokens = 5100})}, {"b", "sticky-current", "provider=b", ""});
  // ...so its return, however large, cannot win by usage delta at once.
  ExpectDecision(*s,
                 {Reading("a", {.total_tokens = 90000}), Reading("b", {.session = 90, .total_tokens = 5100})},
                 {"b", "sticky-current", "provider=b", ""});
  // From the next cycle on its growth counts again.
  ExpectDecision(*s,
                 {Reading("a", {.total_tokens = 90600}), Reading("b", {.session = 90, .total_tokens = 5100})},
                 {"a", "usage-delta", "provider=a score=session+0 weekly+0 sessionTokens+0 weekTokens+0 totalTokens+600",
                  "source=usage-delta score=session+0 weekly+0 sessionTokens+0 weekTokens+0 totalTokens+600"});

  // The owner's choice sticks even when every reading is stale.
  s->SetCurrentProvider("  B ");
  EXPECT_EQ("b", s->current_key());
  ExpectDecision(*s,
                 {Reading("a", {.total_tokens = 90600, .stale = true}),
                  Reading("b", {.total_tokens = 5100, .unavailable = true})},
                 {"b", "sticky-current", "provider=b", ""});

  // A current provider that is not listed falls back to the default pick.
  SetCurrentProvider(s.get(), "zed");
  ExpectDecision(*s, {Reading("a", {.total_tokens = 90600}), Reading("b", {.total_tokens = 5100})},
                 {"a", "tallymeter-order", "current-provider-missing", ""});

  // Cleared: list order again.
  s->SetCurrentProvider("");
  ExpectDecision(*s, {Reading("b", {.total_tokens = 5100}), Reading("a", {.total_tokens = 90600})},
                 {"b", "tallymeter-order", "initial-provider-order", ""});
  SetCurrentProvider(nullptr, "ignored");
}

TEST(ProviderSelector, PercentagesCountOnlyWithoutComparableTokenFigures) {
  auto s = NewProviderSelector();
  // Neither side knows any token figure, so percentages speak; the earlier
  // of two equal scores wins.
  ExpectDecision(*s, {Reading("x", {.session = 40}), Reading("y", {.session = 40}), Reading("z", {.weekly = 10})},
                 {"x", "tallymeter-order", "initial-provider-order", ""});
  s->SetCurrentProvider("z");
  ExpectDecision(*s, {Reading("x", {.session = 55}), Reading("y", {.session = 55}), Reading("z", {.weekly = 10})},
                 {"x", "usage-delta", "provider=x score=session+15 weekly+0 sessionTokens+0 weekTokens+0 totalTokens+0",
                  "source=usage-delta score=session+15 weekly+0 sessionTokens+0 weekTokens+0 totalTokens+0"});
  // The activity fields describe the chosen reading's own growth even when
  // it is chosen by another rule: here x did not grow and stays current.
  ExpectDecision(*s, {Reading("x", {.session = 55}), Reading("y", {.session = 55})},
                 {"x", "sticky-current", "provider=x", ""});
}

TEST(ActivityScore, TokenAndPercentageRules) {
  struct Case {
    const char* name;
    Figures before;
    Figures now;
    ActivityScore want;
  } cases[] = {
      {"percentage rise without token figures", {.session = 40}, {.session = 55}, {.session = 15}},
      {"weekly rise", {.weekly = 20}, {.weekly = 21}, {.weekly = 1}},
      {"equal known totals mute the percentages", {.session = 40, .total_tokens = 1000},
       {.session = 55, .total_tokens = 1000}, {}},
      {"first token figure is no delta, percentages still count", {.session = 40},
       {.session = 55, .total_tokens = 8000}, {.session = 15}},
      {"shrinking totals: no signal at all", {.session = 40, .total_tokens = 8000},
       {.session = 55, .total_tokens = 7000}, {}},
      {"implausible jump: no signal at all", {.session = 40, .total_tokens = 8000},
       {.session = 55, .total_tokens = 200'008'000}, {}},
      {"largest plausible jump", {.total_tokens = 1}, {.total_tokens = 100'000'001}, {.totalTokens = 100'000'000}},
      {"all three token deltas", {.session_tokens = 10, .week_tokens = 100, .total_tokens = 1000},
       {.session = 99, .session_tokens = 15, .week_tokens = 130, .total_tokens = 1070},
       {.sessionTokens = 5, .weekTokens = 30, .totalTokens = 70}},
      {"growing history ignores token figures", {.session = 40, .total_tokens = 1000},
       {.session = 55, .total_tokens = 1000, .history_growing = true}, {.session = 15}},
      {"unavailable before: no percentage signal", {.session = 10, .unavailable = true}, {.session = 55}, {}},
      {"percentage fall", {.session = 55}, {.session = 40}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderSnapshot before = SnapshotOf(Reading("p", c.before).Frame);
    EXPECT_EQ(FormatActivityScore(c.want), FormatActivityScore(ProviderActivityScore(before, Reading("p", c.now))));
  }
}

TEST(ActivityScore, RanksTokensBeforePercentages) {
  struct Case {
    ActivityScore a, b;
    bool a_better;
  } cases[] = {
      {{.totalTokens = 1}, {.session = 100, .weekly = 100, .sessionTokens = 0}, true},
      {{.sessionTokens = 1}, {.weekTokens = 500}, true},
      {{.weekTokens = 1}, {.session = 100}, true},
      {{.session = 1}, {.weekly = 100}, true},
      {{.session = 5}, {.session = 5}, false},
      {{.sessionTokens = 1, .totalTokens = 10}, {.sessionTokens = 2, .totalTokens = 10}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatActivityScore(c.a) + " vs " + FormatActivityScore(c.b));
    EXPECT_EQ(c.a_better, c.a.BetterThan(c.b));
    EXPECT_FALSE(c.a.BetterThan(c.a));
  }
  EXPECT_FALSE(ActivityScore{}.HasSignal());
  EXPECT_TRUE(ActivityScore{.weekly = 1}.HasSignal());
}

TEST(ProviderKey, FallsBackFromProviderToFrameProviderToLabel) {
  ParsedFrame r;
  r.Provider = "  Claude ";
  r.Frame.Provider = "other";
  EXPECT_EQ("claude", ProviderKey(r));
  r.Provider = " ";
  EXPECT_EQ("other", ProviderKey(r));
  r.Frame.Provider = "";
  r.Frame.Label = " Cursor";
  EXPECT_EQ("cursor", ProviderKey(r));
  r.Frame.Label = "";
  EXPECT_EQ("", ProviderKey(r));
}

}  // namespace
}  // namespace glowdeck::tallymeter
