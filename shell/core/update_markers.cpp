/*
 * Keeps two small text files that carry update state from one run of the shell to the next.
 * NoteLaunchUpdateAttempt reads, judges and rewrites the attempt marker in one call;
 * StartedAfterIdleUpdate reads the relaunch marker and deletes it. Both take the time from the
 * caller as unsigned seconds and share the parser for stored times.
 */
#include "shell/core/update_markers.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "shell/core/config.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::shell {

Result<std::string> AppDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && filepath::IsAbs(x)) {
    return filepath::Join({x, kIdentifier});
  }
  auto home = runtimepaths::UserHomeDir();
  if (!home) return Fail(home.error());
  return filepath::Join({*home, ".local", "share", kIdentifier});
}

std::optional<uint64_t> ParseMarkerSeconds(std::string_view text) {
  std::string_view s = TrimSpaceView(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  // The end check refuses trailing text such as "12x"; a number beyond 64 bits fails through ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Status WriteMarker(const std::string& path, std::string_view content) {
  (void)MakeDirs(filepath::Dir(path));
  return WriteFilePlain(path, content);
}

void DeleteMarker(const std::string& path) { (void)::unlink(path.c_str()); }

bool NoteLaunchUpdateAttempt(const std::string& marker_path, std::string_view version, uint64_t now) {
  if (auto text = ReadFile(marker_path); text && ValidUTF8(*text)) {
    const std::string_view trimmed = TrimSpaceView(*text);
    const size_t nl = trimmed.find('\n');
    if (nl != std::string_view::npos) {
      const std::string_view stored_version = TrimSpaceView(trimmed.substr(0, nl));
      const auto stored = ParseMarkerSeconds(trimmed.substr(nl + 1));
      // An attempt at 1000 blocks the same version up to 87399 (age 86399); at 87400 it is
      // recorded anew. now >= *stored comes first because the unsigned difference would wrap for a
      // marker from the future.
      if (stored && stored_version == version && now >= *stored && now - *stored < kLaunchAttemptSeconds) {
        return false;
      }
    }
  }
  // A failed write answers false as well: an attempt that cannot be recorded could otherwise
  // repeat at every launch.
  return WriteMarker(marker_path, fmt::format("{}\n{}", version, now)).has_value();
}

bool StartedAfterIdleUpdate(const std::vector<std::string>& args, const Result<std::string>& app_dir, uint64_t now) {
  bool found = false;
  for (const auto& a : args) found = found || a == kAfterIdleUpdateArg;
  if (!found || !app_dir) return false;
  const std::string path = filepath::Join({*app_dir, kIdleRelaunchMarker});
  auto text = ReadFile(path);
  // Bytes that are not text do not count as read: the file stays.
  if (!text || !ValidUTF8(*text)) return false;
  // Deleted before it is parsed, so a stale or malformed marker goes too, not only a valid one.
  DeleteMarker(path);
  const auto stored = ParseMarkerSeconds(*text);
  return stored && now >= *stored && now - *stored < kRelaunchMarkerSeconds;
}

}  // namespace glowdeck::shell
