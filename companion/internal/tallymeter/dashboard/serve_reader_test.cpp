/*
 * Runs the dashboard reader against a scripted serve child and checks the frames, the child's
 * request log and the cache left behind. The fixture starts the child, fetches with its own cache,
 * and then reads that cache the way a command-line style caller would. Cache time is a plain
 * member that tests move by hand, so expiry needs no waiting. The last three tests call the
 * exposed parts directly, without a child.
 */
#include "tallymeter/dashboard/serve_reader.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "tallymeter/dashboard/serve_test_env.hpp"
#include "tallymeter/provider_status.hpp"

namespace glowdeck::tallymeter {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using glowdeck::testing::FakeRoute;
using glowdeck::testing::FakeServe;

const Time kGenerated = FromUnix(1767225600);  // 2026-01-01T00:00:00Z

// The values sit on edges: 49.5 and 50.5 for rounding, a reset with a fraction of a second, a
// reset already past, and a spare window that the usage reply does not mention. The id "Codex"
// differs in case from the usage reply, and "claude" has no update time, name or reset.
constexpr char kSnapshot[] = R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","staleAfterSeconds":600,
  "providers":[
    {"id":"Codex","name":" Codex ","updatedAt":"2025-12-31T23:59:00Z","windows":[
      {"kind":"session","label":"Session","usedPercent":49.5,"resetAt":"2026-01-01T00:01:30.9Z"},
      {"kind":"weekly","label":"Weekly","usedPercent":50.5,"resetAt":"2025-12-31T23:00:00Z"},
      {"kind":"spare","label":"Spare","usedPercent":5}]},
    {"id":"claude","windows":[{"kind":"session","label":"Session","usedPercent":10}]},
    {"id":"gemini","error":{"message":"Google no longer supports Gemini CLI OAuth"},"windows":[]}]})";

// Uses both spellings, windowMinutes and window_minutes, and the test expects both to be read.
constexpr char kCodexUsage[] =
    R"([{"provider":"codex","usage":{"primary":{"usedPercent":49.5,"windowMinutes":300},
        "secondary":{"usedPercent":50.5,"window_minutes":10080}}}])";
// A bare object instead of a list, so this reply shape is covered too.
constexpr char kGeminiUsage[] =
    R"({"provider":"gemini","error":{"message":"Google no longer supports Gemini CLI OAuth"}})";

class ServeReaderTest : public ServeEnv {
 protected:
  // A cache whose clock stands just after the snapshot was made.
  ServeReaderTest() : cache_([this] { return cache_now_; }) {}

  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. A child
  // that never gets healthy yields a blank info, which the fetch then refuses.
  DashboardServeInfo StartChild(FakeServe serve) {
    Write(serve);
    auto s = Supervise();
    auto info = WaitHealthy(*s);
    EXPECT_TRUE(info.has_value());
    return info.value_or(DashboardServeInfo{});
  }

  // The passed time is 5 seconds after the snapshot's. A countdown taken from the wrong reference
  // would therefore show 85 instead of 90. Client and clock are left to their defaults.
  Result<std::vector<ParsedFrame>> Fetch(const DashboardServeInfo& info) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(20));
    auto r = FetchDashboardProvidersWith(ctx, info, kGenerated + seconds(5), {.cache = &cache_});
    cancel();
    return r;
  }

  // Gives nullopt on a miss, which tests use to tell an emptied cache from a filled one.
  std::optional<std::string> Cached(std::vector<std::string> ids) {
    std::vector<ProviderSetting> settings;
    for (auto& id : ids) settings.push_back({.ID = id, .Enabled = true});
    return cache_.Answer(WithServeReading(Context::Background()), settings);
  }

  // "claude" has no usage route on purpose: its request gets a 404 while the others succeed.
  static FakeServe Scripted() {
    return FakeServe{.snapshot = FakeRoute{.body = kSnapshot},
                     .usage = {{"Codex", FakeRoute{.body = kCodexUsage}}, {"gemini", FakeRoute{.body = kGeminiUsage}}}};
  }

  // The cache's clock callback reads this at each call, so assigning to it moves cache time at
  // once.
  Time cache_now_ = kGenerated + seconds(10);  // read on the test's thread only
  ServeUsageCache cache_;
};

