/*
 * Appends framed, redacted lines to a size-bounded log file and repeats a session marker where
 * readers need it. Log prepares the lines without the lock and then calls AppendLocked, which
 * StartRuntimeSession also uses to write the marker alone. AppendLocked compares the file at the
 * path with what the previous append recorded, decides on marker and rotation, writes, and records
 * the new state. That state and the kept descriptor are shared under mu_, so the methods ending in
 * Locked need it held.
 */
#include "streamlog/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "streamlog/format.hpp"
#include "streamlog/redact.hpp"

namespace glowdeck::streamlog {

namespace {

// The last limit bytes of data, moved forward to the next character start
// so the cut never splits a UTF-8 sequence.
std::string_view KeepTail(std::string_view data, int64_t limit) {
  if (static_cast<int64_t>(data.size()) <= limit) return data;
  std::string_view tail = data.substr(data.size() - static_cast<size_t>(limit));
  // A UTF-8 character has at most three continuation bytes, so skipping stops there even when the
  // data is not valid UTF-8.
  size_t skip = 0;
  while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  return tail.substr(skip);
}

// Opens path for appending, owner-only, creating its folder and itself. The
// folder is made only when the open finds it missing and the mode is set
// only when the caller does not know it to be owner-only already: every
// display cycle appends, so the usual case is one open.
Result<int> OpenForAppend(const std::string& path, bool known_owner_only = false) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  // ENOTDIR goes this way too, so that MakeDirs reports which part of the path is in the way.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (auto made = MakeDirs(filepath::Dir(path), 0700); !made) {
      return Fail(Wrap("create display stream log directory", made.error()));
    }
    fd = ::open(path.c_str(), kFlags, 0600);
    // What the caller knew was about the file seen earlier; this open may have created another.
    known_owner_only = false;
  }
  if (fd < 0) return Fail(Wrap("open display stream log", PathError("open", path, errno)));
  if (!known_owner_only && ::fchmod(fd, 0600) != 0) {
    // The error is built before the close, which could change errno.
    Error e = Wrap("protect display stream log", PathError("chmod", path, errno));
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

}  // namespace

Writer::Writer(std::string path, int64_t max_bytes, std::function<Time()> now)
    : path_(std::move(path)),
      max_bytes_(max_bytes > 0 ? max_bytes : kMaxBytes),
      now_(now ? std::move(now) : [] { return SystemClock().Now(); }) {}

Writer::~Writer() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void Writer::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Writer::KeptFileLocked(bool exists, FileIdentity on_disk) {
  // Device and inode together tell whether the path still names the open file; a file renamed away
  // keeps both, but the path then leads elsewhere or nowhere.
  if (fd_ >= 0 && (!exists || !active_file_ || on_disk.dev != active_file_->dev || on_disk.ino != active_file_->ino)) {
    CloseLocked();
  }
  return fd_;
}

Status Writer::EnsureWritable() const {
  auto fd = OpenForAppend(path_);
  if (!fd) return Fail(fd.error());
  ::close(*fd);
  return Ok();
}

Status Writer::StartRuntimeSession(std::string_view label) {
  const std::string trimmed = TrimSpace(label);
  if (trimmed.empty()) return Fail(NewError("start display stream runtime session: LaunchAgent label is empty"));
  std::string marker = FrameLine(now_(), StreamStartText(trimmed));
  std::lock_guard lock(mu_);
  session_marker_ = std::move(marker);
  // Forgetting the file makes MarkerNeededLocked return true, so the empty append below writes
  // just the marker. If that append fails, the marker stays set and the next Log tries it again.
  active_file_.reset();
  return AppendLocked({});
}

