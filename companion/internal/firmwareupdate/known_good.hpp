// Where the recovery commands find what they write back onto a Glowdeck:
// the restore script, the newest firmware backup image and its manifest,
// and the firmware half of a rollback from the release state.
//
// Files are taken only from the runtime's own folders, the checkout the
// running program was built in, and folders the user names: never from a
// tree that merely holds the working folder, whose script the commands would
// otherwise run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "firmwareupdate/release_state.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr char kRestoreScriptName[] = "esp8266-restore.sh";

// The places a search may look, read once per command.
struct KnownGoodPlaces {
  std::string support_dir;      // the runtime root; "" when unknown
  std::string program_path;     // the running program; "" when unknown
  std::string repository_root;  // the program's own checkout; "" when none
  std::string cwd;              // relative paths are made absolute against it
};

// The current user's runtime root; "user config directory is unavailable"
// when there is none.
[[nodiscard]] Result<std::string> RuntimeSupportDir();
// The first folder from start upwards holding companion/CMakeLists.txt and
// scripts/esp8266-restore.sh as files; "" when none.
[[nodiscard]] std::string FindRepositoryRootFrom(std::string_view start);
// This process's places: the runtime root, /proc/self/exe and its checkout,
// the working folder.
[[nodiscard]] KnownGoodPlaces CurrentKnownGoodPlaces();

// An explicit path must be an existing non-folder, else "restore script not
// found: %s". Otherwise the first existing scripts/esp8266-restore.sh of the
// runtime root, the program folder's parent, the checkout.
[[nodiscard]] Result<std::string> ResolveRestoreScriptPath(const KnownGoodPlaces& places, std::string_view path);
// The given folders, then backups and known-good of the runtime root, then
// tmp and known-good of the checkout; absolute, each once at its first place.
[[nodiscard]] Result<std::vector<std::string>> ResolveBackupSearchDirs(const KnownGoodPlaces& places,
                                                                       const std::vector<std::string>& dirs);
// An explicit image must exist; otherwise the newest backup of the folders
// (equal or unreadable times: the path that sorts first).
[[nodiscard]] Result<std::string> ResolveRestoreImage(const KnownGoodPlaces& places, std::string_view path,
                                                      const std::vector<std::string>& dirs);
// "" with skip; an explicit manifest must exist; else <image>.manifest or
// <image>.manifest.json.
[[nodiscard]] Result<std::string> ResolveRestoreManifestPath(const KnownGoodPlaces& places, std::string_view image,
                                                             std::string_view manifest, bool skip);

// Records the newest backup image and its manifest as the known-good
// firmware when both are found; leaves the state alone otherwise.
void RefreshLastKnownGoodFirmware(ReleaseState* state, const KnownGoodPlaces& places,
                                  const std::vector<std::string>& dirs);

struct RollbackFirmwareInputs {
  std::string image;     // "" lets restore-known-good search the backups
  std::string manifest;  // ""
  bool fell_back = false;  // the recorded image is gone
};
[[nodiscard]] RollbackFirmwareInputs ResolveRollbackFirmwareInputs(std::string_view image,
                                                                   std::string_view manifest,
                                                                   const ReleaseState& state);

}  // namespace glowdeck::firmwareupdate