TEST_F(ServeReaderTest, BuildsFramesFromSnapshotAndUsage) {
  auto info = StartChild(Scripted());
  auto frames = Fetch(info);
  ASSERT_TRUE(frames.has_value()) << frames.error().Message();
  ASSERT_EQ(3u, frames->size());

  const ParsedFrame& codex = (*frames)[0];
  EXPECT_EQ("codex", codex.Provider);
  EXPECT_EQ("tallymeter-dashboard", codex.Source);
  EXPECT_EQ(2, codex.Frame.V);
  EXPECT_EQ("codex", codex.Frame.Provider);
  EXPECT_EQ("Codex", codex.Frame.Label);
  // Percentages round half away from zero; countdowns run from generatedAt.
  EXPECT_EQ((std::vector<protocol::UsageWindow>{{"session", "Session", 50, 90}, {"weekly", "Weekly", 51, 0}}),
            codex.Frame.UsageWindows);
  EXPECT_EQ(50, codex.Frame.Session);
  EXPECT_EQ(51, codex.Frame.Weekly);
  EXPECT_EQ(90, codex.Frame.ResetSec);
  EXPECT_FALSE(codex.Frame.UsageUnavailable);
  // The lengths 300 and 10080 come from the usage reply, since the snapshot windows carry none.
  // The spare window is gone here as well as in the frame.
  EXPECT_EQ((std::vector<UsageWindow>{{"session", "Session", 50, 90, 300}, {"weekly", "Weekly", 51, 0, 10080}}),
            codex.Meta.Windows);
  EXPECT_EQ(kGenerated, codex.CollectedAt);
  EXPECT_EQ(kGenerated - seconds(60), codex.ActivityObservedAt);
  EXPECT_FALSE(codex.Stale);
  EXPECT_FALSE(codex.Terminal);

  // No usage entry (404): unavailable and stale; the fetch still succeeds.
  const ParsedFrame& claude = (*frames)[1];
  // The snapshot gives no name for this provider, so the label is derived from its key.
  EXPECT_EQ(HumanLabel("claude"), claude.Frame.Label);
  EXPECT_TRUE(claude.Frame.UsageUnavailable);
  EXPECT_TRUE(claude.Frame.UsageWindows.empty());
  EXPECT_EQ(0, claude.Frame.Session);
  EXPECT_TRUE(claude.Meta.Windows.empty());
  EXPECT_TRUE(claude.Stale);

  const ParsedFrame& gemini = (*frames)[2];
  EXPECT_TRUE(gemini.Frame.UsageUnavailable);
  EXPECT_TRUE(gemini.Stale);
  EXPECT_TRUE(gemini.Terminal);

  // Every data request carried the token; one usage request per provider.
  std::multiset<std::string> queries;
  for (const auto& r : ServeLog()) {
    // Health checks come from the supervisor at its own pace, so counting them would make the log
    // comparison unstable.
    if (r.path == "/health") continue;
    EXPECT_EQ("ok", r.auth) << r.path;
    queries.insert(r.path + "?" + r.query);
  }
  // A multiset, because the usage requests may arrive in a different order and a repeated one must
  // still be noticed. The id goes out as the snapshot spells it.
  EXPECT_EQ((std::multiset<std::string>{"/dashboard/v1/snapshot?", "/usage?provider=Codex", "/usage?provider=claude",
                                        "/usage?provider=gemini"}),
            queries);

  // The child's objects now answer command-line style reads.
  EXPECT_EQ(
      R"([{"provider":"codex","usage":{"primary":{"usedPercent":49.5,"windowMinutes":300},"secondary":{"usedPercent":50.5,"window_minutes":10080}}},)"
      R"({"error":{"message":"Google no longer supports Gemini CLI OAuth"},"provider":"gemini"}])",
      Cached({"codex", "gemini"}).value_or("miss"));
  // "claude" left no entry, and one missing provider turns the whole answer into a miss.
  EXPECT_EQ(std::nullopt, Cached({"codex", "claude"}));

  // They stay fresh for the snapshot's staleAfterSeconds, far beyond the
  // default time to live.
  cache_now_ = kGenerated + seconds(600);
  // At exactly 600 seconds the entry still answers; one second later it does not.
  EXPECT_NE(std::nullopt, Cached({"codex"}));
  cache_now_ = kGenerated + seconds(601);
  EXPECT_EQ(std::nullopt, Cached({"codex"}));
}

