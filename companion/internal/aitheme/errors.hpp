// How failures of the AI theme builder reach the page: one status and one
// stable code per failure, the failing step and a short safe reason when a
// generator gave them, and never the user's key or anything shaped like a
// service secret key.
//
// Every function is pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::aitheme {

inline constexpr std::string_view kErrorMessage = "AI Theme Builder request could not be completed.";
inline constexpr size_t kSafeReasonRunes = 300;

// A generation failure with its step ("direction", "character", "artwork",
// "region", "frames", "connection"), a reason already made safe, and
// whether that reason is the service's own judgement. Reads and unwraps as
// its cause.
class DiagnosticError final : public ErrorNode {
 public:
  DiagnosticError(Error cause, std::string stage, std::string reason, bool assessment)
      : cause_(std::move(cause)), stage_(std::move(stage)), reason_(std::move(reason)), assessment_(assessment) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  const Error& cause() const { return cause_; }
  const std::string& stage() const { return stage_; }
  const std::string& reason() const { return reason_; }
  bool assessment() const { return assessment_; }

 private:
  Error cause_;
  std::string stage_;
  std::string reason_;
  bool assessment_;
};
Error NewDiagnosticError(Error cause, std::string stage, std::string reason = "", bool assessment = false);

// The error with its diagnostic (the outermost one it wraps) moved to
// stage, returned without the wrapping around it; otherwise a new
// diagnostic around err.
Error ErrorAtStage(const Error& err, std::string_view stage);

// A concept's failure as it leaves the concept: a diagnostic (made one at
// stage when it is not), given stage when it has none yet (a stage set
// deeper down is kept), its reason made safe.
Error FinishConceptError(const Error& err, std::string_view stage, std::string_view key);

// 401 when the text holds "401" or "403", else 429 for "429", else 502.
int ProviderStatusFromError(const std::optional<Error>& err);
// The error code of a failure; provider_status 0 means none.
std::string ProviderErrorCode(const std::optional<Error>& err, int provider_status);

// Text safe to show: control and format characters made spaces, white
// space collapsed and trimmed, then the key and every service-key-shaped
// text replaced by "[redacted]", cut to 300 code points. The key is found
// whatever control, format or white-space characters split it, and a
// key-shaped text across control and format characters, so no character
// the reason drops can hide one. Invalid UTF-8 becomes U+FFFD.
std::string SafeReason(std::string_view text, std::string_view key);

// An answer: status and compact JSON body.
struct ErrorAnswer {
  int status = 0;
  std::string json;
};

// {"ok":false,"error":{"code","message"}}.
ErrorAnswer PlainErrorAnswer(int status, std::string_view code);
// A failed concept step: status and code from the error's text, plus stage,
// reason and assessment when it carries a diagnostic.
ErrorAnswer ConceptErrorAnswer(const Error& err);

// One failed model check of a key verification: a client or reading error
// (with the status when one arrived), or no error and the service's
// non-success status with its body and request id.
struct VerificationFailure {
  std::string_view key;
  std::string_view model;
  std::optional<Error> error;
  int provider_status = 0;
  std::string_view body;
  std::string_view request_id;
};
ErrorAnswer VerificationErrorAnswer(const VerificationFailure& f);

}  // namespace glowdeck::aitheme
