/*
 * Turns a home folder into paths under the state root, loads and saves the release state there as
 * JSON, and keeps dated copies of the installed companion program. The state save and the program
 * copy follow the same steps: fill a temporary file beside the target, fsync it, rename it over
 * the target, and unlink the temporary on failure. A snapshot asks the program for its version,
 * makes that text path-safe and puts it behind a UTC stamp. Pruning depends on that name shape
 * twice, to recognise snapshots and to order them by age.
 */
#include "firmwareupdate/release_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::firmwareupdate {
namespace {

// "20260131T090500Z".
std::string SnapshotStamp(Time t) {
  // Floor drops the fraction, also for times before the epoch: 09:05:00.7 becomes 090500Z.
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm utc {};
  ::gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// "20260131T090500Z-<version>": a folder SnapshotInstalledCompanionBinary made.
bool NamedLikeASnapshot(std::string_view name) {
  constexpr size_t kStampLength = 16;  // "YYYYMMDDTHHMMSSZ"
  // The length test comes first so that the fixed indexes exist. It also wants text behind the
  // dash: the 17 characters of "20260131T090500Z-" are refused, 18 can pass.
  if (name.size() <= kStampLength + 1 || name[8] != 'T' || name[15] != 'Z' || name[16] != '-') return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    if (i != 8 && i != 15 && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool IsInstalledProgramFile(const std::string& path) {
  // stat follows links, so a link to a program counts as one. A failed stat reads as "no program".
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string ReleaseStatePath(std::string_view home) { return runtimepaths::Path(home, kReleaseStateFileName); }

Result<ReleaseState> LoadReleaseState(std::string_view home) {
  ReleaseState state;
  state.SchemaVersion = kReleaseStateSchema;
  const std::string path = ReleaseStatePath(home);
  if (path.empty()) return Fail(NewError("the companion's state folder is unknown"));
  auto text = ReadFile(path);
  if (!text) {
    // Other read errors, such as a denied permission, are passed on, so a caller cannot mistake an
    // unreadable state for a fresh one and save over it.
    if (Is(text.error(), ErrNotExist())) return state;
    return Fail(text.error());
  }
  if (text->empty()) return state;
  auto parsed = record::Unmarshal<ReleaseState>(*text);
  if (!parsed) return Fail(Wrapf(parsed.error(), "parse {}", path));
  if (parsed->SchemaVersion == 0) parsed->SchemaVersion = kReleaseStateSchema;
  return *parsed;
}

Status SaveReleaseState(std::string_view home, const ReleaseState& state_in, Clock& clock) {
  const std::string path = ReleaseStatePath(home);
  if (path.empty()) return Fail(NewError("the companion's state folder is unknown"));
  if (auto st = MakeDirs(filepath::Dir(path), 0755); !st) return st;
  ReleaseState state = state_in;
  if (state.SchemaVersion == 0) state.SchemaVersion = kReleaseStateSchema;
  // A time that is already set is kept, so a caller that loads, changes and saves a record must
  // blank this field to get a new one.
  if (TrimSpaceView(state.UpdatedAtUTC).empty()) state.UpdatedAtUTC = FormatRFC3339(clock.Now());
  auto json = record::Marshal(state);
  if (!json) return Fail(json.error());
  auto indented = IndentJSON(*json, "", "  ");
  if (!indented) return Fail(indented.error());
  indented->push_back('\n');

  // The temporary sits in the target's own folder because rename is atomic only within one file
  // system.
  const std::string temp = TemporaryPathFor(path, clock.Now());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", temp, errno));
  Status st = WriteAll(fd, *indented, temp);
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (st && ::fsync(fd) != 0) st = Fail(PathError("sync", temp, errno));
  // close runs even after a failed write, to free the descriptor, but its error never hides an
  // earlier one.
  if (::close(fd) != 0 && st) st = Fail(PathError("close", temp, errno));
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = Fail(PathError("rename", temp + " " + path, errno));
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  // The umask can take bits from the mode given to open, so the mode is set again here.
  if (::chmod(path.c_str(), 0644) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

Result<std::string> SanitizePathToken(std::string_view text) {
  const std::string_view s = TrimSpaceView(text);
  // Tested after trimming, so " .. " is refused as well, while "..." passes as a plain name.
  if (s == "." || s == "..") return Fail(Errorf("{} cannot name a folder", Quote(s)));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    out.push_back('_');  // one per character, however many bytes it takes
    // The second value is the character's byte length: the three bytes E6 97 A5 give one "_".
    i += DecodeRune(s, i).second;
  }
  return out.empty() ? std::string("unknown") : out;
}

std::string DetectBinaryVersion(const std::string& path) {
  childproc::Command cmd;
  cmd.path = path;
  cmd.args = {"version", "--short"};
  cmd.env = childproc::Environ();
  childproc::Hide(cmd);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBinaryVersionTimeout);
  childproc::RunResult run = childproc::Run(ctx, cmd);
  cancel();
  const std::string version = TrimSpace(run.out);
  // Text printed before a failing exit is not believed: "1.0.66" with exit code 1 gives "unknown".
  if (run.err || version.empty()) return "unknown";
  return version;
}

Status CopyRegularFileAtomic(const std::string& source, const std::string& destination, mode_t mode, Clock& clock) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(PathError("open", source, errno));
  const std::string temp = TemporaryPathFor(destination, clock.Now());
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(in);
    return Fail(PathError("open", temp, err));
  }
  Status st = Ok();
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(PathError("read", source, errno));
      break;
    }
    if (n == 0) break;
    if (st = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), temp); !st) break;
  }
  ::close(in);
  if (st && ::fsync(out) != 0) st = Fail(PathError("sync", temp, errno));
  if (::close(out) != 0 && st) st = Fail(PathError("close", temp, errno));
  // The mode is set before the rename, so the destination never shows up under its new content
  // with the wrong permissions.
  if (st && ::chmod(temp.c_str(), mode) != 0) st = Fail(PathError("chmod", temp, errno));
  if (st && ::rename(temp.c_str(), destination.c_str()) != 0) {
    st = Fail(PathError("rename", temp + " " + destination, errno));
  }
  if (!st) ::unlink(temp.c_str());
  return st;
}

