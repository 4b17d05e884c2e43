// One display cycle: resolve the device, pick what to show, attach the
// firmware update state and send. The cycle reads the background collector's
// readings and never runs the usage tool itself; only a run of one cycle
// waits, for the collector's first collection. Usage failures do not fail a
// cycle: they become the last good frame or an error frame. A cycle fails
// when the device cannot be resolved or the send fails.
//
// Cycles run in the cycle task, one at a time; they alone touch
// RuntimeState. Once ctx is cancelled (a cycle abandoned at its time limit)
// a cycle stops before touching the state or the device again.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/collector.hpp"
#include "daemon/worker.hpp"

namespace glowdeck::daemon {

// One display cycle on the collector's readings, to the worker's own target
// requested (RequestedDeviceTarget).
[[nodiscard]] Status RunCycleFromCollector(const Context& ctx, const transport::DeviceTarget& requested,
                                           RuntimeState* state, const ProviderCollector* collector,
                                           const RuntimeDeps& deps);

// A fixed provider display drops a last good frame of a provider outside
// it (unless the display's fallback is in force); otherwise the fallback
// key is forgotten.
void InvalidateLastGoodOutsideProviderDisplay(RuntimeState* state, const RuntimeDeps& deps);
// Drops the last good frame when the usage tool's inventory is known and
// says its provider is off.
void InvalidateLastGoodDisabledByInventory(RuntimeState* state, const ProviderCollector* collector,
                                           const RuntimeDeps& deps);

}  // namespace glowdeck::daemon
