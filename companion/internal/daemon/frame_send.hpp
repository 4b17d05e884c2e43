// The end of every display cycle: the chosen frame is decorated (usage-bar
// mode, last good frame standing in for usage that is not fresh, protocol
// version, clock and time-zone schedule, device limits, reset ageing,
// theme), encoded as one JSON line that fits the device's frame size limit,
// and written through the device-write gate. After a write the last good
// frame is updated, the "sent frame -> ..." line is logged (the local API
// and the health command rebuild the stream's state from it, so its form is
// a contract) and six timeline events are recorded. A failed write changes
// none of these.
//
// SendCycleResult runs in the cycle task; RuntimeState is not locked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/cycle_result.hpp"
#include "daemon/worker.hpp"
#include "protocol/frame.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::daemon {

inline constexpr char kThemeEnv[] = "TALLYMETER_DISPLAY_THEME";

// "frame exceeds max bytes": even the fallback error frame does not fit.
const Error& ErrFrameExceedsMaxBytes();

struct EncodedFrame {
  std::string line;  // compact JSON and "\n", at most the limit
  protocol::Frame frame;  // what the line encodes
  // The line is the frame-too-large error frame: nothing of the frame asked
  // for fitted.
  bool fallback = false;
};

// The frame as one line within maxFrameBytes (512 when 0 or less),
// degrading it step by step: the update block reduced, then dropped; then
// theme, token counts, clock texts, provider slots and usage windows; last
// an error frame "runtime/frame-too-large".
[[nodiscard]] Result<EncodedFrame> MarshalFrameWithinLimit(int64_t maxFrameBytes, const protocol::Frame& frame);

// Sends one cycle's result to target. Returns ok after a write (or when a
// cable frame is held back because the user must choose the connection
// mode), the context's error when it ended during the send,
// ErrConnectionModeChanged, or a RuntimeError.
[[nodiscard]] Status SendCycleResult(const Context& ctx, std::string_view target, int64_t maxFrameBytes,
                                     RuntimeState* state, const protocol::DeviceCapabilities& caps,
                                     const RuntimeDeps& deps, CycleResult result);

// The "sent frame -> ..." line, ending in a line feed.
[[nodiscard]] std::string SentFrameLogLine(std::string_view target, std::string_view transport,
                                           std::string_view deviceID, std::string_view source, bool fresh,
                                           const protocol::Frame& frame, std::string_view reason,
                                           std::string_view detail, std::string_view activityDetail);

// The first built-in theme of: the command line, TALLYMETER_DISPLAY_THEME,
// the configuration's theme; "" for none.
[[nodiscard]] std::string ConfiguredTheme(std::string_view cliTheme, const RuntimeDeps& deps);
// Sets the theme unless the device is known not to draw themes.
[[nodiscard]] std::pair<protocol::Frame, bool> ApplyThemeToFrame(std::string_view theme, protocol::Frame frame,
                                                                 const protocol::DeviceCapabilities& caps);
[[nodiscard]] protocol::Frame ApplyDeviceUsageWindowLimit(protocol::Frame frame,
                                                          const protocol::DeviceCapabilities& caps);
// "used" keeps the numbers; "remaining" shows 100 - used. Error frames are
// left alone.
[[nodiscard]] protocol::Frame ApplyUsageBarsPreference(bool showUsed, protocol::Frame frame);

// Local wall-clock texts ("15:04", "02.01.2006") and the schedule of the
// next two UTC offset changes of the local zone; a zero t means now.
[[nodiscard]] protocol::Frame AttachClockFields(Time t, protocol::Frame frame);
[[nodiscard]] std::optional<protocol::ClockSchedule> NextClockTransition(Time t);

// value (else fallback) lower-cased and trimmed; "unknown" when both blank.
[[nodiscard]] std::string UsageSourceOrDefault(std::string_view value, std::string_view fallback);
// The list as compact JSON, query-escaped so it holds no blank; "-" when
// empty (windows) or "" (slots).
[[nodiscard]] std::string UsageWindowsLogValue(const std::vector<protocol::UsageWindow>& windows);
[[nodiscard]] std::string UsageSlotsLogValue(const std::vector<protocol::UsageWindow>& windows);

}  // namespace glowdeck::daemon
