// What the firmware commands read from outside: a line of the install-update
// child's output (alone, and as a stream the update job's sink splits and
// applies, with the diagnostic log's redaction), the rescue marker file, a release manifest and the release
// state file. Each must decode or fail, never crash; what decodes must
// encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firmwareupdate/child_sink.hpp"
#include "firmwareupdate/diagnostic_log.hpp"
#include "firmwareupdate/event.hpp"
#include "firmwareupdate/release.hpp"
#include "firmwareupdate/release_state.hpp"
#include "firmwareupdate/rescue_marker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  using namespace glowdeck::firmwareupdate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto event = ParseEventLine(text)) (void)FormatEventLine(*event);
  Job job = NewJob("firmware-update-1-1", Time{});
  ChildOutputSink sink(ChildSinkHooks{
      .diagnostic = [](std::string_view line) { (void)StripURLUserInfo(RedactDeviceToken(line, "a b/c")); },
      .update = [&job](const std::function<void(Job&)>& change) { change(job); },
  });
  sink.Write(text);
  sink.Write("\n");
  if (job.Progress < kJobStartProgress || job.Progress > 100 || job.Logs.size() > kJobLogEntries) __builtin_trap();
  if (auto marker = record::Unmarshal<RescueMarker>(text)) {
    (void)record::Marshal(*marker);
    (void)ChipDeviceID(marker->ChipMAC);
  }
  if (auto manifest = record::Unmarshal<ReleaseFirmwareManifest>(text)) {
    (void)SelectLatestFirmwareArtifactForBoard(*manifest, "esp8266-smalltv-st7789");
    (void)SelectReleaseFirmwareArtifact(*manifest, "esp8266_smalltv_st7789", "1.0.41");
    for (const auto& a : manifest->Artifacts) (void)DownloadFileName(a.Asset);
  }
  if (auto state = record::Unmarshal<ReleaseState>(text)) (void)record::Marshal(*state);
  return 0;
}
