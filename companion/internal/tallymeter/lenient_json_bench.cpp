// Cost of recovering the usage tool's provider list from output with log
// noise before it, which a display or probe cycle pays on every read.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "tallymeter/lenient_json.hpp"

namespace glowdeck::tallymeter {
namespace {

// kb KiB of unbalanced "[" and "{" (a progress bar, a log prefix) before a
// valid list.
std::string NoisyOutput(int64_t kb) {
  std::mt19937 rng(7);
  std::string text;
  text.reserve(static_cast<size_t>(kb) * 1024 + 64);
  for (int64_t i = 0; i < kb * 1024; ++i) text.push_back((rng() & 1) != 0 ? '[' : '{');
  text += R"([{"provider":"codex","usage":{"primary":{"usedPercent":42}}}])";
  return text;
}

void BM_ExtractAfterBracketNoise(benchmark::State& state) {
  const std::string text = NoisyOutput(state.range(0));
  for (auto _ : state) {
    auto entries = ExtractProvidersFromRawJSON(text);
    if (!entries || entries->size() != 1) state.SkipWithError("the list was not found");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ExtractAfterBracketNoise)->Arg(10)->Arg(40)->Arg(160)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glowdeck::tallymeter
