// The background usage collector: the display worker's only source of usage.
// One loop task reads every provider's usage every 30 to 60 s (through the
// usage tool's dashboard server when one is supervised, else through its
// command line), keeps one snapshot per provider in memory and in
// provider-snapshots.json, and hands the display cycle ready readings with
// freshness flags, so a cycle never waits for the usage tool. Beside it, at
// most one token-statistics scan task merges token counts and cost history,
// and the busy detection reports a host starved of memory while the usage
// tool stays silent.
//
// Threading and lifetime: the collector owns its loop task (Start/Stop) and
// its scan task; both are cancelled and joined by Stop and by the
// destructor, so neither outlives the object. mu_ guards the snapshot state;
// tokenStatsMu_ the scan state; mu_ is taken before tokenStatsMu_, and no
// callback (logger, recorder, busy report, wake hooks) runs under either.
// The read operations are safe from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/usage_files.hpp"
#include "daemon/worker.hpp"

namespace glowdeck::daemon {

struct FirstCollectState {
  bool done = false;
  bool started = false;
  bool warmupSet = false;
  bool warming = false;  // not done, a warm-up window exists and now is before its end
  bool ended = false;    // the first collection ran to its end, whatever it found
  std::optional<Error> lastFetchErr;
};

class ProviderCollector {
 public:
  // deps as the worker holds them (empty fetchers stay unused); reads the
  // tunables and the snapshot file.
  ProviderCollector(const RuntimeDeps& deps, const Options& options);
  ~ProviderCollector();
  ProviderCollector(const ProviderCollector&) = delete;
  ProviderCollector& operator=(const ProviderCollector&) = delete;

  // Set by the worker before Start.
  void SetWake(WakeSignalPtr wake) { wake_ = std::move(wake); }
  void SetAfterWakeCollect(std::function<void()> fn) { afterWakeCollect_ = std::move(fn); }
  void SetAfterFirstCollect(std::function<void()> fn) { afterFirstCollect_ = std::move(fn); }

  // Runs Run in a task of the collector's own until ctx ends or Stop.
  void Start(const Context& ctx);
  // Cancels the loop and any scan and waits for both.
  void Stop();

  // The collection loop; returns when ctx ends, after the scan has ended.
  void Run(const Context& ctx);
  void CollectOnce(const Context& ctx);

  // Readings for a display cycle, in provider order, expired as of now.
  std::vector<tallymeter::ParsedFrame> ProviderFrames(Time now) const;
  FirstCollectState FirstCollectStateAt(Time now) const;
  // Blocks until the first collection has ended (true) or ctx ends (false).
  bool WaitFirstCollectEnded(const Context& ctx) const;
  // (enabled, known) by the last applied inventory.
  std::pair<bool, bool> ProviderEnabledByInventory(std::string_view provider) const;
  // (off, sure): an answer only while the inventory is known and at most
  // one read of it was missed; sure when the last read succeeded.
  std::pair<bool, bool> ProviderOffByInventory(std::string_view provider) const;
  void PersistIfNeeded(Time now);

  // ---- Token statistics scan ----
  // Starts a scan when one is due; true when it started.
  bool RequestTokenStatsScan(const Context& ctx);
  void ShutdownTokenStatsScan();
  void CollectTokenStatsOnce(const Context& ctx);

  // ---- Busy detection ----
  void NoteFetchResult(Time t, const std::optional<Error>& err);
  bool IsSystemBusy() const;
  SystemBusyPtr SystemBusyReport() const;

  std::vector<std::string> Order() const;
  Duration interval() const { return interval_; }
  Duration timeout() const { return timeout_; }
  Duration snapshotMaxAge() const { return snapshotMaxAge_; }
  Duration activityPoll() const { return activityPoll_; }

 private:
  struct FetchOutcome {
    std::vector<tallymeter::ParsedFrame> readings;
    std::string source;
    std::optional<Error> err;
  };
  FetchOutcome FetchProvidersForCollect(const Context& ctx, Time t0);
  bool ServeBeingReplaced(const Error& err, Time t1) const;
  void BeginFirstCollect(Time t0);
  void NoteInventoryReadLocked(bool read);
  bool ApplyProviderInventoryLocked(const std::vector<tallymeter::ProviderSetting>& inventory);
  void StoreReadingLocked(const tallymeter::ParsedFrame& reading, Time t0, Time t1, bool inventory_read,
                          std::vector<std::string>& provider_error_changes, int& succeeded);
  std::vector<std::string> OrderedKeysLocked() const;
  void FinishTokenStatsScan();
  // Until when a scan stays held by its cooldown; none when one is running
  // or would start now (or there is no scan at all: then never).
  std::optional<MonoTime> TokenStatsHeldUntilLocked() const;
  // The first activity tick at which RequestTokenStatsScan can start a
  // scan: next_tick itself unless a cooldown holds it past that.
  MonoTime NextTokenStatsTick(MonoTime next_tick);
  std::pair<TokenStatsMap, tallymeter::ProviderTokenStatsReport> FetchTokenStatsWithReport(const Context& ctx);
  void LogTokenStatsReport(int accepted, const tallymeter::ProviderTokenStatsReport& report) const;
  Time Now() const { return deps_.Now(); }
  // Schedules (ticks, cooldowns) run on this, wall time stamps readings.
  MonoTime Mono() const { return deps_.ClockRef().Monotonic(); }

