/*
 * Loads a whole log and parses it line by line, stopping at the first bad line, so a caller gets
 * every entry or an error.
 */
#include "testing/fake_tallymeter/json_lines.hpp"

#include <sstream>

#include "base/files.hpp"

namespace glowdeck::testing {

Result<std::vector<Json>> ReadJSONLines(const std::string& path, std::string_view what) {
  std::vector<Json> out;
  auto text = ReadFile(path);
  if (!text) {
    // Other read errors are passed on, so an unreadable log is not mistaken for an empty one.
    if (Is(text.error(), ErrNotExist())) return out;
    return Fail(text.error());
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto j = ParseJSON(line);
    if (!j) return Fail(Wrap(what, j.error()));
    out.push_back(std::move(*j));
  }
  return out;
}

}  // namespace glowdeck::testing
