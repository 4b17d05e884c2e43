// The sink of the install-update child's output: standard output and
// standard error as one stream of lines. Every line goes to the diagnostic
// log; event lines move the job record, known plain sentences its message,
// progress and log. The child's "error code=<code>" line is remembered, so
// the job's error can carry the code the child failed with (an exit status
// alone would turn a refused update into a retryable failure).
//
// One writer per child; it is fed from one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "errcode/errcode.hpp"
#include "firmwareupdate/event.hpp"
#include "firmwareupdate/job_record.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr std::string_view kChildErrorCodePrefix = "error code=";

struct ChildSinkHooks {
  // One trimmed, non-blank line for the diagnostic log.
  std::function<void(std::string_view line)> diagnostic;
  // Runs a change on the stored job (under the store's lock).
  std::function<void(const std::function<void(Job&)>& change)> update;
  // The device the child reached over WiFi after it accepted the upload.
  std::function<void(std::string_view device_id)> rememberLegacyWiFi;
  // Each applied event, for the timeline.
  std::function<void(const Event& event)> timeline;
};

class ChildOutputSink {
 public:
  explicit ChildOutputSink(ChildSinkHooks hooks) : hooks_(std::move(hooks)) {}

  // Any chunk; lines split across chunks are joined. Text after the last
  // line feed waits for the next chunk.
  void Write(std::string_view chunk);
  void NoteLine(std::string_view line);
  // The code of the child's last "error code=" line; "" when none.
  const errcode::Code& ChildErrorCode() const { return error_code_; }

 private:
  ChildSinkHooks hooks_;
  std::string pending_;
  errcode::Code error_code_;
};

// err carrying code for errcode::Of (err unchanged for a blank code); the
// text stays err's.
[[nodiscard]] Error WithChildErrorCode(const Error& err, const errcode::Code& code);

}  // namespace glowdeck::firmwareupdate
