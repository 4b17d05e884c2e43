// Replies of the usage tool's local server: a snapshot body and a usage
// body (split at the first NUL byte), matched and turned into frames as the
// serve reader does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tallymeter/dashboard/serve_reader.hpp"
#include "tallymeter/dashboard/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  using namespace glowdeck::tallymeter;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view usage_body = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto snapshot = dashboard::DecodeSnapshot(input.substr(0, nul));
  auto usage = dashboard::DecodeUsage(usage_body);
  if (!snapshot) return 0;
  const Time now = FromUnix(1797465600);  // fixed, so a finding replays
  for (const auto& provider : snapshot->Providers) {
    dashboard::UsageProvider matched;
    if (usage) {
      if (auto found = dashboard::UsageForProvider(*usage, provider.ID)) matched = std::move(*found);
    }
    auto normalized = dashboard::NormalizeProvider(provider, matched);
    (void)ParsedFrameFromDashboardProvider(normalized, provider, now, snapshot->GeneratedAt.value_or(now),
                                           matched.Error);
  }
  return 0;
}
