/*
 * Turns the text of the display stream log back into session starts, frames and errors.
 * ReadDisplayStreamLog loads the tails of the log and its archive into a DisplayStreamLog, whose
 * searches pick lines by how their text begins after the stamp. Boundary comes first when only the
 * current session counts, because its time is the lower limit handed to the searches.
 * DisplayStreamLogValue then splits a line into fields; the integer, boolean and frame readers and
 * the error classifier all build on it.
 */
#include "companionapi/stream_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "httpclient/url.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "streamlog/format.hpp"

namespace glowdeck::companionapi {
namespace {

// The keys whose "<blank><key>=" ends an unquoted value.
constexpr std::array<std::string_view, 36> kKnownKeys = {
    "code",           "op",           "retry",      "cause",         "recovery",
    "err",            "transport",    "deviceId",   "source",        "fresh",
    "usageMode",      "provider",     "label",      "session",       "weekly",
    "sessionTokens",  "weekTokens",   "totalTokens", "tokenTotalsKnown", "usageUnavailable",
    "sessionUnavailable", "weeklyUnavailable", "reset", "usageWindows", "usageSlots",
    "providerSlots",  "activity",     "time",       "date",          "error",
    "reason",         "detail",       "activityDetail", "resetTrust", "resetTrustSecs",
    "resetSource"};

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where an unquoted value starting at from ends: the first blank followed by
// a known key and "=", or the end of the line.
size_t UnquotedValueEnd(std::string_view line, size_t from) {
  // With no known key ahead the value takes the rest of the line. The loop keeps the smallest
  // match, because the table's order says nothing about the order of fields in a line.
  size_t end = line.size();
  for (std::string_view key : kKnownKeys) {
    // The blank and the "=" make this a whole-key match: " session=" is not found in "
    // sessionTokens=". An empty value matches at from itself, so "error= detail=x" gives "" for
    // error.
    const std::string needle = fmt::format(" {}=", key);
    size_t at = line.find(needle, from);
    if (at != std::string_view::npos) end = std::min(end, at);
  }
  return end;
}

// Handles values that ReadQuotedValue did not accept, so the quotes need not balance: "\"abc"
// gives "abc". Blanks inside the quotes stay.
std::string StripOuterQuotes(std::string_view v) {
  v = TrimSpaceView(v);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

// The line's stamp (its first word).
std::optional<Time> LineTime(std::string_view line) {
  auto stamped = streamlog::SplitStampedLine(line);
  if (!stamped) return std::nullopt;
  return stamped->time;
}

// A line is what its text begins with after the stamp: a label or an error
// text quoting another line's prefix changes nothing.
streamlog::LineKind KindOfLine(std::string_view line) {
  return streamlog::KindOfText(streamlog::TextOfLine(line));
}
bool IsFrameLine(std::string_view line) { return KindOfLine(line) == streamlog::LineKind::kSentFrame; }
bool IsErrorLine(std::string_view line) {
  const streamlog::LineKind kind = KindOfLine(line);
  return kind == streamlog::LineKind::kCycleError || kind == streamlog::LineKind::kCycleTimeout;
}

struct ErrorSentence {
  std::string_view code;
  std::string_view detail;
};
constexpr std::array<ErrorSentence, 6> kErrorSentences = {{
    {"provider_setup_required", "Glowdeck is connected, but AI usage is not ready yet."},
    {"display_send_failed", "Display stream could not send to Glowdeck and is reconnecting."},
    {"device_not_found", "Display stream could not find Glowdeck and is reconnecting."},
    {"display_stream_failed", "Display stream hit an error after the last frame and is reconnecting."},
    {"display_stream_timeout", "Display stream timed out and is reconnecting."},
    {"device_pairing_required", "Glowdeck connection needs attention."},
}};

// The order of the checks is the priority: authorization text beats missing providers, which beat
// op, which beats the line's kind. A resolve-target failure with "err=status=401" is therefore a
// pairing problem. The returned view points at a literal and outlives line.
std::string_view ErrorCodeOf(std::string_view line) {
  const std::string lower = ToLower(line);
  if (lower.find("status=401") != std::string::npos || lower.find("pairing token required") != std::string::npos ||
      lower.find("unauthorized") != std::string::npos) {
    return "device_pairing_required";
  }
  // The second search finds the code when another error wraps it, as in "code=runtime/x
  // err=wrapped runtime/no-providers".
  if (DisplayStreamLogValue(line, "code") == "runtime/no-providers" ||
      line.find("runtime/no-providers") != std::string_view::npos) {
    return "provider_setup_required";
  }
  const std::string op = DisplayStreamLogValue(line, "op");
  // Decided before the line's kind, so a timeout with op=send-line is reported as a failed send.
  if (op == "send-line") return "display_send_failed";
  if (op == "resolve-target") {
    const std::string cause = DisplayStreamLogValue(line, "cause");
    if (cause == "transport/no-usb-serial-ports" || cause == "transport/serial-port-not-found") {
      return "device_not_found";
    }
    return "display_stream_failed";
  }
  return KindOfLine(line) == streamlog::LineKind::kCycleTimeout ? "display_stream_timeout" : "display_stream_failed";
}

// A query-escaped JSON array of usage windows; nullopt when the escaping is
// bad, an empty list when the JSON does not read.
std::optional<std::vector<protocol::UsageWindow>> DecodeWindows(std::string_view value) {
  auto json = httpclient::QueryUnescape(value);
  if (!json) return std::nullopt;
  std::vector<protocol::UsageWindow> windows;
  auto parsed = ParseJSON(*json);
  if (!parsed || !parsed->is_array()) return windows;
  for (const Json& item : *parsed) {
    auto window = protocol::UsageWindowFromJSON(item);
    // One unreadable element discards the whole list rather than leaving a partial one. The empty
    // list still counts as decoded, so the frame reader sets V to 2 for it.
    if (!window) return std::vector<protocol::UsageWindow>{};
    windows.push_back(*std::move(window));
  }
  return windows;
}

}  // namespace

std::vector<std::string> DisplayStreamLogCandidates(std::string_view path) {
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return {};
  // This order carries over into files_, where LastLineAfter relies on the current log coming
  // before the archive.
  return {trimmed, trimmed + ".1"};
}

Result<std::string> ReadDisplayStreamLogTail(const std::string& path) {
  auto tail = streamlog::ReadFileTail(path, kDisplayStreamLogTailBytes + 1);
  if (!tail) return tail;
  // One byte more than the window tells whether the read began mid-file;
  // the line it began in is cut and dropped.
  if (static_cast<int64_t>(tail->size()) <= kDisplayStreamLogTailBytes) return tail;
  std::string_view window = std::string_view(*tail).substr(1);
  const size_t nl = window.find('\n');
  // Without a newline the window lies inside a single cut line; that is a successful read with
  // nothing to show, not an error.
  return nl == std::string_view::npos ? std::string() : std::string(window.substr(nl + 1));
}

void DisplayStreamLog::AddFile(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // The <= lets "a\nb\n" add a third, empty line and an empty text add one, so an empty file that
  // was read still counts in FileCount.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  files_.push_back(std::move(lines));
}

std::optional<Time> DisplayStreamLog::Boundary(std::string_view label) const {
  // Time{} and nullopt mean opposite things to callers: the first sets no lower limit, the second
  // says that no session was found.
  if (TrimSpaceView(label) == runtimepaths::kDefaultLaunchAgentLabel) return Time{};
  return StartMarker(label);
}

std::optional<Time> DisplayStreamLog::StartMarker(std::string_view label) const {
  const std::string want = TrimSpace(label);
  if (want.empty()) return std::nullopt;
  std::optional<Time> newest;
  for (const auto& lines : files_) {
    for (const std::string& raw : lines) {
      auto stamped = streamlog::SplitStampedLine(TrimSpaceView(raw));
      if (!stamped || streamlog::StreamStartLabel(stamped->text) != want) continue;
      // Compares stamps, not positions, across both files, so a marker written last but stamped
      // earlier does not win.
      if (!newest || stamped->time > *newest) newest = stamped->time;
    }
  }
  return newest;
}

// Takes the last written match of the first file that has one and does not compare stamps between
// files: a current line at 100 wins over an archived one at 500.
std::optional<std::pair<Time, std::string>> DisplayStreamLog::LastLineAfter(Time after,
                                                                            bool (*match)(std::string_view)) const {
  for (const auto& lines : files_) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string_view line = TrimSpaceView(*it);
      if (!match(line)) continue;
      auto t = LineTime(line);
      if (!t) continue;
      // A line stamped exactly at the limit is kept. The walk continues past older lines instead
      // of stopping, since stamps need not rise through the file.
      if (after != Time{} && *t < after) continue;
      return std::make_pair(*t, std::string(line));
    }
  }
  return std::nullopt;
}

