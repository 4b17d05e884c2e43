#include "childproc/childproc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

extern char** environ;

namespace glowdeck::childproc {
namespace {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps descriptors off 0-2 even when the companion runs with its standard
// streams closed, so the child's dup2 onto them cannot clobber a source.
Result<Fd> AboveStdio(int fd, const char* op) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(SyscallError(op, err));
  return Fd(moved);
}

Result<std::pair<Fd, Fd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SyscallError("pipe", errno));
  auto r = AboveStdio(fds[0], "pipe");
  if (!r) {
    ::close(fds[1]);
    return Fail(r.error());
  }
  auto w = AboveStdio(fds[1], "pipe");
  if (!w) return Fail(w.error());
  return std::pair<Fd, Fd>(std::move(*r), std::move(*w));
}

Result<Fd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", "/dev/null", errno));
  return AboveStdio(fd, "open /dev/null");
}

// Everything the child needs, laid out before vfork: until execve the child
// runs in the companion's memory, so it only reads this and makes
// async-signal-safe calls.
struct SpawnJob {
  const Command* cmd = nullptr;
  // A program the user keeps: a session of its own, no parent-death signal.
  bool detached = false;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;

  std::vector<char*> argv;
  std::vector<char*> envp;

  // Filled by the spawner thread.
  pid_t pid = -1;
  int pidfd = -1;
  std::optional<Error> err;
  bool done = false;
};

[[noreturn]] void ChildAfterFork(const SpawnJob& job, pid_t parent, int report_fd) {
  if (job.detached) {
    // Out of the companion's session and group: neither a hang-up of its
    // terminal nor a kill of its group reaches the program.
    ::setsid();
  } else {
    // Own group first, so one kill reaches every descendant.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The companion may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
  }

  // Every signal is blocked on the way in (the spawner thread blocks them
  // all): the companion's handlers must not run here, in its memory, so
  // the defaults come back before anything is unblocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(job.stdin_fd, 0) < 0 || ::dup2(job.stdout_fd, 1) < 0 || ::dup2(job.stderr_fd, 2) < 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  if (!job.cmd->dir.empty() && ::chdir(job.cmd->dir.c_str()) != 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(job.cmd->path.c_str(), job.argv.data(), job.envp.data());
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

void SpawnNow(SpawnJob& job) {
  auto report = Pipe();
  if (!report) {
    job.err = report.error();
    return;
  }
  auto& [report_r, report_w] = *report;
  const pid_t parent = ::getpid();
  // vfork, not fork: the companion's page tables are not copied, and none
  // of its pages turns copy-on-write while the child runs up to execve
  // (with a dozen threads, that copy cost more than the child's own run).
  // This thread waits meanwhile.
  const pid_t pid = ::vfork();
  if (pid < 0) {
    job.err = PathError("fork/exec", job.cmd->path, errno);
    return;
  }
  if (pid == 0) ChildAfterFork(job, parent, report_w.get());

  // Also from this side: kill(-pid) must work as soon as Start returns. Not
  // for a detached child: a group leader could no longer start a session.
  if (!job.detached) ::setpgid(pid, pid);
  report_w.Close();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    job.err = PathError("fork/exec", job.cmd->path, child_errno);
    return;
  }
  job.pid = pid;
  job.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The one thread that forks every child. It never ends, so the children's
// parent-death signal fires only when the companion itself goes away.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner;  // never destroyed: its thread runs to process exit
    return *spawner;
  }

  void Spawn(SpawnJob& job) {
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  Spawner() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    // Children start with every signal blocked (ChildAfterFork).
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      SpawnJob* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      SpawnNow(*job);
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpawnJob*> queue_;
};

Status SpawnChild(const Command& cmd, int in, int out, int err, pid_t& pid, Fd& pidfd, bool detached = false) {
  SpawnJob job;
  job.cmd = &cmd;
  job.detached = detached;
  job.stdin_fd = in;
  job.stdout_fd = out;
  job.stderr_fd = err;
  job.argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) job.argv.push_back(const_cast<char*>(a.c_str()));
  job.argv.push_back(nullptr);
  for (const auto& e : cmd.env) job.envp.push_back(const_cast<char*>(e.c_str()));
  job.envp.push_back(nullptr);
  if (cmd.path.empty()) return Fail(NewError("exec: no command"));
  Spawner::Get().Spawn(job);
  if (job.err) return Fail(*job.err);
  pid = job.pid;
  pidfd = Fd(job.pidfd);
  return Ok();
}

std::string SignalName(int sig) {
  const char* text = ::strsignal(sig);
  if (text == nullptr) return fmt::format("signal {}", sig);
  std::string s(text);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::optional<Error> ExitFromStatus(int status, std::string stderr_text) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(std::make_shared<ExitError>(WEXITSTATUS(status), 0, std::move(stderr_text)));
  }
  if (WIFSIGNALED(status)) return Error(std::make_shared<ExitError>(-1, WTERMSIG(status), std::move(stderr_text)));
  return Error(std::make_shared<ExitError>(-1, 0, std::move(stderr_text)));
}

