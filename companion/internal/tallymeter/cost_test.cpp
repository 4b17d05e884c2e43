// Token and cost statistics: reading the cost JSON (spend contracts, the
// week window, cost history and top model) and the fetch report's failure
// reasons, with an injected runner and clock and against the fake client.
#include "tallymeter/cost.hpp"

#include <gtest/gtest.h>

#include "tallymeter/fake_client_env_test.hpp"
#include "tallymeter/usage_reader.hpp"
#include "testing/fakes/fake_clock.hpp"

namespace glowdeck::tallymeter {
namespace {

using namespace std::chrono_literals;
using glowdeck::testing::FakeClock;
using glowdeck::testing::FakeReply;
using glowdeck::testing::FakeTallymeterScenario;

// 2026-03-10T15:00:00Z
const Time kCostNow = ParseRFC3339("2026-03-10T15:00:00Z").value();

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The error message
// is evaluated only when the expectation fails, so reading error() is valid there. After a failure
// the caller gets an empty record.
ParsedTokenStats MustParse(std::string_view text, Time now = kCostNow) {
  auto parsed = ParseProviderTokenStatsWithFailures(text, now);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
  return parsed.value_or(ParsedTokenStats{});
}

// Reduces the history to its keys, so one comparison checks order, duplicates and dropped days
// together.
std::vector<std::string> Days(const ProviderCostUsage& cost) {
  std::vector<std::string> out;
  for (const auto& d : cost.Daily) out.push_back(d.Day);
  return out;
}

// Each provider breaks or meets one rule of the contract reader. They share one output, which also
// shows that an unavailable provider does not disturb its neighbours.
TEST(TokenStatsReader, SpendContracts) {
  auto parsed = MustParse(R"([
    {"provider":"Codex","supported":true,"spendContract":{"historyCoverageEstablished":true,"knownZero":true,
      "daily":[{"day":"2026-03-09","totalTokens":0,"costUsd":0},{"day":"2026-03-10","totalTokens":"0"}]}},
    {"provider":"claude","supported":true,"spendContract":{"knownZero":true,
      "daily":[{"day":"2026-03-10","totalTokens":100}]}},
    {"provider":"gemini","supported":true,"spendContract":{"historyCoverageEstablished":true,
      "daily":[{"day":"2026-03-10","totalTokens":0}]}},
    {"provider":"copilot","supported":true,"spendContract":{"historyCoverageEstablished":true,
      "daily":[{"day":"2026-03-10","totalTokens":-5},{"day":"2026-03-09","totalTokens":50}]}},
    {"provider":"zed","supported":true,"spendContract":{"historyCoverageEstablished":true,
      "daily":[{"totalTokens":50}]}},
    {"provider":"cursor","supported":true,"spendContract":{"historyCoverageEstablished":"true",
      "daily":[{"day":"2026-03-10","totalTokens":10}]}},
    {"provider":"amp","supported":false,"totalTokens":99},
    {"provider":"droid","supported":true,"spendContract":{"historyCoverageEstablished":true,
      "daily":[{"day":"2026-03-02","totalTokens":400,"costUsd":1.5},{"day":"2026-03-10","totalTokens":"600","costUsd":"2.25"}]}}
  ])");
  // Unavailable is not failed: none of these entries carries an error.
  EXPECT_TRUE(parsed.failed.empty());

  // Established history of real zeros: a record that says so.
  const ProviderTokenStats& codex = parsed.stats.at("codex");
  // The id was written "Codex", and one of the two zero counts is text. Both are accepted, so
  // coverage holds.
  EXPECT_FALSE(codex.Unavailable);
  EXPECT_EQ("local", codex.Source);
  EXPECT_EQ(0, codex.TotalTokens);
  EXPECT_EQ(0, codex.WeekTokens);
  ASSERT_NE(nullptr, codex.Cost);
  // The days sum to 0 and the contract says knownZero, which is the one way a zero sum is usable.
  EXPECT_TRUE(codex.Cost->KnownZero);
  // Days without usage are dropped, yet the record exists because the rewritten entry has a
  // "daily" member.
  EXPECT_TRUE(codex.Cost->Daily.empty());
  // True through Cost alone, as the token counts are 0.
  EXPECT_TRUE(codex.HasAny());

