/*
 * Checks how a job record follows the child's output, and how its errors, JSON and diagnostics
 * sentences come out. Most tests write raw lines into a ChildOutputSink whose hooks change a real
 * Job, so line splitting, event parsing and the record's own rules are covered together. The
 * remaining tests call the record functions directly. Expected progress numbers come from the
 * tables and the percent formula in the implementation and must change along with them.
 */
#include "firmwareupdate/job_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "firmwareupdate/child_sink.hpp"

namespace glowdeck::firmwareupdate {
namespace {

// A job fed through the sink the way the job task feeds the child's output.
struct FirmwareSinkRig {
  Job job = NewJob("firmware-update-1-1", FromUnix(1'800'000'000));
  std::vector<std::string> diagnostics;
  std::vector<std::string> remembered;
  std::vector<Event> timeline;
  // The hooks capture this, so a rig must stay where it was built; a copy's hooks would still
  // write to the first one. Declared last, the sink is built after the members it writes to and
  // destroyed before them.
  ChildOutputSink sink{ChildSinkHooks{
      .diagnostic = [this](std::string_view l) { diagnostics.emplace_back(l); },
      .update = [this](const std::function<void(Job&)>& change) { change(job); },
      .rememberLegacyWiFi = [this](std::string_view id) { remembered.emplace_back(id); },
      .timeline = [this](const Event& e) { timeline.push_back(e); },
  }};

  // Adds the newline to each line, because the sink acts on a line only once its end has arrived.
  void Feed(std::initializer_list<std::string_view> lines) {
    for (auto l : lines) sink.Write(std::string(l) + "\n");
  }
};

// Cuts the final newline off the formatted event, since the callers add their own. An event that
// cannot be formatted becomes an empty line.
std::string FirmwareEventLine(const Event& e) {
  auto line = FormatEventLine(e);
  return line ? line->substr(0, line->size() - 1) : "";
}

// Each case lists the lines fed in and the state they leave. In the first, 80% gives 65 + 13 = 78,
// and the log holds one upload entry because each percent line replaces the one before.
TEST(FirmwareJobSinkTest, PlainLinesMoveMessageProgressAndLog) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string message;
    int progress;
    std::vector<std::string> logs;
  } cases[] = {
      {"percent lines collapse into the upload entry",
       {"Uploading firmware to http://glowdeck.local", "Writing firmware: 40%", "Writing firmware: 80%"},
       "Updating Glowdeck: 80%.",
       78,
       {"Preparing Glowdeck update.", "Updating Glowdeck: 80%."}},
      {"a percent past 100 maps to nothing",
       {"Uploading firmware", "Writing firmware: 140%"},
       "Updating Glowdeck.",
       65,
       {"Preparing Glowdeck update.", "Updating Glowdeck."}},
      {"a percent that is no number maps to nothing",
       {"Writing firmware: x%", "Writing firmware: -1", "Writing firmware:"},
       "Preparing Glowdeck update.",
       5,
       {"Preparing Glowdeck update."}},
      {"already current is tested before the other firmware lines",
       {"Checking device http://d", "Device: 42 firmware 1.0.37", "Checking firmware manifest",
        "Firmware: already current (1.0.37)"},
       "Glowdeck is already up to date.",
       95,
       {"Preparing Glowdeck update.", "Checking Glowdeck.", "Glowdeck is ready.", "Checking update.",
        "Glowdeck is already up to date."}},
      {"progress never goes down and repeats are not logged again",
       {"Done: firmware 1.0.37", "Checking device", "Checking device"},
       "Checking Glowdeck.",
       96,
       {"Preparing Glowdeck update.", "Checking result.", "Checking Glowdeck."}},
      {"prefixes are case-sensitive and unknown lines change nothing",
       {"checking device", "warning: slow network", "   "},
       "Preparing Glowdeck update.",
       5,
       {"Preparing Glowdeck update."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, since progress and log carry over from line to line.
    FirmwareSinkRig rig;
    for (const auto& l : c.lines) rig.sink.Write(l + "\n");
    EXPECT_EQ(rig.job.Message, c.message);
    EXPECT_EQ(rig.job.Progress, c.progress);
    EXPECT_EQ(rig.job.Logs, c.logs);
  }
  // The top of the percent range: 65 + 17 = 82.
  EXPECT_EQ(CustomerLineProgress("Writing firmware: 100%")->progress, 82);
  // Without a percent sign, and rounded down: 50 * 17 / 100 is 8, so 73.
  EXPECT_EQ(CustomerLineProgress("Writing firmware: 50")->progress, 73);
}

// Feeds the text one character at a time, the hardest split a pipe can produce, and expects the
// same lines as from whole writes.
TEST(FirmwareJobSinkTest, LinesSplitAcrossChunksAndEveryLineReachesTheDiagnosticLog) {
  FirmwareSinkRig rig;
  const std::string event = FirmwareEventLine({.Stage = "uploading", .Phase = "installing"});
  // Holds a carriage return, an empty line and a tail without a newline. The expected list shows
  // that the first is stripped, the second dropped and the tail held back.
  const std::string all = "Checking dev" + std::string("ice\r\n\n") + event + "\nnot mapped\nWriting firm";
  for (char ch : all) rig.sink.Write(std::string_view(&ch, 1));
  EXPECT_EQ(rig.diagnostics, (std::vector<std::string>{"Checking device", event, "not mapped"}));
  EXPECT_EQ(rig.job.Stage, "uploading");
  // Completes the held tail, which only now counts as the line "Writing firmware: 10%".
  rig.sink.Write("ware: 10%\n");
  EXPECT_EQ(rig.job.Message, "Updating Glowdeck: 10%.");
  EXPECT_EQ(rig.diagnostics.back(), "Writing firmware: 10%");
}

// Two events in a row show what accumulates and what is replaced: stage and message follow the
// newer event, while result fields and flags from the older one stay.
TEST(FirmwareJobSinkTest, EventsApplyTheirFieldsButNeverEndTheJob) {
  FirmwareSinkRig rig;
  // Brings progress to 78, above the 55 of "uploading" and the 70 of "rebooting", so the later
  // check proves that events cannot lower it.
  rig.Feed({"Writing firmware: 80%"});
  ASSERT_EQ(rig.job.Progress, 78);
  // The spaces around the version must be trimmed. The second event reports "complete" and a false
  // helloVerified; neither may end the job or clear the flag. The last two lines carry the event
  // marker without usable JSON.
  rig.Feed({FirmwareEventLine({.Stage = "uploading", .Phase = "installing", .Firmware = " 1.0.37 ", .Target = "http://d",
                       .DeviceID = "A1", .ArtifactValidated = true, .UploadAccepted = true, .HelloVerified = true}),
            FirmwareEventLine({.Stage = "rebooting", .Phase = "complete", .Outcome = "already_current",
                       .RetryPolicy = "power_cycle", .HelloVerified = false}),
            "TALLY_FIRMWARE_UPDATE_EVENT {not json", "TALLY_FIRMWARE_UPDATE_EVENT"});
  EXPECT_EQ(rig.job.Phase, "installing");
  EXPECT_EQ(rig.job.Stage, "rebooting");
  EXPECT_EQ(rig.job.Message, "Restarting Glowdeck.");
  EXPECT_EQ(rig.job.Progress, 78);
  EXPECT_EQ(rig.job.Outcome, "already_current");
  EXPECT_EQ(rig.job.RetryPolicy, "power_cycle");
  ASSERT_TRUE(rig.job.Result);
  EXPECT_EQ(rig.job.Result->Firmware, "1.0.37");
  EXPECT_EQ(rig.job.Result->Target, "http://d");
  EXPECT_EQ(rig.job.Result->DeviceID, "A1");
  EXPECT_TRUE(rig.job.Result->ArtifactValidated);
  EXPECT_TRUE(rig.job.Result->UploadAccepted);
  EXPECT_TRUE(rig.job.Result->HelloVerified);
  // Only the first event names a device, so one ID is passed on.
  EXPECT_EQ(rig.remembered, (std::vector<std::string>{"A1"}));
  // The two malformed event lines stay out of the timeline.
  ASSERT_EQ(rig.timeline.size(), 2u);
  EXPECT_EQ(rig.timeline[1].Stage, "rebooting");
  // Every line is logged, malformed ones too: one percent line, two events and two broken events
  // make five.
  EXPECT_EQ(rig.diagnostics.size(), 5u);

  // An event whose stage has a row raises the progress to at least it.
  FirmwareSinkRig fresh;
  // An event without phase or device ID: progress goes from the starting 5 to the row's 55, and no
  // device is remembered.
  fresh.Feed({FirmwareEventLine({.Stage = "uploading"})});
  EXPECT_EQ(fresh.job.Message, "Updating Glowdeck.");
  EXPECT_EQ(fresh.job.Progress, 55);
  EXPECT_TRUE(fresh.remembered.empty());
}

TEST(FirmwareJobSinkTest, TheLogKeepsTheLastTwelveEntries) {
  Job job = NewJob("j", Time{});
  // The start message is already the first entry, so 2 to 12 fill the log to exactly twelve
  // without dropping one.
  for (int i = 2; i <= 12; ++i) AppendJobLog(job, "entry " + std::to_string(i));
  ASSERT_EQ(job.Logs.size(), 12u);
  EXPECT_EQ(job.Logs.front(), "Preparing Glowdeck update.");
  // The thirteenth entry pushes out the start message, the oldest.
  AppendJobLog(job, "entry 13");
  ASSERT_EQ(job.Logs.size(), 12u);
  EXPECT_EQ(job.Logs.front(), "entry 2");
  EXPECT_EQ(job.Logs.back(), "entry 13");
}

// The first case sets both a version refusal and a power cycle policy, to prove that the error
// code wins. The padded " power_cycle " checks trimming, and "later" stands for a policy with no
// row of its own, which gets the general failure.
TEST(FirmwareJobSinkTest, ErrorPayloadTable) {
  const Error exit = NewError("firmware update command failed: exit status 1");
  struct Case {
    const char* name;
    std::vector<std::string> child_lines;
    std::string policy;
    std::string code;
  } cases[] = {
      {"refused version", {"error code=upgrade/version-guard", "error: refused"}, "power_cycle",
       "firmware_update_blocked"},
      {"another code", {"error code=upgrade/ota-upload"}, "", "firmware_update_failed"},
      {"power cycle", {}, " power_cycle ", "firmware_update_restart_required"},
      {"reconnect", {}, "reconnect_cable", "firmware_update_cable_interrupted"},
      {"cable required", {}, "cable_required", "firmware_update_cable_required"},
      {"anything else", {}, "later", "firmware_update_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareSinkRig rig;
    for (const auto& l : c.child_lines) rig.sink.Write(l + "\n");
    // Joins the code the sink read from the child's lines to the exit error, as the payload is
    // chosen by code first.
    const Error err = WithChildErrorCode(exit, rig.sink.ChildErrorCode());
    // Attaching the code must leave the error's message as it was.
    EXPECT_EQ(err.Message(), exit.Message());
    EXPECT_EQ(ErrorPayload(err, c.policy).Code, c.code);
  }
  EXPECT_EQ(ErrorPayload(exit, "power_cycle").Message, "Glowdeck must restart before another update attempt.");
  EXPECT_EQ(ErrorPayload(WithChildErrorCode(exit, "upgrade/version-guard"), "").NextAction,
            "Create a support report.");
}

TEST(FirmwareJobRecordTest, JSONAndDeepCopy) {
  // The 5 nanoseconds must survive in the JSON time, which ends in .000000005Z.
  Job job = NewJob("firmware-update-5-1", FromUnix(1'800'000'000, 5));
  // A field left out of JsonFields: it must be missing from the JSON below yet still be carried by
  // CloneJob.
  job.themePathBeforeUpdate = "/themes/a.json";
  EXPECT_EQ(record::Marshal(job),
            R"({"id":"firmware-update-5-1","phase":"installing","stage":"validating_artifact",)"
            R"("message":"Preparing Glowdeck update.","progress":5,"startedAt":"2027-01-15T08:00:00.000000005Z",)"
            R"("logs":["Preparing Glowdeck update."]})");
  Job copy = CloneJob(job);
  // Changes the source after cloning; the copy must keep its absent result and its single log
  // entry.
  ResultOf(job).HelloVerified = true;
  job.Logs.push_back("x");
  EXPECT_FALSE(copy.Result);
  EXPECT_EQ(copy.Logs.size(), 1u);
  EXPECT_EQ(copy.themePathBeforeUpdate, "/themes/a.json");
  // Creates an empty result, to show that blank strings are omitted while the flags are written
  // even when false.
  ResultOf(copy);
  EXPECT_EQ(record::Marshal(*copy.Result),
            R"({"artifactValidated":false,"uploadAccepted":false,"helloVerified":false,"healthVerified":false,)"
            R"("streamVerified":false,"renderVerified":false})");
}

TEST(FirmwareJobRecordTest, DiagnosticSentences) {
  // Builds a job with just the fields the two sentences read; all others keep their defaults.
  auto with = [](std::string phase, std::string stage, std::string message, std::optional<JobResult> result,
                 std::optional<JobError> error) {
    Job j;
    j.Phase = std::move(phase);
    j.Stage = std::move(stage);
    j.Message = std::move(message);
    j.Result = std::move(result);
    j.Error = std::move(error);
    return j;
  };
  // Padded on purpose, here and in the error below, because the sentences must contain the trimmed
  // text.
  const JobResult observed{.Firmware = "1.0.37", .ObservedFirmware = " 1.0.37 "};
  // No observed version, so the completed sentence falls back to the reported one.
  const JobResult expected_only{.Firmware = "1.0.37"};
  const JobError failed{"firmware_update_failed", " Glowdeck update failed. ", " Keep it on. "};
  struct Case {
    Job job;
    std::string detail;
    std::string next;
  } cases[] = {
      {with("complete", "", "", observed, {}), "Last Glowdeck update completed. Last observed firmware: 1.0.37.", ""},
      {with("complete", "", "", expected_only, {}), "Last Glowdeck update completed. Firmware 1.0.37 is installed.",
       ""},
      {with("complete", "", "", {}, {}), "Last Glowdeck update completed.", ""},
      {with("attention", "", " ", observed, {}),
       "Firmware is current, but Glowdeck still needs attention. Last observed firmware: 1.0.37.",
       "Use connection or picture repair. Do not install the same firmware again."},
      {with("error", "uploading", "", {}, failed), "Last Glowdeck update failed during uploading: Glowdeck update failed.",
       "Keep it on."},
      {with("error", "", "", {}, {}), "Last Glowdeck update failed.", ""},
      {with("installing", "rebooting", "", {}, {}), "Glowdeck update is still running in rebooting.", ""},
      {with("installing", "", "", {}, {}), "Glowdeck update is still running.", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnosticDetail(c.job), c.detail);
    EXPECT_EQ(DiagnosticNextAction(c.job), c.next);
  }
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
