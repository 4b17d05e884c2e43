/*
 * Masks URL user information, then secret query values, in a copy of the text; \1 puts back the
 * matched scheme or parameter name as written.
 */
#include "streamlog/redact.hpp"

#include <re2/re2.h>

namespace glowdeck::streamlog {

std::string SanitizeDisplayStreamLogMessage(std::string_view text) {
  static const RE2 user_info(R"((?i)(https?)://[^/@\s]+@)");
  static const RE2 secret_query(R"((?i)([?&](?:token|auth|key|secret)=)[^&\s"]+)");
  std::string out(text);
  RE2::GlobalReplace(&out, user_info, R"(\1://<redacted>@)");
  RE2::GlobalReplace(&out, secret_query, R"(\1<redacted>)");
  return out;
}

}  // namespace glowdeck::streamlog