// Both cases get a good snapshot, so the failure arises in the usage step.
TEST_F(ServeReaderTest, EveryUsageRequestFailingFailsTheFetchAndEmptiesTheCache) {
  struct Case {
    const char* name;
    std::map<std::string, FakeRoute> usage;
    std::vector<std::string> errors;  // any one of them: the requests run side by side
  };
  const Case cases[] = {
      {"no usage route", {}, {"GET /usage returned HTTP 404"}},
      // A body about some other provider is no answer for the one asked.
      {"answers without the asked provider",
       {{"*", FakeRoute{.body = R"([{"provider":"zed","usage":{"primary":{"usedPercent":5}}}])"}}},
       {R"(dashboard usage has no entry for provider "Codex")", R"(dashboard usage has no entry for provider "claude")",
        R"(dashboard usage has no entry for provider "gemini")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServe serve = Scripted();
    serve.usage = c.usage;
    auto info = StartChild(serve);
    // Seeded with an entry that is still fresh at the cache's time, 10 seconds after the snapshot.
    // The miss checked below can then only come from the failed fetch.
    ASSERT_TRUE(cache_.Store(cache_.Generation(), {{"codex", "{}"}}, kGenerated, seconds(600)));
    auto frames = Fetch(info);
    ASSERT_FALSE(frames.has_value());
    EXPECT_NE(c.errors.end(), std::find(c.errors.begin(), c.errors.end(), frames.error().Message()))
        << frames.error().Message();
    EXPECT_EQ(std::nullopt, Cached({"codex"}));
  }
}

// The refusal comes on the first data request, so the error names the snapshot path and the fetch
// ends before asking for usage.
TEST_F(ServeReaderTest, WrongTokenIsRefusedByTheChild) {
  auto info = StartChild(Scripted());
  info.Token = std::string(64, '0');
  auto frames = Fetch(info);
  ASSERT_FALSE(frames.has_value());
  EXPECT_EQ("GET /dashboard/v1/snapshot returned HTTP 401", frames.error().Message());
  // The supervisor's health checks go on beside the fetch; find its request.
  auto log = ServeLog();
  auto snapshot = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.path == "/dashboard/v1/snapshot"; });
  ASSERT_NE(log.end(), snapshot);
  EXPECT_EQ("wrong", snapshot->auth);
}

TEST_F(ServeReaderTest, UnusableChildIsNotAsked) {
  auto info = StartChild(Scripted());
  // Gives the refused fetches something to empty, as checked at the end.
  ASSERT_TRUE(cache_.Store(cache_.Generation(), {{"codex", "{}"}}, kGenerated, seconds(600)));
  const size_t before = ServeLog().size();
  // Each round starts from a copy of the good info and switches off one flag, so either flag alone
  // must be enough to refuse.
  for (auto broken : {&DashboardServeInfo::Healthy, &DashboardServeInfo::Running}) {
    DashboardServeInfo i = info;
    i.*broken = false;
    EXPECT_EQ("dashboard serve unavailable", Fetch(i).error().Message());
  }
  DashboardServeInfo blank = info;
  // Not empty until trimmed, which checks that blanks do not count as a token.
  blank.Token = "  ";
  EXPECT_TRUE(Is(Fetch(blank).error(), ErrDashboardServeUnavailable()));
  size_t data_requests = 0;
  auto log = ServeLog();
  // Looks only at requests logged after the child was started and leaves out health checks, which
  // may go on meanwhile.
  for (size_t i = before; i < log.size(); ++i) data_requests += log[i].path != "/health";
  EXPECT_EQ(0u, data_requests);
  EXPECT_EQ(std::nullopt, Cached({"codex"}));
}

