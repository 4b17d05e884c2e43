/*
 * Checks both usage files from the outside: exact bytes on disk, what reads back, and what expiry
 * does to it. Each file test works in its own temporary home and puts content there either through
 * the Persist functions or, for damaged and unusual files, through WriteText, then calls the Load
 * functions on the same home. The persisted-usage test needs both files at once, since the
 * snapshots supply the providers and the last good frame names the current one. Times hang off the
 * fixed kNow and settings come from MapEnv, so neither the clock nor the process environment
 * affects the freshness results.
 */
#include "daemon/usage_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "daemon/test_fakes.hpp"

namespace glowdeck::daemon {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testfakes::MapEnv;
using glowdeck::testing::TempDir;

const Time kNow = FromUnix(1767225600);  // 2026-01-01T00:00:00Z

// A failed read comes back as the error message in angle brackets, so a comparison with the
// expected text fails and shows the reason.
std::string ReadText(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<" + data.error().Message() + ">";
}

// Creates the parent folder first, because tests call this before any Persist function has run. A
// failed ASSERT here leaves only this helper, not the calling test, though the test is still
// marked as failed.
void WriteText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(MakeDirs(filepath::Dir(path)));
  ASSERT_TRUE(WriteFilePlain(path, text));
}

// st starts zeroed, so if stat fails the result is 0 and a check for 0644 fails too. The mask
// drops the file type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Provider and session are stored as given, so a caller can pass untidy values to see them
// normalised. The label is Claude for every provider; a test that cares sets its own.
protocol::Frame UsageFrame(std::string provider, int64_t session) {
  protocol::Frame f;
  f.V = 2;
  f.Provider = provider;
  f.Label = "Claude";
  f.Session = session;
  f.Weekly = 7;
  return f;
}

TEST(LastGoodFileTest, GoldenFileAndReadBack) {
  TempDir home;
  // The input is untidy on purpose: " claude " must reach the disk as "claude" and session 142 as
  // 100, so normalising happens before the write and not only on reading. The 250000000
  // nanoseconds are written as .25, without trailing zeros.
  ASSERT_TRUE(PersistLastGood(home.path(), FromUnix(1767225600, 250000000), UsageFrame(" claude ", 142)));
  std::string path = LastGoodFramePath(home.path());
  EXPECT_EQ(ReadText(path),
            R"({"savedAt":"2026-01-01T00:00:00.25Z","frame":{"v":2,"provider":"claude","label":"Claude","session":100,"weekly":7}})");
  EXPECT_EQ(ModeOf(path), 0644);

  auto stored = LoadPersistedLastGoodAnyAge(home.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->savedAt, FromUnix(1767225600, 250000000));
  EXPECT_EQ(stored->frame.Provider, "claude");
  EXPECT_EQ(stored->frame.Session, 100);
}

TEST(LastGoodFileTest, ErrorFramesAreNeitherWrittenNorRead) {
  TempDir home;
  protocol::Frame error_frame;
  error_frame.V = 1;
  error_frame.Error = "runtime/no-providers";
  ASSERT_TRUE(PersistLastGood(home.path(), kNow, error_frame));
  EXPECT_FALSE(FileExists(LastGoodFramePath(home.path())));

  // Written by hand because PersistLastGood skips error frames; this shows that the reader rejects
  // them as well.
  WriteText(LastGoodFramePath(home.path()), R"({"savedAt":"2026-01-01T00:00:00Z","frame":{"v":1,"error":"x"}})");
  EXPECT_FALSE(LoadPersistedLastGoodAnyAge(home.path()));

  // Cut off inside a key, as an interrupted in-place write could leave it; it must read as nothing
  // stored.
  WriteText(LastGoodFramePath(home.path()), R"({"savedAt":"2026-01-01T00:00:00Z","frame":{"v":2,"prov)");
  EXPECT_FALSE(LoadPersistedLastGoodAnyAge(home.path()));

  // A zero time or no home writes nothing and is no error.
  EXPECT_TRUE(PersistLastGood(home.path(), Time{}, UsageFrame("codex", 1)));
  EXPECT_TRUE(PersistLastGood("", kNow, UsageFrame("codex", 1)));
  EXPECT_FALSE(LoadPersistedLastGoodAnyAge(""));
}

