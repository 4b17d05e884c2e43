// The providers of the local API: one Providers object per server, between
// the provider routes and the usage tool (its inventory, health probe and
// setup probes) and the display worker's stored usage.
//
// It keeps, in memory only:
// - the provider settings cache: the usage tool's provider list with each
//   provider's health, fresh for 10 s; the inventory is read on the
//   request's path, the slow health probe in one background refresh whose
//   result is dropped when anything changed meanwhile (revisions), and which
//   leaves alone a provider under an exact check;
// - an inventory copy for the usage route, which never waits for the
//   settings lock and at most 2 s for the usage tool;
// - the last full setup probe (30 s), which the status route reads without
//   ever waiting for a probe;
// - exact probes of one provider, one run per provider shared by every
//   caller that accepts its start time, and their readiness records;
// - browser sign-in read times;
// - the provider retry and the coalesced restart or replacement of the
//   usage tool's service.
//
// Lock order: providerFollowupMu, then a retry's result slot, then the
// settings lock, then one of the inventory lock, the readiness lock or the
// browser sign-in read lock. The setup-cache lock and the exact-probe lock
// are never held together with another of these. The settings lock is held
// while the inventory command runs; probes run outside every lock.
//
// Background tasks run on threads of their own under a context that the
// destructor cancels before it waits for them. Function fields are filled
// by the constructor with the real operations; tests replace them before
// use, and they are not changed while calls run. Each may be unset; the
// operations say what an unset one means.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/single_flight.hpp"
#include "providers/descriptors.hpp"
#include "providers/fresh_usage.hpp"
#include "providers/preferences.hpp"
#include "providers/tasks.hpp"
#include "providers/usage_view.hpp"
#include "tallymeter/dashboard/serve_supervisor.hpp"
#include "tallymeter/provider_setting.hpp"
#include "tallymeter/setup_probe.hpp"

namespace glowdeck::providers {

using tallymeter::ProviderSetting;
using tallymeter::ProviderSetup;
using SettingsList = std::vector<ProviderSetting>;

// How long things stay fresh, and how long each background run may take.
inline constexpr Duration kSettingsFreshFor = std::chrono::seconds(10);
inline constexpr Duration kUsageInventoryWait = std::chrono::seconds(2);
inline constexpr Duration kHealthRefreshLimit = std::chrono::seconds(50);
inline constexpr Duration kSetupCacheFreshFor = std::chrono::seconds(30);
inline constexpr Duration kForcedSetupReuse = std::chrono::seconds(1);
inline constexpr Duration kStatusRefreshLimit = std::chrono::seconds(50);
inline constexpr Duration kSignInReadMatters = std::chrono::seconds(180);
inline constexpr Duration kUsageServiceRecentFor = std::chrono::seconds(180);
// A one-provider retry answers within this; the Control Center waits 60 s.
inline constexpr Duration kRetryWait = std::chrono::seconds(50);
inline constexpr Duration kExactCheckLimit = std::chrono::seconds(100);
inline constexpr Duration kExactCheckAfterSignInLimit = std::chrono::seconds(200);
inline constexpr Duration kFullRetryLimit = std::chrono::seconds(50);
inline constexpr Duration kUsageServicePassLimit = std::chrono::seconds(30);

// The only meaningful value of a retry's "after".
inline constexpr std::string_view kAfterBrowserSignInRead = "browser-sign-in-read";

// The outcome of the last exact probe of one provider.
struct ProviderReadinessRecord {
  std::string Status;
  std::string Detail;
  std::string Reported;
  std::string SignInURL;
  Time CheckedAt{};

  bool operator==(const ProviderReadinessRecord&) const = default;
};

// The answer of the retry route.
struct ProviderSetupResponse {
  bool OK = true;
  ProviderSetup Setup;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("ok", &ProviderSetupResponse::OK), F("providerSetup", &ProviderSetupResponse::Setup)};
  }
};

// "checking" now, with no engine state and no rows.
ProviderSetup CheckingProviderSetup(Time now);
// "setup_required" with one "timeout" row for provider: a waiter whose time
// ran out before the probe finished.
ProviderSetup TimedOutExactProviderSetup(std::string_view provider, Time now);
// The cached health a row status stands for.
std::string HealthForReadinessStatus(std::string_view status);

// The usage answer narrowed to the providers the inventory has turned on;
// an empty inventory or answer leaves it as it is.
UsageResponse FilterDisabledProviders(const SettingsList& inventory, UsageResponse answer);

// The answer to a failed settings read: (code, message, next action).
struct PreferencesReadErrorAnswer {
  std::string_view code;
  std::string_view message;
  std::string_view nextAction;
};
PreferencesReadErrorAnswer PreferencesReadError(const Error& err);