  RuntimeDeps deps_;
  std::string home_;
  tallymeter::DashboardServePtr dashboard_;
  std::string transportName_;
  Duration interval_{};
  Duration activityPoll_{};
  Duration timeout_{};
  Duration snapshotMaxAge_{};
  Duration warmupWindow_{};
  Duration persistInterval_ = std::chrono::seconds(60);
  WakeSignalPtr wake_;
  std::function<void()> afterWakeCollect_;
  std::function<void()> afterFirstCollect_;

  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;
  Time warmupUntil_{};
  SnapshotMap providers_;
  std::string lastPersistedRaw_;
  Time lastPersistedAt_{};
  bool inventoryKnown_ = false;
  std::set<std::string> inventoryEnabled_;
  std::set<std::string> inventoryDisabled_;
  int inventoryMissedReads_ = 0;
  bool firstCollectStarted_ = false;
  bool firstCollectDone_ = false;
  std::optional<Error> lastFetchErr_;
  std::optional<MonoTime> fetchFailingSince_;  // monotonic: how long, not when
  SystemBusyPtr systemBusy_;
  std::map<std::string, std::string> providerErrors_;
  std::optional<CollectorCycle> lastCycle_;
  std::map<std::string, std::string> tokenHistoryPrints_;
  std::map<std::string, bool> tokenHistoryRead_;

  std::mutex tokenStatsMu_;
  std::condition_variable tokenStatsDone_;
  bool tokenStatsRunning_ = false;
  CancelFunc tokenStatsCancel_;
  std::thread tokenStatsThread_;
  Duration tokenStatsCooldown_ = std::chrono::seconds(300);
  std::optional<MonoTime> tokenStatsLastCompleted_;  // monotonic: a cooldown is a schedule
  bool tokenStatsSettled_ = false;
  bool tokenStatsRescan_ = false;
  bool tokenStatsFailed_ = false;

  mutable std::mutex firstEndedMu_;
  mutable std::condition_variable firstEndedCv_;
  bool firstEnded_ = false;  // guarded by firstEndedMu_

  std::mutex loopMu_;
  CancelFunc loopCancel_;
  std::thread loop_;
};

// The operations a display cycle calls, for a collector that may be absent:
// then empty answers, and the first collection counts as done.
std::vector<tallymeter::ParsedFrame> ProviderFrames(const ProviderCollector* c, Time now);
FirstCollectState FirstCollectStateOf(const ProviderCollector* c, Time now);
std::pair<bool, bool> ProviderEnabledByInventory(const ProviderCollector* c, std::string_view provider);
std::pair<bool, bool> ProviderOffByInventory(const ProviderCollector* c, std::string_view provider);
bool IsSystemBusy(const ProviderCollector* c);

// ---- Pure rules of the collector, exposed for tests ----

// Readings' keys (Provider, else the frame's provider) in order, unique.
std::vector<std::string> ProviderOrderFromFrames(const std::vector<tallymeter::ParsedFrame>& readings);
// first, then rest; normalised, unique.
std::vector<std::string> MergeProviderOrder(const std::vector<std::string>& first,
                                            const std::vector<std::string>& rest);
// Snapshots from before usage windows existed gain "session" and "weekly"
// windows made from their percentages.
void MigrateLegacySnapshotUsageWindows(SnapshotMap& snapshots);
// Each daily entry as "<day>:<tokens>;", today's reduced by the latest
// session's tokens (so a growing session alone keeps the print).
std::string TokenHistoryFingerprint(const tallymeter::ProviderCostUsage* cost, Time now);
// When the new reading has no token statistics, take them from previous
// while those are fresh.
void CarryForwardSnapshotTokenStats(ProviderSnapshot& snapshot, Time now, Duration max_age,
                                    const ProviderSnapshot& previous);
// Zero without token statistics; else the observed time, the cost's time or
// t0.
Time ParsedTokenStatsCollectedAt(Time t0, const tallymeter::ParsedFrame& reading);
// The usage tool did not answer: a request or network failure, an
// unexpected end of input, a deadline, or no dashboard server.
bool EngineSilent(const Error& err);
// Go's Duration.Round.
Duration RoundDuration(Duration d, Duration m);

}  // namespace glowdeck::daemon