TEST(LastGoodFileTest, FreshnessFollowsTheMaximumAge) {
  TempDir home;
  Time week_ago = kNow - hours(24 * 7);
  ASSERT_TRUE(PersistLastGood(home.path(), week_ago, UsageFrame("codex", 5)));
  // The age equals the limit exactly, 7 * 24 = 168 hours, and the limit is inclusive.
  EXPECT_TRUE(LoadPersistedLastGood(home.path(), kNow, MapEnv({{kLastGoodMaxAgeEnv, "168h"}})));
  // Zero and negative ages never count as a valid maximum. " 168h" shows that the leading space is
  // not trimmed away: read as 168h, it would make this frame fresh, as just above.
  for (const char* value : {"0s", "-1h", " 168h", "soon"}) {
    EXPECT_FALSE(LoadPersistedLastGood(home.path(), kNow, MapEnv({{kLastGoodMaxAgeEnv, value}}))) << value;
  }
  // With the variable unset the default applies, which must allow at least ten minutes.
  EXPECT_TRUE(LoadPersistedLastGood(home.path(), week_ago + minutes(10), MapEnv({})));

  ASSERT_TRUE(ClearPersistedLastGood(home.path()));
  EXPECT_FALSE(FileExists(LastGoodFramePath(home.path())));
  EXPECT_TRUE(ClearPersistedLastGood(home.path()));
}

// At kNow this frame is about 348 years old, while a signed 64-bit count of nanoseconds reaches
// only about 292. A plain subtraction could wrap to a negative age, which would look like a time
// in the future and so count as fresh.
TEST(LastGoodFileTest, FrameFromTheEarliestStorableTimeIsNotFresh) {
  TempDir home;
  WriteText(LastGoodFramePath(home.path()),
            R"({"savedAt":"1677-09-21T00:12:44Z","frame":{"v":2,"provider":"claude","session":5}})");
  ASSERT_TRUE(LoadPersistedLastGoodAnyAge(home.path()));
  EXPECT_FALSE(LoadPersistedLastGood(home.path(), kNow, MapEnv({}))) << "an age beyond any duration is not fresh";
}

TEST(FreshnessTest, IsLastGoodFreshAt) {
  Duration max = minutes(10);
  EXPECT_TRUE(IsLastGoodFreshAt(kNow - max, kNow, max));
  // One nanosecond past the limit is enough to lose freshness, while the line above, exactly at
  // the limit, keeps it.
  EXPECT_FALSE(IsLastGoodFreshAt(kNow - max - std::chrono::nanoseconds(1), kNow, max));
  EXPECT_TRUE(IsLastGoodFreshAt(kNow + hours(1), kNow, max));
  EXPECT_FALSE(IsLastGoodFreshAt(Time{}, kNow, max));
  EXPECT_FALSE(IsLastGoodFreshAt(kNow, Time{}, max));
  EXPECT_FALSE(IsLastGoodFreshAt(kNow, kNow, Duration::zero()));
  ASSERT_TRUE(ParseRFC3339("1677-09-21T00:12:44Z") && ParseRFC3339("2262-04-11T23:47:15Z"));
  const Time earliest = *ParseRFC3339("1677-09-21T00:12:44Z");
  const Time latest = *ParseRFC3339("2262-04-11T23:47:15Z");
  // The two times lie about 584 years apart, so the true age is far over the 100-year limit even
  // though the difference does not fit a 64-bit nanosecond count. The next check swaps them, and
  // the same gap must then read as a future time.
  EXPECT_FALSE(IsLastGoodFreshAt(earliest, latest, hours(24 * 365 * 100)));
  EXPECT_TRUE(IsLastGoodFreshAt(latest, earliest, max)) << "a time ahead of now stays fresh";
}

