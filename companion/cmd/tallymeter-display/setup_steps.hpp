// The pieces of `setup` that hold no state: the error of a failed step with
// its code table, the firmware targets, the normalisers of the transport
// and the WiFi target, the daemon arguments and the launch agent text.
// All functions are pure and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::setup {

inline constexpr char kDefaultFirmwareEnv[] = "esp8266_smalltv_st7789";
inline constexpr char kDefaultApiAddr[] = "127.0.0.1:47832";

// A failed setup step. Prints
//   setup failed at <step> [<code>]: <cause>
//   recovery: <recovery>
//   output:
//   <output>
// leaving out whatever is empty.
class StepError final : public ErrorNode, public errcode::Coded, public errcode::Recoverable {
 public:
  StepError(std::string step, std::optional<Error> err, std::string hint = {}, std::string output = {},
            errcode::Code code = {})
      : Step(std::move(step)), Code(std::move(code)), Err(std::move(err)), Hint(std::move(hint)),
        Output(std::move(output)) {}

  std::string Message() const override;
  std::vector<Error> Causes() const override;
  // Code when set, else the step's code from the table ("" for steps
  // without one).
  errcode::Code ErrorCode() const override;
  // The trimmed hint, else the code's default sentence.
  std::string RecoveryAction() const override;

  std::string Step;
  errcode::Code Code;
  std::optional<Error> Err;
  std::string Hint;
  std::string Output;  // a failed program's output, already cut to its last lines
};

Error NewStepError(std::string step, std::optional<Error> err, std::string hint = {}, std::string output = {},
                   errcode::Code code = {});

// The code of a step name (trimmed); "" for steps without one.
errcode::Code StepCode(std::string_view step);

// ---- Firmware targets -------------------------------------------------------

// The canonical environment of a name (lower-cased, trimmed), or nullopt.
std::optional<std::string> ResolveFirmwareEnvironment(std::string_view name);
// The board ids an environment may be flashed onto; empty for an unknown one.
std::vector<std::string> FirmwareTargetExpectedIDs(std::string_view name);

// ---- Transport and targets --------------------------------------------------

// Lower-cased and trimmed.
std::string NormalizeSetupTransport(std::string_view transport);
// Trimmed, trailing "/" removed, "http://" put in front unless it starts
// with http:// or https:// (any case); "" stays "".
std::string NormalizeSetupTarget(std::string_view target);

// The public target (every token removed, query keys sorted, no fragment,
// no trailing "/"; "http://" added when there is no "://") and the first
// token value, trimmed. A text that does not parse comes back trimmed with
// no token.
std::pair<std::string, std::string> SplitDeviceTargetToken(std::string_view target);
// target with its "token" query value set to the trimmed token; the
// trimmed target when the token is blank or the target does not parse.
std::string TargetWithSetupToken(std::string_view target, std::string_view token);
// Both public targets equal without regard to case.
bool SameSetupTarget(std::string_view a, std::string_view b);
// Each trimmed non-empty element once, first spelling kept; elements equal
// without trailing "/" and case are the same.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list);

// The last n lines of the trimmed text (all of it when n <= 0 or it is
// shorter).
std::string TailLines(std::string_view text, int n);

// ---- Service files ----------------------------------------------------------

// "daemon", "--interval" 30s (wifi) or 2s, "--api-addr" 127.0.0.1:47832,
// then for wifi "--transport" "wifi" and "--target" <normalised target>
// when there is one; otherwise "--port" <port> when not blank.
std::vector<std::string> DaemonArguments(std::string_view transport, std::string_view target,
                                         std::string_view port);
// The task configuration's words: the daemon arguments, "--transport" "usb"
// for the cable, then "--last-good-max-age" "168h".
std::vector<std::string> TaskConfigArguments(std::string_view transport, std::string_view target,
                                             std::string_view port);

}  // namespace glowdeck::setup