Result<CompanionSnapshot> SnapshotInstalledCompanionBinary(
    std::string_view home, Clock& clock, const std::function<std::string(const std::string&)>& detect_version) {
  const std::string installed = runtimepaths::Path(home, "bin", kInstalledCompanionName);
  // Returning here also keeps detect_version from being run on a folder or a missing file.
  if (installed.empty() || !IsInstalledProgramFile(installed)) return CompanionSnapshot{};
  const std::string version = detect_version(installed);
  // Behind the stamp even "." or ".." is a plain name; "unknown" reads better.
  const std::string folder =
      runtimepaths::Path(home, "releases", "companion-lkg",
                         SnapshotStamp(clock.Now()) + "-" + SanitizePathToken(version).value_or("unknown"));
  if (auto st = MakeDirs(folder, 0755); !st) return Fail(st.error());
  const std::string copy = folder + "/" + kInstalledCompanionName;
  if (auto st = CopyRegularFileAtomic(installed, copy, 0755, clock); !st) return Fail(st.error());
  // The version is returned as detected; the folder name holds the path-safe form.
  return CompanionSnapshot{copy, version};
}

Status PruneCompanionSnapshots(std::string_view home, std::string_view known_good, size_t keep) {
  namespace fs = std::filesystem;
  const std::string lkg = runtimepaths::Path(home, "releases", "companion-lkg");
  if (lkg.empty()) return Fail(NewError("the companion's state folder is unknown"));
  // known_good names the program, so its parent is the snapshot folder. Normalising removes parts
  // like "/./" that would defeat the comparison below; a blank value gives an empty path, which
  // matches no snapshot.
  const fs::path kept_folder = TrimSpaceView(known_good).empty()
                                   ? fs::path()
                                   : fs::path(std::string(TrimSpaceView(known_good))).lexically_normal().parent_path();
  std::vector<std::string> snapshots;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(lkg, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is never collected for removal.
    if (NamedLikeASnapshot(name) && entry.symlink_status(type_ec).type() == fs::file_type::directory) {
      snapshots.push_back(name);
    }
  }
  // A missing folder only means that no snapshot was made yet.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(PathError("open", lkg, ec.value()));
  // The stamp leads the name, so names sort oldest first.
  std::sort(snapshots.begin(), snapshots.end());
  // Comparing first keeps the unsigned subtraction from wrapping: 2 snapshots with keep 3 give 0,
  // and 6 give 3.
  const size_t removable = snapshots.size() > keep ? snapshots.size() - keep : 0;
  std::optional<Error> first_failure;
  for (size_t i = 0; i < removable; ++i) {
    const fs::path folder = fs::path(lkg) / snapshots[i];
    // The known-good folder still counts among the removable ones, and nothing else goes in its
    // place.
    if (folder.lexically_normal() == kept_folder) continue;
    std::error_code rm_ec;
    fs::remove_all(folder, rm_ec);
    if (rm_ec && !first_failure) first_failure = PathError("remove", folder.string(), rm_ec.value());
  }
  if (first_failure) return Fail(*first_failure);
  return Ok();
}

}  // namespace glowdeck::firmwareupdate
