/*
 * Takes an exclusive flock on a file and ties it to a move-only handle. Acquire finds the path and
 * hands it to AcquireAt, which trims it, makes the folder, opens the file and tries the lock; the
 * first failing step ends the call with its own error text. The descriptor alone marks ownership:
 * -1 means nothing is held, and moves, Release and the destructor rely on that.
 */
#include "writerlock/writerlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::writerlock {

Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // Without this the old descriptor would be overwritten and its lock kept until the process
    // exits.
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void Lock::Release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  (void)::close(fd_);
  fd_ = -1;
}

std::string LockedError::Message() const {
  return "another Glowdeck Companion already owns the display writer lock " + path_;
}

std::string LockedError::RecoveryAction() const {
  return errcode::DefaultRecovery(errcode::kRuntimeDisplayWriterLocked);
}

Result<Lock> Acquire() {
  auto home = runtimepaths::UserHomeDir();
  if (!home) return Fail(Wrap("resolve home directory for display writer lock", home.error()));
  return AcquireAt(runtimepaths::DisplayWriterLock(*home));
}

Result<Lock> AcquireAt(const std::string& raw_path) {
  const std::string path = TrimSpace(raw_path);
  if (path.empty()) return Fail(NewError("display writer lock path is empty"));

  if (auto made = MakeDirs(filepath::Dir(path), 0755); !made) {
    return Fail(Wrap("create display writer lock directory", made.error()));
  }

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Wrap("open display writer lock", PathError("open", path, errno)));

  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so the flock error is saved first.
    const int err = errno;
    (void)::close(fd);
    if (err == EWOULDBLOCK) return Fail(Error(std::make_shared<LockedError>(path)));
    return Fail(Wrap("acquire display writer lock", SyscallError("flock", err)));
  }
  return Lock(fd, path);
}

}  // namespace glowdeck::writerlock
