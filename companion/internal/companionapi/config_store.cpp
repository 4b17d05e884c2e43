/*
 * Loads, changes and saves the runtime configuration through two functions handed in. One mutex
 * covers each public operation; Update and WithLock take the file lock inside it, Read does not.
 */
#include "companionapi/config_store.hpp"

#include <utility>

namespace glowdeck::companionapi {

ConfigStore::ConfigStore(std::string home, LoadConfigFunc load, SaveConfigFunc save)
    : home_(std::move(home)), load_(std::move(load)), save_(std::move(save)) {}

// Takes no lock itself: callers already hold mu_, which is not recursive.
Result<runtimeconfig::Config> ConfigStore::LoadNormalized() {
  auto c = load_(home_);
  if (!c) return Fail(c.error());
  c->Normalize();
  return c;
}

Result<runtimeconfig::Config> ConfigStore::Read() {
  std::lock_guard lock(mu_);
  return LoadNormalized();
}

Result<runtimeconfig::Config> ConfigStore::Update(const std::function<Status(runtimeconfig::Config&)>& change) {
  std::lock_guard lock(mu_);
  runtimeconfig::Config saved;
  auto st = runtimeconfig::WithConfigLock(home_, [&]() -> Status {
    auto c = LoadNormalized();
    if (!c) return Fail(c.error());
    if (change) {
      if (auto changed = change(*c); !changed) return changed;
    }
    // Normalised again because change may have set values the first pass would have altered.
    c->Normalize();
    if (auto s = save_(home_, *c); !s) return s;
    saved = std::move(*c);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return saved;
}

Status ConfigStore::WithLock(std::string_view config_home, const std::function<Status()>& fn) {
  std::lock_guard lock(mu_);
  return runtimeconfig::WithConfigLock(config_home, fn);
}

}  // namespace glowdeck::companionapi
