/*
 * Runs short shell scripts and system programs as real children and judges the child-process code
 * by what the kernel then shows: exit statuses, pipe contents and entries under /proc. Attached
 * runs go through RunBounded, which turns a hang into an abort. Scripts often print their own pid
 * first, and the test parses it from the captured output to look for survivors after a timeout, a
 * cancel or a normal end. The detached tests instead steer a waiting program through marker files
 * in a temporary folder, since nothing ties that program to its starter once it runs.
 */
#include "childproc/childproc.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fakes/process_group.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::childproc {
namespace {

using namespace std::chrono_literals;

// The child inherits nothing from the test's environment, so PATH is passed explicitly to let
// scripts use bare names such as head, tr and sleep.
Command Sh(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  return Command{.path = "/bin/sh", .args = {"-c", std::move(script)}, .env = std::move(env)};
}

using glowdeck::testing::GroupGone;
using glowdeck::testing::RunUntilChildPrinted;
using glowdeck::testing::TempDir;

// Reads the state letter from /proc. A zombie counts as dead, because it has ended and merely
// awaits reaping; a pid with no stat file gives an empty text and so false.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name sits in parentheses and may itself contain spaces or parentheses, so the last
  // one is the reliable anchor. In "42 (a) b) S 1", the state S is two characters past it.
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// Runs in a task so a hang fails the test instead of blocking it.
RunResult RunBounded(const Context& ctx, const Command& cmd, RunOptions options = {}) {
  // Capturing by reference is sound because this function doesn't return before the task has
  // finished.
  auto f = std::async(std::launch::async, [&] { return Run(ctx, cmd, options); });
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "Run did not return";
    // The future of std::async blocks in its destructor until the task ends, so returning here
    // would hang after all. Aborting ends the test binary instead.
    std::abort();
  }
  return f.get();
}

TEST(Run, CapturesOutputWholeAndStderrApart) {
  // 300000 bytes are more than a default Linux pipe holds (64 KiB), so this passes only if Run
  // drains the output while the child is still writing.
  RunResult r = RunBounded(Context::Background(),
                           Sh("head -c 300000 /dev/zero | tr '\\0' o; echo secret-on-stderr >&2; exit 0"));
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  EXPECT_EQ(std::string(300000, 'o'), r.out);
}

TEST(Run, ChildSeesExactlyTheGivenEnvironmentAndNoInput) {
  RunResult r = RunBounded(Context::Background(),
                           Command{.path = "/usr/bin/env", .env = {"B=2", "A=1", "TALLYMETER_CONFIG=/x"}});
  ASSERT_FALSE(r.err.has_value());
  EXPECT_EQ("B=2\nA=1\nTALLYMETER_CONFIG=/x\n", r.out);

  // Standard input is /dev/null: cat ends at once instead of waiting.
  r = RunBounded(Context::Background(), Command{.path = "/bin/cat"});
  ASSERT_FALSE(r.err.has_value());
  EXPECT_EQ("", r.out);
}

TEST(Run, FailureStatusKeepsStderrOutOfTheMessage) {
  // 100 KiB of stderr: only the first and last 32 KiB are kept.
  RunResult r = RunBounded(Context::Background(),
                           Sh("printf HEAD >&2; head -c 102400 /dev/zero | tr '\\0' m >&2; printf TAIL >&2; "
                              "echo partial; exit 3"));
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ("exit status 3", r.err->Message());
  EXPECT_EQ("partial\n", r.out);
  const auto* exit = As<ExitError>(*r.err);
  ASSERT_NE(nullptr, exit);
  EXPECT_EQ(3, exit->exit_code());
  const std::string& se = exit->stderr_text();
  EXPECT_TRUE(se.starts_with("HEAD"));
  EXPECT_TRUE(se.ends_with("TAIL"));
  // The script writes 4 + 102400 + 4 = 102408 bytes to standard error. Keeping 32768 from each end
  // leaves 102408 - 65536 = 36872 omitted.
  EXPECT_NE(std::string::npos, se.find("\n... omitting 36872 bytes ...\n"));
  EXPECT_EQ(2 * 32768 + std::string("\n... omitting 36872 bytes ...\n").size(), se.size());
}

TEST(Run, SignalledChild) {
  RunResult r = RunBounded(Context::Background(), Sh("kill -TERM $$"));
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ("signal: terminated", r.err->Message());
}

TEST(Run, StartFailureNamesThePath) {
  RunResult r = RunBounded(Context::Background(), Command{.path = "/nonexistent/tool"});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ("fork/exec /nonexistent/tool: no such file or directory", r.err->Message());
  // An ExitError stands for a child that ran and failed; a path that can't be executed must stay
  // distinguishable from that.
  EXPECT_EQ(nullptr, As<ExitError>(*r.err));
}