struct ProvidersDeps {
  std::function<Time()> now;
  // Waits on the same clock as now; the retry's 50 s wait runs on it.
  std::function<Status(const Context&, Duration)> sleep;
  // Full read with health, and the fast inventory read without.
  std::function<Result<SettingsList>(const Context&)> load;
  std::function<Result<SettingsList>(const Context&)> loadInventory;
  // Turns a provider on or off in the usage tool's own configuration.
  std::function<Status(const Context&, const std::string& provider, bool enabled)> set;
  // Drops the usage tool's own cached inventory answer.
  std::function<void()> forgetInventory;
  std::function<ProviderSetup(const Context&, std::string_view home)> probeProviderSetup;
  std::function<ProviderSetup(const Context&, std::string_view home, std::string_view provider)> probeExactProvider;
  // The display worker's stored usage; unset without a display worker.
  LoadUsageFunc loadUsage;
  std::function<void()> wakeDisplayStream;
  std::function<void(std::string_view line)> logf;
  std::function<Status(const Context&)> restartUsageService;
  std::function<Status(const Context&)> freshUsageService;
  std::function<tallymeter::DashboardServeInfo()> usageServiceInfo;
  // Setup events of a provider check (the local API core records them).
  std::function<void(std::string_view provider, std::string_view label, const ProviderSetup&)>
      recordProviderSetupEvents;
  // Test seams of the retry follow-up; unset in the product.
  std::function<void()> providerRetryFollowupHook;
  std::function<void()> providerFollowupHeldHook;
};

class Providers {
 public:
  // home is handed to the probes. The real operations are bound; loadUsage,
  // the display wake, the log, the usage service functions and the setup
  // events are left for the host.
  explicit Providers(std::string home);
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;
  // Cancels the background tasks and waits for them.
  ~Providers();

  ProvidersDeps deps;

  // ---- Settings cache ---------------------------------------------------------

  // The provider settings, from the cache while it is fresh, else read from
  // the usage tool (which may start the health refresh). A failed read
  // leaves the cache as it was.
  [[nodiscard]] Result<SettingsList> CachedProviderSettings(const Context& ctx);
  // The next settings read goes to the usage tool; the cached health still
  // carries over into it.
  void ForgetProviderPreferences();
  // The inventory for the usage route: never an error, possibly empty; never
  // waits for the settings lock, at most 2 s for the usage tool.
  SettingsList ProviderInventoryForUsage(const Context& ctx);
  // ProviderInventoryForUsage on a task of its own, so the caller can read
  // other things meanwhile; the task hands its answer over and never waits
  // for anyone to take it.
  std::shared_future<SettingsList> ProviderInventoryForUsageAsync();
  void CacheProviderInventory(const SettingsList& list);
  // The usage tool's service was (re)started after t and less than 180 s
  // before now.
  bool UsageServiceStartedAfter(Time now, Time t);
  // Ends one exact check of provider.
  void ReleaseExactChecking(const std::string& provider);

  // ---- Setup and readiness ----------------------------------------------------

  // The full setup, probing when the cache is 30 s old (1 s with force);
  // waits while another full probe runs. Reconciled with fresh usage.
  ProviderSetup CurrentProviderSetup(const Context& ctx, bool force);
  // The full setup without ever waiting for a probe: the cache while it is
  // fresh; "checking" while a probe runs; once expired, the stale cache (or
  // "checking") while one background refresh starts.
  ProviderSetup ProviderSetupForStatus();
  // The result of an exact probe of provider that started at or after
  // `after` (zero: any in progress); the timed-out setup when ctx ends first.
  ProviderSetup ExactProviderSetupStartedAfter(const Context& ctx, const std::string& provider, Time after);
  // Stores an exact result as the provider's readiness record and health,
  // unless the provider was turned on or off after revision was read.
  void RecordExactProviderSetup(const std::string& provider, uint64_t revision, const ProviderSetup& setup);
  std::optional<ProviderReadinessRecord> ProviderReadinessFor(std::string_view provider);
  uint64_t CurrentProviderRevision(const std::string& provider);
  void NoteBrowserSignInRead(const std::string& provider, Time at);
  // The provider is still being checked after a browser sign-in read.
  bool BrowserSignInReadBeingChecked(Time now, const std::optional<ProviderReadinessRecord>& record,
                                     const ProviderSetting& setting);
  // The usage service delivered fresh usable usage of provider, collected at
  // or after since.
  bool UsageServiceDeliveredSince(std::string_view provider, Time since);
  void LogProviderCheckCauses(const ProviderSetup& setup);

  // ---- Descriptors ------------------------------------------------------------

  // The on/off descriptor of each setting, in the same order, with the
  // provider's health. Takes the readiness and sign-in read locks briefly,
  // never the settings lock.
  std::vector<PreferenceDescriptor> ProviderDescriptors(const SettingsList& settings);

  // ---- Sign-in (signin.cpp) ------------------------------------------------