void Writer::Log(std::string_view message) {
  if (TrimSpaceView(path_).empty()) return;
  const std::string text = TrimSpace(SanitizeDisplayStreamLogMessage(message));
  if (text.empty()) return;
  const Time now = now_();
  std::string lines;
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    // When no line feed is left, nl is npos and substr takes the whole remainder, so the last
    // piece needs no case of its own.
    const std::string_view piece = TrimSpaceView(rest.substr(0, nl));
    if (!piece.empty()) lines += FrameLine(now, piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::lock_guard lock(mu_);
  (void)AppendLocked(lines);
}

bool Writer::MarkerNeededLocked(bool exists, FileIdentity on_disk, int64_t size) const {
  if (session_marker_.empty()) return false;
  if (!exists || !active_file_) return true;
  if (on_disk.dev != active_file_->dev || on_disk.ino != active_file_->ino) return true;
  // Same file but shorter than after the last append: it was truncated, and the marker may be
  // gone.
  if (size < last_observed_size_) return true;
  // Counted from the end of the append that carried the marker: if that left 100 bytes, a size of
  // 32867 needs no new one and 32868 does.
  return size - last_marker_size_ > kMarkerRepeatBytes;
}

Status Writer::AppendLocked(std::string_view data) {
  int64_t limit = std::min(max_bytes_, kMaxAppendBytes);
  // Room for the marker is set aside even when it is not due yet, because a rotation below may
  // still add it.
  if (!session_marker_.empty()) limit = std::min(limit, max_bytes_ - static_cast<int64_t>(session_marker_.size()));
  data = KeepTail(data, std::max<int64_t>(limit, 0));

  struct stat st {};
  bool exists = true;
  if (::stat(path_.c_str(), &st) != 0) {
    // Only a missing file may be created later; other errors, such as a path component that is no
    // folder, end the append here.
    if (errno != ENOENT) return Fail(Wrap("stat display stream log", PathError("stat", path_, errno)));
    exists = false;
  }
  const int64_t size = exists ? static_cast<int64_t>(st.st_size) : 0;
  // This has to come before the write, which replaces the recorded identity and sizes it compares
  // with.
  bool with_marker = MarkerNeededLocked(exists, {st.st_dev, st.st_ino}, size);
  std::string out = with_marker ? session_marker_ + std::string(data) : std::string(data);

  bool owner_only = exists && (st.st_mode & 07777) == 0600;
  int fd = KeptFileLocked(exists, {st.st_dev, st.st_ino});
  // Landing exactly on the bound is allowed: with 1048576, a file of 1048000 bytes takes 576 more,
  // while 577 rotate it first.
  if (exists && size + static_cast<int64_t>(out.size()) > max_bytes_) {
    owner_only = false;  // a new file follows
    // A rename leaves open descriptors on the renamed file, so a kept one would send the new lines
    // into the archive.
    CloseLocked();
    fd = -1;
    if (auto rotated = RotateDisplayStreamLog(path_, max_bytes_); !rotated) return rotated;
    // The new file must begin with the marker; when with_marker is already true, out has it and a
    // second one would follow.
    if (!session_marker_.empty() && !with_marker) {
      out.insert(0, session_marker_);
      with_marker = true;
    }
  }

  if (fd < 0) {
    auto opened = OpenForAppend(path_, owner_only);
    if (!opened) return Fail(opened.error());
    fd = *opened;
  } else if (!owner_only && ::fchmod(fd, 0600) != 0) {
    Error e = Wrap("protect display stream log", PathError("chmod", path_, errno));
    CloseLocked();
    return Fail(e);
  }
  // Kept only once its identity is known, so a failed append lets it go.
  fd_ = -1;
  // Owns the descriptor until the append has fully succeeded, so each error return below closes it
  // and the next append opens the path afresh.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (auto written = WriteAll(fd, out, path_); !written) {
    return Fail(Wrap("append display stream log", written.error()));
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) {
    return Fail(Wrap("stat appended display stream log", PathError("stat", path_, errno)));
  }
  // Leaves -1 in closer, whose destructor would otherwise close the descriptor now kept in fd_.
  fd_ = std::exchange(closer.fd, -1);
  active_file_ = FileIdentity{after.st_dev, after.st_ino};
  // Taken from fstat rather than added up, so bytes that others appended are counted too.
  last_observed_size_ = static_cast<int64_t>(after.st_size);
  if (with_marker) last_marker_size_ = last_observed_size_;
  return Ok();
}

Result<std::unique_ptr<Writer>> OpenDisplayStreamLog(std::string_view home) {
  std::string path = runtimepaths::DisplayStreamOutLog(home);
  if (TrimSpaceView(path).empty()) return Fail(NewError("resolve display stream log: home directory is empty"));
  auto writer = std::make_unique<Writer>(std::move(path));
  // Log drops its errors, so a path that cannot be written has to be reported here.
  if (auto ok = writer->EnsureWritable(); !ok) return Fail(ok.error());
  return writer;
}

Status RotateDisplayStreamLog(const std::string& path, int64_t max_bytes) {
  const std::string archive = runtimepaths::DisplayStreamOutLogArchive(path);
  if (archive.empty()) return Fail(NewError("rotate display stream log: archive path is empty"));
  if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap("remove old display stream log archive", PathError("remove", archive, errno)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Wrap("stat display stream log for rotation", PathError("stat", path, errno)));
  }
  if (static_cast<int64_t>(st.st_size) > max_bytes) {
    auto tail = ReadFileTail(path, max_bytes);
    if (!tail) return Fail(Wrap("read oversized display stream log tail", tail.error()));
    // A rename would keep all the bytes, so the tail is copied instead. The log is removed only
    // after the copy is written, so a failed write leaves it in place.
    if (auto w = WriteFilePlain(archive, *tail, 0600); !w) {
      return Fail(Wrap("write bounded display stream log archive", w.error()));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap("replace oversized display stream log", PathError("remove", path, errno)));
    }
    return Ok();
  }
  if (::rename(path.c_str(), archive.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap("rotate display stream log", PathError("rename", path + " " + archive, errno)));
  }
  return Ok();
}

}  // namespace glowdeck::streamlog
