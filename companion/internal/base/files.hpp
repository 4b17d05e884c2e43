// File helpers with the system's durability and permission rules: replacing a
// file goes through a temporary file in the same folder that is fsynced
// before the rename, and errors name the operation and path the way the
// messages expect ("open /x/config.json: no such file or directory").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.hpp"

namespace glowdeck {

// Matches (with Is) any error made from ENOENT.
const Error& ErrNotExist();
// Matches any error made from EEXIST.
const Error& ErrExist();
// Matches any error made from EACCES or EPERM.
const Error& ErrPermission();

// An error for a failed system call on a path: "<op> <path>: <reason>".
// The errno is kept as a payload (see ErrnoOf).
Error PathError(std::string_view op, std::string_view path, int err);
// An error for a failed system call: "<op>: <reason>".
Error SyscallError(std::string_view op, int err);
// The errno behind an error, or 0.
int ErrnoOf(const Error& e);
// strerror in the lower-case form Go prints ("no such file or directory").
std::string ErrnoText(int err);

Result<std::string> ReadFile(const std::string& path);

struct WriteOptions {
  mode_t mode = 0644;
  // fsync the folder after the rename, so the new name survives a crash.
  bool sync_dir = false;
};
// Writes data to a temporary file beside path, fsyncs it, sets its mode and
// renames it over path. The folder must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions options = {});
// A plain (non-atomic) write: create or truncate, then write.
Status WriteFilePlain(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes all of data to fd, through short writes and EINTR; a failure reads
// "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Creates path and any missing parents with mode (existing folders keep
// theirs).
Status MakeDirs(const std::string& path, mode_t mode = 0755);

bool FileExists(const std::string& path);

}  // namespace glowdeck
