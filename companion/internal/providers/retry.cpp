// Provider retries, the revision guard of their follow-ups, and the one
// task that restarts or replaces the usage service.
#include <fmt/format.h>

#include <condition_variable>
#include <memory>

#include "base/text.hpp"
#include "providers/service.hpp"

namespace glowdeck::providers {
namespace {

// The one-place queue between a retry's probe task and whoever takes the
// result: the waiting request, or (once it has answered) the follow-up,
// which then runs on the probe task as soon as the result is put.
class RetryResultSlot {
 public:
  explicit RetryResultSlot(CancelFunc wake_waiter) : wake_waiter_(std::move(wake_waiter)) {}

  void Put(ProviderSetup setup) {
    std::function<void(const ProviderSetup&)> follow_up;
    {
      std::lock_guard lock(mu_);
      follow_up = std::move(follow_up_);
      if (!follow_up) value_ = std::move(setup);
    }
    if (follow_up) {
      follow_up(setup);
    } else {
      wake_waiter_();
    }
  }

  // The result when it is there; otherwise hands the result over to
  // follow_up, made by make_follow_up while the slot is held, so no result
  // is taken twice or lost.
  template <class MakeFollowUp>
  std::optional<ProviderSetup> TakeOrLeave(MakeFollowUp make_follow_up) {
    std::lock_guard lock(mu_);
    if (value_) return std::move(value_);
    follow_up_ = make_follow_up();
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::optional<ProviderSetup> value_;                        // guarded by mu_
  std::function<void(const ProviderSetup&)> follow_up_;       // guarded by mu_
  CancelFunc wake_waiter_;
};

}  // namespace

ProviderSetup Providers::Retry(const std::string& raw_provider, std::string_view after) {
  const Time now = Now();
  const std::string provider = TrimLower(raw_provider);
  const bool after_read = after == kAfterBrowserSignInRead;
  if (provider.empty()) {
    auto [limited, cancel] = WithTimeout(background_, kFullRetryLimit);
    ProviderSetup setup = CurrentProviderSetup(limited, true);
    FinishProviderRetry("", 0, false, now, setup);
    return setup;
  }
  if (after_read) NoteBrowserSignInRead(provider, now);
  const uint64_t revision = CurrentProviderRevision(provider);

  // The wait below sleeps on the injected clock until the probe task puts
  // its result, which cancels the sleep.
  auto [wait_ctx, wake_waiter] = WithCancel(background_);
  auto slot = std::make_shared<RetryResultSlot>(wake_waiter);
  const Duration limit = after_read ? kExactCheckAfterSignInLimit : kExactCheckLimit;
  const Time probe_after = after_read ? now : Time{};
  tasks_.Go([this, slot, provider, limit, probe_after] {
    auto [probe_ctx, cancel] = WithTimeout(background_, limit);
    slot->Put(ExactProviderSetupStartedAfter(probe_ctx, provider, probe_after));
  });
  if (deps.sleep) {
    (void)deps.sleep(wait_ctx, kRetryWait);
  } else {
    (void)wait_ctx.Sleep(kRetryWait);
  }

  std::optional<ProviderSetup> in_time = slot->TakeOrLeave([&] {
    const bool marked = MarkExactProviderChecking(provider, revision);
    return [this, provider, revision, after_read, now, marked](const ProviderSetup& setup) {
      FinishProviderRetry(provider, revision, after_read, now, setup);
      if (marked) ReleaseExactChecking(provider);
    };
  });
  if (!in_time) return CheckingProviderSetup(Now());
  FinishProviderRetry(provider, revision, after_read, now, *in_time);
  return std::move(*in_time);
}

void Providers::FinishProviderRetry(const std::string& provider, uint64_t revision, bool after_read, Time since,
                                    const ProviderSetup& setup) {
  if (provider.empty()) {
    FollowProviderRetry(provider, false, since, "", setup);
    return;
  }
  RecordExactProviderSetup(provider, revision, setup);
  std::string label;
  for (const auto& row : setup.Providers) {
    if (EqualFold(row.ID, provider)) {
      label = row.Label;
      break;
    }
  }
  if (deps.providerRetryFollowupHook) deps.providerRetryFollowupHook();
  WhileProviderRevision(provider, revision,
                        [&] { FollowProviderRetry(provider, after_read, since, label, setup); });
}

void Providers::WhileProviderRevision(const std::string& provider, uint64_t revision,
                                      const std::function<void()>& fn) {
  std::lock_guard lock(providerFollowupMu_);
  if (CurrentProviderRevision(provider) != revision) return;
  if (deps.providerFollowupHeldHook) deps.providerFollowupHeldHook();
  fn();
}

void Providers::FollowProviderRetry(const std::string& provider, bool after_read, Time since, std::string_view label,
                                    const ProviderSetup& setup) {
  if (deps.recordProviderSetupEvents) deps.recordProviderSetupEvents(provider, label, setup);
  if (setup.Status != tallymeter::kStatusReady) return;
  if (!provider.empty() && after_read && deps.freshUsageService && !UsageServiceDeliveredSince(provider, since)) {
    // No fresh usage since the sign-in was read: a fresh instance of the
    // usage service picks the new sign-in up.
    RequestUsageServiceReplace(provider, true);
  } else if (!provider.empty() && !after_read && deps.restartUsageService) {
    RequestUsageServiceReplace(provider);
  } else if (deps.wakeDisplayStream) {
    deps.wakeDisplayStream();
  }
}

bool Providers::MarkExactProviderChecking(const std::string& provider, uint64_t revision) {
  std::lock_guard lock(settingsMu_);
  auto rev = providerRev_.find(provider);
  if ((rev == providerRev_.end() ? 0 : rev->second) != revision) return false;
  auto entry = std::ranges::find_if(cached_, [&](const ProviderSetting& s) { return s.ID == provider && s.Enabled; });
  if (entry == cached_.end()) return false;
  entry->Health = tallymeter::kHealthChecking;
  entry->Service = tallymeter::kServiceUnknown;
  entry->Reported.clear();
  entry->SignInURL.clear();
  ++revision_;
  at_ = Now();
  {
    std::lock_guard readiness(providerReadinessMu_);
    providerReadiness_.erase(provider);
  }
  ++exactChecking_[provider];
  return true;
}

void Providers::RequestUsageServiceReplace(const std::string& reason, bool replace) {
  if (replace) usageServiceReplacePending_ = true;
  usageServiceRestartPending_ = true;
  if (bool idle = false; usageServiceRestarting_.compare_exchange_strong(idle, true)) {
    tasks_.Go([this, reason] { ReplaceUsageService(reason); });
  }
}

void Providers::ReplaceUsageService(const std::string& reason) {
  for (;;) {
    if (usageServiceRestartPending_.exchange(false)) {
      const auto* pass = &deps.restartUsageService;
      if (usageServiceReplacePending_.exchange(false) && deps.freshUsageService) pass = &deps.freshUsageService;
      if (*pass) {
        auto [limited, cancel] = WithTimeout(background_, kUsageServicePassLimit);
        if (Status s = (*pass)(limited); !s) {
          Log(fmt::format("Glowdeck usage service restart after checking {} failed: {}", reason, s.error().Message()));
        }
      }
      continue;
    }
    usageServiceRestarting_ = false;
    bool idle = false;
    // A request that came in after the last pass but before the flag was
    // cleared found a runner still set; serve it unless another task has
    // taken over.
    if (!usageServiceRestartPending_ || !usageServiceRestarting_.compare_exchange_strong(idle, true)) break;
  }
  if (deps.wakeDisplayStream) deps.wakeDisplayStream();
}

}  // namespace glowdeck::providers
