// The firmware routes' own records: the install request, the release
// check's answer and its reading of the firmware manifest, and the
// install-update child's argument vector and environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"

namespace glowdeck::companionapi {

inline constexpr char kFirmwareManifestURLEnv[] = "TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL";
inline constexpr char kFirmwareParentPausedEnv[] = "GLOWDECK_UPDATE_PARENT_PAUSED";
inline constexpr char kCableRescueTarget[] = "cable-rescue://glowdeck";
inline constexpr char kCableFirmwareTarget[] = "cable://glowdeck";

// POST /v1/updates/install; an empty body is both flags off.
struct FirmwareUpdateRequest {
  bool Force = false;
  bool Rescue = false;

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("force", &FirmwareUpdateRequest::Force, kOmitEmpty),
                      F("rescue", &FirmwareUpdateRequest::Rescue, kOmitEmpty)};
  }
};

// GET /v1/updates/latest, always answered 200.
struct FirmwareLatestResponse {
  std::string CheckedAt;
  std::string InstalledFirmware;
  std::string LatestFirmware;
  std::string Release;
  bool UpdateAvailable = false;
  std::string Status;
  std::string Message;

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using R = FirmwareLatestResponse;
    return std::tuple{F("checkedAt", &R::CheckedAt),
                      F("installedFirmware", &R::InstalledFirmware, kOmitEmpty),
                      F("latestFirmware", &R::LatestFirmware, kOmitEmpty),
                      F("release", &R::Release, kOmitEmpty),
                      F("updateAvailable", &R::UpdateAvailable),
                      F("status", &R::Status),
                      F("message", &R::Message, kOmitEmpty)};
  }
};

// The keys of the firmware manifest the release check reads.
struct FirmwareManifestArtifact {
  std::string Board;
  std::string FirmwareVersion;
  std::string Severity;
  std::string Message;

  static constexpr auto JsonFields() {
    using record::F;
    using A = FirmwareManifestArtifact;
    return std::tuple{F("board", &A::Board), F("firmwareVersion", &A::FirmwareVersion),
                      F("severity", &A::Severity), F("message", &A::Message)};
  }
};

struct FirmwareManifest {
  std::string Release;
  std::vector<FirmwareManifestArtifact> Artifacts;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("release", &FirmwareManifest::Release), F("artifacts", &FirmwareManifest::Artifacts)};
  }
};

// The newest artifact of the board (trimmed, any case) whose version
// parses; among equal versions the first in the manifest.
[[nodiscard]] std::optional<FirmwareManifestArtifact> LatestFirmwareArtifactForBoard(const FirmwareManifest& manifest,
                                                                                     std::string_view board);

// install-update's arguments after the program path.
[[nodiscard]] std::vector<std::string> FirmwareUpdateCommandArgs(std::string_view target,
                                                                 std::string_view manifest_url, bool force);
// inherited with the pause flag and HOME added; added entries replace
// inherited ones of the same name.
[[nodiscard]] std::vector<std::string> FirmwareUpdateCommandEnv(std::vector<std::string> inherited, bool parent_paused,
                                                                std::string_view home);

}  // namespace glowdeck::companionapi
