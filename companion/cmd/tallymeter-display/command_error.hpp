// The coded error of the commands and the small helpers several commands
// share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::cli {

// A failed operation with an error code: prints "op: cause" (only the cause
// when op is blank); its recovery is the hint, else the code's default
// sentence. The cause stays in the chain.
class CommandError final : public ErrorNode, public errcode::Coded, public errcode::Recoverable {
 public:
  CommandError(std::string op, errcode::Code code, Error err, std::string hint = {})
      : op_(std::move(op)), code_(std::move(code)), err_(std::move(err)), hint_(std::move(hint)) {}

  std::string Message() const override;
  std::vector<Error> Causes() const override { return {err_}; }
  errcode::Code ErrorCode() const override { return code_; }
  std::string RecoveryAction() const override;

  const std::string& op() const { return op_; }
  const std::string& hint() const { return hint_; }

 private:
  std::string op_;
  errcode::Code code_;
  Error err_;
  std::string hint_;
};

Error NewCommandError(std::string op, errcode::Code code, Error err, std::string hint = {});

// Trimmed path; blank fails with "empty path"; relative paths are joined to
// the working folder. Cleaned.
[[nodiscard]] Result<std::string> ResolvePathFromCwd(std::string_view path);

// The path exists and is not a folder.
bool FileExistsNotDir(const std::string& path);

// Both trimmed; either alone when the other is blank, else "first; second".
std::string AppendRecoveryHint(std::string_view first, std::string_view second);

}  // namespace glowdeck::cli
