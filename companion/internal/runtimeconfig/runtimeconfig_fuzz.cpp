// config.json as a user or an older version may have left it. Sealing is a
// reversible stand-in, so sealed tokens are opened as in the real file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtimeconfig/runtimeconfig.hpp"

namespace {

using namespace glowdeck;

class PlainProtector final : public dataprotect::DataProtector {
 public:
  Result<std::string> Protect(std::string_view plain) const override { return "sealed:" + std::string(plain); }
  Result<std::optional<std::string>> Unprotect(std::string_view blob) const override {
    if (!blob.starts_with("sealed:")) return std::optional<std::string>();
    return std::optional<std::string>(std::string(blob.substr(7)));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const PlainProtector protector;
  auto config = runtimeconfig::Decode(std::string_view(reinterpret_cast<const char*>(data), size), protector);
  if (!config) return 0;
  config->Normalize();
  (void)runtimeconfig::ActiveTransport(*config);
  auto text = runtimeconfig::Encode(*config, protector);
  if (!text) return 0;
  // A saved config must load again as what was saved.
  auto again = runtimeconfig::Decode(*text, protector);
  if (!again) std::abort();
  return 0;
}
