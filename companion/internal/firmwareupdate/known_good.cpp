/*
 * Finds the files needed to put an earlier firmware back: the restore script, a backup image and
 * its manifest. The base folders are gathered once into KnownGoodPlaces, and the resolvers take
 * them as an argument, so a caller can supply other folders. A path given explicitly must exist
 * and is never replaced by a search; a blank one starts the search. RefreshLastKnownGoodFirmware
 * chains folders, image and manifest and records the pair in the release state, from which
 * ResolveRollbackFirmwareInputs later takes it.
 */
#include "firmwareupdate/known_good.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/filepath.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::firmwareupdate {
namespace {

// An existing path that is not a folder (links followed).
bool KnownGoodFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool KnownGoodDirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An absolute path needs no working directory; a relative one is joined to places.cwd, so
// "backups" under /srv/a becomes /srv/a/backups. With no known working directory a relative path
// is an error.
Result<std::string> AbsoluteFrom(const KnownGoodPlaces& places, std::string_view path) {
  const std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(NewError("empty path"));
  if (filepath::IsAbs(trimmed)) return filepath::Clean(trimmed);
  if (places.cwd.empty()) return Fail(NewError("working directory is unavailable"));
  return filepath::Join({places.cwd, trimmed});
}

std::string ScriptUnder(std::string_view dir) { return filepath::Join({dir, "scripts", kRestoreScriptName}); }

// Sorted because readdir promises no order. A folder that cannot be opened counts as empty.
std::vector<std::string> SortedEntryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// has_time tells a file whose time could not be read from one whose time really is zero.
struct BackupCandidate {
  std::string path;
  Time mod_time{};
  bool has_time = false;
};

// The three patterns in order: backup_chunks_*/weather_backup_full.bin,
// weather_backup_*.bin, *.bin. A file matched twice is listed twice.
void CollectBackupCandidates(const std::string& dir, std::vector<BackupCandidate>* out) {
  const std::vector<std::string> names = SortedEntryNames(dir);
  auto add = [out](std::string path) {
    // Drops a chunk folder that has no full image in it, and folders whose own name ends in .bin.
    if (KnownGoodFileExists(path)) out->push_back({std::move(path)});
  };
  for (const std::string& name : names) {
    if (name.starts_with("backup_chunks_")) add(filepath::Join({dir, name, "weather_backup_full.bin"}));
  }
  for (const std::string& name : names) {
    if (name.starts_with("weather_backup_") && name.ends_with(".bin")) add(filepath::Join({dir, name}));
  }
  for (const std::string& name : names) {
    // A weather_backup_*.bin file matches here again; the second entry does no harm, as
    // ResolveRestoreImage returns a single path.
    if (name.ends_with(".bin")) add(filepath::Join({dir, name}));
  }
}

}  // namespace

Result<std::string> RuntimeSupportDir() {
  auto home = runtimepaths::UserHomeDir();
  if (!home) return Fail(home.error());
  std::string root = runtimepaths::Root(*home);
  if (root.empty()) return Fail(NewError("user config directory is unavailable"));
  return root;
}

// Walks up from start until a folder holds both the companion's CMakeLists.txt and the restore
// script; one of them alone is not enough. From /a/b it tries /a/b, /a and /. An empty result
// means not found.
std::string FindRepositoryRootFrom(std::string_view start) {
  if (TrimSpaceView(start).empty()) return "";
  std::string dir = filepath::Clean(start);
  for (;;) {
    if (KnownGoodFileExists(filepath::Join({dir, "companion", "CMakeLists.txt"})) &&
        KnownGoodFileExists(ScriptUnder(dir))) {
      return dir;
    }
    const std::string parent = filepath::Dir(dir);
    // The parent of the top folder is the folder itself, which ends the walk.
    if (parent == dir) return "";
    dir = parent;
  }
}

// Each place is looked up on its own, and a failure leaves its field empty; the resolvers skip
// empty places instead of failing on them.
KnownGoodPlaces CurrentKnownGoodPlaces() {
  KnownGoodPlaces places;
  if (auto root = RuntimeSupportDir()) places.support_dir = *root;
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts a long path without an error, so a result that fills the
  // whole buffer is refused as possibly incomplete.
  if (n > 0 && static_cast<size_t>(n) < buf.size()) {
    buf.resize(static_cast<size_t>(n));
    places.program_path = buf;
    places.repository_root = FindRepositoryRootFrom(filepath::Dir(buf));
  }
  std::string cwd(4096, '\0');
  // c_str() ends the path at its terminator; the string itself still has its full 4096 characters.
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) places.cwd = filepath::Clean(cwd.c_str());
  return places;
}

Result<std::string> ResolveRestoreScriptPath(const KnownGoodPlaces& places, std::string_view path) {
  if (!TrimSpaceView(path).empty()) {
    auto abs = AbsoluteFrom(places, path);
    if (!abs) return Fail(abs.error());
    if (!KnownGoodFileExists(*abs)) return Fail(Errorf("restore script not found: {}", *abs));
    return *abs;
  }
  // Order is priority: the support folder, then the program's installation, then the source tree.
  // The first script that exists wins.
  std::vector<std::string> candidates;
  if (!places.support_dir.empty()) candidates.push_back(ScriptUnder(places.support_dir));
  if (!places.program_path.empty()) {
    // Two levels above the program: /opt/x/bin/tool leads to /opt/x/scripts.
    candidates.push_back(ScriptUnder(filepath::Dir(filepath::Dir(places.program_path))));
  }
  if (!places.repository_root.empty()) candidates.push_back(ScriptUnder(places.repository_root));
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    const std::string clean = filepath::Clean(candidate);
    // The places can overlap, for example when the program's installation is also the support
    // folder; a path already tried is skipped.
    if (!seen.insert(clean).second) continue;
    if (KnownGoodFileExists(clean)) return clean;
  }
  return Fail(NewError(
      "restore script not found; run `tallymeter-display setup` first or pass --script-path "
      "/path/to/esp8266-restore.sh"));
}

