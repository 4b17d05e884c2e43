// The firmware update diagnostic log (logs/firmware-update.log): every
// output line of the install-update child and the verification's repair
// notes, one stamped line each, for support reports. The device token never
// reaches it and URLs lose their user information; the file is emptied once
// it passes 512 KiB. Writing never fails the job: every error is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr int64_t kDiagnosticLogLimitBytes = 512 << 10;
inline constexpr char kRedacted[] = "[REDACTED]";

// text with every occurrence of token, of its query-escaped and of its
// path-escaped form (in that order) replaced by "[REDACTED]"; a blank token
// changes nothing.
[[nodiscard]] std::string RedactDeviceToken(std::string_view text, std::string_view token);
// Every http(s) URL in text (up to white space or ")") that parses, without
// its user information and fragment; one that does not parse stays.
[[nodiscard]] std::string StripURLUserInfo(std::string_view text);

struct DiagnosticLog {
  // The file; "" writes nothing.
  std::string path;
  // The configured device token, read at each line ("" when there is none
  // or the configuration does not load).
  std::function<std::string()> deviceToken;
  std::function<Time()> now;

  // "<time> <job id> <text>\n": time in UTC to the second; the folder is
  // made 0700 and the file 0600 when missing.
  void Append(std::string_view job_id, std::string_view text) const;
};

}  // namespace glowdeck::firmwareupdate
