// What the upgrade command remembers for rollback: the release state file
// (release-state.json in the state root: the last known good companion and
// firmware, and what the last upgrade installed), copies of the installed
// companion program under releases/companion-lkg/ (the newest few and the
// known-good one are kept), and the small helpers
// they share (path-safe version text, a program's own version, an atomic
// copy). Used by the command line only, one command at a time; no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/record.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr char kReleaseStateFileName[] = "release-state.json";
inline constexpr int64_t kReleaseStateSchema = 1;
// The installed companion program: bin/<name> in the state root.
inline constexpr char kInstalledCompanionName[] = "tallymeter-display";
inline constexpr Duration kBinaryVersionTimeout = std::chrono::seconds(2);

struct LastKnownGoodState {
  std::string CompanionBinary;
  std::string CompanionVersion;  // "unknown" when the program did not answer
  std::string FirmwareImage;
  std::string FirmwareManifest;
  std::string FirmwareEnv;
  std::string CapturedAtUTC;

  bool operator==(const LastKnownGoodState&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using S = LastKnownGoodState;
    return std::tuple{F("companionBinary", &S::CompanionBinary, kOmitEmpty),
                      F("companionVersion", &S::CompanionVersion, kOmitEmpty),
                      F("firmwareImage", &S::FirmwareImage, kOmitEmpty),
                      F("firmwareManifest", &S::FirmwareManifest, kOmitEmpty),
                      F("firmwareEnv", &S::FirmwareEnv, kOmitEmpty),
                      F("capturedAtUtc", &S::CapturedAtUTC, kOmitEmpty)};
  }
};

struct LastUpgradeSnapshot {
  std::string CompanionVersion;
  std::string FirmwareVersion;  // without a leading "v"
  std::string FirmwareEnv;
  std::string Port;
  std::string DeviceBoard;
  std::string UpgradedAtUTC;

  bool operator==(const LastUpgradeSnapshot&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using S = LastUpgradeSnapshot;
    return std::tuple{F("companionVersion", &S::CompanionVersion, kOmitEmpty),
                      F("firmwareVersion", &S::FirmwareVersion, kOmitEmpty),
                      F("firmwareEnv", &S::FirmwareEnv, kOmitEmpty),
                      F("port", &S::Port, kOmitEmpty),
                      F("deviceBoard", &S::DeviceBoard, kOmitEmpty),
                      F("upgradedAtUtc", &S::UpgradedAtUTC, kOmitEmpty)};
  }
};

struct ReleaseState {
  int64_t SchemaVersion = 0;  // 0 reads and writes as 1
  std::string UpdatedAtUTC;   // RFC 3339, UTC, whole seconds
  LastKnownGoodState LastKnownGood;
  LastUpgradeSnapshot LastUpgrade;

  bool operator==(const ReleaseState&) const = default;
  static constexpr std::string_view kJsonTypeName = "releaseState";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using S = ReleaseState;
    return std::tuple{F("schemaVersion", &S::SchemaVersion), F("updatedAtUtc", &S::UpdatedAtUTC, kOmitEmpty),
                      F("lastKnownGood", &S::LastKnownGood), F("lastUpgrade", &S::LastUpgrade)};
  }
};

// <root>/release-state.json; "" when the root is unknown.
[[nodiscard]] std::string ReleaseStatePath(std::string_view home);

// A missing or empty file gives the default state (schema 1); a file that
// does not parse fails "parse %s: %w" and is never replaced by a default.
[[nodiscard]] Result<ReleaseState> LoadReleaseState(std::string_view home);

// Two-space indented JSON with a final newline, mode 0644, through
// "%s.tmp-%d" and a rename. Schema 0 is written as 1 and a blank update time
// as now; the caller's record is not changed.
[[nodiscard]] Status SaveReleaseState(std::string_view home, const ReleaseState& state,
                                      Clock& clock = SystemClock());

// Path-safe text for one folder name: ASCII letters, digits, "-", "." and
// "_" kept, every other character (a non-ASCII one counting once) "_"; blank
// gives "unknown". "." and "..", which name no folder of their own, fail
// "%q cannot name a folder".
[[nodiscard]] Result<std::string> SanitizePathToken(std::string_view text);

// The trimmed output of `<path> version --short`, run as a child (never
// through a shell) for at most 2 s; "unknown" when it fails, times out or
// prints nothing.
[[nodiscard]] std::string DetectBinaryVersion(const std::string& path);

// Copies source to "%s.tmp-%d" beside destination, syncs it, sets mode and
// renames it over destination; destination never holds a partial copy.
[[nodiscard]] Status CopyRegularFileAtomic(const std::string& source, const std::string& destination, mode_t mode,
                                           Clock& clock = SystemClock());

struct CompanionSnapshot {
  std::string path;     // "" when there was nothing to copy
  std::string version;  // as detected
};

// Copies the installed program (bin/tallymeter-display in the state root)
// to releases/companion-lkg/<UTC stamp>-<version>/tallymeter-display (mode
// 0755). A missing program is no error: the answer is then empty.
[[nodiscard]] Result<CompanionSnapshot> SnapshotInstalledCompanionBinary(
    std::string_view home, Clock& clock = SystemClock(),
    const std::function<std::string(const std::string&)>& detect_version = DetectBinaryVersion);

// How many companion snapshots stay besides the known-good one.
inline constexpr size_t kKeptCompanionSnapshots = 3;

// Removes the snapshot folders under releases/companion-lkg/ (named
// "<UTC stamp>-<version>" by SnapshotInstalledCompanionBinary) except the
// newest keep and the one holding known_good (the release state's companion
// program), so an upgrade does not leave one more copy of the program each
// time it starts. Entries named otherwise are left alone. Fails with the
// first folder that could not be removed, after trying the others.
[[nodiscard]] Status PruneCompanionSnapshots(std::string_view home, std::string_view known_good,
                                             size_t keep = kKeptCompanionSnapshots);

}  // namespace glowdeck::firmwareupdate
