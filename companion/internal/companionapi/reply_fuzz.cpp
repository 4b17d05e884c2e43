// The API's two request decoders on any body up to past their 1 MiB limit:
// each either decodes or answers 400 invalid_json, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "companionapi/reply.hpp"

namespace {

struct FuzzBody {
  std::string Target;
  bool Activate = false;
  int64_t Count = 0;
  std::vector<std::string> Names;
  glowdeck::Json Extra;
  glowdeck::RawJson Raw;

  static constexpr auto JsonFields() {
    using glowdeck::record::F;
    return std::tuple{F("target", &FuzzBody::Target), F("activate", &FuzzBody::Activate), F("count", &FuzzBody::Count),
                      F("names", &FuzzBody::Names), F("extra", &FuzzBody::Extra), F("raw", &FuzzBody::Raw)};
  }
};

void CheckAnswer(bool ok, const glowdeck::companionapi::Response& res) {
  if (ok) {
    if (res.status != -1) std::abort();  // a success writes nothing
    return;
  }
  if (res.status != 400 || res.body.find("\"code\":\"invalid_json\"") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::companionapi;
  const std::string body(reinterpret_cast<const char*>(data), size);
  glowdeck::httpserver::HttpRequest http;
  http.method = "POST";
  http.path = "/v1/fuzz";
  for (bool required : {true, false}) {
    Request req(http, body);
    Response res;
    FuzzBody target;
    bool ok = required ? DecodeJSON(req, res, target) : DecodeOptionalJSON(req, res, target);
    CheckAnswer(ok, res);
  }
  return 0;
}