  // No established history, zeros that are not known to be real, a negative
  // or unreadable count, a day without a date, a flag that is not a
  // boolean, or no support at all: nothing but "unavailable".
  for (const char* id : {"claude", "gemini", "copilot", "zed", "cursor", "amp"}) {
    SCOPED_TRACE(id);
    const ProviderTokenStats& s = parsed.stats.at(id);
    EXPECT_TRUE(s.Unavailable);
    // For copilot this shows that the valid day of 50 is not kept beside the negative one, and for
    // amp that its reported 99 is ignored.
    EXPECT_EQ(0, s.TotalTokens);
    EXPECT_EQ(nullptr, s.Cost);
    EXPECT_TRUE(s.HasAny());
  }

  // A usable contract becomes a local daily history.
  const ProviderTokenStats& droid = parsed.stats.at("droid");
  EXPECT_FALSE(droid.Unavailable);
  // The source is set by the rewrite; the contract itself names none.
  EXPECT_EQ("local", droid.Source);
  // 400 plus 600, the second given as text.
  EXPECT_EQ(1000, droid.TotalTokens);
  EXPECT_EQ(600, droid.WeekTokens);  // 2 March lies before the week
  ASSERT_NE(nullptr, droid.Cost);
  // The day outside the week window still belongs to the cost history.
  EXPECT_EQ((std::vector<std::string>{"2026-03-02", "2026-03-10"}), Days(*droid.Cost));
  // The rewritten entry has no time stamp, so today comes from kCostNow, 10 March, whose cost was
  // the text "2.25".
  EXPECT_DOUBLE_EQ(2.25, droid.Cost->TodayCostUSD);
  // A contract carries no cost total, so the days are added: 1.5 + 2.25.
  EXPECT_DOUBLE_EQ(3.75, droid.Cost->Last30DaysCostUSD);
  // Taken from the total that the rewrite stored, not from adding the days again.
  EXPECT_EQ(1000, droid.Cost->Last30DaysTokens);
  EXPECT_FALSE(droid.Cost->KnownZero);
  EXPECT_EQ("USD", droid.Cost->CurrencyCode);
}

// The first provider is healthy and is read before the bad contract. The failure therefore shows
// that records already collected are given up too.
TEST(TokenStatsReader, MalformedSpendContractRejectsTheWholeOutput) {
  // In turn: a list that is a number, an element that is a number, a good day followed by text,
  // and a list that is null.
  for (const char* daily : {R"(5)", R"([1])", R"([{"day":"2026-03-10","totalTokens":5}, "x"])", R"(null)"}) {
    SCOPED_TRACE(daily);
    std::string text = std::string(R"([{"provider":"codex","totalTokens":10},
      {"provider":"claude","supported":true,"spendContract":{"historyCoverageEstablished":true,"daily":)") +
                       daily + "}}]";
    auto parsed = ParseProviderTokenStatsWithFailures(text, kCostNow);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(Is(parsed.error(), ErrUnexpectedPayload()));
  }
  // An error entry's contract is never read.
  auto parsed = MustParse(R"([{"provider":"codex","totalTokens":10},
    {"provider":"claude","supported":true,"error":"boom","spendContract":{"daily":5}}])");
  // The contract here has the same wrong shape as the first case above, but the error is noticed
  // first, so the provider is merely listed and codex keeps the output valid.
  EXPECT_EQ(std::vector<std::string>{"claude"}, parsed.failed);
}

// Checks both edges of the window and which spellings of a date it accepts.
TEST(TokenStatsReader, WeekWindowStartsSixDaysBeforeTheReferenceDay) {
  // The large counts double from row to row, so a wrong sum reveals which element was counted or
  // missed.
  const char* daily = R"({"daily":[
    {"date":"2026-03-03","totalTokens":100},
    {"date":"2026-03-04","totalTokens":200},
    {"date":"2026-03-10","totalTokens":400},
    {"date":"2026-03-12","totalTokens":800},
    {"date":"2026-03-05T10:00:00Z","totalTokens":1600},
    {"date":"2026-02-30","totalTokens":3200},
    {"day":"2026-03-06","totalTokens":6400},
    {"date":"2026-03-06","totalTokens":0,"inputTokens":10,"outputTokens":5},
    "2026-03-07"]})";
  const Json entry = ParseJSON(daily).value();
  // 4 March on, later days too; not 3 March, not a date with a time part,
  // not an impossible date, not a "day" member.
  for (const char* ref : {"2026-03-10T00:00:00Z", "2026-03-10T23:59:59.999Z", "2026-03-11T01:00:00+02:00"}) {
    // The three times fall on the same UTC day: 01:00 at +02:00 on 11 March is 23:00 UTC on 10
    // March.
    SCOPED_TRACE(ref);
    // The 15 comes from input 10 plus output 5, used because that row's total is 0. The zero time
    // passed as now would move the window's start far back, so this also shows that now is not
    // consulted.
    EXPECT_EQ(200 + 400 + 800 + 15, WeekTokenTotal(entry, ParseRFC3339(ref).value(), Time{}));
  }
  // Without a reference the current day is used.
  EXPECT_EQ(100 + 200 + 400 + 800 + 15, WeekTokenTotal(entry, Time{}, ParseRFC3339("2026-03-09T12:00:00Z").value()));
  // A "daily" that is an object gives 0 and no error.
  EXPECT_EQ(0, WeekTokenTotal(ParseJSON(R"({"daily":{}})").value(), Time{}, kCostNow));

  // The dated-with-time day still counts as a cost day.
  auto parsed = MustParse(std::string(R"([{"provider":"codex","updatedAt":"2026-03-10T08:00:00Z",)") + (daily + 1) +
                          "]");
  const ProviderTokenStats& s = parsed.stats.at("codex");
  // The full parse anchors the week at updatedAt and gets the same sum as the direct calls.
  EXPECT_EQ(200 + 400 + 800 + 15, s.WeekTokens);
  // The history accepts more than the week sum does: the row with a time part and the row with
  // "day" appear, and 6 March is listed twice because rows are not merged. The impossible date and
  // the bare string stay out.
  ASSERT_NE(nullptr, s.Cost);
  EXPECT_EQ((std::vector<std::string>{"2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-06",
                                      "2026-03-10", "2026-03-12"}),
            Days(*s.Cost));
}

