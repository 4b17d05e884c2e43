/*
 * Writes one stamped line to the diagnostic log. Append masks the device token first, then
 * rebuilds the URLs without user information, and opens and closes the file on each call, so no
 * descriptor is kept between lines. A failure on the way ends the call silently.
 */
#include "firmwareupdate/diagnostic_log.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::firmwareupdate {

namespace {

const RE2& DiagnosticURLPattern() {
  static const RE2 pattern(R"((https?://[^\s)]+))");
  return pattern;
}

void RedactEveryOccurrence(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  // The search resumes behind the replacement, so a needle that occurs in "[REDACTED]" itself,
  // such as "RED", can't loop for ever.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size())) {
    text.replace(at, needle.size(), with);
  }
}

}  // namespace

std::string RedactDeviceToken(std::string_view text, std::string_view token) {
  std::string out(text);
  const std::string t = TrimSpace(token);
  if (t.empty()) return out;
  // A token "ab c/d" may also appear as "ab+c%2Fd" in a query and as "ab%20c%2Fd" in a path.
  RedactEveryOccurrence(out, t, kRedacted);
  RedactEveryOccurrence(out, httpclient::QueryEscape(t), kRedacted);
  RedactEveryOccurrence(out, httpclient::PathEscape(t), kRedacted);
  return out;
}

std::string StripURLUserInfo(std::string_view text) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // Marks the end of the input already copied out. match points into text, so the gap before each
  // URL and the tail after the last one can be copied by pointer.
  const char* copied = text.data();
  while (RE2::FindAndConsume(&input, DiagnosticURLPattern(), &match)) {
    out.append(copied, static_cast<size_t>(match.data() - copied));
    const std::string_view raw(match.data(), match.size());
    auto url = httpclient::ParseURL(raw);
    if (url) {
      url->userinfo.clear();
      url->has_userinfo = false;
      url->fragment.clear();
      url->has_fragment = false;
      out += url->String();
    } else {
      out += raw;
    }
    copied = match.data() + match.size();
  }
  out.append(copied, static_cast<size_t>(text.data() + text.size() - copied));
  return out;
}

void DiagnosticLog::Append(std::string_view job_id, std::string_view text) const {
  if (path.empty()) return;
  std::string line(text);
  if (deviceToken) line = RedactDeviceToken(line, deviceToken());
  if (!MakeDirs(filepath::Dir(path), 0700)) return;
  struct stat st {};
  // Measured before the write, so a file of exactly the limit still takes a line and the next call
  // empties it.
  const bool oversize = ::stat(path.c_str(), &st) == 0 && st.st_size > kDiagnosticLogLimitBytes;
  // O_NOFOLLOW makes the open fail if path itself is a symbolic link, so neither appending nor
  // truncating reaches the link's target.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  if (oversize) flags |= O_TRUNC;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  const Time at = now ? now() : SystemClock().Now();
  const std::string out = FormatRFC3339(at) + " " + std::string(job_id) + " " + StripURLUserInfo(line) + "\n";
  size_t done = 0;
  // A write may take only part of the line; the loop goes on from there and gives up on an error.
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace glowdeck::firmwareupdate
