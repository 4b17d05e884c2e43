/*
 * Cuts the child's output into lines and hands each non-blank one to the hooks: the diagnostic log
 * first, then either the event path or the plain sentence path. Text of an unfinished line stays
 * in pending_ between calls. The last error code seen is kept, and the caller can attach it to an
 * Error afterwards.
 */
#include "firmwareupdate/child_sink.hpp"

#include <memory>

#include "base/text.hpp"

namespace glowdeck::firmwareupdate {

namespace {

class ChildCodedError final : public ErrorNode, public errcode::Coded {
 public:
  ChildCodedError(Error cause, errcode::Code code) : cause_(std::move(cause)), code_(std::move(code)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  errcode::Code ErrorCode() const override { return code_; }

 private:
  Error cause_;
  errcode::Code code_;
};

}  // namespace

Error WithChildErrorCode(const Error& err, const errcode::Code& code) {
  if (TrimSpaceView(code).empty()) return err;
  return Error(std::make_shared<ChildCodedError>(err, TrimSpace(code)));
}

void ChildOutputSink::Write(std::string_view chunk) {
  pending_.append(chunk);
  size_t start = 0;
  for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    NoteLine(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
  }
  // NoteLine gets views into pending_, so the finished lines are erased only after the loop:
  // "ab\ncd" notes "ab" and leaves "cd".
  pending_.erase(0, start);
}

void ChildOutputSink::NoteLine(std::string_view raw) {
  const std::string_view line = TrimSpaceView(raw);
  if (line.empty()) return;
  if (hooks_.diagnostic) hooks_.diagnostic(line);
  if (line.starts_with(kChildErrorCodePrefix)) error_code_ = TrimSpace(line.substr(kChildErrorCodePrefix.size()));
  if (line.starts_with(kEventLinePrefix)) {
    auto event = ParseEventLine(line);
    if (!event) return;
    if (event->UploadAccepted && TrimLower(event->Target).starts_with("http") && hooks_.rememberLegacyWiFi) {
      hooks_.rememberLegacyWiFi(event->DeviceID);
    }
    // The change refers to local data, so the hook has to run it before it returns.
    if (hooks_.update) hooks_.update([&](Job& job) { ApplyEvent(job, *event); });
    if (hooks_.timeline) hooks_.timeline(*event);
    return;
  }
  if (hooks_.update) hooks_.update([&](Job& job) { NoteCustomerLine(job, line); });
}

}  // namespace glowdeck::firmwareupdate
