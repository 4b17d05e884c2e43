// Whether the display worker is feeding a device, read from its running
// state and the display stream log; bounded waits for a fresh, healthy
// stream. Nothing here fails: every problem becomes a detail sentence, and a
// wait that runs out returns its last record.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/records.hpp"
#include "tallymeter/setup_probe.hpp"

namespace glowdeck::companionapi {

// A frame or error older than this no longer describes the stream.
inline constexpr Duration kDisplayStreamFreshness = std::chrono::seconds(120);
inline constexpr Duration kDisplayStreamProbeInterval = std::chrono::milliseconds(500);

// What an inspection reads; every field is required.
struct StreamInspectInputs {
  std::function<Time()> now;
  std::string logPath;  // the display stream log
  std::string label;    // the service label
  // The background service's status text (its "state = " line matters).
  std::function<Result<std::string>(const Context&, std::string_view label)> serviceState;
};

// The stream record for target. running reports whether the worker runs;
// without it the background service's state is read instead. since (when
// not zero) hides frames and errors older than it.
[[nodiscard]] DisplayStreamInfo InspectDisplayStreamAfterRunning(const Context& ctx, std::string_view target,
                                                                 Time since, const std::function<bool()>& running,
                                                                 const StreamInspectInputs& in);

// The device record with the stream attached: an empty stream is left out, a
// cable device's frame from another device id is a mismatch, pairing
// trouble clears paired and an unhealthy stream clears ready.
[[nodiscard]] DeviceInfo WithDisplayStreamInfo(DeviceInfo device, DisplayStreamInfo stream);

// The trimmed rest of the first "state = " line; "" when there is none.
[[nodiscard]] std::string ParseDisplayStreamLaunchState(std::string_view text);

// Stream predicates; an absent stream satisfies none.
[[nodiscard]] bool DisplayStreamSafeForProof(const DisplayStreamInfo* stream, std::string_view target);
[[nodiscard]] bool DisplayStreamHealthyForTarget(const DisplayStreamInfo* stream, std::string_view target);
[[nodiscard]] bool ProviderSetupStreamForTarget(const DisplayStreamInfo* stream, std::string_view target);
[[nodiscard]] bool DisplayStreamReadyForDevice(const DisplayStreamInfo* stream, std::string_view target);
[[nodiscard]] bool DisplayStreamLostResponseForTarget(const DisplayStreamInfo* stream, std::string_view target);

// The user has to act before usage can be shown: an engine or provider
// needs signing in, permission, configuration or a newer engine. A report
// that is ready or still checking needs nothing.
[[nodiscard]] bool ProviderSetupNeedsCustomerAction(const tallymeter::ProviderSetup& setup);

struct StreamWaitTiming {
  std::function<Time()> now;
  // Waits d; returns the context's error when it ends first.
  std::function<Status(const Context&, Duration)> sleep;
};

// Probes every 500 ms until the record is healthy, pairing is required (when
// asked to stop on it), stop says yes, the timeout has passed or the context
// ends; returns the last probe's record.
[[nodiscard]] DisplayStreamInfo WaitForDisplayStreamAfterProbe(
    const Context& ctx, bool stop_on_pairing_required, Duration timeout, const StreamWaitTiming& timing,
    const std::function<DisplayStreamInfo()>& probe, const std::function<bool(const DisplayStreamInfo&)>& stop);

}  // namespace glowdeck::companionapi
