/*
 * Checks the one-line text form of a firmware update event in both directions, and its emission to
 * a stream. A table of events is formatted, compared byte for byte with the expected text and
 * parsed back to an equal event; a second table feeds raw lines straight to the reader, including
 * lines it must turn down. The last test emits an event between ordinary progress text into a real
 * file and reads the file back. Expected strings are spelled out in full instead of being built
 * from the constants, so a changed constant, member name or member order fails a test.
 */
#include "firmwareupdate/event.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::firmwareupdate {
namespace {

// Turns a formatting failure into text that begins with "error: ", so a failed case shows as a
// string mismatch with its cause instead of reading a result that is not there.
std::string Line(const Event& e) {
  auto line = FormatEventLine(e);
  return line ? *line : "error: " + line.error().Message();
}

// Fields at their default are left out, false flags included; stage alone is written even when
// empty. The order the rows pin down is stage, phase, outcome, retryPolicy, firmware,
// observedFirmware, target, deviceId, artifactValidated, uploadAccepted, helloVerified.
TEST(FirmwareUpdateEventTest, LinesKeepFieldOrderAndLeaveOutEmptyFields) {
  struct Case {
    const char* name;
    Event event;
    // The JSON part alone; the loop puts the prefix before it and the newline after it.
    const char* json;
  } cases[] = {
      {"stage alone", {.Stage = kStageUploading}, R"({"stage":"uploading"})"},
      {"empty stage is still written", {}, R"({"stage":""})"},
      {"1 rescue hello without a device id",
       {.Stage = kStageValidatingArtifact, .Phase = kPhaseInstalling, .Target = kCableEventTarget,
        .HelloVerified = true},
       R"({"stage":"validating_artifact","phase":"installing","target":"cable://glowdeck","helloVerified":true})"},
      {"2 already current",
       {.Stage = kStageVerifyingHealth, .Phase = kPhaseComplete, .Outcome = kOutcomeAlreadyCurrent,
        .Firmware = "1.0.40", .ObservedFirmware = "1.0.40", .Target = "http://192.168.1.9", .DeviceID = "42",
        .ArtifactValidated = true, .HelloVerified = true},
       R"({"stage":"verifying_health","phase":"complete","outcome":"already_current","firmware":"1.0.40",)"
       R"("observedFirmware":"1.0.40","target":"http://192.168.1.9","deviceId":"42","artifactValidated":true,)"
       R"("helloVerified":true})"},
      {"4 interrupted cable transfer carries no flags",
       {.Stage = kStageUploading, .Phase = kPhaseAttention, .Outcome = kOutcomeInterrupted,
        .RetryPolicy = kRetryReconnectCable, .Firmware = "1.0.41", .Target = kCableEventTarget, .DeviceID = "7"},
       R"({"stage":"uploading","phase":"attention","outcome":"interrupted","retryPolicy":"reconnect_cable",)"
       R"("firmware":"1.0.41","target":"cable://glowdeck","deviceId":"7"})"},
      {"5 power cycle has no phase",
       {.Stage = kStageUploading, .RetryPolicy = kRetryPowerCycle, .Firmware = "1.0.41", .Target = "http://d",
        .DeviceID = "7"},
       R"({"stage":"uploading","retryPolicy":"power_cycle","firmware":"1.0.41","target":"http://d","deviceId":"7"})"},
      {"6 cable required has no phase",
       {.Stage = kStageUploading, .RetryPolicy = kRetryCableRequired, .Firmware = "1.0.41", .Target = "http://d",
        .DeviceID = "7"},
       R"({"stage":"uploading","retryPolicy":"cable_required","firmware":"1.0.41","target":"http://d","deviceId":"7"})"},
      {"10 all flags",
       {.Stage = kStageVerifyingHealth, .Phase = kPhaseInstalling, .Firmware = "1.0.41",
        .ObservedFirmware = "1.0.41", .Target = kCableEventTarget, .DeviceID = "591751049",
        .ArtifactValidated = true, .UploadAccepted = true, .HelloVerified = true},
       R"({"stage":"verifying_health","phase":"installing","firmware":"1.0.41","observedFirmware":"1.0.41",)"
       R"("target":"cable://glowdeck","deviceId":"591751049","artifactValidated":true,"uploadAccepted":true,)"
       R"("helloVerified":true})"},
      {"text is escaped as the record codec does",
       {.Stage = kStageUploading, .Target = "http://a/<b>&\"c\""},
       R"({"stage":"uploading","target":"http://a/\u003cb\u003e\u0026\"c\""})"},
  };
  for (const Case& c : cases) {
    std::string line = Line(c.event);
    EXPECT_EQ(std::string("TALLY_FIRMWARE_UPDATE_EVENT ") + c.json + "\n", line) << c.name;
    // The reader gets the same record back.
    auto back = ParseEventLine(line);
    // Leaves the whole test when the line does not parse, since the next check reads *back.
    ASSERT_TRUE(back) << c.name;
    // A field the writer left out must come back as its default, so equality here shows that
    // leaving it out loses nothing.
    EXPECT_EQ(c.event, *back) << c.name;
  }
}

// Blank space around the line, other letter case in member names and unknown members are accepted.
// Text after the object, a member of the wrong type or a value that is no object turns the whole
// line down; no partly filled event comes back.
TEST(FirmwareUpdateEventTest, ReaderFindsThePrefixOnlyAtTheStartOfTheTrimmedLine) {
  // The four accepted spellings must all read as this one event, so the unknown "extra" member
  // leaves no trace in it.
  const Event uploading{.Stage = kStageUploading, .Phase = kPhaseInstalling};
  struct Case {
    const char* line;
    // Ordinary tool output and a damaged event both give nullopt; the reader does not tell them
    // apart.
    std::optional<Event> want;
  } cases[] = {
      {R"(TALLY_FIRMWARE_UPDATE_EVENT {"stage":"uploading","phase":"installing"})", uploading},
      {"  \tTALLY_FIRMWARE_UPDATE_EVENT {\"stage\":\"uploading\",\"phase\":\"installing\"}\r\n", uploading},
      // Member names match without regard to case, as records read.
      {R"(TALLY_FIRMWARE_UPDATE_EVENT {"Stage":"uploading","PHASE":"installing"})", uploading},
      {R"(TALLY_FIRMWARE_UPDATE_EVENT {"stage":"uploading","phase":"installing","extra":[1]})", uploading},
      {R"(TALLY_FIRMWARE_UPDATE_EVENT {"stage":"x"} trailing)", std::nullopt},
      {R"(TALLY_FIRMWARE_UPDATE_EVENT{"stage":"uploading"})", std::nullopt},  // no blank
      {R"(TALLY_FIRMWARE_UPDATE_EVENT {"stage":1})", std::nullopt},           // wrong type
      {R"(TALLY_FIRMWARE_UPDATE_EVENT {"stage":"x","helloVerified":"yes"})", std::nullopt},
      {R"(TALLY_FIRMWARE_UPDATE_EVENT ["stage"])", std::nullopt},
      {"TALLY_FIRMWARE_UPDATE_EVENT ", std::nullopt},
      {R"(progress: TALLY_FIRMWARE_UPDATE_EVENT {"stage":"uploading"})", std::nullopt},
      {"Writing firmware: 50%", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, ParseEventLine(c.line)) << c.line;
}

TEST(FirmwareUpdateEventTest, EmitWritesOneLineAfterWhatTheStreamHeld) {
  testing::TempDir dir("fwevent");
  // Opened for update, so the same stream can write the text and then read it back.
  std::FILE* out = std::fopen(dir.Join("out").c_str(), "w+");
  ASSERT_NE(nullptr, out);
  std::fputs("Checking device...\n", out);  // still buffered
  // The event must queue behind text still in the stdio buffer. Written around that buffer, it
  // would land in the file ahead of "Checking device...".
  EmitFirmwareUpdateEvent({.Stage = kStageRebooting, .Phase = kPhaseInstalling, .UploadAccepted = true}, out);
  std::fputs("Restarting Glowdeck...\n", out);
  // C asks for a flush or a repositioning between writing and reading on one update stream.
  std::fflush(out);
  std::rewind(out);
  // Larger than the three expected lines, then cut to the count really read, so no filler zeros
  // reach the comparison.
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_EQ(
      "Checking device...\n"
      "TALLY_FIRMWARE_UPDATE_EVENT {\"stage\":\"rebooting\",\"phase\":\"installing\",\"uploadAccepted\":true}\n"
      "Restarting Glowdeck...\n",
      text);
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
