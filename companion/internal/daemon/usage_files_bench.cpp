// Cost of the collector's provider-snapshots.json with eight providers: the
// worker encodes the list after every collection (to tell whether anything
// changed, then to save it) and a restarted worker or the local API reads it
// back.
#include <benchmark/benchmark.h>

#include "daemon/usage_files.hpp"
#include "tallymeter/cost.hpp"

namespace glowdeck::daemon {
namespace {

namespace tm = tallymeter;

// Besides the plain fields, the optional parts (status, credits, cost, pace, over-time rows) are
// filled too, because left null they would shorten the text and hide their share of the work. n
// reaches only the provider key and label, so the single digits 0 to 7 give entries of equal
// length.
ProviderSnapshot RealisticSnapshot(int n) {
  ProviderSnapshot s;
  s.Provider = "provider" + std::to_string(n);
  s.Source = "oauth";
  protocol::Frame& f = s.Frame;
  f.V = 2;
  f.Provider = s.Provider;
  f.Label = "Provider " + std::to_string(n);
  f.UsageMode = "used";
  f.UsageWindows = {{"session", "5h window", 42, 3600}, {"weekly", "Week", 17, 431000}, {"opus", "Opus weekly", 63, 0}};
  f.SessionTokens = 1234567;
  f.WeekTokens = 45678901;
  f.TotalTokens = 987654321;
  f.TokenTotalsKnown = true;
  f.ThemeSpec = R"({"v":1,"name":"Neon <night>","items":[{"type":"text","x":4,"y":8,"bind":"usage.session.percent"}]})";
  tm::ProviderUsageMeta& m = s.Meta;
  m.Windows = {{"session", "5h window", 42, 3600, 300}, {"weekly", "Week", 17, 431000, 10080}};
  m.Status = tm::ProviderStatus{"minor", "Partial outage & delays", FromUnix(1765900000), "https://status.example"};
  m.Credits = tm::ProviderCredits{12.5, FromUnix(1765900100, 250000000)};
  // Each call builds a new cost object and moves it into Meta once filled, so no two snapshots
  // share one.
  auto cost = std::make_shared<tm::ProviderCostUsage>();
  cost->CurrencyCode = "USD";
  cost->UpdatedAt = FromUnix(1765900200);
  cost->TodayCostUSD = 3.25;
  cost->Last30DaysCostUSD = 88.125;
  cost->Last30DaysTokens = 123456789;
  cost->TopModel = "model-large";
  for (int d = 0; d < 30; ++d) {
    // 10 + d % 20 stays within 10 to 29 and so keeps two digits: d = 19 gives 2026-11-29, d = 20
    // is back at 2026-11-10.
    tm::ProviderCostDay day{"2026-11-" + std::to_string(10 + d % 20), 1.5 + d, 100000 + d, {}};
    day.Models = {{"model-large", 90000, 1.25}, {"model-small", 10000 + d, 0.25}};
    cost->Daily.push_back(std::move(day));
  }
  m.Cost = std::move(cost);
  m.Pace = {{"session", "ahead", 12, 30, false, 5400, "Runs out before the reset"}};
  for (int d = 0; d < 10; ++d) {
    m.OverTime.push_back({"2026-12-0" + std::to_string(d % 10), 4.5 * d, {{"chat", 2.5}, {"code", 2.0 * d}}});
  }
  s.Collected = FromUnix(1765920000, 123000000);
  s.TokenStatsCollected = FromUnix(1765919000);
  s.ActivityObservedAt = FromUnix(1765918000);
  s.TokenHistorySettled = true;
  return s;
}

SnapshotMap EightProviders() {
  SnapshotMap map;
  for (int n = 0; n < 8; ++n) map["provider" + std::to_string(n)] = RealisticSnapshot(n);
  return map;
}

// The map is built before the timed loop, so only the encoding is measured.
void BM_EncodeProviderSnapshots(benchmark::State& state) {
  SnapshotMap map = EightProviders();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = EncodeProviderSnapshotsForCompare(map);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Size of the provider list alone; the savedAt and lastCycle parts of the real file are not in
  // this text.
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeProviderSnapshots);

// Works on text in memory, so disk reads are not part of the time. Both steps are timed: parsing
// the text and turning each entry into a snapshot.
void BM_DecodeProviderSnapshots(benchmark::State& state) {
  std::string text = EncodeProviderSnapshotsForCompare(EightProviders());
  for (auto _ : state) {
    auto list = ParseJSON(text);
    size_t n = 0;
    for (const Json& item : *list) n += ProviderSnapshotFromJSON(item).has_value();
    // Must match the count in EightProviders. An entry that fails to decode adds 0 to n, so the
    // run reports an error rather than a misleadingly quick time.
    if (n != 8) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeProviderSnapshots);

}  // namespace
}  // namespace glowdeck::daemon
