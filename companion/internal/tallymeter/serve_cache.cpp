/*
 * Answers usage reads made under a marked context by joining stored JSON texts, without parsing
 * them. A fetch reads the generation, does its work and passes that number to Store; a Forget in
 * between raises the number, so the late result is refused. The free functions at the end forward
 * to one shared instance.
 */
#include "tallymeter/serve_cache.hpp"

#include <utility>

namespace glowdeck::tallymeter {

namespace {
// Private key: only this file can mark a context.
const ContextKey<bool> serveReadingKey{"tallymeter.serveReading"};
}  // namespace

Context WithServeReading(const Context& ctx) { return WithValue(ctx, serveReadingKey, true); }

// Tests for the presence of the value, not for its content.
bool UsesServeReading(const Context& ctx) { return ctx.Value(serveReadingKey) != nullptr; }

ServeUsageCache::ServeUsageCache(std::function<Time()> now) : now_(std::move(now)) {}

uint64_t ServeUsageCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool ServeUsageCache::Store(uint64_t generation, Entries entries, Time stored_at, Duration ttl) {
  std::lock_guard lock(mu_);
  // Checked under the same lock as the assignments, so a Forget cannot slip in between.
  if (generation != generation_) return false;
  entries_ = std::move(entries);
  stored_at_ = stored_at;
  ttl_ = ttl;
  return true;
}

std::optional<std::string> ServeUsageCache::Answer(const Context& ctx,
                                                   const std::vector<ProviderSetting>& settings) const {
  if (!UsesServeReading(ctx)) return std::nullopt;
  // The clock is read before locking, so now_ does not run with mu_ held.
  Time now = now_();
  std::lock_guard lock(mu_);
  Duration age = now - stored_at_;
  // Both bounds are inclusive: with a ttl of 120 s, an age of 120 s still answers. A stamp later
  // than now gives a negative age and misses.
  if (age < Duration::zero() || age > ttl_) return std::nullopt;
  std::string out = "[";
  bool any = false;
  for (const auto& s : settings) {
    if (!s.Enabled) continue;
    auto it = entries_.find(s.ID);
    if (it == entries_.end()) return std::nullopt;
    // The flag places commas between objects and later turns an empty selection into a miss
    // instead of "[]".
    if (any) out += ',';
    out += it->second;
    any = true;
  }
  if (!any) return std::nullopt;
  out += ']';
  return out;
}

void ServeUsageCache::Forget() {
  std::lock_guard lock(mu_);
  entries_.clear();
  stored_at_ = Time{};
  ++generation_;
}

ServeUsageCache& DefaultServeUsageCache() {
  static ServeUsageCache* cache = new ServeUsageCache();  // never destroyed: probe threads may outlive main
  return *cache;
}

uint64_t ServeUsageGeneration() { return DefaultServeUsageCache().Generation(); }

bool StoreServeUsage(uint64_t generation, ServeUsageCache::Entries entries, Time stored_at, Duration ttl) {
  return DefaultServeUsageCache().Store(generation, std::move(entries), stored_at, ttl);
}

std::optional<std::string> ServeUsageAnswer(const Context& ctx, const std::vector<ProviderSetting>& settings) {
  return DefaultServeUsageCache().Answer(ctx, settings);
}

void ForgetServeUsage() { DefaultServeUsageCache().Forget(); }

}  // namespace glowdeck::tallymeter