// The values are picked to be told apart in the golden text. Provider is "Claude" with a capital,
// to be lowercased on writing, and the 5000 nanoseconds appear as .000005. TokenStatsCollected is
// about 50 seconds later than Collected, which the expiry test relies on to let usage expire
// before the statistics.
ProviderSnapshot FullSnapshot() {
  ProviderSnapshot s;
  s.Provider = "Claude";
  s.Frame = UsageFrame("claude", 42);
  s.Frame.SessionTokens = 1200;
  s.Frame.TokenTotalsKnown = true;
  s.Source = "tallymeter-usage-json";
  s.Meta.Windows = {{"session", "Session", 42, 600, 300}};
  s.Meta.Status = tallymeter::ProviderStatus{"minor", "Degraded", FromUnix(1767225000), "https://status.example"};
  auto cost = std::make_shared<tallymeter::ProviderCostUsage>();
  cost->CurrencyCode = "USD";
  cost->TodayCostUSD = 1.5;
  cost->LatestTokens = 10;
  cost->Daily = {{"2025-12-31", 0.25, 900, {{"opus", 900, 0.25}}}};
  s.Meta.Cost = cost;
  s.Collected = FromUnix(1767225500);
  s.Retained = true;
  s.TokenStatsCollected = FromUnix(1767225550, 5000);
  s.TokenHistorySettled = true;
  return s;
}

TEST(SnapshotFileTest, GoldenFile) {
  TempDir home;
  // Sets no Provider and leaves most fields empty, to show which ones are omitted (source,
  // retained), which are written as null (the parts of meta) and which as the zero time
  // 0001-01-01T00:00:00Z. The entry still gets "codex" as its provider.
  ProviderSnapshot bare;
  bare.Frame = UsageFrame("codex", 3);
  bare.Frame.Label = "Codex";
  bare.Collected = FromUnix(1767225600);
  bare.Terminal = true;
  bare.NoReading = true;
  ProviderSnapshot broken;
  broken.Frame.Error = "runtime/no-providers";
  SnapshotMap map{{"codex", bare}, {"claude", FullSnapshot()}, {"cursor", broken}};
  // The cycle's 3 and 2 are written as given, not counted from the list. The broken entry is left
  // out without failing the write.
  ASSERT_TRUE(PersistProviderSnapshots(home.path(), map, CollectorCycle{FromUnix(1767225600), 3, 2}, kNow));

  std::string path = ProviderSnapshotsPath(home.path());
  EXPECT_EQ(ModeOf(path), 0644);
  EXPECT_EQ(
      ReadText(path),
      R"({"savedAt":"2026-01-01T00:00:00Z","providers":[)"
      R"({"provider":"claude","frame":{"v":2,"provider":"claude","label":"Claude","session":42,"weekly":7,"sessionTokens":1200,"tokenTotalsKnown":true},)"
      R"("source":"tallymeter-usage-json","meta":{"Windows":[{"ID":"session","Label":"Session","UsedPercent":42,"ResetSec":600,"WindowMinutes":300}],)"
      R"("Status":{"Indicator":"minor","Description":"Degraded","UpdatedAt":"2025-12-31T23:50:00Z","URL":"https://status.example"},)"
      R"("Credits":null,"ResetCredits":null,)"
      R"("Cost":{"CurrencyCode":"USD","UpdatedAt":"0001-01-01T00:00:00Z","TodayCostUSD":1.5,"Last30DaysCostUSD":0,"Last30DaysTokens":0,"LatestTokens":10,"TopModel":"",)"
      R"("Daily":[{"Day":"2025-12-31","TotalCostUSD":0.25,"TotalTokens":900,"Models":[{"Name":"opus","TotalTokens":900,"CostUSD":0.25}]}],"KnownZero":false},)"
      R"("Pace":null,"OverTime":null},"collectedAt":"2025-12-31T23:58:20Z","retained":true,)"
      R"("tokenStatsCollectedAt":"2025-12-31T23:59:10.000005Z","tokenHistorySettled":true,"activityObservedAt":"0001-01-01T00:00:00Z"},)"
      R"({"provider":"codex","frame":{"v":2,"provider":"codex","label":"Codex","session":3,"weekly":7},)"
      R"("meta":{"Windows":null,"Status":null,"Credits":null,"ResetCredits":null,"Cost":null,"Pace":null,"OverTime":null},)"
      R"("collectedAt":"2026-01-01T00:00:00Z","tokenStatsCollectedAt":"0001-01-01T00:00:00Z","activityObservedAt":"0001-01-01T00:00:00Z",)"
      R"("terminal":true,"noReading":true}],)"
      R"("lastCycle":{"at":"2026-01-01T00:00:00Z","providers":3,"succeeded":2}})");

  // The write replaces the whole file, so the earlier cycle is gone. Without a cycle the lastCycle
  // key is absent, not null, and an empty map gives an empty list.
  ASSERT_TRUE(PersistProviderSnapshots(home.path(), {}, std::nullopt, kNow));
  EXPECT_EQ(ReadText(path), R"({"savedAt":"2026-01-01T00:00:00Z","providers":[]})");
  EXPECT_FALSE(LoadCollectorCycle(home.path()));
}