Result<std::vector<std::string>> ResolveBackupSearchDirs(const KnownGoodPlaces& places,
                                                         const std::vector<std::string>& dirs) {
  // The caller's folders come first, but the default ones are added to them, not replaced by them.
  std::vector<std::string> raw = dirs;
  if (!places.support_dir.empty()) {
    raw.push_back(filepath::Join({places.support_dir, "backups"}));
    raw.push_back(filepath::Join({places.support_dir, "known-good"}));
  }
  if (!places.repository_root.empty()) {
    raw.push_back(filepath::Join({places.repository_root, "tmp"}));
    raw.push_back(filepath::Join({places.repository_root, "known-good"}));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& dir : raw) {
    if (TrimSpaceView(dir).empty()) continue;
    auto abs = AbsoluteFrom(places, dir);
    // One relative folder without a known working directory fails the whole call, so no folder the
    // caller asked for is dropped silently.
    if (!abs) return Fail(abs.error());
    // Compared in absolute form, so a relative and an absolute spelling of one folder are searched
    // once. The first position is kept.
    if (seen.insert(*abs).second) out.push_back(*abs);
  }
  return out;
}

Result<std::string> ResolveRestoreImage(const KnownGoodPlaces& places, std::string_view path,
                                        const std::vector<std::string>& dirs) {
  if (!TrimSpaceView(path).empty()) {
    auto abs = AbsoluteFrom(places, path);
    if (!abs) return Fail(abs.error());
    if (!KnownGoodFileExists(*abs)) return Fail(Errorf("restore image not found: {}", *abs));
    return *abs;
  }
  std::vector<BackupCandidate> candidates;
  for (const std::string& dir : dirs) {
    // The default folders need not exist; missing ones are passed over.
    if (KnownGoodDirExists(dir)) CollectBackupCandidates(dir, &candidates);
  }
  for (BackupCandidate& c : candidates) {
    struct stat st {};
    if (::stat(c.path.c_str(), &st) == 0) {
      c.mod_time = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      c.has_time = true;
    }
  }
  // Newest first across all folders, so the order of the folders does not decide. Files with the
  // same time are ordered by path, which keeps the choice repeatable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const BackupCandidate& a, const BackupCandidate& b) {
    if (a.has_time && b.has_time && a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
    return a.path < b.path;
  });
  if (candidates.empty()) {
    return Fail(NewError(
        "no known-good backup image found; pass --image <path/to/backup.bin> or add --backup-dir <dir>"));
  }
  return candidates.front().path;
}

Result<std::string> ResolveRestoreManifestPath(const KnownGoodPlaces& places, std::string_view image,
                                               std::string_view manifest, bool skip) {
  // Skipping wins even over a manifest that was named. The empty path is a success and means that
  // there is no manifest to use.
  if (skip) return std::string();
  if (!TrimSpaceView(manifest).empty()) {
    auto abs = AbsoluteFrom(places, manifest);
    if (!abs) return Fail(abs.error());
    if (!KnownGoodFileExists(*abs)) return Fail(Errorf("manifest not found: {}", *abs));
    return *abs;
  }
  const std::string base(image);
  // The suffix is added to the full image name: for /b/x.bin it tries /b/x.bin.manifest, then
  // /b/x.bin.manifest.json.
  for (std::string_view suffix : {".manifest", ".manifest.json"}) {
    if (std::string candidate = base + std::string(suffix); KnownGoodFileExists(candidate)) return candidate;
  }
  return Fail(Errorf("manifest not found for {}; run backup again or pass --manifest <path> (or use --skip-verify)",
                     base));
}

// Best effort: if folders, image or manifest cannot be resolved, the state keeps its earlier
// record. Both fields are written only at the end, so a new image is never paired with an old
// manifest.
void RefreshLastKnownGoodFirmware(ReleaseState* state, const KnownGoodPlaces& places,
                                  const std::vector<std::string>& dirs) {
  if (state == nullptr) return;
  auto folders = ResolveBackupSearchDirs(places, dirs);
  if (!folders) return;
  // The blank path forces the search, which takes the newest backup.
  auto image = ResolveRestoreImage(places, "", *folders);
  if (!image) return;
  auto manifest = ResolveRestoreManifestPath(places, *image, "", false);
  if (!manifest) return;
  state->LastKnownGood.FirmwareImage = *image;
  state->LastKnownGood.FirmwareManifest = *manifest;
}

// An image named by the caller comes before the recorded one. The last field of the result is true
// only when the recorded image was needed but no longer exists, which tells that case from having
// no record at all.
RollbackFirmwareInputs ResolveRollbackFirmwareInputs(std::string_view image, std::string_view manifest,
                                                     const ReleaseState& state) {
  const std::string explicit_image = TrimSpace(image);
  const std::string explicit_manifest = TrimSpace(manifest);
  const std::string recorded = TrimSpace(state.LastKnownGood.FirmwareImage);
  // The recorded manifest is not filled in here, because it belongs to the recorded image and not
  // to the one the caller named.
  if (!explicit_image.empty()) return {explicit_image, explicit_manifest, false};
  if (recorded.empty()) return {"", explicit_manifest, false};
  if (!KnownGoodFileExists(recorded)) return {"", explicit_manifest, true};
  // A named manifest replaces the recorded one while the recorded image is still used.
  if (!explicit_manifest.empty()) return {recorded, explicit_manifest, false};
  return {recorded, TrimSpace(state.LastKnownGood.FirmwareManifest), false};
}

}  // namespace glowdeck::firmwareupdate
