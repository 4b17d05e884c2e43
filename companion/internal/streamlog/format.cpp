/*
 * Frames, classifies and takes apart the lines of the display stream log, and reads the end of
 * such a file. FrameLine puts a stamp in front of a text, and SplitStampedLine undoes that at the
 * first blank. StreamStartText quotes a label, and StreamStartLabel gets it back through
 * ReadQuotedValue, which copies plain bytes and hands backslashes to ReadEscape. Nothing here
 * keeps state between calls, and only ReadFileTail touches the disk.
 */
#include "streamlog/format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace glowdeck::streamlog {

std::string FormatStamp(Time t) { return FormatRFC3339Nano(t); }

std::string FrameLine(Time t, std::string_view text) { return fmt::format("{} {}\n", FormatStamp(t), text); }

std::string StreamStartText(std::string_view label) {
  return fmt::format("{} label={}", kStreamStartPrefix, Quote(label));
}

// The returned text is a view into line, so the caller's buffer must outlive it.
std::optional<StampedLine> SplitStampedLine(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto t = ParseRFC3339(line.substr(0, blank));
  if (!t) return std::nullopt;
  return StampedLine{*t, line.substr(blank + 1)};
}

LineKind KindOfText(std::string_view text) {
  if (text.starts_with(kSentFramePrefix)) return LineKind::kSentFrame;
  if (text.starts_with(kCycleErrorPrefix)) return LineKind::kCycleError;
  if (text.starts_with(kCycleTimeoutPrefix)) return LineKind::kCycleTimeout;
  if (text.starts_with(kStreamStartPrefix)) return LineKind::kStreamStart;
  return LineKind::kOther;
}

std::string_view TextOfLine(std::string_view line) {
  auto stamped = SplitStampedLine(line);
  return stamped ? stamped->text : line;
}

std::optional<std::string> StreamStartLabel(std::string_view text) {
  const std::string head = std::string(kStreamStartPrefix) + " label=";
  if (!text.starts_with(head)) return std::nullopt;
  auto value = ReadQuotedValue(text.substr(head.size()));
  if (!value) return std::nullopt;
  return std::move(value->first);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n hex digits at text[pos]; -1 when they are not all there.
int64_t ReadHex(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  // Eight digits give at most 0xFFFFFFFF, which int64_t holds as a positive number, so -1 stays
  // free to mean failure.
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One escape after the backslash at text[pos]; appends it and returns the
// bytes it took (backslash included), or 0 when it is malformed.
size_t ReadEscape(std::string_view text, size_t pos, std::string& out) {
  if (pos + 1 >= text.size()) return 0;
  const char c = text[pos + 1];
  switch (c) {
    case 'a': out += '\a'; return 2;
    case 'b': out += '\b'; return 2;
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    case 'v': out += '\v'; return 2;
    case '\\': out += '\\'; return 2;
    case '"': out += '"'; return 2;
    case 'x': {
      int64_t v = ReadHex(text, pos + 2, 2);
      if (v < 0) return 0;
      out += static_cast<char>(v);
      return 4;
    }
    case 'u':
    case 'U': {
      const size_t n = c == 'u' ? 4 : 8;
      int64_t v = ReadHex(text, pos + 2, n);
      // Surrogates and values above 0x10FFFF are no characters and are refused before anything is
      // appended.
      if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
      AppendRune(out, static_cast<char32_t>(v));
      return 2 + n;
    }
    default:
      break;
  }
  if (c >= '0' && c <= '7') {
    // An octal escape needs exactly three digits: \101 gives 1 * 64 + 0 * 8 + 1 = 65, an "A",
    // while \400 gives 256, which does not fit a byte.
    if (pos + 4 > text.size()) return 0;
    int v = 0;
    for (size_t i = 1; i <= 3; ++i) {
      const char d = text[pos + i];
      if (d < '0' || d > '7') return 0;
      v = v * 8 + (d - '0');
    }
    if (v > 255) return 0;
    out += static_cast<char>(v);
    return 4;
  }
  return 0;
}

}  // namespace

std::optional<std::pair<std::string, size_t>> ReadQuotedValue(std::string_view text) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::string out;
  size_t pos = 1;
  while (pos < text.size()) {
    const char c = text[pos];
    // Only an unescaped quote gets here, since ReadEscape takes an escaped one together with its
    // backslash.
    if (c == '"') return std::make_pair(std::move(out), pos + 1);
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++pos;
      continue;
    }
    const size_t used = ReadEscape(text, pos, out);
    // Zero has to end the read: added to pos it would bring the loop back to the same backslash
    // without end.
    if (used == 0) return std::nullopt;
    pos += used;
  }
  return std::nullopt;
}

Result<std::string> ReadFileTail(const std::string& path, int64_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  const int64_t want = std::max<int64_t>(n, 0);
  // With 10 bytes on disk, n = 3 starts at offset 7 and n = 100 at offset 0.
  const int64_t offset = std::max<int64_t>(static_cast<int64_t>(st.st_size) - want, 0);
  if (::lseek(fd, offset, SEEK_SET) < 0) return Fail(PathError("seek", path, errno));
  std::string out(static_cast<size_t>(std::min<int64_t>(want, st.st_size)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(PathError("read", path, errno));
    // The file got shorter after fstat; the resize below then cuts off the part of the buffer that
    // was not filled.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace glowdeck::streamlog
