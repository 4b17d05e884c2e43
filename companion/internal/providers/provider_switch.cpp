// Turning a provider on or off, and the check that follows turning it on.
#include <algorithm>

#include "providers/service.hpp"

namespace glowdeck::providers {

Result<Providers::ProviderSwitch> Providers::SwitchProvider(const Context& ctx, std::string_view id, bool enabled) {
  ProviderSwitch result;
  std::string provider;
  {
    std::lock_guard followup(providerFollowupMu_);
    std::lock_guard settings(settingsMu_);
    Result<SettingsList> read = ProviderSettingsLocked(ctx);
    if (!read) return Fail(read.error());
    SettingsList list = std::move(*read);
    auto entry = std::ranges::find_if(list, [&](const ProviderSetting& s) { return ProviderPreferenceID(s.ID) == id; });
    if (entry == list.end()) return Fail(ErrPreferenceNotFound());
    provider = entry->ID;
    if (!deps.set) return Fail(NewError("provider preference writer unavailable"));
    if (Status s = deps.set(ctx, provider, enabled); !s) return Fail(s.error());

    entry->Enabled = enabled;
    entry->Health = tallymeter::kHealthChecking;
    entry->Service = tallymeter::kServiceUnknown;
    cached_ = list;
    at_ = Now();
    ++revision_;
    result.revision = ++providerRev_[provider];
    // The periodic refresh leaves the provider alone until its own check ends.
    if (enabled) ++exactChecking_[provider];
    {
      // An earlier check's verdict must not outlive the change.
      std::lock_guard readiness(providerReadinessMu_);
      providerReadiness_.erase(provider);
    }
    CacheProviderInventory(list);
    for (PreferenceDescriptor& d : ProviderDescriptors(list)) {
      if (d.ID == id) {
        result.item = std::move(d);
        return result;
      }
    }
  }
  // Not reached while the list holds the provider; undo the count it took.
  if (enabled) ReleaseExactChecking(provider);
  return Fail(ErrPreferenceNotFound());
}

void Providers::VerifyEnabledProvider(const std::string& provider, const std::string& label, uint64_t revision) {
  tasks_.Go([this, provider, label, revision] {
    // However the check ends, the provider is left to the periodic refresh.
    struct Release {
      Providers& self;
      const std::string& provider;
      ~Release() { self.ReleaseExactChecking(provider); }
    } release{*this, provider};
    ProviderSetup setup;
    {
      auto [limited, cancel] = WithTimeout(background_, kExactCheckLimit);
      setup = ExactProviderSetupStartedAfter(limited, provider, Time{});
      cancel();
    }
    RecordExactProviderSetup(provider, revision, setup);
    WhileProviderRevision(provider, revision, [&] {
      if (deps.recordProviderSetupEvents) deps.recordProviderSetupEvents(provider, label, setup);
    });
  });
}

}  // namespace glowdeck::providers