// Keeps the first and last n bytes of a stream.
class HeadTail {
 public:
  explicit HeadTail(size_t n) : n_(n) {}
  void Write(const char* p, size_t len) {
    size_t to_head = std::min(len, n_ - std::min(n_, head_.size()));
    head_.append(p, to_head);
    p += to_head;
    len -= to_head;
    if (len == 0) return;
    tail_.append(p, len);
    if (tail_.size() > n_) {
      size_t drop = tail_.size() - n_;
      omitted_ += drop;
      tail_.erase(0, drop);
    }
  }
  std::string Take() {
    if (omitted_ == 0) return head_ + tail_;
    return head_ + fmt::format("\n... omitting {} bytes ...\n", omitted_) + tail_;
  }

 private:
  size_t n_;
  std::string head_, tail_;
  uint64_t omitted_ = 0;
};

void KillGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

}  // namespace

void Hide(Command& cmd) { cmd.hidden = true; }

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate = filepath::Join({dir, name});
    if (IsExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string ExitError::Message() const {
  if (signal_ != 0) return "signal: " + SignalName(signal_);
  return fmt::format("exit status {}", exit_code_);
}

const Error& ErrProcessDone() {
  static const Error e = NewError("os: process already finished");
  return e;
}

RunResult Run(const Context& ctx, const Command& cmd, const RunOptions& options) {
  RunResult result;
  if (auto e = ctx.Err()) {
    result.err = *e;
    return result;
  }
  auto in = OpenDevNull(O_RDONLY);
  auto out = Pipe();
  auto err = Pipe();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!in || !out || !err || wake.get() < 0) {
    result.err = !in ? in.error() : !out ? out.error() : !err ? err.error() : SyscallError("eventfd", errno);
    return result;
  }
  pid_t pid = -1;
  Fd pidfd;
  if (auto s = SpawnChild(cmd, in->get(), out->second.get(), err->second.get(), pid, pidfd); !s) {
    result.err = s.error();
    return result;
  }
  in->Close();
  out->second.Close();
  err->second.Close();
  Fd out_r = std::move(out->first);
  Fd err_r = std::move(err->first);

  const int wake_fd = wake.get();
  auto reg = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });

  using Clock = std::chrono::steady_clock;
  HeadTail stderr_saver(options.stderr_keep);
  bool exited = false;    // the child is a zombie: its pid (and group id) stays reserved until reaped
  bool killed = false;
  bool cancelled = false;  // ctx ended and the group was killed for it
  std::optional<Clock::time_point> drain_deadline;
  char buf[65536];

  auto child_ended = [&] {
    if (exited) return true;
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) exited = true;
    return exited;
  };

  while (out_r.get() >= 0 || err_r.get() >= 0 || !child_ended()) {
    if (child_ended() && !drain_deadline) drain_deadline = Clock::now() + options.wait_delay;
    if (drain_deadline && Clock::now() >= *drain_deadline) {
      // Someone still holds our pipes after the child ended: end the group.
      KillGroup(pid);
      killed = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1, wake_i = -1;
    if (out_r.get() >= 0) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    if (!killed) fds[wake_i = n++] = {wake_fd, POLLIN, 0};
    int timeout_ms = -1;
    if (drain_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_deadline - Clock::now()).count();
      timeout_ms = static_cast<int>(std::max<int64_t>(1, left));
    }
    if (!exited && pidfd.get() < 0) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
    int rc = ::poll(fds, n, timeout_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    auto drain = [&](int idx, Fd& fd, bool is_out) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        if (is_out) {
          result.out.append(buf, static_cast<size_t>(got));
        } else {
          stderr_saver.Write(buf, static_cast<size_t>(got));
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    drain(out_i, out_r, true);
    drain(err_i, err_r, false);
    if (wake_i >= 0 && fds[wake_i].revents != 0 && !killed) {
      KillGroup(pid);
      killed = true;
      cancelled = true;
      // The group is gone; its pipes close now unless a member escaped it.
      drain_deadline = Clock::now() + options.wait_delay;
    }
  }
  reg.Reset();
  if (!exited && !killed && ctx.Done()) {
    KillGroup(pid);
    cancelled = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled) {
    result.err = ctx.Err();
    return result;
  }
  result.err = ExitFromStatus(status, stderr_saver.Take());
  return result;
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, const Command& cmd, Options options) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto in = OpenDevNull(O_RDONLY);
  if (!in) return Fail(in.error());
  auto null_out = OpenDevNull(O_WRONLY);
  if (!null_out) return Fail(null_out.error());
  std::optional<std::pair<Fd, Fd>> out_pipe, err_pipe;
  if (options.pipe_stdout) {
    auto p = Pipe();
    if (!p) return Fail(p.error());
    out_pipe = std::move(*p);
  }
  if (options.pipe_stderr) {
    auto p = Pipe();
    if (!p) return Fail(p.error());
    err_pipe = std::move(*p);
  }
  pid_t pid = -1;
  Fd pidfd;
  const int out_fd = out_pipe ? out_pipe->second.get() : null_out->get();
  const int err_fd = err_pipe ? err_pipe->second.get() : null_out->get();
  if (auto s = SpawnChild(cmd, in->get(), out_fd, err_fd, pid, pidfd); !s) return Fail(s.error());

  std::unique_ptr<Process> p(new Process);
  p->pid_ = pid;
  if (out_pipe) p->stdout_fd_ = out_pipe->first.release();
  if (err_pipe) p->stderr_fd_ = err_pipe->first.release();
  Process* raw = p.get();
  p->on_done_ = ctx.OnDone([raw] { (void)raw->Kill(); });
  return p;
}

