// GET /v1/display-frame/latest: the frame the Glowdeck shows, read back from
// the display stream log (or, off the cable, the last good frame file), so
// the Control Center's preview draws the same picture without asking the
// device.
#pragma once

#include <string>

#include "base/record.hpp"
#include "protocol/frame.hpp"

namespace glowdeck::companionapi {

inline constexpr std::string_view kDisplayFrameSourceLog = "last-sent-frame";
inline constexpr std::string_view kDisplayFrameSourceFile = "last-good-frame";

struct DisplayFrameResponse {
  std::string DeviceID;  // from the log line only
  bool OK = true;
  std::string SavedAt;  // RFC 3339 UTC, fraction kept
  std::string Source;
  protocol::Frame Frame;

  static constexpr auto JsonFields() {
    using namespace record;
    using R = DisplayFrameResponse;
    return std::tuple{F("deviceId", &R::DeviceID, kOmitEmpty), F("ok", &R::OK),
                      F("savedAt", &R::SavedAt, kOmitEmpty), F("source", &R::Source), F("frame", &R::Frame)};
  }
};

}  // namespace glowdeck::companionapi
