// How deep and how wide JSON from outside may be. Value trees are walked
// recursively (copied, written, compared), so ParseJSON refuses a document
// nested deeper than kMaxJSONDepth with Go's words for it ("invalid
// character '[' exceeded max depth"), and neither the parse nor the scan
// behind its error recurses per level. It refuses one of more values than
// its caller takes before building any. Readers that hand text to another
// parser check it here first.
#pragma once

#include <cstddef>
#include <string_view>

namespace glowdeck {

// Deeper than any document this system reads, shallow enough for recursive
// walks of the value tree on any thread's stack (sanitizer builds included).
inline constexpr size_t kMaxJSONDepth = 1000;

// How many values ParseJSON builds at most unless told: objects, arrays,
// strings, numbers and literals, object keys not counted. Each costs tens of
// bytes of tree whatever its text, so 1 MiB of "[{},{},...]" would become
// about 14 MB; readers of what others send pass the count they really take.
inline constexpr size_t kMaxJSONValues = 1 << 20;

// True when objects and arrays (outside strings) nest deeper than limit
// somewhere in text. One pass, constant stack.
bool JSONNestsDeeperThan(std::string_view text, size_t limit = kMaxJSONDepth);
// True when text nests deeper than depth_limit or holds more than
// value_limit values (as counted above; exact for valid JSON). One pass,
// constant stack, nothing built.
bool JSONExceeds(std::string_view text, size_t depth_limit, size_t value_limit);

}  // namespace glowdeck
