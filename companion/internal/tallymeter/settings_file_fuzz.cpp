// The usage tool's settings file, plain or in its protected form, as the
// credentials flag is set in it. Protection is the identity here, so the
// protected form's inner object is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tallymeter/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  const tallymeter::ProtectFunc same = [](std::string_view text) -> Result<std::string> { return std::string(text); };
  auto once = tallymeter::AllowClaudeCredentials(std::string_view(reinterpret_cast<const char*>(data), size), same,
                                                 same);
  if (!once) return 0;
  // Setting the flag again must work on what the first pass wrote.
  if (!tallymeter::AllowClaudeCredentials(*once, same, same)) std::abort();
  return 0;
}
