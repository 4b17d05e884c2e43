/*
 * Turns the text lines and stage events of a running update into changes on one Job, and words the
 * job's error and diagnostics sentences. Plain lines are matched against a prefix table and events
 * against a stage table; both paths end in the same message, log and progress steps, so the two
 * kinds of output can interleave. Progress moves by maximum, so the message can return to an
 * earlier sentence while the number stays where it was. Terminal phases are only read here, to
 * pick the diagnostics wording, and are never set.
 */
#include "firmwareupdate/job_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::firmwareupdate {

namespace {

// Both tables use this row: kJobStageRows compares the stage field as a whole word, kJobLineRows
// as a prefix of the line.
struct JobProgressRow {
  std::string_view stage;
  std::string_view text;
  int progress;
};

// The numbers rise from row to row; a lower number after a higher one would have no effect,
// because RaiseJobProgress keeps the larger.
constexpr JobProgressRow kJobStageRows[] = {
    {"validating_artifact", "Validating update.", 20},
    {"uploading", "Updating Glowdeck.", 55},
    {"rebooting", "Restarting Glowdeck.", 70},
    {"rediscovering", "Finding Glowdeck again.", 76},
    {"verifying_firmware", "Checking installed firmware.", 82},
    {"verifying_health", "Checking Glowdeck health.", 87},
    {"restarting_stream", "Restarting display stream.", 92},
    {"verifying_render", "Checking the picture.", 97},
};

// The sentences install-update prints, first match wins (so the "already
// current" line is tested before the other "Firmware" lines).
constexpr JobProgressRow kJobLineRows[] = {
    {"Checking device", "Checking Glowdeck.", 10},
    {"Device:", "Glowdeck is ready.", 18},
    {"Checking firmware", "Checking update.", 25},
    {"Firmware: already current", "Glowdeck is already up to date.", 95},
    {"Updating firmware:", "Preparing update.", 35},
    {"Firmware downloaded:", "Update downloaded.", 45},
    {"Pausing Mac App during firmware update", "Preparing Glowdeck.", 50},
    {"Uploading firmware", "Updating Glowdeck.", 65},
    {"Writing firmware:", "", 65},
    {"Restarting Glowdeck", "Restarting Glowdeck.", 82},
    {"Done: firmware", "Checking result.", 96},
};

// Must stay equal to its row in kJobLineRows: CustomerLineProgress recognises the percent row by
// this text, and that row's own sentence is empty.
constexpr std::string_view kWritingPrefix = "Writing firmware:";
// Has no colon, so it matches both the plain "Updating Glowdeck." entry and a percent entry such
// as "Updating Glowdeck: 40%."
constexpr std::string_view kUpdatingPrefix = "Updating Glowdeck";

// A stage that ranks below what was already reached changes nothing: "rebooting" at 70 after a
// percent line at 78 leaves 78.
void RaiseJobProgress(Job& job, int progress) { job.Progress = std::max(job.Progress, progress); }

// A blank value means the field was not reported, so what an earlier event stored survives.
void SetJobFieldIfPresent(std::string& field, std::string_view value) {
  if (std::string v = TrimSpace(value); !v.empty()) field = std::move(v);
}

}  // namespace

Job NewJob(std::string id, Time started_at) {
  Job job;
  job.ID = std::move(id);
  job.Phase = kPhaseInstalling;
  job.Stage = kStageValidatingArtifact;
  job.Message = kJobStartMessage;
  job.Progress = kJobStartProgress;
  job.StartedAt = started_at;
  job.Logs = {kJobStartMessage};
  return job;
}

Job CloneJob(const Job& job) { return job; }

CustomerProgress StageProgress(std::string_view stage) {
  const std::string_view s = TrimSpaceView(stage);
  for (const JobProgressRow& row : kJobStageRows) {
    // The match is exact after trimming. A miss ends in empty text and progress 0, which SetStage
    // can apply without changing message or number.
    if (row.stage == s) return {std::string(row.text), row.progress};
  }
  return {};
}

std::optional<CustomerProgress> CustomerLineProgress(std::string_view line) {
  for (const JobProgressRow& row : kJobLineRows) {
    if (!line.starts_with(row.stage)) continue;
    if (row.stage != kWritingPrefix) return CustomerProgress{std::string(row.text), row.progress};
    std::string_view rest = TrimSpaceView(line.substr(kWritingPrefix.size()));
    // The percent sign is optional, so "50" and "50%" give the same result.
    if (rest.ends_with('%')) rest.remove_suffix(1);
    int n = -1;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The number must use up the whole rest: "4x" is refused although from_chars reads the 4. An
    // empty rest, a sign with a value below 0 and anything past 100 map to nothing as well.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || n < 0 || n > 100) {
      return std::nullopt;
    }
    // Spreads 0 to 100 percent over progress 65 to 82, from the "Uploading firmware" row to the
    // "Restarting Glowdeck" row. Integer division rounds down: 80% gives 80 * 17 / 100 = 13, so
    // 78.
    return CustomerProgress{fmt::format("Updating Glowdeck: {}%.", n), 65 + n * 17 / 100};
  }
  return std::nullopt;
}

void AppendJobLog(Job& job, std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return;
  if (!job.Logs.empty()) {
    std::string& last = job.Logs.back();
    // Only the newest entry is compared, so a sentence may appear again once another has come
    // between.
    if (last == t) return;
    // The first percent line also replaces the plain "Updating Glowdeck." entry, so a whole upload
    // takes one slot of the short log.
    if (std::string_view(t).starts_with("Updating Glowdeck:") && last.starts_with(kUpdatingPrefix)) {
      last = std::move(t);
      return;
    }
  }
  job.Logs.push_back(std::move(t));
  if (job.Logs.size() > kJobLogEntries) {
    // Drops the oldest entries: with 13 stored, the range ends 12 before the end and removes one.
    job.Logs.erase(job.Logs.begin(), job.Logs.end() - static_cast<std::ptrdiff_t>(kJobLogEntries));
  }
}

