// Lexical path handling with the rules the state files' locations follow:
// slash-separated, "." and ".." resolved without touching the disk, empty
// elements skipped. Results match what a Go program on Unix would compute,
// so paths compare byte for byte with the ones other tools print.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace glowdeck::filepath {

// The shortest equivalent path: repeated separators collapsed, "." removed,
// "x/.." removed, ".." at the root dropped, no trailing separator. "" gives ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// A path that, joined to base, names the same place as target; nullopt when
// there is none (one absolute and the other relative, or base climbs above
// target's start with "..").
std::optional<std::string> Rel(std::string_view base, std::string_view target);

// All but the last element, cleaned; "." when there is no separator.
std::string Dir(std::string_view path);

inline bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace glowdeck::filepath
