// Child processes of the companion. Every child is started from an argument
// vector (never through a shell) with an explicit environment, standard input
// from /dev/null, in a process group of its own, and with a parent-death
// signal so it dies with the companion. Cancelling the context it is bound to
// kills the whole group, so a grandchild cannot keep a run alive.
//
// Children are forked by one long-lived thread: the parent-death signal fires
// when the forking thread ends, so that thread must outlive every child.
//
// Programs started for the user (a browser, a desktop app, a sign-in) are
// the exception: StartDetached leaves them to outlive the companion.
//
// All functions are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck::childproc {

struct Command {
  // Executed as given; there is no search along PATH.
  std::string path;
  // argv[1..]; argv[0] is path.
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries in order.
  std::vector<std::string> env;
  // Working folder; empty keeps the companion's.
  std::string dir;
  // Set by Hide.
  bool hidden = false;
};

// Marks a console child to start without a window. There are no console
// windows here, so this only records the intent.
void Hide(Command& cmd);

// An existing non-folder (links followed) with an execute permission bit.
bool IsExecutable(const std::string& path);
// The first executable named name in a folder of $PATH (an empty entry is
// the working folder); nullopt when there is none. Commands are never run
// through a shell, so this is how a bare program name is found.
std::optional<std::string> LookPath(std::string_view name);

// The companion's own environment, in order.
std::vector<std::string> Environ();

// A child that ended with a failure status. The captured standard error is a
// field and never part of the message: it may hold secrets.
class ExitError final : public ErrorNode {
 public:
  ExitError(int exit_code, int signal, std::string stderr_text)
      : exit_code_(exit_code), signal_(signal), stderr_(std::move(stderr_text)) {}
  // "exit status 2" or "signal: killed".
  std::string Message() const override;
  // -1 when a signal ended the child.
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }
  const std::string& stderr_text() const { return stderr_; }

 private:
  int exit_code_;
  int signal_;
  std::string stderr_;
};

struct RunOptions {
  // Standard error kept from each end; the middle of a longer text is
  // replaced by a line saying how many bytes were left out.
  size_t stderr_keep = 32 << 10;
  // Once the child has ended (or been killed), how long its pipes may stay
  // open, held by a grandchild, before the group is killed and reading stops.
  // Short, because a finished child's leftovers only hold up the caller.
  std::chrono::milliseconds wait_delay{500};
};

struct RunResult {
  // Standard output, whole (up to the end of the run on failure).
  std::string out;
  // None for a zero exit status. When ctx ended first: ctx's reason
  // ("context deadline exceeded" / "context canceled"). Otherwise an
  // ExitError, or the error that kept the child from starting.
  std::optional<Error> err;
};

// Runs cmd to its end, or until ctx ends, when the child's group is killed.
// Returns no later than a short grace after ctx ends.
[[nodiscard]] RunResult Run(const Context& ctx, const Command& cmd, const RunOptions& options = {});

// A long-lived child (a local server, a helper that streams progress).
// Owned by one caller; Kill may be called from any thread, also while
// another thread waits.
class Process {
 public:
  struct Options {
    // Give the caller a pipe to the child's standard output / error; when
    // false the stream goes to /dev/null.
    bool pipe_stdout = false;
    bool pipe_stderr = false;
  };

  // Starts cmd bound to ctx: when ctx ends, the group is killed.
  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd,
                                                              Options options);
  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd) {
    return Start(ctx, cmd, Options{});
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group and reaps the child if that has not happened yet.
  ~Process();

  pid_t pid() const { return pid_; }
  // Read ends of the piped streams, or -1. Owned by the Process.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Blocks until the child ends; none for a zero exit status, else an
  // ExitError (its standard error is not captured). Call from one thread.
  [[nodiscard]] std::optional<Error> Wait();
  // Kills the child's whole group. Fails with "os: process already finished"
  // once the child has been reaped.
  [[nodiscard]] Status Kill();

 private:
  Process() = default;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex mu_;  // guards reaped_ and exit status, so a kill never hits a reused pid
  bool reaped_ = false;
  std::optional<Error> exit_;
  Context::Registration on_done_;
};

// Matches the Kill error of a reaped child.
const Error& ErrProcessDone();

// ---- Programs the user keeps -----------------------------------------------
//
// A program started for the user is theirs: the companion does not track it
// after the start, and it goes on when the companion ends. It starts in a
// session of its own (no terminal, session or process group of the
// companion's), without the parent-death signal, bound to no context, with
// standard input and output on /dev/null.
//
// Where the companion runs as a systemd user service, stopping the service
// ends every process of its cgroup, detached or not; there the program is
// started through `systemd-run --user --scope`, which runs it in a scope
// unit of its own. Elsewhere (a terminal, the desktop shell) detaching is
// all it takes.

struct DetachedStart {
  pid_t pid = -1;
  // The program's end: none for a zero exit status, else an ExitError
  // (without standard error). Never ready while the program runs.
  std::shared_future<std::optional<Error>> exit;
};

// Starts cmd detached. Only a failure to start is an error.
[[nodiscard]] Result<DetachedStart> StartDetached(const Command& cmd);
// Starts cmd detached and gives it up to wait to end (an opener that hands
// its work on ends at once): its failure status is the error; one still
// running after wait (an opener that runs the browser in its place) counts
// as started and goes on.
[[nodiscard]] Status StartDetachedAndWait(const Command& cmd, std::chrono::milliseconds wait);

// Whether the text of /proc/self/cgroup places this process in a service
// unit of a systemd user manager (".../user@UID.service/.../NAME.service").
bool InUserServiceCgroup(std::string_view cgroup_text);
// cmd run by systemd_run in a scope of its own:
// systemd_run --user --scope --quiet --collect -- PATH ARGS...
Command InOwnScope(const Command& cmd, const std::string& systemd_run);
// The systemd-run that StartDetached starts programs through: this process
// runs in a user service, systemd-run is on PATH and the user manager's
// socket ($XDG_RUNTIME_DIR/systemd/private) is there. nullopt otherwise.
std::optional<std::string> UserScopeLauncher();

}  // namespace glowdeck::childproc