std::optional<StreamLogFrame> DisplayStreamLog::LastFrameAfter(Time after) const {
  auto found = LastLineAfter(after, IsFrameLine);
  if (!found) return std::nullopt;
  std::string_view rest = streamlog::TextOfLine(found->second);
  rest = TrimSpaceView(rest.substr(std::string_view(streamlog::kSentFramePrefix).size()));
  std::string target(rest.substr(0, std::min(rest.find(' '), rest.size())));
  // The target had to be copied first: rest points into found->second, which is moved away here.
  return StreamLogFrame{found->first, std::move(target), std::move(found->second)};
}

std::optional<StreamLogError> DisplayStreamLog::LastErrorAfter(Time after) const {
  auto found = LastLineAfter(after, IsErrorLine);
  if (!found) return std::nullopt;
  StreamLogError error = ClassifyDisplayStreamError(found->second);
  error.at = found->first;
  return error;
}

StreamLogError ClassifyDisplayStreamError(std::string_view line) {
  const std::string_view code = ErrorCodeOf(line);
  for (const auto& s : kErrorSentences) {
    if (s.code == code) return StreamLogError{Time{}, std::string(s.detail), std::string(code)};
  }
  // Each code ErrorCodeOf returns has a row in the table; a new code without one would end up here
  // with an empty detail.
  return StreamLogError{Time{}, "", std::string(code)};
}

