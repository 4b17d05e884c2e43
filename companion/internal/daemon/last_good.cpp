/*
 * Keeps two copies of the last good frame in RuntimeState: the one last shown and the one last
 * written to disk. UpdateLastGoodState refreshes the first on each call and compares with the
 * second to decide whether to write. The clearing functions build on one another, from memory
 * only, to memory and file, to both plus a log line, and a terminal reading enters at the last of
 * these.
 */
#include "daemon/last_good.hpp"

#include "base/text.hpp"
#include "daemon/usage_files.hpp"

namespace glowdeck::daemon {

namespace {

// A missing callback and a failed lookup both give an empty string, which the callers pass on as
// the home folder.
std::string HomeOf(const RuntimeDeps& deps) {
  if (!deps.homeDir) return {};
  auto home = deps.homeDir();
  return home ? *home : std::string();
}

constexpr Duration kRewriteUnchangedAfter = std::chrono::seconds(60);

}  // namespace

void ForgetLastGoodInMemory(RuntimeState& state) {
  state.lastGood = {};
  state.lastGoodAt = {};
  state.hasLastGood = false;
  // The record of the last write goes too, so the next good frame is written even when it equals
  // the one forgotten here.
  state.lastPersistedGood = {};
  state.lastPersistedAt = {};
  state.hasPersistedGood = false;
  if (state.selector) state.selector->SetCurrentProvider("");
}

Status ClearLastGood(RuntimeState& state, const RuntimeDeps& deps) {
  ForgetLastGoodInMemory(state);
  return ClearPersistedLastGood(HomeOf(deps));
}

void ClearLastGoodAndLog(RuntimeState& state, const RuntimeDeps& deps, std::string_view reason) {
  // Read before the clear, which empties lastGood and would leave both log lines without a
  // provider.
  std::string provider = NormalizeProviderKey(state.lastGood.Provider);
  if (auto st = ClearLastGood(state, deps); !st) {
    deps.Log("runtime event=last-good-clear-failed provider={} err={}\n", provider, st.error().Message());
    return;
  }
  deps.Log("runtime event=last-good-cleared provider={} reason={}\n", provider, reason);
}

void InvalidateLastGoodTerminal(RuntimeState* state, const std::vector<tallymeter::ParsedFrame>& readings,
                                const RuntimeDeps& deps) {
  if (!state || !state->hasLastGood) return;
  std::string key = NormalizeProviderKey(state->lastGood.Provider);
  for (const auto& r : readings) {
    if (!r.Terminal) continue;
    std::string reading_key = NormalizeProviderKey(r.Provider.empty() ? r.Frame.Provider : r.Provider);
    if (reading_key == key) {
      ClearLastGoodAndLog(*state, deps, "provider-terminal");
      return;
    }
  }
}

void UpdateLastGoodState(RuntimeState* state, Time at, const protocol::Frame& frame, const RuntimeDeps& deps) {
  if (!state) return;
  protocol::Frame normalised = protocol::Normalize(frame);
  state->lastGood = normalised;
  state->lastGoodAt = at;
  state->hasLastGood = true;
  bool unchanged = state->hasPersistedGood && FramesEqual(state->lastPersistedGood, normalised);
  // Measured from the last successful write: a repeat after 59 s is skipped, one after 60 s is
  // written.
  if (unchanged && !IsZero(state->lastPersistedAt) && at - state->lastPersistedAt < kRewriteUnchangedAfter) return;
  if (auto st = PersistLastGood(HomeOf(deps), at, normalised); !st) {
    deps.Log("runtime event=last-good-persist-failed err={}\n", st.error().Message());
    // Returning before the persisted fields change makes the next call try the write again.
    return;
  }
  state->lastPersistedGood = normalised;
  state->lastPersistedAt = at;
  state->hasPersistedGood = true;
}

bool FramesEqual(const protocol::Frame& a, const protocol::Frame& b) {
  return protocol::Normalize(a) == protocol::Normalize(b);
}

}  // namespace glowdeck::daemon
