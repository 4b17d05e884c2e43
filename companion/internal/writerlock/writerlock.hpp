// The cross-process lock that lets only one companion process per user write
// to the display. It is an exclusive flock on a file under the state root
// ("run/display-writer.lock"); the kernel drops it when the owner exits, so a
// crashed companion leaves no stale lock and the file itself stays for reuse.
#pragma once

#include <string>

#include "base/error.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::writerlock {

// A held writer lock. Move-only; released on destruction. Meant for the one
// owner that took it (not shared between threads).
class Lock {
 public:
  Lock() = default;  // absent: Release does nothing
  ~Lock() { Release(); }
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Unlocks and closes; errors are ignored. Safe to call again.
  void Release();

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  friend Result<Lock> AcquireAt(const std::string& path);
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The lock is held by another process (or another open of the file).
class LockedError : public ErrorNode, public errcode::Coded, public errcode::Recoverable {
 public:
  explicit LockedError(std::string path) : path_(std::move(path)) {}

  std::string Message() const override;
  errcode::Code ErrorCode() const override { return errcode::kRuntimeDisplayWriterLocked; }
  std::string RecoveryAction() const override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes the lock at runtimepaths::DisplayWriterLock of the user's home.
[[nodiscard]] Result<Lock> Acquire();

// Takes the lock at path without waiting: creates the folder (0755) and the
// file (0600) when missing. A lock held elsewhere gives a LockedError.
[[nodiscard]] Result<Lock> AcquireAt(const std::string& path);

}  // namespace glowdeck::writerlock
