// The display stream log's line format, shared by its writer and its readers
// (the local API's stream status, the health report). Every line is
// "<stamp> <text>\n"; the stamp is the UTC write time in RFC 3339 with the
// fraction's trailing zeros dropped. Text is a fixed prefix and key=value
// fields; values that may hold blanks are written with base Quote (Go %q)
// and read back with ReadQuotedValue. Each daemon run begins with a
// stream-start marker naming its service label; readers ignore the lines
// before the newest marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace glowdeck::streamlog {

// The text of a stream-start marker begins with this, followed by
// " label=" and the quoted label.
inline constexpr char kStreamStartPrefix[] = "runtime event=stream-start";

// The prefixes that say what a line's text is. Readers classify a line by
// the prefix its text begins with, never by a substring anywhere in it:
// values (a provider label, an error text) may quote another line's prefix.
inline constexpr char kSentFramePrefix[] = "sent frame ->";
inline constexpr char kCycleErrorPrefix[] = "cycle error:";
inline constexpr char kCycleTimeoutPrefix[] = "cycle timeout:";

enum class LineKind { kOther, kStreamStart, kSentFrame, kCycleError, kCycleTimeout };

// The stamp of a line written at t.
std::string FormatStamp(Time t);

// "<stamp> <text>\n".
std::string FrameLine(Time t, std::string_view text);

// `runtime event=stream-start label="<label>"`, the marker's text.
std::string StreamStartText(std::string_view label);

struct StampedLine {
  Time time;
  std::string_view text;  // after the blank that follows the stamp
};
// A line (without its "\n") split into stamp and text; nullopt when it does
// not begin with a stamp and a blank.
std::optional<StampedLine> SplitStampedLine(std::string_view line);

// What a line's text (after its stamp) is, by the prefix it begins with.
LineKind KindOfText(std::string_view text);
// The text of a trimmed line: what follows its stamp, or the whole line
// when it has none.
std::string_view TextOfLine(std::string_view line);

// The label of a marker text; nullopt when the text is not a marker or its
// label is not a well-formed quoted value.
std::optional<std::string> StreamStartLabel(std::string_view text);

// Reads one Go-quoted value at the start of text; returns the value and the
// bytes it took (quotes included). nullopt when text does not start with a
// complete, well-formed quoted value.
std::optional<std::pair<std::string, size_t>> ReadQuotedValue(std::string_view text);

// The last n bytes of a file (all of it when shorter). Errors of open, size,
// seek and read come back as they are.
[[nodiscard]] Result<std::string> ReadFileTail(const std::string& path, int64_t n);

}  // namespace glowdeck::streamlog