// Covers the two limits together with the sorting that decides what falls outside them.
TEST(TokenStatsReader, CostHistoryTopModelAndLimits) {
  // 45 days with 12 models each; the last 30 days and 8 largest models stay.
  std::string daily;
  // The rows are written newest first, from 14 February back to 1 January. Cutting without
  // sorting, or cutting at the wrong end, would keep other days.
  for (int d = 1; d <= 45; ++d) {
    // For d = 1 this is 1 January plus 44 days, which is 14 February.
    const auto day = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + std::chrono::days(45 - d);
    std::string models;
    for (int m = 1; m <= 12; ++m) {
      // Tokens rise with the number, from 10 for m01 to 120 for m12, and the costs are equal, so
      // tokens alone decide the order.
      models += fmt::format(R"({}{{"modelName":"m{:02}","totalTokens":{},"costUSD":0.5}})", m == 1 ? "" : ",", m, m * 10);
    }
    daily += fmt::format(R"({}{{"date":"{}","totalCost":1,"totalTokens":100,"modelBreakdowns":[{}]}})", d == 1 ? "" : ",",
                         FormatRFC3339(Time(day)).substr(0, 10), models);
  }
  auto parsed = MustParse(R"([{"provider":"codex","updatedAt":"2026-02-14T09:00:00Z","daily":[)" + daily + "]}]");
  const auto& cost = *parsed.stats.at("codex").Cost;
  ASSERT_EQ(30u, cost.Daily.size());
  // The newest 30 rows reach back 29 days from 14 February.
  EXPECT_EQ("2026-01-16", cost.Daily.front().Day);
  EXPECT_EQ("2026-02-14", cost.Daily.back().Day);
  ASSERT_EQ(8u, cost.Daily.back().Models.size());
  EXPECT_EQ("m12", cost.Daily.back().Models.front().Name);
  // Eight models from m12 downwards end at m05; m01 to m04 are cut.
  EXPECT_EQ("m05", cost.Daily.back().Models.back().Name);
  // One per kept day. A sum taken before the cut would be 45.
  EXPECT_DOUBLE_EQ(30, cost.Last30DaysCostUSD);
  EXPECT_EQ(3000, cost.Last30DaysTokens);  // the kept days' totals
  // Today is the day of updatedAt, 14 February, not the later day in kCostNow.
  EXPECT_DOUBLE_EQ(1, cost.TodayCostUSD);
  // Summed over the kept days, m12 has 30 times 120 tokens.
  EXPECT_EQ("m12", cost.TopModel);

  // Models: tokens, then cost, then name without case; top model summed by
  // exact name over the days.
  auto models = ParseProviderCostModels(ParseJSON(R"([
    {"name":"b","totalTokens":5,"cost":1},{"model":" A ","totalTokens":5,"cost":1},
    {"modelName":"c","totalTokens":5,"totalCost":2},{"modelName":"d","inputTokens":3,"outputTokens":4},
    {"modelName":"  "},7])")
                                                .value());
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m.Name);
  // d leads with 3 + 4 = 7 tokens. The others have 5 each, so c comes next by its higher cost, and
  // A and b tie on both and are ordered by name. The blank name and the bare number are skipped.
  EXPECT_EQ((std::vector<std::string>{"d", "c", "A", "b"}), names);

  auto days = ParseProviderCostDays(ParseJSON(R"([
    {"date":"2026-03-01","modelBreakdowns":[{"name":"gpt-5","totalTokens":100},{"name":"claude","totalTokens":80}]},
    {"date":"2026-03-02","modelBreakdowns":[{"name":"claude","totalTokens":80},{"name":"GPT-5","totalTokens":50}]},
    {"date":"2026-03-03","totalCost":0,"totalTokens":0}])")
                                          .value());
  EXPECT_EQ(2u, days.size());  // a day with no cost, tokens or models is dropped
  // claude has 80 + 80 = 160 over both days, against 100 for gpt-5, which leads the first day.
  // GPT-5 is summed as a model of its own.
  EXPECT_EQ("claude", TopModelFromCostDays(days));
  EXPECT_EQ("", TopModelFromCostDays({}));
}