TEST(SnapshotFileTest, ReadBackRoundTripsAndAppliesTheRules) {
  TempDir home;
  SnapshotMap map{{"claude", FullSnapshot()}};
  ASSERT_TRUE(PersistProviderSnapshots(home.path(), map, CollectorCycle{kNow, 1, 1}, kNow));
  auto stored = LoadPersistedProviderSnapshotsAnyAge(home.path());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->snapshots.size(), 1u);
  const ProviderSnapshot& s = stored->snapshots.at("claude");
  EXPECT_EQ(s.Provider, "claude");
  EXPECT_EQ(s.Meta.Windows, FullSnapshot().Meta.Windows);
  EXPECT_EQ(s.Meta.Status, FullSnapshot().Meta.Status);
  ASSERT_TRUE(s.Meta.Cost);
  // Compares the values behind the pointers; the pointers themselves differ, as each FullSnapshot
  // call makes its own cost object.
  EXPECT_EQ(*s.Meta.Cost, *FullSnapshot().Meta.Cost);
  EXPECT_EQ(s.TokenStatsCollected, FullSnapshot().TokenStatsCollected);
  EXPECT_TRUE(s.Retained);
  // Both encodings must match although the map holds "Claude" and the loaded copy "claude".
  // Otherwise snapshots just read back would look changed when compared.
  EXPECT_EQ(EncodeProviderSnapshotsForCompare(stored->snapshots), EncodeProviderSnapshotsForCompare(map));
  EXPECT_EQ(LoadCollectorCycle(home.path()), (CollectorCycle{kNow, 1, 1}));
}

