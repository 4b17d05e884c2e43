// Reads the display stream log back: the only channel from the display
// worker to the API's view of the stream. Each call reads the last 64 KiB of
// the log and of its archive afresh; nothing is cached or locked, so a
// rotation between the two reads can show a line twice or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/frame.hpp"

namespace glowdeck::companionapi {

inline constexpr int64_t kDisplayStreamLogTailBytes = 65536;

// The log path and its archive ("" gives none).
[[nodiscard]] std::vector<std::string> DisplayStreamLogCandidates(std::string_view path);
// The last 64 KiB of a file; when the read did not start at the beginning,
// the cut first line is dropped.
[[nodiscard]] Result<std::string> ReadDisplayStreamLogTail(const std::string& path);

struct StreamLogFrame {
  Time sentAt;
  std::string target;  // the word after "sent frame -> "
  std::string line;    // the whole trimmed line
};

struct StreamLogError {
  Time at;
  std::string detail;  // the sentence for the user
  std::string code;    // API error code
};

// The lines of the log's tail, then of its archive's.
class DisplayStreamLog {
 public:
  DisplayStreamLog() = default;
  explicit DisplayStreamLog(std::vector<std::vector<std::string>> files) : files_(std::move(files)) {}

  // Lines from the text of one file (split at "\n").
  void AddFile(std::string_view text);
  size_t FileCount() const { return files_.size(); }

  // Where the current runtime session starts: the zero time for the default
  // service label (every line counts), else the newest marker of label.
  std::optional<Time> Boundary(std::string_view label) const;
  // The newest stream-start marker whose label equals label (trimmed).
  std::optional<Time> StartMarker(std::string_view label) const;
  // The newest "sent frame" line at or after after (the zero time takes
  // all); the current log is searched completely before the archive.
  std::optional<StreamLogFrame> LastFrameAfter(Time after) const;
  // The newest cycle error or timeout line at or after after, classified.
  std::optional<StreamLogError> LastErrorAfter(Time after) const;

 private:
  std::optional<std::pair<Time, std::string>> LastLineAfter(Time after, bool (*match)(std::string_view)) const;

  std::vector<std::vector<std::string>> files_;
};

// The tails of DisplayStreamLogCandidates(path); unreadable files are left out.
[[nodiscard]] DisplayStreamLog ReadDisplayStreamLog(std::string_view path);
// ReadDisplayStreamLog, Boundary, LastFrameAfter(boundary).
[[nodiscard]] std::optional<StreamLogFrame> LastDisplayStreamFrameLine(std::string_view path, std::string_view label);

// The classification of one cycle error or timeout line.
[[nodiscard]] StreamLogError ClassifyDisplayStreamError(std::string_view line);

// The value of key: a quoted value is read whole and unquoted; an unquoted
// one runs to the next blank followed by a known key and "=". Keys match only
// at the start of a field, never inside another field's value. "" when absent.
[[nodiscard]] std::string DisplayStreamLogValue(std::string_view line, std::string_view key);
// The value as a boolean in the usual forms; false when it does not parse.
[[nodiscard]] bool BoolFieldFromDisplayStreamLog(std::string_view line, std::string_view key);
// The value with one trailing "s" dropped, as a decimal integer.
[[nodiscard]] std::optional<int64_t> IntFieldFromDisplayStreamLog(std::string_view line, std::string_view key);

// The frame a "sent frame" line showed; nullopt without integer session and
// weekly values.
[[nodiscard]] std::optional<protocol::Frame> FrameFromDisplayStreamLogLine(std::string_view line);

}  // namespace glowdeck::companionapi