Process::~Process() {
  on_done_.Reset();
  {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      KillGroup(pid_);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

std::optional<Error> Process::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return exit_;
  }
  // Wait without reaping, so Kill can still target the (zombie's) pid.
  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exit_ = ExitFromStatus(status, "");
  }
  return exit_;
}

Status Process::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return Fail(ErrProcessDone());
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return Fail(SyscallError("kill", errno));
  return Ok();
}

// ---- Programs the user keeps ---------------------------------------------------

bool InUserServiceCgroup(std::string_view cgroup_text) {
  while (!cgroup_text.empty()) {
    const size_t nl = cgroup_text.find('\n');
    std::string_view line = cgroup_text.substr(0, nl);
    cgroup_text = nl == std::string_view::npos ? std::string_view() : cgroup_text.substr(nl + 1);
    // "0::<path>" on the unified hierarchy, "<n>:name=systemd:<path>" on
    // the legacy one; both name the unit the process belongs to.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (!((id == "0" && controllers.empty()) || controllers == "name=systemd")) continue;
    std::string_view path = line.substr(second + 1);
    while (path.ends_with('/')) path.remove_suffix(1);
    const size_t manager = path.find("/user@");
    if (manager == std::string_view::npos) continue;
    const size_t manager_end = path.find('/', manager + 1);
    if (manager_end == std::string_view::npos) continue;  // the user manager itself
    const std::string_view unit = path.substr(path.rfind('/') + 1);
    if (unit.ends_with(".service")) return true;
  }
  return false;
}

Command InOwnScope(const Command& cmd, const std::string& systemd_run) {
  Command wrapped = cmd;
  wrapped.path = systemd_run;
  wrapped.args = {"--user", "--scope", "--quiet", "--collect", "--", cmd.path};
  wrapped.args.insert(wrapped.args.end(), cmd.args.begin(), cmd.args.end());
  return wrapped;
}

std::optional<std::string> UserScopeLauncher() {
  auto cgroup = ReadFile("/proc/self/cgroup");
  if (!cgroup || !InUserServiceCgroup(*cgroup)) return std::nullopt;
  // systemd-run --user talks to the manager over this socket first; without
  // it the program would not start at all, so it is only detached.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || runtime_dir[0] != '/') return std::nullopt;
  struct stat st {};
  const std::string socket = filepath::Join({runtime_dir, "systemd", "private"});
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  auto found = LookPath("systemd-run");
  if (!found || !filepath::IsAbs(*found)) return std::nullopt;
  return found;
}

Result<DetachedStart> StartDetached(const Command& cmd) {
  auto in = OpenDevNull(O_RDONLY);
  if (!in) return Fail(in.error());
  auto out = OpenDevNull(O_WRONLY);
  if (!out) return Fail(out.error());
  const std::optional<std::string> launcher = UserScopeLauncher();
  const Command started = launcher ? InOwnScope(cmd, *launcher) : cmd;
  pid_t pid = -1;
  Fd pidfd;
  if (auto st = SpawnChild(started, in->get(), out->get(), out->get(), pid, pidfd, true); !st) return Fail(st.error());
  auto exit = std::make_shared<std::promise<std::optional<Error>>>();
  DetachedStart out_start{pid, exit->get_future().share()};
  // Only collects the exit: when the companion ends first, the program is
  // handed to the system's reaper and goes on.
  std::thread([pid, exit] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exit->set_value(ExitFromStatus(status, ""));
  }).detach();
  return out_start;
}

Status StartDetachedAndWait(const Command& cmd, std::chrono::milliseconds wait) {
  auto started = StartDetached(cmd);
  if (!started) return Fail(started.error());
  if (started->exit.wait_for(wait) != std::future_status::ready) return Ok();
  if (std::optional<Error> err = started->exit.get()) return Fail(*err);
  return Ok();
}

}  // namespace glowdeck::childproc