TEST(SnapshotFileTest, KeysCollapseErrorsDropAndOldTokenTimesAreRepaired) {
  TempDir home;
  // The first two entries share the key claude, and the later one wins with session 20. An empty
  // provider falls back to the frame's, so " Gemini" becomes gemini. The cursor entry is an error
  // frame, and the last one names no provider anywhere; neither is kept.
  WriteText(ProviderSnapshotsPath(home.path()), R"({"savedAt":"2026-01-01T00:00:00Z","providers":[
    {"provider":"Claude ","frame":{"v":2,"provider":"Claude","session":10},"collectedAt":"2025-12-31T23:00:00Z"},
    {"provider":"claude","frame":{"v":2,"provider":"claude","session":20},"collectedAt":"2025-12-31T23:30:00Z"},
    {"provider":"","frame":{"v":2,"provider":" Gemini","sessionTokens":5},"collectedAt":"2025-12-31T23:40:00Z",
     "activityObservedAt":"2025-12-31T23:41:00Z","tokenStatsCollectedAt":"0001-01-01T00:00:00Z"},
    {"provider":"codex","frame":{"v":2,"totalTokens":9},"collectedAt":"2025-12-31T23:50:00Z"},
    {"provider":"cursor","frame":{"v":1,"error":"runtime/no-providers"}},
    {"frame":{"v":2}}]})");
  auto stored = LoadPersistedProviderSnapshotsAnyAge(home.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->savedAt, kNow);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored->snapshots) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "gemini"}));
  EXPECT_EQ(stored->snapshots.at("claude").Frame.Session, 20);
  EXPECT_EQ(stored->snapshots.at("gemini").Provider, "gemini");
  // Gemini has token counts but a zero statistics time, so it takes the activity time, 23:41,
  // ahead of the collection time, 23:40. Codex has no activity time and falls back to its
  // collection time, 23:50. Claude has no token counts, so its time stays zero.
  EXPECT_EQ(stored->snapshots.at("gemini").TokenStatsCollected, ParseRFC3339("2025-12-31T23:41:00Z"));
  EXPECT_EQ(stored->snapshots.at("codex").TokenStatsCollected, ParseRFC3339("2025-12-31T23:50:00Z"));
  EXPECT_EQ(stored->snapshots.at("claude").TokenStatsCollected, Time{});

  // The only entry is an error frame, so nothing is left after skipping it, and that reads as
  // nothing stored rather than as an empty map.
  WriteText(ProviderSnapshotsPath(home.path()), R"({"savedAt":"2026-01-01T00:00:00Z","providers":[{"provider":"x","frame":{"v":1,"error":"e"}}]})");
  EXPECT_FALSE(LoadPersistedProviderSnapshotsAnyAge(home.path()));
  WriteText(ProviderSnapshotsPath(home.path()), "{\"savedAt\":");
  EXPECT_FALSE(LoadPersistedProviderSnapshotsAnyAge(home.path()));
  EXPECT_FALSE(LoadCollectorCycle(home.path()));
}

// The cycle comes from the file as a whole: a file any part of which does
// not decode (here its provider list) holds no cycle either.
TEST(SnapshotFileTest, CollectorCycleNeedsAFileThatDecodesAsAWhole) {
  TempDir home;
  const std::string cycle = R"("lastCycle":{"at":"2026-01-01T00:00:00Z","providers":2,"succeeded":1})";
  WriteText(ProviderSnapshotsPath(home.path()), R"({"savedAt":"2026-01-01T00:00:00Z","providers":[],)" + cycle + "}");
  // The same cycle text loads beside a well-formed list, so the failures below come from the parts
  // around it.
  EXPECT_EQ(LoadCollectorCycle(home.path()), (CollectorCycle{kNow, 2, 1}));
  for (const char* bad : {R"("providers":{},)", R"("providers":[{"frame":[]}],)", R"("savedAt":"noon",)",
                          R"("providers":[7],)"}) {
    WriteText(ProviderSnapshotsPath(home.path()), "{" + std::string(bad) + cycle + "}");
    EXPECT_FALSE(LoadCollectorCycle(home.path())) << bad;
  }
}

