// Full and exact setup probes, readiness records and browser sign-in reads.
#include <fmt/format.h>

#include <exception>

#include "base/text.hpp"
#include "providers/diagnostics.hpp"
#include "providers/service.hpp"
#include "tallymeter/serve_cache.hpp"

namespace glowdeck::providers {
namespace {

// The zero time means nothing was cached. The limit is exclusive: with 30 s, a result aged 29 s is
// used and one aged exactly 30 s is not. A negative age, after the clock moved back, counts as
// expired, so a stamp in the future cannot keep a result alive.
bool CacheUsable(Time now, Time cached_at, Duration fresh_for) {
  if (IsZero(cached_at)) return false;
  const Duration age = now - cached_at;
  return age >= Duration::zero() && age < fresh_for;
}

// An empty or unparsable time falls back to now, so a record can still be compared with the time
// of a sign-in read.
Time CheckedAtOf(const ProviderSetup& setup, Time now) {
  if (auto t = ParseRFC3339(setup.CheckedAt)) return *t;
  return now;
}

}  // namespace

ProviderSetup CheckingProviderSetup(Time now) {
  ProviderSetup s;
  s.Status = "checking";
  s.CheckedAt = FormatRFC3339Nano(now);
  return s;
}

// The single row lets callers treat a failed check like a finished one: RecordExactProviderSetup
// finds the provider in it. The id doubles as the label.
ProviderSetup TimedOutExactProviderSetup(std::string_view provider, Time now) {
  ProviderSetup s;
  s.Status = std::string(tallymeter::kSetupRequired);
  s.CheckedAt = FormatRFC3339Nano(now);
  tallymeter::ProviderReadiness row;
  row.ID = row.Label = std::string(provider);
  row.Status = std::string(tallymeter::kStatusTimeout);
  s.Providers.push_back(std::move(row));
  return s;
}

// Statuses without a line of their own end as unavailable, for example a timeout or a rate limit.
std::string HealthForReadinessStatus(std::string_view status) {
  using namespace tallymeter;
  if (status == kStatusReady) return kHealthHealthy;
  if (status == kStatusUnsupported) return kHealthUnsupported;
  if (status == kStatusConfigError || status == kStatusNotConfigured) return kHealthSetupRequired;
  if (status == kStatusAuthRequired) return kHealthAuthRequired;
  if (status == kStatusNoUsageAvailable) return kHealthNoUsageAvailable;
  if (status == kStatusBrowserSignInRequired) return kHealthBrowserSignInRequired;
  return kHealthUnavailable;
}

// The mutex is held for the whole probe, so callers arriving meanwhile wait and can then reuse its
// result. ProviderSetupForStatus relies on this too: it takes a held mutex as a sign of a running
// probe.
ProviderSetup Providers::CurrentProviderSetup(const Context& ctx, bool force) {
  std::unique_lock lock(providerSetupMu_);
  const Time now = Now();
  const Duration fresh_for = force ? kForcedSetupReuse : kSetupCacheFreshFor;
  ProviderSetup result;
  if (CacheUsable(now, providerSetupCachedAt_, fresh_for)) {
    result = providerSetupCache_;
  } else {
    result = deps.probeProviderSetup(ctx, home_);
    LogProviderCheckCauses(result);
    // Stamped with the time before the probe, so its length counts.
    providerSetupCache_ = result;
    providerSetupCachedAt_ = now;
  }
  // The cache keeps the probe's own result; usage is merged into the local copy, so each answer is
  // reconciled with the usage of its moment and the lock is not held for that.
  lock.unlock();
  return ProviderSetupWithFreshUsage(deps.loadUsage, now, std::move(result));
}

// Answers without waiting for a probe. An expired cache is still served, once a background refresh
// has been started, and "checking" is given only when nothing was cached or a probe holds the
// lock.
ProviderSetup Providers::ProviderSetupForStatus() {
  const Time now = Now();
  std::unique_lock lock(providerSetupMu_, std::try_to_lock);
  if (!lock.owns_lock()) return CheckingProviderSetup(now);  // a full probe runs
  const ProviderSetup cache = providerSetupCache_;
  const Time cached_at = providerSetupCachedAt_;
  lock.unlock();
  ProviderSetup result;
  if (CacheUsable(now, cached_at, kSetupCacheFreshFor)) {
    result = cache;
  } else {
    // Only the caller that flips the flag from false to true starts a refresh; the others just
    // take the old answer, so frequent polling does not pile up probes.
    if (bool idle = false; providerSetupRefresh_.compare_exchange_strong(idle, true)) {
      tasks_.Go([this] {
        // Cleared however the refresh ends, a throwing probe included.
        struct ClearFlag {
          std::atomic<bool>& flag;
          ~ClearFlag() { flag = false; }
        } clear{providerSetupRefresh_};
        auto [limited, cancel] = WithTimeout(background_, kStatusRefreshLimit);
        (void)CurrentProviderSetup(tallymeter::WithServeReading(limited), false);
      });
    }
    result = IsZero(cached_at) ? CheckingProviderSetup(now) : cache;
  }
  return ProviderSetupWithFreshUsage(deps.loadUsage, now, std::move(result));
}

// Checks of one provider share a running probe through exactProbes_, unless it began before the
// given time. A failed wait and a throwing probe both end as a timed-out result, so callers have
// no error to handle.
ProviderSetup Providers::ExactProviderSetupStartedAfter(const Context& ctx, const std::string& provider, Time after) {
  Result<ProviderSetup> result = [&]() -> Result<ProviderSetup> {
    try {
      return exactProbes_.Do(ctx, provider, after, [this] { return Now(); }, [&] {
        ProviderSetup setup = deps.probeExactProvider(ctx, home_, provider);
        LogProviderCheckCauses(setup);
        return setup;
      });
    } catch (const std::exception& e) {
      Log(fmt::format("Glowdeck provider check: {} failed: {}", provider, e.what()));
      return Fail(FlightFailed());
    }
  }();
  if (result) return std::move(*result);
  return TimedOutExactProviderSetup(provider, Now());
}

void Providers::LogProviderCheckCauses(const ProviderSetup& setup) {
  if (!deps.logf) return;
  for (const auto& row : setup.Providers) {
    if (row.Cause.empty()) continue;
    deps.logf(fmt::format("Glowdeck provider check: {} is {} ({})", row.ID, row.Status,
                          ReportedProviderMessage(row.Cause)));
  }
}

// The revision is the one the provider had when its check began. The cached setting and the
// readiness record change under settingsMu_ together, so they describe the same result.
void Providers::RecordExactProviderSetup(const std::string& provider, uint64_t revision, const ProviderSetup& setup) {
  const std::string key = TrimLower(provider);
  const tallymeter::ProviderReadiness* row = nullptr;
  for (const auto& r : setup.Providers) {
    if (EqualFold(r.ID, key)) {
      row = &r;
      break;
    }
  }
  if (!row) return;
  const ProviderReadinessRecord record{row->Status, row->Detail, row->Reported, row->SignInURL,
                                       CheckedAtOf(setup, Now())};
  bool stored = false;
  {
    std::lock_guard lock(settingsMu_);
    auto rev = providerRev_.find(provider);
    // A provider that was never switched has no entry and counts as 0. A check begun at revision 1
    // is dropped once a switch has made it 2.
    if ((rev == providerRev_.end() ? 0 : rev->second) != revision) return;  // toggled since the check began
    // Raised before the entry is looked up, so it moves even if the provider is off and nothing
    // gets stored.
    ++revision_;
    for (ProviderSetting& entry : cached_) {
      if (entry.ID != key) continue;
      if (entry.Enabled) {
        entry.Health = HealthForReadinessStatus(record.Status);
        entry.Service = tallymeter::kServiceUnknown;
        entry.Reported = record.Reported;
        entry.SignInURL = record.SignInURL;
        at_ = Now();
        // Taken inside settingsMu_, the same order as in SwitchProvider; the reverse order
        // elsewhere could deadlock.
        std::lock_guard readiness(providerReadinessMu_);
        providerReadiness_[key] = record;
        stored = true;
      }
      break;
    }
  }
  // Called after settingsMu_ is released, so the callback may use the settings without blocking on
  // itself.
  if (stored && record.Status == tallymeter::kStatusReady && deps.wakeDisplayStream) deps.wakeDisplayStream();
}

std::optional<ProviderReadinessRecord> Providers::ProviderReadinessFor(std::string_view provider) {
  std::lock_guard lock(providerReadinessMu_);
  auto it = providerReadiness_.find(TrimLower(provider));
  if (it == providerReadiness_.end()) return std::nullopt;
  return it->second;
}

uint64_t Providers::CurrentProviderRevision(const std::string& provider) {
  std::lock_guard lock(settingsMu_);
  auto it = providerRev_.find(provider);
  return it == providerRev_.end() ? 0 : it->second;
}

void Providers::NoteBrowserSignInRead(const std::string& provider, Time at) {
  std::lock_guard lock(browserSignInReadMu_);
  browserSignInReadAt_[provider] = at;
}

// Says whether a recent browser sign-in read still leaves the provider's state open. Without a
// record newer than the read it does; with one, the status, service and health decide.
bool Providers::BrowserSignInReadBeingChecked(Time now, const std::optional<ProviderReadinessRecord>& record,
                                              const ProviderSetting& setting) {
  Time read_at;
  {
    std::lock_guard lock(browserSignInReadMu_);
    auto it = browserSignInReadAt_.find(setting.ID);
    if (it == browserSignInReadAt_.end()) return false;
    read_at = it->second;
  }
  if (now < read_at || now - read_at >= kSignInReadMatters) return false;
  if (!record || record->CheckedAt < read_at) return true;  // the last result predates the sign-in
  // From here the record is at least as new as the read, so a failing status is a real verdict and
  // ends the wait.
  if (record->Status != tallymeter::kStatusReady) return false;
  if (setting.Service == tallymeter::kServiceOutage || setting.Service == tallymeter::kServiceDegraded) return false;
  return setting.Health.empty() || setting.Health == tallymeter::kHealthHealthy ||
         setting.Health == tallymeter::kHealthChecking || setting.Health == tallymeter::kHealthUnavailable;
}

bool Providers::UsageServiceDeliveredSince(std::string_view provider, Time since) {
  if (!deps.loadUsage) return false;
  const Time now = Now();
  const std::optional<daemon::PersistedUsage> usage = deps.loadUsage(now);
  if (!usage) return false;
  const std::string_view wanted = TrimSpaceView(provider);
  for (const auto& snapshot : usage->Providers) {
    // Retained snapshots repeat an earlier reading and prove no new delivery.
    if (!EqualFold(TrimSpaceView(snapshot.Provider), wanted) || snapshot.Retained) continue;
    if (snapshot.CollectedAt < since) continue;
    if (FreshUsableUsageProviderReadiness(now, snapshot)) return true;
  }
  return false;
}

}  // namespace glowdeck::providers
