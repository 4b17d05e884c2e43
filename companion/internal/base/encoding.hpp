// Standard padded base64 (the alphabet with + and /), as settings files,
// sealed tokens and Cable transfers store bytes in text.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace glowdeck {

std::string Base64Encode(std::string_view in);

// Line breaks are skipped, as the usual decoders do; anything else outside
// the alphabet, or missing padding, fails with
// "illegal base64 data at input byte <offset>".
Result<std::string> Base64Decode(std::string_view in);

}  // namespace glowdeck
