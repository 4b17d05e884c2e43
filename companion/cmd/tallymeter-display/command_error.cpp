/*
 * Gives coded errors their printed text and recovery advice, and resolves paths and joins hints
 * for the commands. NewCommandError wraps a cause in a shared CommandError; Message and
 * RecoveryAction work from the stored parts at each call, so blank parts are judged when the error
 * is read, not when it is made.
 */
#include "command_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace glowdeck::cli {

std::string CommandError::Message() const {
  if (TrimSpaceView(op_).empty()) return err_.Message();
  return fmt::format("{}: {}", op_, err_.Message());
}

std::string CommandError::RecoveryAction() const {
  std::string hint = TrimSpace(hint_);
  return hint.empty() ? errcode::DefaultRecovery(code_) : hint;
}

Error NewCommandError(std::string op, errcode::Code code, Error err, std::string hint) {
  return Error(std::make_shared<CommandError>(std::move(op), std::move(code), std::move(err), std::move(hint)));
}

Result<std::string> ResolvePathFromCwd(std::string_view path) {
  const std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(NewError("empty path"));
  if (filepath::IsAbs(trimmed)) return filepath::Clean(trimmed);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(SyscallError("getwd", errno));
  // getcwd ends the path with a zero byte inside the 4096-byte buffer. Without this cut the
  // padding zeros would stay between the folder and the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return filepath::Join({cwd, trimmed});
}

bool FileExistsNotDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string AppendRecoveryHint(std::string_view first, std::string_view second) {
  std::string a = TrimSpace(first);
  std::string b = TrimSpace(second);
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

}  // namespace glowdeck::cli
