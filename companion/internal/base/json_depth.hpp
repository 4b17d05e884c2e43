// How deep JSON from outside may nest. Value trees are walked recursively
// (copied, written, compared), so ParseJSON refuses a document nested deeper
// than kMaxJSONDepth with Go's words for it ("invalid character '['
// exceeded max depth"), and neither the parse nor the scan behind its error
// recurses per level. Readers that hand text to another parser check it
// here first.
#pragma once

#include <cstddef>
#include <string_view>

namespace glowdeck {

// Deeper than any document this system reads, shallow enough for recursive
// walks of the value tree on any thread's stack (sanitizer builds included).
inline constexpr size_t kMaxJSONDepth = 1000;

// True when objects and arrays (outside strings) nest deeper than limit
// somewhere in text. One pass, constant stack.
bool JSONNestsDeeperThan(std::string_view text, size_t limit = kMaxJSONDepth);

}  // namespace glowdeck