// Each provider leaves out or spoils different figures, so that the reader has to take the next
// source in line.
TEST(TokenStatsReader, TokenTotalsAndCostFallbacks) {
  auto parsed = MustParse(R"([
    {"provider":"codex","sessionTokens":70,"totalTokens":0,"inputTokens":10,"outputTokens":5,
     "currency":" EUR ","updatedAt":"2026-03-10T10:00:00Z"},
    {"provider":"claude","last30DaysTokens":-1,"totalTokens":500,"sessionCostUSD":0.75,
     "daily":[{"date":"2026-03-09","totalTokens":30},{"date":"2026-03-10","totalTokens":40,"totalCost":0}]},
    {"provider":"gemini","topModel":" pro ","todayCostUSD":"0.5","totals":{"totalCost":9,"totalTokens":900},
     "daily":[{"date":"2026-03-10","totalCost":3}]},
    {"provider":"empty"}
  ])");
  const ProviderTokenStats& codex = parsed.stats.at("codex");
  // The reported total of 0 is passed over and the parts are added: 10 + 5.
  EXPECT_EQ(15, codex.TotalTokens);
  EXPECT_EQ(70, codex.SessionTokens);
  ASSERT_NE(nullptr, codex.Cost);
  EXPECT_EQ("EUR", codex.Cost->CurrencyCode);
  EXPECT_EQ(70, codex.Cost->LatestTokens);  // no latestTokens: the session's
  EXPECT_EQ(ParseRFC3339("2026-03-10T10:00:00Z").value(), codex.Cost->UpdatedAt);

  // The path search stops at the negative figure; the days fill it in.
  const auto& claude = *parsed.stats.at("claude").Cost;
  // The -1 reads as 0 and hides the 500 behind it, so the result is 30 + 40 from the days.
  EXPECT_EQ(70, claude.Last30DaysTokens);
  // The day was looked up with the current time, but that time is not recorded as the entry's own.
  EXPECT_TRUE(IsZero(claude.UpdatedAt));
  // No time stamp: today is the current UTC day, whose cost is 0, so the
  // session's cost stands in.
  EXPECT_DOUBLE_EQ(0.75, claude.TodayCostUSD);

  const auto& gemini = *parsed.stats.at("gemini").Cost;
  // A reported top model is used as given, apart from the blanks around it.
  EXPECT_EQ("pro", gemini.TopModel);
  // The day's row of 3 wins over the reported 0.5.
  EXPECT_DOUBLE_EQ(3, gemini.TodayCostUSD);
  // A reported total is kept: the day's cost of 3 neither replaces it nor is added to it.
  EXPECT_DOUBLE_EQ(9, gemini.Last30DaysCostUSD);
  EXPECT_EQ(900, gemini.Last30DaysTokens);
  EXPECT_EQ(900, parsed.stats.at("gemini").TotalTokens);

  // An entry with just an id has none of the result keys, so it gets no record and is not an error
  // either.
  EXPECT_EQ(0u, parsed.stats.count("empty"));  // nothing to say
}

