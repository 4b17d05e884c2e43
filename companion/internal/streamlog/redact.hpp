// Redaction of log text: every line the daemon and its display worker log
// passes through here first, so URL credentials and secret query values
// never reach the display stream log or standard output.
#pragma once

#include <string>
#include <string_view>

namespace glowdeck::streamlog {

// Replaces, ignoring case, (1) the user information of http/https URLs
// ("https://user:pw@host" -> "https://<redacted>@host") and (2) the values of
// the query parameters token, auth, key and secret ("?token=abc&x=1" ->
// "?token=<redacted>&x=1"); a value ends at "&", white space or a double
// quote. Parameters whose names merely end in those words are kept.
std::string SanitizeDisplayStreamLogMessage(std::string_view text);

}  // namespace glowdeck::streamlog
