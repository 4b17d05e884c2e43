// The provider settings cache, its health refresh and the usage route's
// inventory copy.
#include <algorithm>
#include <exception>
#include <set>

#include "base/text.hpp"
#include "providers/service.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "tallymeter/serve_cache.hpp"

namespace glowdeck::providers {
namespace {

// The pointer refers into list, so it holds only while that list is neither changed nor destroyed.
// Null means no row has the id.
const ProviderSetting* FindByID(const SettingsList& list, std::string_view id) {
  auto it = std::ranges::find_if(list, [&](const ProviderSetting& s) { return s.ID == id; });
  return it == list.end() ? nullptr : &*it;
}

// Moves only what a health probe finds out; ID, Label and Enabled stay with the row that came from
// the inventory.
void CopyHealth(const ProviderSetting& from, ProviderSetting& to) {
  to.Health = from.Health;
  to.Service = from.Service;
  to.Reported = from.Reported;
  to.SignInURL = from.SignInURL;
}

// The limit itself is already too old: with a span of 10 s, an age of 9 s is fresh and one of 10 s
// is not.
bool FreshSince(Time now, Time at, Duration fresh_for) { return now - at < fresh_for; }

}  // namespace

// The lock is held through the whole read, so callers arriving meanwhile wait and then find the
// fresh cache instead of running the tool again.
Result<SettingsList> Providers::CachedProviderSettings(const Context& ctx) {
  std::lock_guard lock(settingsMu_);
  return ProviderSettingsLocked(ctx);
}

// The caller must hold settingsMu_. A failed read returns before anything is stored, so the old
// rows and their stamp survive and the next call tries again.
Result<SettingsList> Providers::ProviderSettingsLocked(const Context& ctx) {
  const Time now = Now();
  if (!cached_.empty() && FreshSince(now, at_, kSettingsFreshFor)) return cached_;
  const bool inventory_reader = static_cast<bool>(deps.loadInventory);
  // Without an inventory reader, deps.load serves the listing itself; its rows are taken as they
  // come, and no health refresh follows.
  const auto& reader = inventory_reader ? deps.loadInventory : deps.load;
  if (!reader) return Fail(NewError("provider preference reader unavailable"));
  Result<SettingsList> read = reader(ctx);
  if (!read) return read;
  SettingsList list = std::move(*read);
  if (inventory_reader) {
    // The inventory knows no health: keep what the cache knew of a provider
    // whose on/off state did not change.
    for (ProviderSetting& entry : list) {
      // cached_ must still be the previous listing here, so this loop has to run before the
      // assignment that replaces it.
      const ProviderSetting* known = FindByID(cached_, entry.ID);
      if (known && known->Enabled == entry.Enabled) CopyHealth(*known, entry);
    }
  }
  cached_ = list;
  // The stamp is the time before the read, so a read that took 3 s has already used up 3 s of its
  // freshness.
  at_ = now;
  // Takes inventoryMu_ while settingsMu_ is held. That fixes the lock order: code holding
  // inventoryMu_ must not wait for settingsMu_.
  CacheProviderInventory(list);
  if (inventory_reader && StartProviderHealthRefreshLocked()) {
    for (ProviderSetting& entry : cached_) {
      // Only enabled rows with no health, neither read nor carried over, are shown as checking,
      // and only when a refresh was started just now to settle them.
      if (entry.Enabled && entry.Health.empty()) {
        CopyHealth(ProviderSetting{.Health = tallymeter::kHealthChecking, .Service = tallymeter::kServiceUnknown},
                   entry);
      }
    }
    return cached_;
  }
  return list;
}

// The caller must hold settingsMu_. The flag is set before the task starts, so a second listing
// sees it and at most one refresh runs at a time.
bool Providers::StartProviderHealthRefreshLocked() {
  if (healthRefresh_ || !deps.load || !deps.loadInventory) return false;
  healthRefresh_ = true;
  // Taken under the lock that guards the rows; RunHealthRefresh compares it later to learn whether
  // its answer is outdated.
  const uint64_t revision = revision_;
  tasks_.Go([this, revision] { RunHealthRefresh(revision); });
  return true;
}

// The probe runs without settingsMu_, so listings go on during a slow one; the lock is taken only
// to apply the result.
void Providers::RunHealthRefresh(uint64_t revision) {
  auto [limited, cancel] = WithTimeout(background_, kHealthRefreshLimit);
  const Result<SettingsList> result = [&]() -> Result<SettingsList> {
    try {
      return deps.load(tallymeter::WithServeReading(limited));
    } catch (const std::exception& e) {
      // A refresh that throws counts as failed; the flag below must clear.
      return Fail(NewError(e.what()));
    }
  }();
  std::lock_guard lock(settingsMu_);
  // Cleared before the revision test, so that a discarded result still lets the next listing start
  // a new refresh.
  healthRefresh_ = false;
  cancel();
  if (revision_ != revision) return;  // something newer was written meanwhile
  auto under_exact_check = [&](const std::string& id) {
    auto it = exactChecking_.find(id);
    return it != exactChecking_.end() && it->second > 0;
  };
  if (!result) {
    for (ProviderSetting& entry : cached_) {
      // Without an answer, healthy and checking can no longer be upheld, while a state such as
      // auth_required stands. Service stays too: healthy/operational becomes
      // unavailable/operational. The stamp is not renewed.
      if (entry.Enabled && !under_exact_check(entry.ID) &&
          (entry.Health == tallymeter::kHealthHealthy || entry.Health == tallymeter::kHealthChecking)) {
        entry.Health = tallymeter::kHealthUnavailable;
      }
    }
    return;
  }
  for (ProviderSetting& entry : cached_) {
    const ProviderSetting* fresh = FindByID(*result, entry.ID);
    // Rows known only to the probe are not added, and a row whose on/off state differs from the
    // probe's keeps its health.
    if (fresh && fresh->Enabled == entry.Enabled && !under_exact_check(entry.ID)) CopyHealth(*fresh, entry);
  }
  // A copy forgotten while the refresh ran stays forgotten: the next read
  // was asked to go to the usage tool.
  if (!IsZero(at_)) at_ = Now();
}

void Providers::ForgetProviderPreferences() {
  // The tool's own answer goes first. If the stamp were cleared first, a listing in between could
  // read the old answer and stamp it as fresh. The rows stay, so their health can carry over.
  if (deps.forgetInventory) deps.forgetInventory();
  std::lock_guard lock(settingsMu_);
  at_ = Time{};
}

SettingsList Providers::ProviderInventoryForUsage(const Context& ctx) {
  const Time now = Now();
  // A listing may hold settingsMu_ through a slow read, so this only tries the lock and otherwise
  // falls back to the separate inventory copy.
  if (std::unique_lock settings(settingsMu_, std::try_to_lock); settings.owns_lock()) {
    SettingsList copy = cached_;
    const Time at = at_;
    settings.unlock();
    if (!copy.empty() && FreshSince(now, at, kSettingsFreshFor)) return copy;
  }
  // Held during the read as well, so concurrent usage requests share one run of the tool.
  std::lock_guard lock(inventoryMu_);
  if (!inventory_.empty() && FreshSince(now, inventoryAt_, kSettingsFreshFor)) return inventory_;
  if (!deps.loadInventory) return {};
  auto [limited, cancel] = WithTimeout(ctx, kUsageInventoryWait);
  Result<SettingsList> read = deps.loadInventory(limited);
  cancel();
  // The older copy, possibly empty, is returned with its stamp unchanged, so the next request
  // tries the tool again.
  if (!read) return inventory_;
  inventory_ = *read;
  inventoryAt_ = now;
  return inventory_;
}

std::shared_future<SettingsList> Providers::ProviderInventoryForUsageAsync() {
  // Shared with the task, because the promise must outlive this call.
  auto answer = std::make_shared<std::promise<SettingsList>>();
  std::shared_future<SettingsList> taken = answer->get_future().share();
  tasks_.Go([this, answer] {
    SettingsList list;
    try {
      list = ProviderInventoryForUsage(background_);
    } catch (const std::exception&) {
      // An inventory that cannot be had hides nothing.
    }
    // Reached after a caught exception too, so a waiter gets an empty list, which
    // FilterDisabledProviders takes as hiding nothing.
    answer->set_value(std::move(list));
  });
  return taken;
}

void Providers::CacheProviderInventory(const SettingsList& list) {
  std::lock_guard lock(inventoryMu_);
  inventory_ = list;
  inventoryAt_ = Now();
}

UsageResponse FilterDisabledProviders(const SettingsList& inventory, UsageResponse answer) {
  if (inventory.empty() || answer.Providers.empty()) return answer;
  std::set<std::string> on;
  for (const auto& s : inventory) {
    if (s.Enabled) on.insert(s.ID);
  }
  // A provider missing from the inventory is dropped just like one that is turned off.
  std::erase_if(answer.Providers, [&](const UsageProviderInfo& p) { return !on.contains(p.ID); });
  const bool current_kept = std::ranges::any_of(
      answer.Providers, [&](const UsageProviderInfo& p) { return p.ID == answer.CurrentProvider; });
  if (!current_kept) answer.CurrentProvider.clear();
  // With a on and b off, a current provider of b is cleared above and becomes a here. If no
  // provider is left, it stays empty.
  if (answer.CurrentProvider.empty() && !answer.Providers.empty()) answer.CurrentProvider = answer.Providers[0].ID;
  answer.UsageMode = std::string(kUsageModeUsed);
  // The first kept provider that names a mode decides; if none does, the mode stays at used.
  for (const auto& p : answer.Providers) {
    if (!p.UsageMode.empty()) {
      answer.UsageMode = UsageModeOrDefault(p.UsageMode);
      break;
    }
  }
  // Both flags are worked out after the removal, since the earlier values may have rested on a
  // provider that is now gone.
  answer.TokenUsageReady = UsageProvidersHaveTokenResult(answer.Providers);
  answer.TokenUsageUpdating = UsageProvidersTokenUpdating(answer.Providers);
  if (!answer.TokenUsageReady) DropTokenUsage(answer.Providers);
  return answer;
}

bool Providers::UsageServiceStartedAfter(Time now, Time t) {
  if (!deps.usageServiceInfo || IsZero(t)) return false;
  const tallymeter::DashboardServeInfo info = deps.usageServiceInfo();
  // A start at exactly t does not count as after it.
  if (!info.Running || IsZero(info.StartedAt) || info.StartedAt <= t) return false;
  return now - info.StartedAt < kUsageServiceRecentFor;
}

void Providers::ReleaseExactChecking(const std::string& provider) {
  std::lock_guard lock(settingsMu_);
  auto it = exactChecking_.find(provider);
  // A release without a running check returns before the revision is raised, so it cannot
  // invalidate a refresh under way.
  if (it == exactChecking_.end() || it->second < 1) return;
  if (--it->second == 0) exactChecking_.erase(it);
  // Raised on each counted release, even while other checks of the provider remain, so a refresh
  // that began earlier drops its result.
  ++revision_;
}

PreferencesReadErrorAnswer PreferencesReadError(const Error& err) {
  // Only the version error gets its own code, because updating the app is the remedy; other errors
  // share the general answer.
  if (tallymeter::ProviderSettingsErrorKindOf(err) == tallymeter::kSettingsVersion) {
    return {"provider_preferences_update_required", "Provider settings need a newer Mac App.",
            "Update the Mac App, then try again."};
  }
  return {"preferences_unavailable", "Settings are not available right now.",
          "Make sure the Mac App is open, then try again."};
}

}  // namespace glowdeck::providers