bool NoteCustomerLine(Job& job, std::string_view line) {
  auto mapped = CustomerLineProgress(line);
  if (!mapped) return false;
  // The text is never blank here, since the one row with an empty sentence gets its text from the
  // percent branch.
  job.Message = mapped->text;
  RaiseJobProgress(job, mapped->progress);
  AppendJobLog(job, mapped->text);
  return true;
}

JobResult& ResultOf(Job& job) {
  // Fills the result only when it is absent, so flags and versions from earlier events are kept.
  if (!job.Result) job.Result.emplace();
  return *job.Result;
}

void SetStage(Job& job, std::string_view stage) {
  SetJobFieldIfPresent(job.Stage, stage);
  // Looks up the stored stage, not the argument, so a blank argument applies the row of the
  // current stage again.
  CustomerProgress row = StageProgress(job.Stage);
  if (!row.text.empty()) {
    job.Message = row.text;
    AppendJobLog(job, row.text);
  }
  RaiseJobProgress(job, row.progress);
}

void ApplyEvent(Job& job, const Event& event) {
  SetJobFieldIfPresent(job.Stage, event.Stage);
  // Only the job task ends a job.
  if (std::string phase = TrimSpace(event.Phase);
      !phase.empty() && phase != kPhaseError && phase != kPhaseComplete && phase != kPhaseAttention) {
    job.Phase = std::move(phase);
  }
  SetJobFieldIfPresent(job.Outcome, event.Outcome);
  SetJobFieldIfPresent(job.RetryPolicy, event.RetryPolicy);
  JobResult& result = ResultOf(job);
  SetJobFieldIfPresent(result.Firmware, event.Firmware);
  SetJobFieldIfPresent(result.ObservedFirmware, event.ObservedFirmware);
  SetJobFieldIfPresent(result.Target, event.Target);
  SetJobFieldIfPresent(result.DeviceID, event.DeviceID);
  // Flags are or-ed because a later event may leave out what an earlier one confirmed; plain
  // assignment would clear it.
  result.ArtifactValidated = result.ArtifactValidated || event.ArtifactValidated;
  result.UploadAccepted = result.UploadAccepted || event.UploadAccepted;
  result.HelloVerified = result.HelloVerified || event.HelloVerified;
  // The stage was stored at the top, so the blank argument only applies its text and progress.
  SetStage(job, "");
}

JobError ErrorPayload(const Error& err, std::string_view retry_policy) {
  // The error code is tested before the policy: a version refusal is reported as blocked even when
  // the events asked for a power cycle, since retrying would not help.
  if (errcode::Of(err) == errcode::kUpgradeVersionGuard) {
    return {"firmware_update_blocked", "Update cannot be installed on this Glowdeck.", "Create a support report."};
  }
  const std::string_view policy = TrimSpaceView(retry_policy);
  if (policy == kRetryPowerCycle) {
    return {"firmware_update_restart_required", "Glowdeck must restart before another update attempt.",
            "Disconnect Glowdeck from power for 10 seconds, reconnect it, and wait until the picture returns "
            "before trying again."};
  }
  if (policy == kRetryReconnectCable) {
    return {"firmware_update_cable_interrupted", "Cable update was interrupted.",
            "Reconnect Glowdeck with a data-capable Cable, wait for it to start, then try the update once."};
  }
  if (policy == kRetryCableRequired) {
    return {"firmware_update_cable_required", "Glowdeck installs updates only over the USB cable.",
            "Connect Glowdeck to this Mac with the USB cable, then update again."};
  }
  return {"firmware_update_failed", "Glowdeck update failed.", "Keep Glowdeck powered on, then try again."};
}

std::string DiagnosticDetail(const Job& job) {
  std::string observed;
  if (job.Result) {
    if (std::string v = TrimSpace(job.Result->ObservedFirmware); !v.empty()) {
      // Starts with a space and ends with a full stop, so it can follow any sentence below; left
      // empty, it adds nothing.
      observed = " Last observed firmware: " + v + ".";
    }
  }
  const std::string stage = TrimSpace(job.Stage);
  if (job.Phase == kPhaseComplete) {
    if (!observed.empty()) return "Last Glowdeck update completed." + observed;
    // Used only when no version was observed on the device; the reported version then stands in.
    const std::string firmware = job.Result ? TrimSpace(job.Result->Firmware) : "";
    if (!firmware.empty()) return "Last Glowdeck update completed. Firmware " + firmware + " is installed.";
    return "Last Glowdeck update completed.";
  }
  if (job.Phase == kPhaseAttention) {
    const std::string message = TrimSpace(job.Message);
    return (message.empty() ? "Firmware is current, but Glowdeck still needs attention." : message) + observed;
  }
  if (job.Phase == kPhaseError) {
    std::string failed = "Last Glowdeck update failed";
    if (!stage.empty()) failed += " during " + stage;
    const std::string message = job.Error ? TrimSpace(job.Error->Message) : "";
    // A message is expected to carry its own full stop, so one is added only when there is none.
    return failed + (message.empty() ? "." : ": " + message) + observed;
  }
  if (stage.empty()) return "Glowdeck update is still running." + observed;
  return "Glowdeck update is still running in " + job.Stage + "." + observed;
}

std::string DiagnosticNextAction(const Job& job) {
  if (job.Phase == kPhaseAttention) return "Use connection or picture repair. Do not install the same firmware again.";
  if (job.Phase == kPhaseError && job.Error) return TrimSpace(job.Error->NextAction);
  return "";
}

}  // namespace glowdeck::firmwareupdate
