// The serve-usage cache: per provider, the last JSON object the usage tool's
// serve child returned. While fresh it stands in for command-line usage runs
// made under a context marked with WithServeReading, so the local API's
// refreshes do not start the usage tool again while the serve child is
// already reading it.
//
// Thread-safe: one lock guards all state and is held only for copies and
// assignments, never across a fetch or a command run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "tallymeter/provider_setting.hpp"

namespace glowdeck::tallymeter {

// A child context that asks usage reads to be answered from the serve cache.
Context WithServeReading(const Context& ctx);
bool UsesServeReading(const Context& ctx);

class ServeUsageCache {
 public:
  // Provider key (trimmed, lower-cased id) -> one JSON object.
  using Entries = std::map<std::string, std::string>;

  explicit ServeUsageCache(std::function<Time()> now = [] { return SystemClock().Now(); });
  ServeUsageCache(const ServeUsageCache&) = delete;
  ServeUsageCache& operator=(const ServeUsageCache&) = delete;

  // Read before a fetch and handed back to Store, so a Forget that happens
  // during the fetch wins over its store.
  uint64_t Generation() const;

  // Replaces all entries when generation is still current; false when the
  // map was discarded.
  bool Store(uint64_t generation, Entries entries, Time stored_at, Duration ttl);

  // The entries of the enabled settings, in settings order, as one JSON
  // array. Misses unless ctx is marked, the store is fresh (age in 0..ttl),
  // at least one setting is enabled and every enabled id has an entry under
  // exactly that id.
  [[nodiscard]] std::optional<std::string> Answer(const Context& ctx,
                                                  const std::vector<ProviderSetting>& settings) const;

  // Empties the cache and moves to a new generation.
  void Forget();

 private:
  std::function<Time()> now_;
  mutable std::mutex mu_;
  Entries entries_;          // guarded by mu_
  Time stored_at_{};         // guarded by mu_
  Duration ttl_{};           // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_; only grows
};

// The process-wide cache, kept by the serve reader and read by the inventory
// probes.
ServeUsageCache& DefaultServeUsageCache();

uint64_t ServeUsageGeneration();
bool StoreServeUsage(uint64_t generation, ServeUsageCache::Entries entries, Time stored_at, Duration ttl);
[[nodiscard]] std::optional<std::string> ServeUsageAnswer(const Context& ctx,
                                                          const std::vector<ProviderSetting>& settings);
void ForgetServeUsage();

}  // namespace glowdeck::tallymeter
