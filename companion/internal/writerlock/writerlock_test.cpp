/*
 * Tests the lock between real processes as well as inside one. TryInChild forks a child that tries
 * once and reports over a pipe; HolderProcess keeps a child on the lock until it is told to
 * release or is killed. Both wait for reports and exits with a time limit, so a silent child leads
 * to a failed check. AcquireTest clears and restores the environment variables that choose the
 * path, because they belong to the whole test process.
 */
#include "writerlock/writerlock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "errcode/errcode.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::writerlock {
namespace {

// Reached only when something is stuck, since the waits end soon after a report or an exit.
constexpr int kWaitMs = 10000;

using glowdeck::testing::TempDir;

// A pipe end reader with a bound: "" on timeout or end of file.
std::string ReadWithin(int fd, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // The time left is worked out anew on each pass, so a report arriving in pieces shares one
    // limit instead of restarting it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // A read may return part of a report; the line feed marks its end. Without it, the text
    // gathered so far is returned on a timeout or end of file.
    if (out.back() == '\n') return out;
  }
}

// The exit status of pid, waiting at most kWaitMs (then the child is killed).
std::optional<int> WaitExit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG keeps the wait within the deadline; a plain waitpid would block as long as the child
    // lives.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An exit code exists only after a normal exit, so death by a signal is given as -1.
    if (r == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  // write may accept only part of the text, so the rest is sent from the new offset.
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Forks a child that tries the lock once and reports "<code>|<recovery>|<message>\n"
// ("ok" on success) before exiting.
std::string TryInChild(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child inherits the parent's lock descriptor, but flock belongs to an open of the file,
    // not to a process. This new open is a rival, so the attempt is a real one.
    auto lock = AcquireAt(path);
    std::string report =
        lock ? std::string("ok")
             : errcode::Of(lock.error()) + "|" + errcode::Recovery(lock.error()) + "|" + lock.error().Message();
    WriteAll(fds[1], report + "\n");
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its copy of the write end, so a child that dies early gives end of file
  // at once instead of using up the whole wait.
  std::string got = ReadWithin(fds[0], kWaitMs);
  ::close(fds[0]);
  WaitExit(pid);
  if (!got.empty() && got.back() == '\n') got.pop_back();
  return got;
}

// A child that takes the lock, says "held", and keeps it until told to
// release (a byte on its control pipe) or killed.
class HolderProcess {
 public:
  explicit HolderProcess(const std::string& path) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      auto lock = AcquireAt(path);
      WriteAll(from_child[1], lock ? "held\n" : "failed: " + lock.error().Message() + "\n");
      char c;
      // Blocks with the lock held. One byte leads to an explicit Release; on end of file the exit
      // below lets the kernel drop the lock.
      if (::read(to_child[0], &c, 1) == 1 && lock) lock->Release();
      // Sent after Release, so a parent that has read it can take the lock straight away.
      WriteAll(from_child[1], "released\n");
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    control_ = to_child[1];
    reports_ = from_child[0];
  }
  ~HolderProcess() {
    // kill with -1 would signal every process the user may signal. Kill sets pid_ to -1 after
    // reaping, and a failed setup leaves it there.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_);
    }
    if (control_ >= 0) ::close(control_);
    if (reports_ >= 0) ::close(reports_);
  }

  std::string NextReport() { return ReadWithin(reports_, kWaitMs); }
  void AskToRelease() { WriteAll(control_, "r"); }
  void Kill() {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int reports_ = -1;
};

// The full report TryInChild gives for a refusal: code, recovery text and message, joined by bars.
std::string LockedText(const std::string& path) {
  return "runtime/display-writer-locked|Keep only one Glowdeck Companion daemon running for this macOS user.|"
         "another Glowdeck Companion already owns the display writer lock " +
         path;
}

TEST(WriterLockTest, SecondProcessIsRefusedWhileTheFirstHoldsIt) {
  TempDir dir;
  const std::string path = dir.path() + "/run/display-writer.lock";
  // The added blanks must be trimmed, or the file would get another name and the child below would
  // not meet this lock.
  auto lock = AcquireAt("  " + path + " ");
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_EQ(path, lock->path());

  EXPECT_EQ(LockedText(path), TryInChild(path));

  lock->Release();
  EXPECT_EQ("ok", TryInChild(path));
}

TEST(WriterLockTest, HolderReleasingOrDyingFreesTheLock) {
  TempDir dir;
  const std::string path = dir.path() + "/display-writer.lock";

  {
    HolderProcess holder(path);
    // Waiting for the report puts the two processes in order; otherwise this one could take the
    // lock first.
    ASSERT_EQ("held\n", holder.NextReport());
    auto refused = AcquireAt(path);
    ASSERT_FALSE(refused.has_value());
    const LockedError* locked = As<LockedError>(refused.error());
    ASSERT_NE(nullptr, locked);
    EXPECT_EQ(path, locked->path());

    holder.AskToRelease();
    ASSERT_EQ("released\n", holder.NextReport());
    auto taken = AcquireAt(path);
    ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  }

  // The block above has ended and freed its lock, so this holder starts with none in its way.
  HolderProcess crashing(path);
  ASSERT_EQ("held\n", crashing.NextReport());
  ASSERT_FALSE(AcquireAt(path).has_value());
  // Kill returns after the child has been reaped, so its descriptors are closed before the next
  // attempt.
  crashing.Kill();
  auto taken = AcquireAt(path);
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  EXPECT_TRUE(FileExists(path));
}

