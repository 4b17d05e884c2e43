/*
 * Runs the companion beside the shell's executable and turns the result into text. RunCompanionCli
 * first resolves the path, then picks a time limit, runs the child and sorts the outcome: success,
 * no start, timeout, or a failure status. Only the last becomes a CompanionFailure, whose code
 * CompanionErrorCode can later find in the error chain.
 */
#include "shell/core/companion_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/clock.hpp"
#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace glowdeck::shell {
namespace {

// For messages only: arguments are joined without quoting, so "a b" as one argument reads like
// two. The child gets the original vector.
std::string JoinRunnerArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

Result<std::string> ReadOwnExecutable() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// The code an error report names on a line of its own.
std::string ReportedCode(std::string_view err) {
  constexpr std::string_view kPrefix = "error code=";
  while (!err.empty()) {
    const size_t nl = err.find('\n');
    // With no newline left, nl is npos and substr takes the rest, so a last line without a line
    // end is examined too. Trimming lets an indented line match.
    std::string_view line = TrimSpaceView(err.substr(0, nl));
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace

std::string CompanionErrorCode(const Error& err) {
  const auto* failure = As<CompanionFailure>(err);
  return failure ? failure->code() : std::string();
}

std::string FormatExitCode(uint32_t code) {
  // Values from 0x80000000 up are printed in hexadecimal: 0x7fffffff gives 2147483647, the next
  // value 0x80000000.
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::string FormatSignal(int sig) {
  // sigabbrev_np returns the name without its SIG prefix, or null for a number it doesn't know,
  // which is then printed as it is.
  if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("signal: SIG{}", abbrev);
  return fmt::format("signal: {}", sig);
}

std::string DecodeOutput(std::string_view bytes) { return TrimSpace(ToValidUTF8(bytes)); }

CompanionRunner::CompanionRunner()
    : own_executable(&ReadOwnExecutable),
      run([](const Context& ctx, const childproc::Command& cmd) {
        // The whole standard error: the companion's error lines are what the
        // user reads.
        return childproc::Run(ctx, cmd, childproc::RunOptions{.stderr_keep = 1 << 20});
      }) {}

Result<std::string> CompanionRunner::CompanionPath() const {
  auto self = own_executable();
  if (!self) return Fail(Wrap("cannot find the shell's own folder", self.error()));
  const std::string dir = filepath::Dir(*self);
  // A bare name such as "GlowdeckControlCenter" has the folder "."; joining that would make the
  // companion depend on the working folder, so only an absolute folder is accepted.
  if (self->empty() || dir.empty() || dir == "." || !filepath::IsAbs(dir)) {
    return Fail(Errorf("cannot find the shell's own folder: {} has no parent folder", *self));
  }
  return filepath::Join({dir, kCompanionProgram});
}

Result<std::string> CompanionRunner::RunCompanionCli(const std::vector<std::string>& args) const {
  const std::string joined = JoinRunnerArgs(args);
  // Without its own folder the shell refuses to run anything: a companion
  // found elsewhere (PATH, the working folder) is not the one it shipped with.
  auto path = CompanionPath();
  if (!path) return Fail(Errorf("could not run {} {}: {}", kCompanionProgram, joined, path.error().Message()));

  childproc::Command cmd;
  cmd.path = *path;
  cmd.args = args;
  cmd.env = childproc::Environ();
  childproc::Hide(cmd);

  // Only the first argument selects the limit: "service start" gets 180 seconds by default,
  // "version --short" 30.
  const auto limit = (!args.empty() && args.front() == "service") ? service_limit : quick_limit;
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  childproc::RunResult result = run(ctx, cmd);
  cancel();

  const std::string out = DecodeOutput(result.out);
  // On success standard error is dropped, even when the child wrote to it.
  if (!result.err) return out;

  // An ExitError means the child ran and ended badly. Without one, the run either hit its deadline
  // or failed in some other way, and there is no status to report.
  const auto* exit = As<childproc::ExitError>(*result.err);
  if (exit == nullptr) {
    if (Is(*result.err, DeadlineExceeded())) {
      std::string text = fmt::format("{} {} failed (still running after {}; its process group was killed)",
                                     kCompanionProgram, joined, FormatDuration(limit));
      // Whatever was printed before the kill is kept, as a hint to where the child hung.
      if (!out.empty()) text += ": " + out;
      return Fail(NewError(std::move(text)));
    }
    return Fail(Errorf("could not run {} {}: {}", kCompanionProgram, joined, result.err->Message()));
  }
  const std::string err = DecodeOutput(exit->stderr_text());
  const std::string status = exit->signal() > 0 ? FormatSignal(exit->signal())
                                                : FormatExitCode(static_cast<uint32_t>(exit->exit_code()));
  // A blank standard error gives way to standard output in the message, but the code is still
  // looked for in standard error alone.
  return Fail(Error(std::make_shared<CompanionFailure>(
      fmt::format("{} {} failed ({}): {}", kCompanionProgram, joined, status, err.empty() ? out : err),
      ReportedCode(err))));
}

}  // namespace glowdeck::shell
