// The usage tool's usage JSON, as its output or the serve cache holds it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tallymeter/usage_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  const Time now = FromUnix(1797465600);  // fixed, so a finding replays
  auto frames = tallymeter::ParseAllProviders(std::string_view(reinterpret_cast<const char*>(data), size), now);
  if (!frames) return 0;
  for (const auto& f : *frames) (void)protocol::MarshalJSON(protocol::Normalize(f.Frame));
  return 0;
}
