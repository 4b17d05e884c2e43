#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace glowdeck {

namespace {

class ErrnoNode final : public ErrorNode {
 public:
  ErrnoNode(std::string message, int err) : message_(std::move(message)), err_(err) {}
  std::string Message() const override { return message_; }
  bool Matches(const Error& target) const override {
    if (target.SameAs(ErrNotExist())) return err_ == ENOENT;
    if (target.SameAs(ErrExist())) return err_ == EEXIST;
    if (target.SameAs(ErrPermission())) return err_ == EACCES || err_ == EPERM;
    return false;
  }
  int err() const { return err_; }

 private:
  std::string message_;
  int err_;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

const Error& ErrNotExist() {
  static const Error e = NewError("file does not exist");
  return e;
}
const Error& ErrExist() {
  static const Error e = NewError("file already exists");
  return e;
}
const Error& ErrPermission() {
  static const Error e = NewError("permission denied");
  return e;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::make_shared<ErrnoNode>(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), err));
}

Error SyscallError(std::string_view op, int err) {
  return Error(std::make_shared<ErrnoNode>(std::string(op) + ": " + ErrnoText(err), err));
}

int ErrnoOf(const Error& e) {
  const ErrnoNode* n = As<ErrnoNode>(e);
  return n ? n->err() : 0;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FdCloser closer(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Removes the regular files in dir whose names pass the test and that were
// last changed at least min_age ago; failures are ignored.
template <class NameTest>
void RemoveOldFilesNamed(const std::string& dir, const NameTest& name_test, std::chrono::seconds min_age) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  while (const dirent* entry = ::readdir(d)) {
    if (!name_test(std::string_view(entry->d_name))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed <= cutoff) (void)::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

// "<name>.tmp-<digits>" with a name before the suffix.
bool NamedLikeATemporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  const size_t at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digits = name.substr(at + kMark.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

void RemoveStaleTemporaries(const std::string& dir, std::string_view prefix, std::chrono::seconds min_age) {
  RemoveOldFilesNamed(dir, [prefix](std::string_view name) { return name.starts_with(prefix); }, min_age);
}

std::string TemporaryPathFor(const std::string& path, Time now) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  RemoveOldFilesNamed(dir, NamedLikeATemporary, kAbandonedTemporaryAge);
  return path + ".tmp-" + std::to_string(now.time_since_epoch().count());
}

Status WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions options) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int fd = -1;
  std::string tmpl;
  if (options.fixed_temp) {
    tmpl = path + ".tmp";
    fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
  } else {
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    RemoveStaleTemporaries(dir.string(), prefix);
    tmpl = (dir / (prefix + "XXXXXX")).string();
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  }
  if (fd < 0) return Fail(PathError("create temp file", dir.string(), errno));
  FdCloser closer(fd);
  auto cleanup_on_fail = [&](Error e) -> Status {
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, options.mode) != 0) return cleanup_on_fail(PathError("chmod", tmpl, errno));
  if (auto st = WriteAll(fd, data, tmpl); !st) return cleanup_on_fail(st.error());
  if (::fsync(fd) != 0) return cleanup_on_fail(PathError("sync", tmpl, errno));
  if (::close(closer.Release()) != 0) return cleanup_on_fail(PathError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return cleanup_on_fail(PathError("rename", path, errno));
  if (options.sync_dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return Fail(PathError("open", dir.string(), errno));
    FdCloser dir_closer(dfd);
    if (::fsync(dfd) != 0) return Fail(PathError("sync", dir.string(), errno));
  }
  return Ok();
}

Status WriteFilePlain(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FdCloser closer(fd);
  if (auto st = WriteAll(fd, data, path); !st) return st;
  if (::close(closer.Release()) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  std::filesystem::path p(path);
  for (const auto& part : p) {
    partial = partial.empty() ? part.string() : (std::filesystem::path(partial) / part).string();
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", partial, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace glowdeck
