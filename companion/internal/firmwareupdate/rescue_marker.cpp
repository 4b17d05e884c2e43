/*
 * Keeps the record of a half-written board on disk and answers the questions a resumption asks of
 * it. Saving goes through a temporary file that is synced and then renamed, so a reader finds the
 * old marker or the new one and not a part of either. Loading turns whatever is missing,
 * unreadable, incomplete or out of date into "no marker", and clearing may be repeated. The other
 * functions work on a loaded marker: they check the image's digest, derive the device id from the
 * chip, and look for the port a board has moved to.
 */
#include "firmwareupdate/rescue_marker.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::firmwareupdate {
namespace {

// Removes the file at path when it goes out of scope, unless released.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would remove the same file a second time, perhaps after the name had been used again.
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Accepts hex digits only. An empty text fails in from_chars, and a value above 32 bits is
// reported as out of range, so both give no result.
std::optional<uint32_t> ParseHexWord(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both sides of a comparison have to go through this: " com5 " and "COM5" give the same key.
std::string PortKey(std::string_view port) { return ToUpper(TrimSpaceView(port)); }

}  // namespace

// Shifts the time by the zone's offset, formats it as if it were UTC and puts the offset in place
// of the Z. At +7200 seconds, 12:00:00Z becomes 14:00:00+02:00. A zero time, an offset of 0 or a
// failed zone lookup keeps the UTC form.
std::string FormatLocalRFC3339Nano(Time t) {
  if (IsZero(t)) return FormatRFC3339Nano(t);
  // Rounds down, not towards zero, so a time before 1970 with a fraction still falls in the right
  // second.
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr || local.tm_gmtoff == 0) return FormatRFC3339Nano(t);
  const long offset = local.tm_gmtoff;
  std::string text = FormatRFC3339Nano(t + std::chrono::seconds(offset));
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  // The sign is written separately, so the division works on the absolute value: -12600 seconds
  // are 210 minutes and give -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string RescueMarkerPath(std::string_view home) {
  return runtimepaths::Path(home, "updates", "firmware", kRescueMarkerFileName);
}

// The rename swaps the file in one step; syncing the directory makes the new name survive a power
// loss. An error from the directory steps comes after the rename, so the new file is then already
// in place.
Status DurableRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from + " " + to, errno));
  const std::string dir = filepath::Dir(to);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  const int rc = ::fsync(fd);
  // close may change errno, so the result of the sync is kept first.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("sync", dir, err));
  return Ok();
}

Status SaveRescueMarker(std::string_view home, const RescueMarker& marker) {
  const std::string path = RescueMarkerPath(home);
  if (path.empty()) return Fail(PathError("open", kRescueMarkerFileName, ENOENT));
  auto json = record::Marshal(marker);
  if (!json) return Fail(json.error());
  const std::string dir = filepath::Dir(path);
  if (auto st = MakeDirs(dir, 0755); !st) return st;

  // The temporary file sits in the marker's own directory because a rename cannot cross file
  // systems. mkostemps replaces the X's in this string, and its 5 is the length of ".json".
  std::string temp = dir + "/.cable-rescue-pending-XXXXXX.json";
  const int fd = ::mkostemps(temp.data(), 5, O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", temp, errno));
  TempFileGuard guard(temp);
  Status written = WriteAll(fd, *json, temp);
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an empty file.
  if (written && ::fsync(fd) != 0) written = Fail(PathError("sync", temp, errno));
  // The descriptor is closed even after a failed write, but the first error is the one reported.
  if (::close(fd) != 0 && written) written = Fail(PathError("close", temp, errno));
  if (!written) return written;
  // mkostemps creates the file for its owner alone; this opens it for reading by others.
  if (::chmod(temp.c_str(), 0644) != 0) return Fail(PathError("chmod", temp, errno));
  if (auto st = DurableRename(temp, path); !st) return st;
  guard.Release();
  return Ok();
}

// A rejected marker is left on disk. Port, target firmware and image path are required here, while
// a missing chip or digest is left for the caller to judge.
std::optional<RescueMarker> LoadRescueMarker(std::string_view home, Time now) {
  const std::string path = RescueMarkerPath(home);
  if (path.empty()) return std::nullopt;
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto marker = record::Unmarshal<RescueMarker>(*text);
  if (!marker) return std::nullopt;
  if (TrimSpaceView(marker->Port).empty() || TrimSpaceView(marker->TargetFirmware).empty() ||
      TrimSpaceView(marker->ImagePath).empty()) {
    return std::nullopt;
  }
  const Time started = marker->WriteStartedAt.value;
  // An age of exactly the limit still passes. The next check allows a start slightly in the
  // future, as after the clock was set back.
  if (SaturatingSub(now, started) > kRescueMarkerMaxAge) return std::nullopt;
  if (SaturatingSub(started, now) > kRescueMarkerFutureSlack) return std::nullopt;
  return *marker;
}

Status ClearRescueMarker(std::string_view home) {
  const std::string path = RescueMarkerPath(home);
  if (path.empty()) return Ok();
  // A file that is already gone counts as cleared.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return Ok();
}

std::string SHA256Hex(std::string_view bytes) {
  return crypto::Hex(crypto::Sha256(bytes));
}

Result<std::string> SHA256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  crypto::Sha256Stream sum;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; it is not an error of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    sum.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return crypto::Hex(sum.Finish());
}

