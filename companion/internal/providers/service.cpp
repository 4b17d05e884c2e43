/*
 * Sets up and ends the life of the object and gives locked access to its settings state. The
 * constructor binds the system clock and the usage tool's operations and makes the cancellable
 * context that background tasks derive their limits from; the destructor ends that context and
 * then waits.
 */
#include "providers/service.hpp"

#include "tallymeter/provider_inventory.hpp"

namespace glowdeck::providers {

Providers::Providers(std::string home) : home_(std::move(home)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  background_ = ctx;
  cancelBackground_ = cancel;
  deps.now = [] { return SystemClock().Now(); };
  deps.sleep = [](const Context& ctx, Duration d) { return SystemClock().Sleep(ctx, d); };
  deps.load = tallymeter::FetchProviderSettings;
  deps.loadInventory = tallymeter::FetchProviderInventory;
  deps.set = tallymeter::SetProviderEnabled;
  deps.forgetInventory = tallymeter::ForgetProviderInventory;
  deps.probeProviderSetup = tallymeter::ProbeProviderSetup;
  deps.probeExactProvider = tallymeter::ProbeProviderSetupForProvider;
}

Providers::~Providers() {
  // Cancelling comes first, or the wait could last as long as a running probe's own limit.
  cancelBackground_();
  tasks_.Wait();
}

Time Providers::Now() const { return deps.now ? deps.now() : SystemClock().Now(); }

void Providers::Log(std::string_view line) const {
  if (deps.logf) deps.logf(line);
}

int Providers::ExactChecking(const std::string& provider) {
  std::lock_guard lock(settingsMu_);
  auto it = exactChecking_.find(provider);
  return it == exactChecking_.end() ? 0 : it->second;
}

uint64_t Providers::SettingsRevision() {
  std::lock_guard lock(settingsMu_);
  return revision_;
}

std::pair<SettingsList, Time> Providers::CachedSettingsState() {
  std::lock_guard lock(settingsMu_);
  return {cached_, at_};
}

void Providers::BumpProviderRevision(const std::string& provider) {
  std::lock_guard lock(settingsMu_);
  // A missing entry starts at 0, so the first bump gives 1 and outdates a check begun at 0.
  ++providerRev_[provider];
  ++revision_;
}

}  // namespace glowdeck::providers