TEST(Run, TimeoutKillsTheWholeGroupEvenWithAGrandchildHoldingStdout) {
  const std::string out = RunUntilChildPrinted(300ms, [](std::chrono::milliseconds timeout) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    // The grandchild inherits stdout and would keep the pipe open for minutes.
    RunResult r = RunBounded(ctx, Sh("echo $$; sleep 1000 & sleep 1000"));
    cancel();
    // The lambda returns a string, so a fatal ASSERT, which returns without a value, wouldn't
    // compile here.
    EXPECT_TRUE(r.err.has_value() && r.err->Message() == "context deadline exceeded");
    return r.out;
  });
  ASSERT_FALSE(out.empty()) << "the shell never started";
  // The shell printed its own pid, which is also its group id because the child leads a process
  // group of its own. The number parse stops at the newline.
  const pid_t pgid = std::stoi(out);
  EXPECT_TRUE(GroupGone(pgid)) << "processes of group " << pgid << " left behind";
}

TEST(Run, CancelEndsTheRun) {
  TempDir dir;
  const std::string started = dir / "started";
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Run blocks this thread, so the cancel has to come from another one.
  std::thread canceller([&] {
    // Cancel once the child has printed its pid, however slowly it starts.
    for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The pid is echoed before the marker file appears, so a cancel triggered by the file can't lose
  // it. With exec, sleep takes over the shell's pid.
  RunResult r = RunBounded(ctx, Sh("echo $$; : > '" + started + "'; exec sleep 1000"));
  canceller.join();
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ("context canceled", r.err->Message());
  EXPECT_TRUE(GroupGone(std::stoi(r.out)));
}

TEST(Run, FinishedChildWhoseGrandchildHoldsThePipeDoesNotHang) {
  // The background sleep inherits standard output and keeps the pipe open after the shell has
  // exited. After 100 ms the group is killed, yet the result stays a success, as the shell's own
  // status was zero.
  RunResult r = RunBounded(Context::Background(), Sh("echo $$; sleep 1000 & exit 0"), RunOptions{.wait_delay = 100ms});
  EXPECT_FALSE(r.err.has_value());
  EXPECT_TRUE(GroupGone(std::stoi(r.out)));
}

TEST(Process, KillWaitAndDoneAfterReap) {
  auto p = Process::Start(Context::Background(), Command{.path = "/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The child hasn't been waited for yet, so its pid can't have been reused and the kill must
  // succeed. Once Wait has reaped it, the same call has to report the process as done.
  ASSERT_TRUE((*p)->Kill().has_value());
  auto exit = (*p)->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ("signal: killed", exit->Message());
  auto again = (*p)->Kill();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrProcessDone()));
}

TEST(Process, CleanExitAndPipedOutput) {
  auto p = Process::Start(Context::Background(), Sh("echo progress-line"), Process::Options{.pipe_stdout = true});
  ASSERT_TRUE(p.has_value());
  char buf[64];
  // One read is enough: it blocks until data arrives, and the shell writes this short line in a
  // single piece.
  ssize_t n = ::read((*p)->stdout_fd(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ("progress-line\n", std::string(buf, static_cast<size_t>(n)));
  EXPECT_FALSE((*p)->Wait().has_value());
}

TEST(Process, ContextEndKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Process::Start(ctx, Command{.path = "/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(p.has_value());
  // Cancelling before anyone waits shows that the end of the context alone kills the child, with
  // no call to Kill or Wait needed.
  cancel();
  auto f = std::async(std::launch::async, [&] { return (*p)->Wait(); });
  ASSERT_EQ(std::future_status::ready, f.wait_for(20s));
  auto exit = f.get();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ("signal: killed", exit->Message());
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Process> p;
  std::thread starter([&] {
    auto r = Process::Start(Context::Background(), Command{.path = "/bin/sleep", .args = {"1000"}});
    if (r) p = std::move(*r);
  });
  starter.join();
  ASSERT_NE(nullptr, p);
  // A parent-death signal tied to the starter thread would arrive shortly after the join, so the
  // pause gives it time to show. The sleep itself is ended by the destructor of p.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Alive(p->pid())) << "the child died with the short-lived thread that asked for it";
}

TEST(Process, ChildrenDieWithTheCompanion) {
  RunResult r = RunBounded(Context::Background(),
                           Command{.path = CHILDPROC_TEST_HELPER, .args = {"/bin/sleep", "1000"}});
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  // The helper's output is read as the pid of the process it left behind when it ended.
  const pid_t orphan = std::stoi(r.out);
  bool gone = false;
  // The signal is delivered independently of Run's return, so death is polled for, up to 200 × 10
  // ms = 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !Alive(orphan);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  if (!gone) ::kill(orphan, SIGKILL);
  EXPECT_TRUE(gone) << "child " << orphan << " outlived its companion";
}

// ---- Programs the user keeps ------------------------------------------------

// The process group and session of pid, from /proc.
std::pair<pid_t, pid_t> GroupAndSession(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return {-1, -1};
  // Skips the parenthesis and the space after it, leaving state, parent, group and session. For
  // "42 (sh) S 1 42 42" the result is {42, 42}.
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t ppid = 0, pgrp = -1, session = -1;
  rest >> state >> ppid >> pgrp >> session;
  return {pgrp, session};
}

// Polls for up to about 20 s, so a slow machine delays the test rather than failing it.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits for dir/go, then says so in dir/done: alive after whatever the test
// did in between.
Command WaitsForGo(const std::string& dir) {
  // The argument after the script becomes $0, so the folder never has to be quoted into the script
  // text. The environment is empty, hence the full path to sleep.
  return Command{.path = "/bin/sh",
                 .args = {"-c", "while [ ! -e \"$0/go\" ]; do /bin/sleep 0.05; done; echo alive > \"$0/done\"", dir}};
}

TEST(Detached, ProgramOutlivesTheCompanionInASessionOfItsOwn) {
  TempDir dir("gd-detached");
  const Command stand_in = WaitsForGo(dir.path());
  std::vector<std::string> args{"--detached", stand_in.path};
  args.insert(args.end(), stand_in.args.begin(), stand_in.args.end());
  RunResult r = RunBounded(Context::Background(), Command{.path = CHILDPROC_TEST_HELPER, .args = args});
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  const pid_t program = std::stoi(r.out);
  auto [group, session] = GroupAndSession(program);
  // A session leader's session id equals its own pid, and the same holds for a group leader.
  EXPECT_EQ(program, session) << "a session of its own";
  EXPECT_EQ(program, group);
  EXPECT_NE(::getsid(0), session);

  // The companion that started it has ended; the program goes on.
  std::ofstream(dir / "go") << "";
  EXPECT_TRUE(WaitForFile(dir / "done")) << "program " << program << " died with its companion";
  // Without the marker the program may still be looping, and no Process object exists here to end
  // it.
  if (!std::filesystem::exists(dir / "done")) ::kill(program, SIGKILL);
}

TEST(Detached, ExitIsReportedAndARunningProgramCountsAsStarted) {
  auto ended = StartDetached(Sh("exit 3"));
  ASSERT_TRUE(ended) << ended.error().Message();
  ASSERT_EQ(std::future_status::ready, ended->exit.wait_for(20s));
  // The exit is a shared future, so get can be called repeatedly, as the next check does.
  ASSERT_TRUE(ended->exit.get().has_value());
  EXPECT_EQ("exit status 3", ended->exit.get()->Message());

  Status failed = StartDetachedAndWait(Sh("exit 4"), 20s);
  ASSERT_FALSE(failed);
  EXPECT_EQ("exit status 4", failed.error().Message());
  EXPECT_TRUE(StartDetachedAndWait(Sh("exit 0"), 20s));

  // Still running at the end of the wait: started, and left running.
  TempDir dir("gd-detached");
  // The program can't end before the go file exists, so the 50 ms are sure to run out while it is
  // still running.
  EXPECT_TRUE(StartDetachedAndWait(WaitsForGo(dir.path()), 50ms));
  std::ofstream(dir / "go") << "";
  EXPECT_TRUE(WaitForFile(dir / "done"));

  auto missing = StartDetached(Command{.path = "/nonexistent/xdg-open"});
  ASSERT_FALSE(missing);
  EXPECT_EQ("fork/exec /nonexistent/xdg-open: no such file or directory", missing.error().Message());
}

TEST(Detached, UserServiceCgroupsAreRecognised) {
  // A match needs a service below the user manager's own unit: the manager's unit alone, a scope
  // beneath it and a system service are all refused. In the multi-line case a match on one line is
  // enough, though the last line names only the root.
  const std::pair<const char*, bool> cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/glowdeck.control-center.runtime.service\n", true},
      {"0::/user.slice/user-1000.slice/user@1000.service/com.tallymeter-display.daemon.service\n", true},
      {"12:pids:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n0::/\n",
       true},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/vte-spawn-1.scope\n",
       false},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", false},
      {"0::/user.slice/user-1000.slice/user@1000.service\n", false},
      {"0::/system.slice/ssh.service\n", false},
      {"0::/\n", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(want, InUserServiceCgroup(text)) << text;
}

TEST(Detached, OwnScopeRunsTheCommandThroughSystemdRun) {
  Command cmd{.path = "/usr/bin/xdg-open", .args = {"https://example.com/"}, .env = {"HOME=/home/u"}};
  Command wrapped = InOwnScope(cmd, "/usr/bin/systemd-run");
  EXPECT_EQ("/usr/bin/systemd-run", wrapped.path);
  // The double dash ends systemd-run's own options, so arguments of the program that start with a
  // dash aren't taken as its own.
  EXPECT_EQ((std::vector<std::string>{"--user", "--scope", "--quiet", "--collect", "--", "/usr/bin/xdg-open",
                                      "https://example.com/"}),
            wrapped.args);
  // With --scope, systemd-run executes the program itself, which therefore inherits the
  // environment given to the wrapper.
  EXPECT_EQ(cmd.env, wrapped.env);
}

}  // namespace
}  // namespace glowdeck::childproc