// Looks at who is listed as failed, and at which error comes back when no record can be made.
TEST(TokenStatsReader, FailedProvidersAndEmptyResults) {
  auto parsed = MustParse(R"(log noise
    [{"provider":"zeta","error":{"message":"x"}},{"provider":"alpha","error":"y"},{"provider":"alpha","error":"z"},
     {"provider":"codex","supported":true,"error":"boom"},{"provider":"claude","totalTokens":12}])");
  // Text before the JSON is skipped, an error may be an object or a string, and alpha is listed
  // once although it fails twice. codex shows that a supported provider with an error is failed,
  // not unavailable.
  EXPECT_EQ((std::vector<std::string>{"alpha", "codex", "zeta"}), parsed.failed);
  EXPECT_EQ(1u, parsed.stats.size());

  // Empty input counts as no providers, while text without JSON is an error of another kind. The
  // entry that only reports an error shows that a failure with no record beside it rejects the
  // output.
  struct Case {
    const char* text;
    const Error* want;  // sentinel, or null for "any other error"
  } cases[] = {
      {"", &ErrNoProviders()},
      {"[]", &ErrNoProviders()},
      {R"({"providers":[]})", &ErrNoProviders()},
      {R"([{"provider":"codex","supported":true,"error":"boom"}])", &ErrUnexpectedPayload()},
      {R"([{"provider":"codex"},{"id":""},3])", &ErrUnexpectedPayload()},
      {"no json here", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseProviderTokenStatsWithFailures(c.text, kCostNow);
    ASSERT_FALSE(r.has_value());
    if (c.want) {
      EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Message();
    } else {
      // The extraction's own error has to come through unchanged in kind, so neither sentinel may
      // match it.
      EXPECT_FALSE(Is(r.error(), ErrNoProviders()) || Is(r.error(), ErrUnexpectedPayload()));
    }
  }
}

// Several rows give evidence for two reasons at once, so they fail if the order of the checks
// changes.
TEST(TokenStatsFailureReason, FirstMatchWins) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // A timeout of zero gives a context that has already expired, without any waiting.
  auto [expired, release] = WithTimeout(Context::Background(), 0ns);
  // The cancelled context is paired with a deadline error and must still win. The rows at 119 s
  // and 118.999 s sit on either side of the one-second margin, and the last row shows that a
  // timeout of zero turns the margin rule off even after 500 s.
  struct Case {
    const char* name;
    Context ctx;
    Error err;
    Duration elapsed;
    Duration timeout;
    std::string want;
  } cases[] = {
      {"context expired", expired, NewError("exit status 1"), 0s, 120s, "timeout"},
      {"context cancelled", cancelled, DeadlineExceeded(), 0s, 120s, "canceled"},
      {"deadline error", Context::Background(), Wrap("run", DeadlineExceeded()), 0s, 120s, "timeout"},
      {"cancellation error", Context::Background(), Wrap("run", ContextCanceled()), 0s, 120s, "canceled"},
      {"nearly out of time", Context::Background(), NewError("exit status 1"), 119s, 120s, "timeout"},
      {"with time to spare", Context::Background(), NewError("exit status 1"), 118s + 999ms, 120s, "cost"},
      {"no timeout", Context::Background(), NewError("exit status 1"), 500s, 0s, "cost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, TokenStatsFailureReason(c.ctx, c.err, c.elapsed, c.timeout, "cost"));
  }
  release();
}

// One good entry and two failing ones, gemini before claude, so that sorted output differs from
// input order.
const char* kCostJSON =
    R"([{"provider":"codex","sessionTokens":40,"totalTokens":900},{"provider":"gemini","error":"no"},
        {"provider":"claude","error":"no"}])";