TEST(PersistedUsageTest, OrderStalenessAndExpiry) {
  TempDir home;
  // Usage and token statistics get the same time, so in this test both expire together.
  auto snap = [](std::string key, Time collected) {
    ProviderSnapshot s;
    s.Provider = key;
    s.Frame = UsageFrame(key, 30);
    s.Frame.UsageWindows = {{"session", "Session", 30, 100}};
    s.Frame.SessionTokens = 50;
    s.Collected = collected;
    s.TokenStatsCollected = collected;
    return s;
  };
  // No maximum age is set, so the default decides: 11 minutes must be too old and 3 minutes still
  // fresh.
  SnapshotMap map{{"claude", snap("claude", kNow - minutes(1))},
                  {"codex", snap("codex", kNow - minutes(11))},
                  {"cursor", snap("cursor", kNow - minutes(2))},
                  {"gemini", snap("gemini", kNow - minutes(3))}};
  map["cursor"].Retained = true;
  map["gemini"].Meta.Status = tallymeter::ProviderStatus{"ok", "", Time{}, ""};
  ASSERT_TRUE(PersistProviderSnapshots(home.path(), map, std::nullopt, kNow));
  // This frame is 48 hours old and still names the current provider. " Cursor" must come back as
  // "cursor".
  ASSERT_TRUE(PersistLastGood(home.path(), kNow - hours(48), UsageFrame(" Cursor", 1)));

  EnvLookup env = MapEnv({{kProviderOrderEnv, "gemini,codex"}});
  auto usage = LoadPersistedUsage(home.path(), kNow, env);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->CurrentProvider, "cursor");
  std::vector<std::string> order;
  for (const auto& p : usage->Providers) order.push_back(p.Provider);
  // The two keys in the order variable come first, in its order; claude and cursor follow sorted.
  // The indexes used below depend on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"gemini", "codex", "claude", "cursor"}));

  const auto& codex = usage->Providers[1];
  EXPECT_TRUE(codex.Stale);
  EXPECT_TRUE(codex.Frame.UsageUnavailable);
  EXPECT_EQ(codex.Frame.Session, 0);
  EXPECT_TRUE(codex.Frame.UsageWindows.empty());
  EXPECT_EQ(codex.Frame.SessionTokens, 0);  // statistics older than the maximum age go too
  EXPECT_EQ(codex.TokenStatsCollectedAt, Time{});

  EXPECT_FALSE(usage->Providers[0].Stale);
  // UsageFrame sets no mode, so "used" was filled in between storing and showing.
  EXPECT_EQ(usage->Providers[0].Frame.UsageMode, "used");
  EXPECT_EQ(usage->Providers[0].Frame.SessionTokens, 50);
  EXPECT_TRUE(usage->Providers[3].Stale);  // retained
  // Stale does not mean cleared: cursor is marked stale for being retained, but at 2 minutes old
  // it keeps its usage.
  EXPECT_FALSE(usage->Providers[3].Frame.UsageUnavailable);

  ASSERT_TRUE(ClearPersistedLastGood(home.path()));
  // With no last good frame, the current provider becomes gemini, first in display order.
  EXPECT_EQ(LoadPersistedUsage(home.path(), kNow, env)->CurrentProvider, "gemini");
  EXPECT_FALSE(LoadPersistedUsage("", kNow, env));
}

TEST(ExpiryTest, ClearingUsageKeepsStatusCostAndTokens) {
  ProviderSnapshot s = FullSnapshot();
  // FullSnapshot has no credits, pace or frame windows, so they are added here; otherwise finding
  // them empty afterwards would prove nothing.
  s.Meta.Credits = tallymeter::ProviderCredits{5, Time{}};
  s.Meta.Pace = {tallymeter::ProviderPace{}};
  s.Frame.UsageWindows = {{"session", "Session", 42, 600}};
  ProviderSnapshot cleared = SnapshotWithUsageCleared(s);
  EXPECT_TRUE(cleared.Frame.UsageUnavailable && cleared.Frame.SessionUnavailable && cleared.Frame.WeeklyUnavailable);
  EXPECT_EQ(cleared.Frame.Session, 0);
  EXPECT_TRUE(cleared.Frame.UsageWindows.empty());
  EXPECT_TRUE(cleared.Meta.Windows.empty());
  EXPECT_FALSE(cleared.Meta.Credits);
  EXPECT_TRUE(cleared.Meta.Pace.empty());
  EXPECT_TRUE(cleared.Meta.Status);
  EXPECT_TRUE(cleared.Meta.Cost);
  EXPECT_EQ(cleared.Frame.SessionTokens, 1200);

  // Collected long ago but statistics fresh: usage goes, statistics stay.
  ProviderSnapshot expired = SnapshotWithExpiredUsageCleared(s.Collected + seconds(65), minutes(1), s);
  // At 65 seconds the usage is over the one-minute limit, but the statistics are only about 15
  // seconds old (65 - 50), so the token count survives.
  EXPECT_TRUE(expired.Frame.UsageUnavailable);
  EXPECT_EQ(expired.Frame.SessionTokens, 1200);
  // Exactly one minute is still within the limit, so the snapshot comes back unchanged.
  ProviderSnapshot kept = SnapshotWithExpiredUsageCleared(s.Collected + minutes(1), minutes(1), s);
  EXPECT_FALSE(kept.Frame.UsageUnavailable);
}

}  // namespace
}  // namespace glowdeck::daemon
