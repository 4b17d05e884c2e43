// The firmware update job of the local API as the Control Center polls it:
// the record, its deep copy, the customer message, progress and short log
// that the child's output moves, the job's error payload and the two
// sentences the diagnostics report shows for the last job.
//
// Everything here changes one record in place and does no I/O; the job
// store runs these changes under its own lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "firmwareupdate/event.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr char kJobIDPrefix[] = "firmware-update";
inline constexpr size_t kJobLogEntries = 12;
inline constexpr int kJobStartProgress = 5;
inline constexpr char kJobStartMessage[] = "Preparing Glowdeck update.";
inline constexpr char kPhaseError[] = "error";
inline constexpr char kOutcomeUpdated[] = "updated";
// Stages the verification adds after the child's own.
inline constexpr char kStageVerifyingFirmware[] = "verifying_firmware";
inline constexpr char kStageRestartingStream[] = "restarting_stream";
inline constexpr char kStageVerifyingRender[] = "verifying_render";

// The job's error; the same keys as the API's error envelope, never with a
// device.
struct JobError {
  std::string Code;
  std::string Message;
  std::string NextAction;

  bool operator==(const JobError&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("code", &JobError::Code), F("message", &JobError::Message),
                      F("nextAction", &JobError::NextAction)};
  }
};

struct JobResult {
  std::string Firmware;
  std::string ObservedFirmware;
  std::string Target;
  std::string DeviceID;
  bool ArtifactValidated = false;
  bool UploadAccepted = false;
  bool HelloVerified = false;
  bool HealthVerified = false;
  bool StreamVerified = false;
  bool RenderVerified = false;
  std::string RenderSkipped;  // "theme_setup_required" or "provider_setup_required"

  bool operator==(const JobResult&) const = default;

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using R = JobResult;
    return std::tuple{F("firmware", &R::Firmware, kOmitEmpty),
                      F("observedFirmware", &R::ObservedFirmware, kOmitEmpty),
                      F("target", &R::Target, kOmitEmpty),
                      F("deviceId", &R::DeviceID, kOmitEmpty),
                      F("artifactValidated", &R::ArtifactValidated),
                      F("uploadAccepted", &R::UploadAccepted),
                      F("helloVerified", &R::HelloVerified),
                      F("healthVerified", &R::HealthVerified),
                      F("streamVerified", &R::StreamVerified),
                      F("renderVerified", &R::RenderVerified),
                      F("renderSkipped", &R::RenderSkipped, kOmitEmpty)};
  }
};

struct Job {
  std::string ID;
  std::string Phase;  // "installing", then "complete", "attention" or "error"
  std::string Stage;
  std::string Outcome;
  std::string RetryPolicy;
  std::string Message;
  int Progress = 0;  // only rises while installing
  Time StartedAt{};
  std::optional<Time> FinishedAt;
  std::vector<std::string> Logs;  // oldest first, at most 12
  std::optional<JobResult> Result;
  std::vector<std::string> Warnings;
  std::optional<JobError> Error;
  // The device before the update, from its health; not answered.
  bool themeSetupRequiredBeforeUpdate = false;
  std::string themePathBeforeUpdate;  // "" = unknown
  bool themeActiveBeforeUpdate = false;

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("id", &Job::ID),
                      F("phase", &Job::Phase),
                      F("stage", &Job::Stage),
                      F("outcome", &Job::Outcome, kOmitEmpty),
                      F("retryPolicy", &Job::RetryPolicy, kOmitEmpty),
                      F("message", &Job::Message),
                      F("progress", &Job::Progress),
                      F("startedAt", &Job::StartedAt),
                      F("finishedAt", &Job::FinishedAt, kOmitEmpty),
                      F("logs", &Job::Logs, kOmitEmpty),
                      F("result", &Job::Result, kOmitEmpty),
                      F("warnings", &Job::Warnings, kOmitEmpty),
                      F("error", &Job::Error, kOmitEmpty)};
  }
};

struct JobResponse {
  bool OK = true;
  Job JobRecord;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("ok", &JobResponse::OK), F("job", &JobResponse::JobRecord)};
  }
};

// A new running job: stage "validating_artifact", progress 5, the start
// message as its message and first log entry.
[[nodiscard]] Job NewJob(std::string id, Time started_at);
// The store's copy; hidden fields included.
[[nodiscard]] Job CloneJob(const Job& job);
[[nodiscard]] inline bool JobInstalling(const Job& job) { return job.Phase == kPhaseInstalling; }

// A customer text and the progress it stands for.
struct CustomerProgress {
  std::string text;
  int progress = 0;
};
// The stage's text and progress; an unknown stage has neither.
[[nodiscard]] CustomerProgress StageProgress(std::string_view stage);
// A plain line of install-update (trimmed), when it is one the customer
// sees.
[[nodiscard]] std::optional<CustomerProgress> CustomerLineProgress(std::string_view line);

// The customer log rule: blanks and repeats are dropped, percent lines
// replace the "Updating Glowdeck" entry before them, at most 12 kept.
void AppendJobLog(Job& job, std::string_view text);
// A mapped plain line on the job: message, log, progress raised. False for a
// line that does not map.
bool NoteCustomerLine(Job& job, std::string_view line);
// The event's non-blank fields on the job; terminal phases are left to the
// job task, flags only turn on, and the new stage's text and progress apply.
void ApplyEvent(Job& job, const Event& event);
// The stage word and its table row, as an event with only that stage.
void SetStage(Job& job, std::string_view stage);
// The job's result, created when absent.
JobResult& ResultOf(Job& job);

// The job's error from a failure and the retry policy the events reported.
[[nodiscard]] JobError ErrorPayload(const Error& err, std::string_view retry_policy);

// The diagnostics report's sentences for the last job.
[[nodiscard]] std::string DiagnosticDetail(const Job& job);
[[nodiscard]] std::string DiagnosticNextAction(const Job& job);

}  // namespace glowdeck::firmwareupdate