TEST(FetchProviderTokenStats, ReportsEveryOutcome) {
  // The defaults describe a step that succeeds at once, so a row names just what differs.
  // Designated initializers must follow the order of these members.
  struct Case {
    const char* name;
    bool binary_ok = true;
    bool version_ok = true;
    Duration run_takes{};
    CommandOutcome outcome;
    bool cancel_first = false;
    std::string reason;
    bool ok = false;
  } cases[] = {
      {.name = "no client", .binary_ok = false, .reason = "binary"},
      {.name = "old client", .version_ok = false, .reason = "version"},
      {.name = "timed out", .outcome = {"", DeadlineExceeded()}, .reason = "timeout"},
      {.name = "cancelled", .outcome = {"", ContextCanceled()}, .reason = "canceled"},
      {.name = "failed late", .run_takes = 119500ms, .outcome = {"", NewError("exit status 1")}, .reason = "timeout"},
      {.name = "failed at once despite JSON", .outcome = {kCostJSON, NewError("exit status 2")}, .reason = "cost"},
      {.name = "caller gave up", .outcome = {"", NewError("signal: killed")}, .cancel_first = true, .reason = "canceled"},
      {.name = "no output", .outcome = {"", std::nullopt}, .reason = "no_providers", .ok = true},
      {.name = "unreadable", .outcome = {"cost: no such thing", std::nullopt}, .reason = "parse"},
      {.name = "every entry failed", .outcome = {R"([{"provider":"a","error":"x"}])", std::nullopt}, .reason = "parse"},
      {.name = "success", .run_takes = 3s, .outcome = {kCostJSON, std::nullopt}, .reason = "success", .ok = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancel_first) cancel();
    int runs = 0;
    TokenStatsOptions options;
    options.clock = &clock;
    // Takes 1 ms and the version check 2 ms, so a duration stored in the wrong field would be
    // noticed. The clock moves before the failure, since failed steps are timed too.
    options.find_binary = [&]() -> Result<std::string> {
      clock.Advance(1ms);
      if (!c.binary_ok) return Fail(NewError("could not find Tallymeter CLI binary"));
      return std::string("/opt/tallymeter-cli");
    };
    options.check_version = [&](const Context&, const std::string& path) -> Status {
      EXPECT_EQ("/opt/tallymeter-cli", path);
      clock.Advance(2ms);
      if (!c.version_ok) return Fail(NewError("Tallymeter 0.22 is too old; need >= 0.23"));
      return Ok();
    };
    options.run = [&](const Context&, Duration timeout, const std::string& path, const std::vector<std::string>& args) {
      ++runs;
      // The runner must be given the 120 s limit, the same value the failure reason is later
      // judged by.
      EXPECT_EQ(120s, timeout);
      EXPECT_EQ("/opt/tallymeter-cli", path);
      EXPECT_EQ((std::vector<std::string>{"cost", "--json", "--days", "30", "--provider", "all"}), args);
      clock.Advance(c.run_takes);
      // The "failed late" row reaches this after 119.5 s. That is past the 119 s mark, so its
      // plain exit error is reported as a timeout.
      return c.outcome;
    };
    auto fetched = FetchProviderTokenStatsWithReport(ctx, options);
    const auto& report = fetched.report;
    EXPECT_EQ(c.reason, report.Reason);
    EXPECT_EQ(c.ok, report.OK);
    // The map is present exactly when OK is set.
    EXPECT_EQ(c.ok, fetched.stats.has_value());
    EXPECT_EQ(1ms, report.BinaryDuration);
    // A step that was not reached leaves its duration at zero.
    EXPECT_EQ(c.binary_ok ? 2ms : 0ms, report.VersionDuration);
    // Nothing may be run after the search or the version check has failed.
    EXPECT_EQ(c.binary_ok && c.version_ok ? 1 : 0, runs);
    // Rows that fail before the run leave run_takes at zero, so the same comparison holds for
    // them.
    EXPECT_EQ(c.run_takes, report.CostDuration);
    if (c.reason == "no_providers") {
      // The map exists but is empty, which sets this outcome apart from a failure.
      EXPECT_TRUE(fetched.stats->empty());
      EXPECT_EQ(0, report.ProviderCount);
    }
    if (c.reason == "success") {
      // Counts codex alone; the two failed providers are reported separately.
      EXPECT_EQ(1, report.ProviderCount);
      // Sorted, although the input has gemini first.
      EXPECT_EQ((std::vector<std::string>{"claude", "gemini"}), report.FailedProviders);
      EXPECT_EQ(40, fetched.stats->at("codex").SessionTokens);
      auto [stats, ok] = FetchProviderTokenStats(ctx, options);
      EXPECT_TRUE(ok);
      EXPECT_EQ(1u, stats->size());
    } else {
      EXPECT_TRUE(report.FailedProviders.empty());
    }
    cancel();
  }
}