  // The browser sign-in page of provider: the one its exact check reported
  // within the last 300 s, else the one the cached settings name while they
  // still say browser sign-in; "" when none. A page CheckBrowserURL refuses
  // counts as none and is logged. Takes the readiness lock, then, apart, the
  // settings lock.
  std::string ProviderSignInURL(std::string_view provider);

  // ---- Provider on/off ----------------------------------------------------------

  // A provider switched through the usage tool: its descriptor as it now
  // stands and its new on/off revision.
  struct ProviderSwitch {
    PreferenceDescriptor item;
    uint64_t revision = 0;
  };
  // Turns the provider of the setting id ("tallymeter.providers.<id>.enabled")
  // on or off under providerFollowupMu and the settings lock, which are held
  // while the usage tool's command runs. On success the cache shows the
  // provider as "checking" and its revision and readiness are reset; on
  // failure nothing changes. ErrPreferenceNotFound when no cached provider
  // has that setting id.
  [[nodiscard]] Result<ProviderSwitch> SwitchProvider(const Context& ctx, std::string_view id, bool enabled);
  // The check of a provider just turned on, in the background: its verdict
  // and setup events count only while revision is still the provider's.
  void VerifyEnabledProvider(const std::string& provider, const std::string& label, uint64_t revision);

  // ---- Retry ------------------------------------------------------------------

  // The retry route's work. provider is normalised here; after is the raw
  // "after" value. Waits at most 50 s for a one-provider check, then answers
  // "checking" and finishes the check in the background.
  ProviderSetup Retry(const std::string& provider, std::string_view after);
  void FinishProviderRetry(const std::string& provider, uint64_t revision, bool after_read, Time since,
                           const ProviderSetup& setup);
  // Runs fn under providerFollowupMu only while provider's revision is still
  // revision.
  void WhileProviderRevision(const std::string& provider, uint64_t revision, const std::function<void()>& fn);
  void FollowProviderRetry(const std::string& provider, bool after_read, Time since, std::string_view label,
                           const ProviderSetup& setup);
  // Shows provider as being checked while a slow check runs; false when it
  // was toggled since revision or is not cached as on.
  bool MarkExactProviderChecking(const std::string& provider, uint64_t revision);
  // Asks for a restart (or, with replace, a fresh instance) of the usage
  // service; requests during a running pass are served by one more pass.
  void RequestUsageServiceReplace(const std::string& reason, bool replace = false);

  // ---- For tests --------------------------------------------------------------

  // Waits for every background task started so far (and those they start).
  void WaitForBackgroundTasks() { tasks_.Wait(); }
  int ExactChecking(const std::string& provider);
  uint64_t SettingsRevision();
  // Copies of the cached list and its time, as they are.
  std::pair<SettingsList, Time> CachedSettingsState();
  // Holds the settings lock until the returned lock is released, as a slow
  // on/off write would.
  std::unique_lock<std::mutex> HoldSettingsLock() { return std::unique_lock(settingsMu_); }
  // Bumps provider's on/off revision, as an on/off write does.
  void BumpProviderRevision(const std::string& provider);
  const SingleFlight<ProviderSetup>& exactProbes() const { return exactProbes_; }

 private:
  Time Now() const;
  // Caller holds settingsMu_.
  Result<SettingsList> ProviderSettingsLocked(const Context& ctx);
  bool StartProviderHealthRefreshLocked();
  void RunHealthRefresh(uint64_t revision);
  void ReplaceUsageService(const std::string& reason);
  void Log(std::string_view line) const;
  PreferenceHealth ProviderHealthOf(Time now, const ProviderSetting& setting, const ProviderUsageFacts& facts);

  std::string home_;
  Context background_ = Context::Background();  // ends when the object does
  CancelFunc cancelBackground_;

  // The provider settings lock and what it guards.
  std::mutex settingsMu_;
  Time at_{};  // zero: forgotten
  SettingsList cached_;
  uint64_t revision_ = 0;
  std::map<std::string, uint64_t> providerRev_;
  std::map<std::string, int> exactChecking_;
  bool healthRefresh_ = false;

  std::mutex inventoryMu_;
  Time inventoryAt_{};
  SettingsList inventory_;

  // Held for the whole of a full probe.
  std::mutex providerSetupMu_;
  ProviderSetup providerSetupCache_;
  Time providerSetupCachedAt_{};  // zero: no cache
  std::atomic<bool> providerSetupRefresh_{false};

  SingleFlight<ProviderSetup> exactProbes_;

  std::mutex providerReadinessMu_;
  std::map<std::string, ProviderReadinessRecord> providerReadiness_;

  std::mutex browserSignInReadMu_;
  std::map<std::string, Time> browserSignInReadAt_;

  std::mutex providerFollowupMu_;
  std::atomic<bool> usageServiceRestarting_{false};
  std::atomic<bool> usageServiceRestartPending_{false};
  std::atomic<bool> usageServiceReplacePending_{false};

  // Last: destroyed (waited for) first, while the state above still exists.
  Tasks tasks_;
};

}  // namespace glowdeck::providers