TEST(WriterLockTest, SecondOpenInTheSameProcessIsRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/l";
  auto first = AcquireAt(path);
  ASSERT_TRUE(first.has_value());
  auto second = AcquireAt(path);
  ASSERT_FALSE(second.has_value());
  // The code must still be found when a caller has wrapped the error in more context.
  EXPECT_EQ(errcode::kRuntimeDisplayWriterLocked, errcode::Of(Wrap("start daemon", second.error())));
}

TEST(WriterLockTest, CreatesFolderAndPrivateFileThatOutlivesRelease) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/display-writer.lock";
  {
    auto lock = AcquireAt(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  }  // destructor releases
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((dir.path() + "/a/b").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The file is already there this time, and opening it again must work as well as creating it.
  auto again = AcquireAt(path);
  EXPECT_TRUE(again.has_value());
}

TEST(WriterLockTest, DescriptorIsNotInheritedByPrograms) {
  TempDir dir;
  const std::string path = dir.path() + "/l";
  auto lock = AcquireAt(path);
  ASSERT_TRUE(lock.has_value());
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is a link to what the descriptor has open. With the error code argument an
    // unreadable link gives an empty path and is skipped instead of throwing.
    if (std::filesystem::read_symlink(entry.path(), ec).string() != path) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  // Without the count the test would pass even if the loop never met the lock's descriptor.
  EXPECT_EQ(1, found);
}

TEST(WriterLockTest, ReleaseIsIdempotentAndMovesTransferOwnership) {
  Lock absent;
  absent.Release();
  absent.Release();
  EXPECT_FALSE(absent.held());

  TempDir dir;
  const std::string path = dir.path() + "/l";
  auto lock = AcquireAt(path);
  ASSERT_TRUE(lock.has_value());
  Lock moved = std::move(*lock);
  EXPECT_TRUE(moved.held());
  lock->Release();  // the moved-from shell holds nothing
  // A new attempt shows that the lock is still held; held() alone would not prove it.
  EXPECT_FALSE(AcquireAt(path).has_value());

  moved.Release();
  moved.Release();
  EXPECT_FALSE(moved.held());
  auto after = AcquireAt(path);
  ASSERT_TRUE(after.has_value());

  // Assigning over a held lock releases the old one.
  Lock other;
  other = std::move(*after);
  other = Lock();
  // other is still in scope, so the lock can be free only because the assignment released it.
  EXPECT_TRUE(AcquireAt(path).has_value());
}

TEST(WriterLockTest, AcquireAtErrors) {
  TempDir dir;
  const std::string file = dir.path() + "/plain-file";
  ASSERT_TRUE(WriteFilePlain(file, "x").has_value());
  const std::string folder = dir.path() + "/folder";
  ASSERT_TRUE(MakeDirs(folder).has_value());

  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "display writer lock path is empty"},
      {" \t\n", "display writer lock path is empty"},
      {file + "/sub/l", "create display writer lock directory: mkdir " + file + "/sub: not a directory"},
      {folder, "open display writer lock: open " + folder + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto lock = AcquireAt(c.path);
    ASSERT_FALSE(lock.has_value()) << c.path;
    EXPECT_EQ(c.want, lock.error().Message());
    // These failures carry no code, which lets callers tell them from a lock held elsewhere.
    EXPECT_EQ("", errcode::Of(lock.error()));
  }
}

class AcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", runtimepaths::kWriterLockEnv}) {
      const char* v = std::getenv(name);
      // The optional keeps an unset variable apart from one set to empty, so TearDown can restore
      // either state.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Stands in for the passwd lookup; with HOME unset as well, no home folder can be found.
std::string NoPasswdHome() { return ""; }

TEST_F(AcquireTest, UsesTheUsersStateRootOrTheOverride) {
  TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  {
    auto lock = Acquire();
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    EXPECT_EQ(dir.path() + "/.config/tallymeter-display/run/display-writer.lock", lock->path());
    EXPECT_TRUE(FileExists(lock->path()));
  }

  // HOME is still set here, so this shows that the override wins over the state root and is
  // trimmed.
  const std::string custom = dir.path() + "/custom/writer.lock";
  ::setenv(runtimepaths::kWriterLockEnv, (" " + custom + " ").c_str(), 1);
  auto lock = Acquire();
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_EQ(custom, lock->path());
  EXPECT_EQ(LockedText(custom), TryInChild(custom));
}

TEST_F(AcquireTest, FailsWithoutAHomeFolder) {
  auto previous = runtimepaths::detail::SwapPasswdHomeLookup(&NoPasswdHome);
  auto lock = Acquire();
  // Restored before the checks, because a failing ASSERT leaves the test at once and later tests
  // would keep the replaced lookup.
  runtimepaths::detail::SwapPasswdHomeLookup(previous);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ("resolve home directory for display writer lock: $HOME is not defined", lock.error().Message());
}

}  // namespace
}  // namespace glowdeck::writerlock