// An image that cannot be read counts as not intact.
bool RescueImageIntact(const RescueMarker& marker) {
  auto sum = SHA256File(marker.ImagePath);
  return sum && EqualFold(*sum, TrimSpaceView(marker.ImageSHA256));
}

// Takes the low three bytes of the first word and the top byte of the second: 0123456789abcdef
// gives 0x23456789, so "591751049". The result is decimal text, the form in which a hello carries
// the id.
std::optional<std::string> ChipDeviceID(std::string_view chip_mac) {
  const std::string_view chip = TrimSpaceView(chip_mac);
  if (chip.size() != 16) return std::nullopt;
  auto high = ParseHexWord(chip.substr(0, 8));
  auto low = ParseHexWord(chip.substr(8, 8));
  if (!high || !low) return std::nullopt;
  const uint32_t id = (*high << 8) + (*low >> 24);  // unsigned wrap is the mod 2^32
  return std::to_string(id);
}

// Looks for one silent port that was not there when the write began. With /dev/ttyS0 and
// /dev/ttyUSB0 recorded and /dev/ttyS0 and /dev/ttyUSB3 present, the answer is /dev/ttyUSB3.
std::optional<std::string> MovedRescuePort(const std::vector<std::string>& current_ports, const HelloReader& hello,
                                           const RescueMarker& marker) {
  // Without a recorded list a new port cannot be told from an old one.
  if (!marker.Ports) return std::nullopt;
  std::set<std::string> recorded;
  for (const std::string& p : *marker.Ports) recorded.insert(PortKey(p));
  const std::string marked = PortKey(marker.Port);
  std::vector<std::string> candidates;
  for (const std::string& port : current_ports) {
    const std::string key = PortKey(port);
    // Known ports are skipped before the hello, so no time is spent waiting on them.
    if (key.empty() || key == marked || recorded.contains(key)) continue;
    auto answer = hello(port);
    // A board that says who it is, or what it runs, is some other working device.
    if (!answer || (TrimSpaceView(answer->DeviceID).empty() && TrimSpaceView(answer->Firmware).empty())) {
      candidates.push_back(port);
    }
  }
  // Two silent newcomers are as useless as none, because a wrong guess would overwrite another
  // device.
  if (candidates.size() != 1) return std::nullopt;
  return candidates.front();
}

}  // namespace glowdeck::firmwareupdate

namespace glowdeck::record {

void Codec<firmwareupdate::LocalTimestamp>::Write(JsonWriter& w, const firmwareupdate::LocalTimestamp& v) {
  w.String(firmwareupdate::FormatLocalRFC3339Nano(v.value));
}

// Sets out only after the text has parsed, so a failure leaves the earlier value. The instant is
// kept, not the offset it was written with.
Status Codec<firmwareupdate::LocalTimestamp>::Read(const Json& v, std::string_view name,
                                                   firmwareupdate::LocalTimestamp& out,
                                                   std::optional<std::string_view>) {
  if (!v.is_string()) return Fail(detail::TypeError(v, name, "time.Time"));
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail(detail::TimeError(v.get_ref<const std::string&>()));
  out.value = *t;
  return Ok();
}

}  // namespace glowdeck::record
