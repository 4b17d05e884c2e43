// Progress events of a firmware update. The install-update command writes
// them to its standard output as "TALLY_FIRMWARE_UPDATE_EVENT {json}" lines
// between its plain progress sentences; the local API's update job picks
// them out of the child's output. Writer and reader share this one record.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/record.hpp"

namespace glowdeck::firmwareupdate {

// The prefix with its one blank (28 characters).
inline constexpr std::string_view kEventLinePrefix = "TALLY_FIRMWARE_UPDATE_EVENT ";

// Stages.
inline constexpr char kStageValidatingArtifact[] = "validating_artifact";
inline constexpr char kStageUploading[] = "uploading";
inline constexpr char kStageRebooting[] = "rebooting";
inline constexpr char kStageRediscovering[] = "rediscovering";
inline constexpr char kStageVerifyingHealth[] = "verifying_health";
// Phases: the job state an event asks for.
inline constexpr char kPhaseInstalling[] = "installing";
inline constexpr char kPhaseComplete[] = "complete";
inline constexpr char kPhaseAttention[] = "attention";
// Outcomes.
inline constexpr char kOutcomeAlreadyCurrent[] = "already_current";
inline constexpr char kOutcomeInterrupted[] = "interrupted";
// What the user must do before trying again.
inline constexpr char kRetryReconnectCable[] = "reconnect_cable";
inline constexpr char kRetryPowerCycle[] = "power_cycle";
inline constexpr char kRetryCableRequired[] = "cable_required";
// The target of cable and rescue runs.
inline constexpr char kCableEventTarget[] = "cable://glowdeck";

// One progress event. Everything but Stage is left out of the JSON when
// empty or false. Within a run the flags only turn on, except in the three
// upload-failure events, which carry none; readers combine flags by OR.
struct Event {
  std::string Stage;
  std::string Phase;  // empty: the event only reports a retry policy
  std::string Outcome;
  std::string RetryPolicy;
  std::string Firmware;
  std::string ObservedFirmware;
  std::string Target;
  std::string DeviceID;
  bool ArtifactValidated = false;
  bool UploadAccepted = false;
  bool HelloVerified = false;

  bool operator==(const Event&) const = default;

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("stage", &Event::Stage),
                      F("phase", &Event::Phase, kOmitEmpty),
                      F("outcome", &Event::Outcome, kOmitEmpty),
                      F("retryPolicy", &Event::RetryPolicy, kOmitEmpty),
                      F("firmware", &Event::Firmware, kOmitEmpty),
                      F("observedFirmware", &Event::ObservedFirmware, kOmitEmpty),
                      F("target", &Event::Target, kOmitEmpty),
                      F("deviceId", &Event::DeviceID, kOmitEmpty),
                      F("artifactValidated", &Event::ArtifactValidated, kOmitEmpty),
                      F("uploadAccepted", &Event::UploadAccepted, kOmitEmpty),
                      F("helloVerified", &Event::HelloVerified, kOmitEmpty)};
  }
};

// The prefix, the compact JSON and a line feed.
[[nodiscard]] Result<std::string> FormatEventLine(const Event& event);

// Writes the event line to out in one write, after flushing what out holds,
// so the line never interleaves with the plain progress text around it. An
// event that cannot be encoded is not written.
void EmitFirmwareUpdateEvent(const Event& event, std::FILE* out = stdout);

// The event of an output line: the prefix at the start of the trimmed line
// and a record after it. Any other line, and a prefixed line whose rest does
// not decode, is plain progress text (nullopt).
[[nodiscard]] std::optional<Event> ParseEventLine(std::string_view line);

}  // namespace glowdeck::firmwareupdate
