// File helpers with the system's durability and permission rules: replacing a
// file goes through a temporary file in the same folder that is fsynced
// before the rename, and errors name the operation and path the way the
// messages expect ("open /x/config.json: no such file or directory").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "clock.hpp"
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
  // Write through "<path>.tmp" rather than a unique name; a leftover of a
  // killed save is simply written over. Only for callers whose own lock
  // keeps two saves of path apart.
  bool fixed_temp = false;
};
// Writes data to a temporary file beside path, fsyncs it, sets its mode and
// renames it over path. The folder must exist. A unique temporary is named
// ".<name>.tmp-XXXXXX"; stale ones of that pattern (see
// RemoveStaleTemporaries) are removed first, so killed saves do not pile up.
Status WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions options = {});
// How old a temporary must be before a save counts it as left behind by a
// killed one: no live save takes this long, in this process or another.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};
// Removes the regular files in dir whose names start with prefix and that
// were last changed at least min_age ago. Call it under the lock that guards
// saves of the file the temporaries belong to. Failures are ignored: a
// leftover is no reason to fail a save.
void RemoveStaleTemporaries(const std::string& dir, std::string_view prefix,
                            std::chrono::seconds min_age = kStaleTemporaryAge);
// How long a "<name>.tmp-<digits>" temporary may stand before the next
// write into its folder takes it for what a killed run left: far longer
// than any live write of that form takes (the longest, a 64 MiB download,
// ends within its 300 s request limit).
inline constexpr std::chrono::hours kAbandonedTemporaryAge{1};
// The temporary "<path>.tmp-<now in Unix nanoseconds>" that a replacement of
// path is written through before its rename. First removes from path's
// folder the regular files named "<any name>.tmp-<digits>" last changed
// kAbandonedTemporaryAge or more ago (by the system clock, which stamps the
// files, whatever clock gave now): nothing else ever removes them. Failures
// of that cleanup are ignored.
std::string TemporaryPathFor(const std::string& path, Time now);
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
