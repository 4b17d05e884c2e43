// The writer of the display stream log (daemon.out.log): everything the
// daemon logs, stamped, redacted and bounded. The file doubles as the channel
// through which the local API and the health report learn how the display
// stream is doing, so its framing (format.hpp) and its stream-start markers
// are a contract:
//  - each run starts a session, which writes a marker line at once;
//  - the marker is written again before the next lines whenever the file was
//    replaced, truncated, deleted or rotated, or once 32 KiB followed it, so
//    every 64 KiB tail a reader takes holds one;
//  - one call appends at most 8 KiB (its start is dropped, at a character
//    boundary); the file stays within 1 MiB, with one ".1" archive.
// The file stays open between appends; each append first looks at the path,
// and a file no longer there (replaced, deleted, rotated away) is let go and
// the one at the path opened instead.
//
// Thread-safe: any task may call Log. Formatting, redaction and framing run
// outside the lock; size checks, rotation and the write run inside it, so
// the lines of one call never interleave with another's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace glowdeck::streamlog {

inline constexpr int64_t kMaxBytes = 1 << 20;
inline constexpr int64_t kMaxAppendBytes = 8192;
// More than this many bytes after the last marker bring it back.
inline constexpr int64_t kMarkerRepeatBytes = 32767;

class Writer {
 public:
  // A writer of path. max_bytes <= 0 means kMaxBytes; a null now means the
  // system clock. Touches nothing on disk.
  explicit Writer(std::string path, int64_t max_bytes = kMaxBytes, std::function<Time()> now = nullptr);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Closes the file.
  ~Writer();

  const std::string& path() const { return path_; }

  // Opens the file for appending (creating folder and file) and closes it.
  [[nodiscard]] Status EnsureWritable() const;

  // Starts the run's session: the marker (this time, the trimmed label) is
  // written at once and again whenever needed. Fails with "start display
  // stream runtime session: LaunchAgent label is empty", or with the
  // append's error.
  [[nodiscard]] Status StartRuntimeSession(std::string_view label);

  // Logs message: redacted, trimmed, split at line feeds, blank lines
  // dropped, each line stamped with the same time. Never fails: a message
  // that cannot be written is lost.
  void Log(std::string_view message);

  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    Log(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
  };

  [[nodiscard]] Status AppendLocked(std::string_view data);
  // The open file when it is still the one at the path, else -1 (and the
  // kept one closed).
  int KeptFileLocked(bool exists, FileIdentity on_disk);
  void CloseLocked();
  bool MarkerNeededLocked(bool exists, FileIdentity on_disk, int64_t size) const;

  const std::string path_;
  const int64_t max_bytes_;
  const std::function<Time()> now_;

  std::mutex mu_;
  std::string session_marker_;               // guarded by mu_; "" before a session
  std::optional<FileIdentity> active_file_;  // guarded by mu_; as last written
  int64_t last_observed_size_ = 0;           // guarded by mu_
  int64_t last_marker_size_ = 0;             // guarded by mu_
  int fd_ = -1;                              // guarded by mu_; the file of active_file_
};

// The writer of DisplayStreamOutLog(home), checked writable. Fails with
// "resolve display stream log: home directory is empty" when no path can be
// found, or with the open's error.
[[nodiscard]] Result<std::unique_ptr<Writer>> OpenDisplayStreamLog(std::string_view home);

// Moves path to its ".1" archive (replacing an older one). A log larger than
// max_bytes leaves only its last max_bytes bytes in the archive. A missing
// log is no error.
[[nodiscard]] Status RotateDisplayStreamLog(const std::string& path, int64_t max_bytes);

}  // namespace glowdeck::streamlog
