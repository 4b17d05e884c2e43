// Runs the companion program `tallymeter-display` that lies beside the
// shell's own executable, never one found along PATH, and turns the outcome
// into its trimmed standard output or one line of error text for the log
// and the status page.
//
// Every run has a time limit (the companion may hang on a broken service
// manager or a stuck device): a run still going at its limit has its whole
// process group killed and fails saying so. Runs block their caller and
// happen on worker threads only; several may be in flight at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "childproc/childproc.hpp"

namespace glowdeck::shell {

inline constexpr char kCompanionProgram[] = "tallymeter-display";

// "exit code: 1"; codes with the highest bit set in lower-case hexadecimal,
// "exit code: 0xc0000005".
[[nodiscard]] std::string FormatExitCode(uint32_t code);
// "signal: SIGSEGV".
[[nodiscard]] std::string FormatSignal(int sig);

// Output bytes as UTF-8 (invalid sequences as U+FFFD), Unicode white space
// trimmed from both ends.
[[nodiscard]] std::string DecodeOutput(std::string_view bytes);

// A companion run that ended with a failure status; code is the error code
// its report named ("error code=<code>" on standard error), "" for none.
class CompanionFailure final : public ErrorNode {
 public:
  CompanionFailure(std::string message, std::string code) : message_(std::move(message)), code_(std::move(code)) {}
  std::string Message() const override { return message_; }
  const std::string& code() const { return code_; }

 private:
  std::string message_;
  std::string code_;
};
// The code of the first CompanionFailure in err's chain; "" when none.
[[nodiscard]] std::string CompanionErrorCode(const Error& err);

struct CompanionRunner {
  // The shell's own executable path.
  std::function<Result<std::string>()> own_executable;
  // Runs one child to its end or until ctx ends (then its group is killed).
  std::function<childproc::RunResult(const Context&, const childproc::Command&)> run;
  // `service ...` installs and starts a systemd unit and waits for it;
  // everything else is a quick query.
  std::chrono::milliseconds quick_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds service_limit{std::chrono::seconds(180)};

  // /proc/self/exe and childproc::Run.
  CompanionRunner();

  // The companion's path: the shell's folder joined with its name.
  [[nodiscard]] Result<std::string> CompanionPath() const;
  // Trimmed standard output on exit status 0; otherwise the failure text.
  [[nodiscard]] Result<std::string> RunCompanionCli(const std::vector<std::string>& args) const;
};

}  // namespace glowdeck::shell