// Uses the default options, so the real search, version check and runner are exercised against the
// fake client.
class TokenStatsEndToEnd : public FakeClientEnv {};

TEST_F(TokenStatsEndToEnd, RunsTheCostCommandOfTheClient) {
  // The version line has to satisfy the real minimum check, or the fetch would end before the cost
  // command.
  Write(FakeTallymeterScenario().Version("tallymeter-cli v0.23.0").Command("cost", FakeReply{.stdout_text = kCostJSON}));
  auto fetched = FetchProviderTokenStatsWithReport(Context::Background());
  EXPECT_EQ("success", fetched.report.Reason);
  ASSERT_TRUE(fetched.stats.has_value());
  EXPECT_EQ(900, fetched.stats->at("codex").TotalTokens);
  // The exact list shows the order of the two calls and that nothing else was started.
  EXPECT_EQ((std::vector<std::string>{"--version", "cost --json --days 30 --provider all"}), Calls());

  // The client prints its figures but then reports a failure.
  Write(FakeTallymeterScenario().Command("cost", FakeReply{.stdout_text = kCostJSON, .exit_code = 3}));
  fetched = FetchProviderTokenStatsWithReport(Context::Background());
  // The run ends long before the 119 s mark and the context is still live, so the fallback reason
  // applies. The figures it printed are discarded.
  EXPECT_EQ("cost", fetched.report.Reason);
  EXPECT_FALSE(fetched.stats.has_value());

  // The caller's deadline ends a slow run.
  Write(FakeTallymeterScenario().Command("cost", FakeReply{.stdout_text = kCostJSON, .delay_ms = 5000}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  fetched = FetchProviderTokenStatsWithReport(ctx);
  cancel();
  // The reason comes from the caller's 300 ms deadline; the command's own limit of 120 s is
  // nowhere near.
  EXPECT_EQ("timeout", fetched.report.Reason);
  // The client would have taken 5 s, so a shorter run shows that it was ended and not waited for.
  EXPECT_LT(fetched.report.CostDuration, 5s);
}

}  // namespace
}  // namespace glowdeck::tallymeter
