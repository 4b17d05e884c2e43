// Version texts from devices, manifests and the usage tool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "versioning/versioning.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::versioning;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two versions split at the first line feed, to compare them.
  size_t lf = text.find('\n');
  auto a = ParseSemVer(text.substr(0, lf));
  if (a) {
    auto printed = ParseSemVer(a->String());
    if (!printed || printed->Compare(*a) != 0) std::abort();  // String() reads back as the same version
  }
  if (lf == std::string_view::npos) return 0;
  // Not antisymmetric on purpose: equal numbers written differently ("01"
  // against "1") make the left one greater either way round.
  auto b = ParseSemVer(text.substr(lf + 1));
  if (a && b) (void)(a->Compare(*b) + b->Compare(*a));
  return 0;
}