DisplayStreamLog ReadDisplayStreamLog(std::string_view path) {
  DisplayStreamLog log;
  for (const std::string& candidate : DisplayStreamLogCandidates(path)) {
    if (auto tail = ReadDisplayStreamLogTail(candidate)) log.AddFile(*tail);
  }
  return log;
}

std::optional<StreamLogFrame> LastDisplayStreamFrameLine(std::string_view path, std::string_view label) {
  DisplayStreamLog log = ReadDisplayStreamLog(path);
  auto boundary = log.Boundary(label);
  if (!boundary) return std::nullopt;
  return log.LastFrameAfter(*boundary);
}

std::string DisplayStreamLogValue(std::string_view line, std::string_view key) {
  size_t pos = 0;
  // Walks field by field and jumps over whole values, so text inside a value is not taken for a
  // key. In "err=open x: a=b y retry=1s" the scan goes from err straight to retry and a is not
  // seen. The first field with the wanted name wins.
  while (pos < line.size()) {
    const bool at_field = pos == 0 || line[pos - 1] == ' ';
    size_t k = pos;
    while (at_field && k < line.size() && IsKeyChar(line[k])) ++k;
    if (!at_field || k == pos || k >= line.size() || line[k] != '=') {
      ++pos;
      continue;
    }
    const std::string_view name = line.substr(pos, k - pos);
    const size_t value_at = k + 1;
    if (auto quoted = streamlog::ReadQuotedValue(line.substr(value_at))) {
      if (name == key) return std::move(quoted->first);
      // The second member is used as the number of characters the quoted value took up, which puts
      // pos behind it.
      pos = value_at + quoted->second;
      continue;
    }
    const size_t end = UnquotedValueEnd(line, value_at);
    if (name == key) return StripOuterQuotes(line.substr(value_at, end - value_at));
    // The end is at least value_at, which lies beyond pos, so the loop advances even over an empty
    // value.
    pos = end;
  }
  return "";
}

