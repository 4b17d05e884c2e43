#include "daemon/cycle.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "daemon/device_target.hpp"
#include "daemon/firmware_check.hpp"
#include "daemon/frame_send.hpp"
#include "daemon/last_good.hpp"
#include "daemon/runtime_error.hpp"
#include "daemon/selection.hpp"
#include "daemon/tunables.hpp"

namespace glowdeck::daemon {

namespace tm = tallymeter;

namespace {

struct Prepared {
  RuntimeDeps deps;
  std::optional<RuntimeState> own;  // a state for this cycle alone
  RuntimeState* state = nullptr;
};

void EnsureCycleState(Prepared& p, RuntimeState* state, const RuntimeDeps& deps) {
  p.deps = deps.WithDefaults();
  // A cycle outside the loop's passes is a pass of its own.
  if (!p.deps.passConfig) p.deps.passConfig = std::make_shared<PassConfig>();
  if (state) {
    p.state = state;
  } else {
    p.own.emplace();
    p.state = &*p.own;
  }
  if (!p.state->selector) p.state->selector = p.deps.newSelector();
  if (!p.state->selector) p.state->selector = tm::NewProviderSelector();
}

// The cycle was abandoned at its time limit, or the run ended.
Status Ended(const Context& ctx) {
  if (ctx.Done()) return Fail(*ctx.Err());
  return Ok();
}

}  // namespace

void InvalidateLastGoodOutsideProviderDisplay(RuntimeState* state, const RuntimeDeps& deps) {
  if (!state) return;
  auto config = LoadRuntimeConfig(deps);
  if (!config || !config->ProviderDisplay || config->ProviderDisplay->Mode == "automatic") {
    state->providerDisplayFallback.clear();
    return;
  }
  if (!state->hasLastGood) return;
  const auto& ids = config->ProviderDisplay->ProviderIDs;
  if (!state->providerDisplayFallback.empty() && state->providerDisplayFallback == ProviderDisplaySelectionKey(ids)) {
    return;
  }
  state->providerDisplayFallback.clear();
  std::string key = NormalizeProviderKey(state->lastGood.Provider);
  for (const auto& id : ids) {
    if (NormalizeProviderKey(id) == key) return;
  }
  ClearLastGoodAndLog(*state, deps, "provider-display-selection");
}

void InvalidateLastGoodDisabledByInventory(RuntimeState* state, const ProviderCollector* collector,
                                           const RuntimeDeps& deps) {
  if (!state || !state->hasLastGood || !collector) return;
  auto [enabled, known] = collector->ProviderEnabledByInventory(NormalizeProviderKey(state->lastGood.Provider));
  if (known && !enabled) ClearLastGoodAndLog(*state, deps, "provider-disabled");
}

Status RunCycleFromCollector(const Context& ctx, const transport::DeviceTarget& requested, RuntimeState* state_in,
                             const ProviderCollector* collector, const RuntimeDeps& deps_in) {
  Prepared p;
  EnsureCycleState(p, state_in, deps_in);
  RuntimeState& state = *p.state;
  const RuntimeDeps& deps = p.deps;
  if (auto st = Ended(ctx); !st) return st;

  InvalidateLastGoodOutsideProviderDisplay(&state, deps);
  InvalidateLastGoodDisabledByInventory(&state, collector, deps);

  auto device = ResolveCycleDevice(ctx, requested, state, deps);
  if (!device) return Fail(device.error());
  if (auto st = Ended(ctx); !st) return st;

  Time now = deps.Now();
  // The first collection's state before its readings: a collection that
  // ends between the two reads is then in the readings, never taken for
  // one that found nothing.
  FirstCollectState first = FirstCollectStateOf(collector, now);
  auto readings = ProviderFrames(collector, now);
  // A run of one cycle has no warm-up window: with nothing fresh to show,
  // its cycle waits for the first collection (within the cycle's time
  // limit) instead of showing that there are no providers.
  if (!state.hasLastGood && !first.warmupSet && !first.done && !first.ended &&
      std::ranges::none_of(readings, [](const tm::ParsedFrame& r) { return !r.Stale; })) {
    deps.Log("runtime event=usage-waiting port={} reason=collector-warming\n", PublicDeviceTarget(device->target));
    if (!collector->WaitFirstCollectEnded(ctx)) return Fail(ctx.Err().value_or(ContextCanceled()));
    now = deps.Now();
    first = FirstCollectStateOf(collector, now);
    readings = ProviderFrames(collector, now);
  }
  ProviderOffTest off = [collector](std::string_view key) { return ProviderOffByInventory(collector, key); };
  CycleResult result = SelectCycleFrameFromProviders(state, readings, now, off, deps, {"select-provider", "collector"});

  bool nothing_fresh = result.errKind == "runtime/no-providers" || !result.fresh;
  if (!state.hasLastGood && first.warmupSet && !first.done && (first.warming || !first.started) && nothing_fresh) {
    // The device keeps its last picture until the first collection lands.
    deps.Log("runtime event=usage-waiting port={} reason=collector-warming\n", PublicDeviceTarget(device->target));
    return Ok();
  }
  // The warm-up window passed, or the one cycle's wait ended, without a
  // first collection that found usage.
  if (result.errKind == "runtime/no-providers" && !state.hasLastGood && !first.done &&
      (first.warmupSet || first.ended)) {
    std::optional<Error> cause = first.lastFetchErr;
    RuntimeErrorKind kind;
    if (cause) {
      kind = RuntimeErrorKindFromFetchErr(cause);
    } else {
      cause = NewError("first provider collection exceeded the warm-up window");
      kind = "runtime/tallymeter-command";
    }
    if (tm::FetchErrorKindOf(cause) != tm::kFetchNoProviders) {
      CycleResult warm;
      warm.errOp = "collect-usage";
      warm.errSource = "collector";
      warm.errKind = kind;
      warm.err = cause;
      result = FinalizeCycleResult(state, now, std::move(warm), deps);
    }
  }
  result.busy = IsSystemBusy(collector);
  AttachFirmwareUpdateState(ctx, state, &result.frame, deps, device->caps);
  if (auto st = Ended(ctx); !st) return st;
  return SendCycleResult(ctx, device->target, device->maxFrameBytes, &state, device->caps, deps, std::move(result));
}

}  // namespace glowdeck::daemon