TEST_F(ServeReaderTest, ForgetDuringAFetchWinsOverItsStore) {
  FakeServe serve = Scripted();
  // Holds the fetch open between its reading of the cache generation and its store, leaving room
  // for the Forget.
  serve.usage["Codex"].delay_ms = 600;
  auto info = StartChild(serve);

  std::optional<Result<std::vector<ParsedFrame>>> got;
  std::thread fetch([&] { got = Fetch(info); });
  // Bounded wait until the delayed usage request has reached the child.
  bool in_flight = false;
  // Up to 500 rounds of 10 milliseconds, so about five seconds plus the time spent reading the
  // log.
  for (int i = 0; i < 500 && !in_flight; ++i) {
    for (const auto& r : ServeLog()) in_flight |= r.query == "provider=Codex";
    if (!in_flight) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(in_flight);
  // The fetch already holds the older generation, so its later store is turned away.
  cache_.Forget();
  fetch.join();
  ASSERT_TRUE(got.has_value());
  // Losing the store does not fail the fetch: the caller still gets three frames.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(3u, (*got)->size());
  EXPECT_EQ(std::nullopt, Cached({"codex"}));

  // Without a forget the same fetch is stored.
  ASSERT_TRUE(Fetch(info).has_value());
  EXPECT_NE(std::nullopt, Cached({"codex"}));
}

TEST(ServeUsageItemTest, KeepsErrorsAndUsageOnly) {
  dashboard::DashboardProvider plain{.ID = "Codex"};
  // Error holds JSON text, hence the inner quotes: it parses to a string. The angle brackets show
  // that the writer escapes them.
  dashboard::DashboardProvider failing{.ID = "Codex", .Error = R"("boom <now>")"};
  // "usage" is written before "provider" here, so the expected text proves that members come out
  // sorted.
  const Json usage = Json::parse(R"({"usage":{"primary":{"usedPercent":5}},"provider":"codex"})");
  const Json bare = Json::parse(R"({"provider":"codex"})");
  const Json error = Json::parse(R"({"provider":"codex","error":"expired"})");
  struct Case {
    const char* name;
    const Json* raw;
    bool available;
    const dashboard::DashboardProvider& provider;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing", nullptr, true, plain, std::nullopt},
      {"usage", &usage, true, plain, R"({"provider":"codex","usage":{"primary":{"usedPercent":5}}})"},
      {"no usage while available", &bare, true, plain, std::nullopt},
      {"no usage while unavailable", &bare, false, plain, R"({"provider":"codex"})"},
      {"snapshot error replaces", &bare, false, failing, R"({"error":"boom \u003cnow\u003e","provider":"Codex"})"},
      {"snapshot error without object", nullptr, false, failing,
       R"({"error":"boom \u003cnow\u003e","provider":"Codex"})"},
      {"child's error kept", &error, false, failing, R"({"error":"expired","provider":"codex"})"},
  };
  // When the snapshot error is used, the entry carries the snapshot's "Codex"; a kept child object
  // retains its own "codex".
  for (const auto& c : cases) EXPECT_EQ(c.want, ServeUsageItem(c.raw, c.available, c.provider)) << c.name;
}

// Covers both accepted shapes, the step from a blank message to kind, and 42, which is valid JSON
// but neither an object nor a string.
TEST(ProviderErrorTerminalTest, OnlyUnsupportedIsTerminal) {
  struct Case {
    const char* raw;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"not json", false},
      {R"({"message":"Google no longer supports Gemini CLI OAuth"})", true},
      {R"({"message":" ","kind":"no longer supports gemini cli oauth"})", true},
      {R"("Google no longer supports Gemini CLI OAuth")", true},
      {R"({"message":"token expired"})", false},
      {"42", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, ProviderErrorJSONIsTerminal(c.raw)) << c.raw;
}

// The reset lies 100 seconds after the base time and now lies 40 after it, so 60 remain. The
// missing generation time is still passed on as zero in CollectedAt.
TEST(ParsedFrameTest, CountdownsFallBackToNowWithoutAGenerationTime) {
  dashboard::NormalizedProvider normalized{
      .ID = "codex", .Windows = {{.ID = "session", .Label = "S", .UsedPercent = 12.4, .ResetAt = kGenerated + seconds(100)}}};
  auto frame = ParsedFrameFromDashboardProvider(normalized, {.ID = "codex"}, kGenerated + seconds(40), Time{}, "");
  EXPECT_EQ(60, frame.Frame.ResetSec);
  EXPECT_EQ(12, frame.Frame.Session);
  EXPECT_TRUE(IsZero(frame.CollectedAt));
  // With a single window there is no second one to fill Weekly, and the frame says so instead of
  // showing a real-looking 0.
  EXPECT_TRUE(frame.Frame.WeeklyUnavailable);
}

}  // namespace
}  // namespace glowdeck::tallymeter
