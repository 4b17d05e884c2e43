// prepare-tallymeter and validate-tallymeter: the app-managed copy of the
// usage tool's client, through the usage-tool bridge. Failures are noted in
// the engine check log.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "commands.hpp"
#include "options.hpp"
#include "pinned.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "tallymeter/command_line.hpp"

namespace glowdeck::cli {

namespace {

// One limit for the whole bridge call, set through the context.
constexpr auto kPinnedTimeout = std::chrono::seconds(120);

// Shared body of both commands. Each accepts all three options but uses only its own: validation
// reads app, preparation reads archive and reuse_running. An option error returns before the
// bridge is called and is not logged.
Status RunPinnedTallymeter(const Args& args, Io& io, bool validate) {
  OptionSet options("pinned-tallymeter", io.err);
  std::string archive, app;
  bool reuse_running = false;
  options.String(&archive, "archive", "", "bundled Tallymeter archive");
  options.String(&app, "app", "", "Tallymeter app to validate");
  options.Bool(&reuse_running, "reuse-running", false, "exact private target is already running");
  if (auto parsed = options.Parse(args); !parsed) return parsed;

  auto [ctx, cancel] = WithTimeout(Context::Background(), kPinnedTimeout);
  Result<std::string> result = validate ? tallymeter::ValidatePinnedCLI(ctx, app)
                                        : tallymeter::PreparePinnedCLI(ctx, archive, reuse_running);
  cancel();
  if (!result) {
    // Logged and also returned, so the caller still sees the failure when the log cannot be
    // written.
    NotePinnedFailure(result.error());
    return Fail(result.error());
  }
  io.out << *result << "\n";
  return Ok();
}

}  // namespace

std::string EngineCheckLogPath(std::string_view home) { return runtimepaths::Path(home, "logs", "engine-check.log"); }

// Each step that fails just returns, because a logging problem must not replace the error being
// noted.
void NotePinnedFailure(const Error& err, std::string_view home, Time now) {
  const std::string path = EngineCheckLogPath(home);
  if (path.empty()) return;
  // The folder must exist first, as O_CREAT creates only the file.
  if (!MakeDirs(filepath::Dir(path), 0700)) return;
  // O_APPEND keeps the earlier entries and places each write at the current end of the file. The
  // mode applies only when the file is created; an existing log keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = fmt::format("{} engine check failed: {}\n", FormatRFC3339(now), err.Message());
  (void)WriteAll(fd, line, path);
  ::close(fd);
}

Status RunPrepareTallymeter(const Args& args, Io& io) { return RunPinnedTallymeter(args, io, false); }
Status RunValidateTallymeter(const Args& args, Io& io) { return RunPinnedTallymeter(args, io, true); }

}  // namespace glowdeck::cli