bool BoolFieldFromDisplayStreamLog(std::string_view line, std::string_view key) {
  const std::string v = DisplayStreamLogValue(line, key);
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

std::optional<int64_t> IntFieldFromDisplayStreamLog(std::string_view line, std::string_view key) {
  std::string v = DisplayStreamLogValue(line, key);
  // "120s" becomes 120, while a lone "s" becomes empty and is rejected below.
  if (v.ends_with('s')) v.pop_back();
  std::string_view digits = v;
  // std::from_chars does not accept a leading plus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The ptr check rejects trailing text such as "12x", which from_chars would read as 12; ec
  // reports values beyond 64 bits.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Does not check the kind of line, so callers must pass a frame line: another line with integer
// session and weekly values would give a frame too.
std::optional<protocol::Frame> FrameFromDisplayStreamLogLine(std::string_view line) {
  auto session = IntFieldFromDisplayStreamLog(line, "session");
  auto weekly = IntFieldFromDisplayStreamLog(line, "weekly");
  if (!session || !weekly) return std::nullopt;
  protocol::Frame f;
  f.V = 1;
  f.Provider = DisplayStreamLogValue(line, "provider");
  f.Label = DisplayStreamLogValue(line, "label");
  f.ResetSource = DisplayStreamLogValue(line, "resetSource");
  f.ResetTrust = DisplayStreamLogValue(line, "resetTrust");
  f.UsageMode = DisplayStreamLogValue(line, "usageMode");
  f.Activity = DisplayStreamLogValue(line, "activity");
  f.Time = DisplayStreamLogValue(line, "time");
  f.Date = DisplayStreamLogValue(line, "date");
  f.Error = DisplayStreamLogValue(line, "error");
  f.Session = *session;
  f.Weekly = *weekly;
  f.UsageUnavailable = BoolFieldFromDisplayStreamLog(line, "usageUnavailable");
  f.SessionUnavailable = BoolFieldFromDisplayStreamLog(line, "sessionUnavailable");
  f.WeeklyUnavailable = BoolFieldFromDisplayStreamLog(line, "weeklyUnavailable");
  f.TokenTotalsKnown = BoolFieldFromDisplayStreamLog(line, "tokenTotalsKnown");
  if (auto v = IntFieldFromDisplayStreamLog(line, "reset")) f.ResetSec = *v;
  if (auto v = IntFieldFromDisplayStreamLog(line, "resetTrustSecs")) {
    f.ResetTrustSec = *v;
  } else {
    // A trust value without a readable duration is dropped.
    f.ResetTrust.clear();
  }
  if (auto v = IntFieldFromDisplayStreamLog(line, "sessionTokens")) f.SessionTokens = *v;
  if (auto v = IntFieldFromDisplayStreamLog(line, "weekTokens")) f.WeekTokens = *v;
  if (auto v = IntFieldFromDisplayStreamLog(line, "totalTokens")) f.TotalTokens = *v;

  const std::string windows = DisplayStreamLogValue(line, "usageWindows");
  const std::string slots = DisplayStreamLogValue(line, "usageSlots");
  // usageSlots is consulted only when usageWindows is empty or "-"; windows that fail to decode do
  // not fall back to the slots.
  if (windows.empty() || windows == "-") {
    if (!slots.empty()) {
      if (auto decoded = DecodeWindows(slots)) {
        f.UsageSlots = *std::move(decoded);
        f.V = 2;
      }
    }
  } else if (auto decoded = DecodeWindows(windows)) {
    f.UsageWindows = *std::move(decoded);
    f.V = 2;
  }
  const std::string provider_slots = DisplayStreamLogValue(line, "providerSlots");
  // Independent of the choice above: provider slots alone are enough to raise V to 2.
  if (!provider_slots.empty() && provider_slots != "-") {
    if (auto decoded = DecodeWindows(provider_slots)) {
      f.ProviderSlots = *std::move(decoded);
      f.V = 2;
    }
  }
  // Runs last so that it sees the final V and the complete lists.
  return protocol::Normalize(f);
}

}  // namespace glowdeck::companionapi
