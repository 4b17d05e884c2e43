// The latest display frame route. The log is the truth while it holds a
// frame of this runtime session; the last good frame file only stands in
// off the cable, where a frame the daemon saved after the session began is
// still what the device shows.
#include "companionapi/providers/display_frame.hpp"

#include "base/text.hpp"
#include "companionapi/providers/provider_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/stream_log.hpp"
#include "companionapi/stream_status.hpp"
#include "daemon/usage_files.hpp"

namespace glowdeck::companionapi {
namespace {

// The log's newest frame line, when it may be shown: on the cable only a
// usb line of the configured device counts.
std::optional<DisplayFrameResponse> FrameFromLog(const DisplayStreamLog& log, Time boundary, bool cable,
                                                 const std::string& configured_device) {
  auto line = log.LastFrameAfter(boundary);
  if (!line) return std::nullopt;
  auto frame = FrameFromDisplayStreamLogLine(line->line);
  if (!frame) return std::nullopt;
  std::string device_id = DisplayStreamLogValue(line->line, "deviceId");
  if (cable) {
    if (ToLower(DisplayStreamLogValue(line->line, "transport")) != "usb") return std::nullopt;
    if (device_id.empty() || !EqualFold(device_id, TrimSpace(configured_device))) return std::nullopt;
  }
  return DisplayFrameResponse{.DeviceID = std::move(device_id),
                              .SavedAt = FormatRFC3339Nano(line->sentAt),
                              .Source = std::string(kDisplayFrameSourceLog),
                              .Frame = protocol::Normalize(*frame)};
}

std::optional<DisplayFrameResponse> FrameFromFile(const std::string& home, Time boundary) {
  auto stored = daemon::LoadPersistedLastGoodAnyAge(home);
  if (!stored || IsZero(stored->savedAt)) return std::nullopt;
  if (!IsZero(boundary) && stored->savedAt < boundary) return std::nullopt;
  return DisplayFrameResponse{.SavedAt = FormatRFC3339Nano(stored->savedAt),
                              .Source = std::string(kDisplayFrameSourceFile),
                              .Frame = std::move(stored->frame)};
}

}  // namespace

void ProviderRoutes::HandleDisplayFrameLatest(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  auto cfg = configs_.Read();
  if (!cfg) {
    WriteInternalError(res);
    return;
  }
  const bool cable = runtimeconfig::NormalizeConnectionMode(cfg->ConnectionMode) == "cable";
  const StreamInspectInputs in = stream_.StreamInputs();
  const DisplayStreamLog log = ReadDisplayStreamLog(in.logPath);
  // No boundary: this session has written no start marker yet, so nothing
  // on record belongs to it.
  const std::optional<Time> boundary = log.Boundary(in.label);
  std::optional<DisplayFrameResponse> answer;
  if (boundary) answer = FrameFromLog(log, *boundary, cable, cfg->DeviceID);
  if (!answer && boundary && !cable) answer = FrameFromFile(host_.home(), *boundary);
  if (!answer) {
    WriteError(res, 404, "display_frame_unavailable", "Display frame is not available.",
               "Keep the Mac App running until Glowdeck receives a usage frame.");
    return;
  }
  WriteJSON(res, 200, *answer);
}

}  // namespace glowdeck::companionapi
