// Writing a URL query back out: key=value pairs, escaped, sorted by key (the
// pairs of one key keep their order), joined with "&". Device targets are
// compared and shown in this one form.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace glowdeck::httpclient {

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace glowdeck::httpclient
