// The worker's last good frame: the last frame shown with good usage, kept
// in RuntimeState so a later usage failure can show it instead of an error,
// and mirrored in last-good-frame.json (rewritten at once when the frame
// changes, at most once a minute while it stays the same). Only cycle code
// calls these, one cycle at a time.
#pragma once

#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "daemon/worker.hpp"
#include "protocol/frame.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::daemon {

// Forgets the last good frame in memory only (the file is left alone) and
// tells the selector no provider is current.
void ForgetLastGoodInMemory(RuntimeState& state);

// Forgets the last good frame and its persisted copy, tells the selector
// that no provider is current and removes the file. The state is cleared
// even when the removal fails; its error is returned.
[[nodiscard]] Status ClearLastGood(RuntimeState& state, const RuntimeDeps& deps);
// ClearLastGood, then "runtime event=last-good-cleared provider=<key>
// reason=<reason>", or the clear-failed line.
void ClearLastGoodAndLog(RuntimeState& state, const RuntimeDeps& deps, std::string_view reason);

// Clears the last good frame when a terminal reading names its provider.
void InvalidateLastGoodTerminal(RuntimeState* state, const std::vector<tallymeter::ParsedFrame>& readings,
                                const RuntimeDeps& deps);

// After a frame with fresh usage reached the device: keep it, and write it
// to disk when it changed or 60 s have passed since the last write.
void UpdateLastGoodState(RuntimeState* state, Time at, const protocol::Frame& frame, const RuntimeDeps& deps);

// Equal after normalising both, field by field.
bool FramesEqual(const protocol::Frame& a, const protocol::Frame& b);

}  // namespace glowdeck::daemon
