// Which provider a display cycle shows: the user's provider display choice
// (automatic, or a fixed set with a fallback when every fixed provider is
// off in the usage tool), the bridge's selector (usage growth, else the
// provider shown before, else the tool's order), an optional timed rotation,
// the two soonest-resetting providers as slots, and whether the user is
// coding or idle (with hold times so the device does not flicker). With
// nothing usable left the last good frame or an error frame stands in.
//
// Runs in the cycle task only; RuntimeState is not locked. The runtime
// configuration is read afresh on every call so changes made through the
// local API apply at the next cycle.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "daemon/bridge_types.hpp"
#include "daemon/cycle_result.hpp"
#include "daemon/worker.hpp"
#include "protocol/frame.hpp"

namespace glowdeck::daemon {

// key -> (off, sure): whether the usage tool's inventory turned the
// provider off, and whether its last read succeeded. Empty: no inventory.
using ProviderOffTest = std::function<std::pair<bool, bool>(std::string_view key)>;

// Used when nothing can be selected: the failing operation and the source
// an error frame names.
struct SelectionFallback {
  std::string op = "select-provider";
  std::string source;  // "collector" or "tallymeter"
};

[[nodiscard]] CycleResult SelectCycleFrameFromProviders(RuntimeState& state,
                                                        const std::vector<tallymeter::ParsedFrame>& readings,
                                                        Time now, const ProviderOffTest& off, const RuntimeDeps& deps,
                                                        const SelectionFallback& fallback);

// A result carrying err becomes the last good frame (marked unavailable when
// older than the last good maximum age) or an error frame naming the kind;
// one without err passes unchanged.
[[nodiscard]] CycleResult FinalizeCycleResult(const RuntimeState& state, Time now, CycleResult result,
                                              const RuntimeDeps& deps);

[[nodiscard]] std::vector<tallymeter::ParsedFrame> ApplyProviderDisplaySelection(
    RuntimeState& state, const std::vector<tallymeter::ParsedFrame>& readings, const ProviderOffTest& off,
    const RuntimeDeps& deps);

// "fixed:" and the non-empty keys joined by ","; "" when there are none.
[[nodiscard]] std::string ProviderDisplaySelectionKey(const std::vector<std::string>& ids);

struct Rotation {
  tallymeter::ParsedFrame reading;
  std::string text;  // "provider=<key> every=<period>"
  bool rotated = false;
};
[[nodiscard]] Rotation RotateShownProvider(RuntimeState& state, const std::vector<tallymeter::ParsedFrame>& readings,
                                           Time now, const tallymeter::ParsedFrame& chosen, const RuntimeDeps& deps);

// At most two slots, in reading order over the usable readings: each
// provider's soonest reset (aged from its collection to at) and its
// highest percent.
[[nodiscard]] std::vector<protocol::UsageWindow> ProviderResetSlots(
    const std::vector<tallymeter::ParsedFrame>& readings, Time at);

// Sets the frame's "coding" or "idle" activity and returns the decision text.
[[nodiscard]] std::pair<protocol::Frame, std::string> ApplySelectionActivity(
    RuntimeState& state, Time now, protocol::Frame frame, const tallymeter::ProviderSelectionDecision& decision,
    const EnvLookup& env = ProcessEnv());
[[nodiscard]] bool CodingHoldActive(Time lastCodingAt, Time now, const EnvLookup& env = ProcessEnv());
[[nodiscard]] bool CodingMaxAgeExpired(const RuntimeState& state, Time now, const EnvLookup& env = ProcessEnv());

}  // namespace glowdeck::daemon
