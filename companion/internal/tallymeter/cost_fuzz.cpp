// The usage tool's token and cost statistics.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tallymeter/cost.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  const Time now = FromUnix(1797465600);  // fixed, so a finding replays
  (void)tallymeter::ParseProviderTokenStatsWithFailures(
      std::string_view(reinterpret_cast<const char*>(data), size), now);
  return 0;
}
