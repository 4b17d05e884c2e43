// Cost of preparing one display line, which the display worker pays every
// cycle (every 2 s on the cable), and of reading a device hello.
#include <benchmark/benchmark.h>

#include "protocol/frame.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::protocol {
namespace {

// Several values are untidy, such as the padded provider, the capital in "Session" and the
// trailing blanks in "Credits  ", so the timed loops pay for trimming and lowercasing as well as
// for encoding.
Frame RealisticFrame() {
  Frame f;
  f.V = 2;
  f.Provider = " codex ";
  f.Label = "Codex";
  f.ResetAgeSec = 42;
  f.ResetTrustSec = 17958;
  f.ResetSource = "codex:tallymeter-dashboard";
  f.ResetTrust = "live";
  f.UsageMode = "Used";
  f.UsageWindows = {{"Session", "5h window", 42, 3600},
                    {"weekly", "Week", 17, 431000},
                    {"opus", "Opus weekly", 63, 431000},
                    {"credits", "Credits  ", 5, 0}};
  // Normalization keeps two provider slots for version 2, so the third entry costs work but does
  // not reach the line.
  f.ProviderSlots = {{"claude", "Claude", 12, 7200}, {"gemini", "Gemini", 3, 0}, {"cursor", "Cursor", 80, 0}};
  f.Time = "14:05";
  f.Date = "Wed 16 Dec";
  f.NextClockTransition = ClockSchedule{60, 1774746000, 120, 1792890000, 60};
  f.SessionTokens = 1234567;
  f.WeekTokens = 45678901;
  f.TotalTokens = 987654321;
  f.TokenTotalsKnown = true;
  f.Activity = "Coding";
  f.ActivityTTLSec = 90;
  f.Theme = "classic";
  f.Update = UpdateState{true, "1.4.0", "available", "", "info", "Firmware 1.4.0 is ready & waiting",
                         "https://releases.example/glowdeck/1.4.0/firmware.bin", "",
                         "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
  return f;
}

// The size is checked before an item is added, so the result passes approxBytes by up to one item
// plus the closing brackets. The indentation and the angle brackets in the name give the encoder
// whitespace to drop and characters to escape.
std::string ThemeSpecOfSize(size_t approxBytes) {
  std::string spec = "{\n  \"v\": 1,\n  \"name\": \"Neon <night>\",\n  \"items\": [\n";
  for (int i = 0; spec.size() < approxBytes; ++i) {
    // The comma goes before every item but the first, which keeps the text valid JSON. An invalid
    // spec would be dropped by normalization, and the benchmark would then time a line without it.
    if (i > 0) spec += ",\n";
    spec += "    {\"type\": \"text\", \"x\": " + std::to_string(i % 240) + ", \"y\": " + std::to_string(i % 135) +
            ", \"color\": \"#00ffcc\", \"bind\": \"usage.session.percent\"}";
  }
  spec += "\n  ]\n}";
  return spec;
}

void BM_NormalizeMarshalLine(benchmark::State& state) {
  Frame f = RealisticFrame();
  size_t bytes = 0;
  for (auto _ : state) {
    // The same untidy frame goes in on each pass, so normalization is paid every time. The result
    // is read without a check, so the fixture has to stay a frame that marshals.
    auto line = MarshalLine(f);
    bytes = line->size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NormalizeMarshalLine);

void BM_NormalizeMarshalLineWithThemeSpec(benchmark::State& state) {
  Frame f = RealisticFrame();
  f.ThemeSpec = ThemeSpecOfSize(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto line = MarshalLine(f);
    bytes = line->size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NormalizeMarshalLineWithThemeSpec)->Arg(1024)->Arg(8192);

void BM_ParseFrame(benchmark::State& state) {
  // Encoding happens once before the loop, so the timing covers reading alone.
  std::string line = *MarshalLine(RealisticFrame());
  for (auto _ : state) {
    auto f = ParseFrame(line);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ParseFrame);

void BM_DecodeHelloAndCapabilities(benchmark::State& state) {
  DeviceHello h{.Kind = "hello",
                .ProtocolVersion = 2,
                .SupportedProtocolVersions = {1, 2},
                .PreferredProtocolVersion = 2,
                .Board = "esp32-lilygo-t-display-s3",
                .Firmware = "2.1.0",
                .DeviceID = "gd-7f3a",
                .Features = {"theme", "theme-spec-v1", "usage-windows-v1", "provider-slots-v1", "cable-health-v1",
                             "cable-transfer-v2"},
                .MaxFrameBytes = 1536};
  h.Capabilities.Display = {320, 170, 16, {true, 5, 100}};
  h.Capabilities.Theme.MaxThemeSpecBytes = 8192;
  h.Capabilities.Theme.SupportedPrimitiveTypes = {"rect", "text", "bar", "arc", "gif"};
  h.Capabilities.Theme.BuiltinThemes = {"classic", "crt", "mini"};
  h.Capabilities.Transport = {"wifi", {"usb", "wifi"}, "wifi", false, "", "", true};
  std::string body = MarshalJSON(h);
  for (auto _ : state) {
    auto decoded = DecodeWiFiHello(body);
    // Decoding already normalizes the hello and this call normalizes it again, so the timing
    // includes both passes.
    auto caps = CapabilitiesFromHello(*decoded);
    benchmark::DoNotOptimize(caps);
  }
}
BENCHMARK(BM_DecodeHelloAndCapabilities);

}  // namespace
}  // namespace glowdeck::protocol
