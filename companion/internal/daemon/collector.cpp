/*
 * Keeps the latest usage snapshot of each provider in memory and on disk, so that readers get an
 * answer without waiting for a fetch. A loop thread runs CollectOnce at each interval and on a
 * wake: it fetches readings and the inventory, stores them, persists the result and judges whether
 * the system is busy. A second, short-lived thread scans token statistics and writes them into the
 * same snapshots. mu_ guards the snapshots and what readers see, tokenStatsMu_ the state of the
 * scan; where both are held, mu_ is taken first. A failed round leaves the old snapshots in place,
 * marked Retained, and their age is judged when they are read.
 */
#include "daemon/collector.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "httpclient/client.hpp"
#include "tallymeter/provider_status.hpp"

namespace glowdeck::daemon {

namespace tm = tallymeter;
using std::chrono::seconds;

namespace {

// How long after the start of a server replacement its silence is excused; see ServeBeingReplaced.
constexpr Duration kServeReplaceGrace = seconds(15);
// Intervals of unbroken silence before the system load is looked at: with a 60 s interval, 180 s.
constexpr int kBusyAfterIntervals = 3;

// The reading's own provider wins and the frame's is the fallback. The result is empty when
// neither gives a key.
std::string ReadingKey(const tm::ParsedFrame& r) {
  std::string key = NormalizeProviderKey(r.Provider);
  return key.empty() ? NormalizeProviderKey(r.Frame.Provider) : key;
}

// Totals that are known count as statistics even when they are all zero.
bool FrameHasTokenStats(const protocol::Frame& raw) {
  protocol::Frame f = protocol::Normalize(raw);
  return f.TokenTotalsKnown || f.SessionTokens > 0 || f.WeekTokens > 0 || f.TotalTokens > 0;
}

}  // namespace

// ---- Pure rules -----------------------------------------------------------------

std::vector<std::string> ProviderOrderFromFrames(const std::vector<tm::ParsedFrame>& readings) {
  std::vector<std::string> keys;
  for (const auto& r : readings) keys.push_back(ReadingKey(r));
  return UniqueProviderKeys(keys);
}

std::vector<std::string> MergeProviderOrder(const std::vector<std::string>& first,
                                            const std::vector<std::string>& rest) {
  std::vector<std::string> all = first;
  all.insert(all.end(), rest.begin(), rest.end());
  return UniqueProviderKeys(all);
}

// Builds the window list for snapshots that carry only the plain session and weekly figures. The
// frame has a single reset time, which goes to the session: Session 40, Weekly 10 and ResetSec
// 3600 become a session window of 40 with 3600 and a weekly one of 10 with 0. Frames that already
// have windows or slots, or no usage, are left alone.
void MigrateLegacySnapshotUsageWindows(SnapshotMap& snapshots) {
  for (auto& [key, s] : snapshots) {
    protocol::Frame& f = s.Frame;
    if (!f.UsageWindows.empty() || !f.UsageSlots.empty() || f.UsageUnavailable) continue;
    std::vector<protocol::UsageWindow> windows;
    if (!f.SessionUnavailable) windows.push_back({"session", "Session", f.Session, f.ResetSec});
    if (!f.WeeklyUnavailable) windows.push_back({"weekly", "Weekly", f.Weekly, 0});
    if (windows.empty()) continue;
    f.UsageWindows = std::move(windows);
    f = protocol::Normalize(f);
  }
}

// A text of "day:tokens;" items that two scans can compare to see whether the history has stopped
// changing. No cost record gives an empty text.
std::string TokenHistoryFingerprint(const tm::ProviderCostUsage* cost, Time now) {
  if (!cost) return {};
  std::string today = FormatRFC3339(now).substr(0, 10);
  std::string out;
  for (const auto& day : cost->Daily) {
    int64_t tokens = day.TotalTokens;
    // LatestTokens is taken off today's total so that it does not alter the print: 1500 with 500
    // latest counts as 1000. The result is held at zero when the latest figure is the larger one.
    if (day.Day == today) tokens = std::max<int64_t>(0, tokens - cost->LatestTokens);
    out += fmt::format("{}:{};", day.Day, tokens);
  }
  return out;
}

// Fills a new snapshot that has no token statistics of its own from the previous one, unless those
// have passed max_age.
void CarryForwardSnapshotTokenStats(ProviderSnapshot& s, Time now, Duration max_age, const ProviderSnapshot& prev) {
  const protocol::Frame& f = s.Frame;
  bool has_own = f.TokenTotalsKnown || f.SessionTokens >= 1 || f.WeekTokens >= 1 || f.TotalTokens >= 1 ||
                 s.Meta.Cost != nullptr;
  if (has_own || !IsLastGoodFreshAt(prev.TokenStatsCollected, now, max_age)) return;
  protocol::Frame pf = protocol::Normalize(prev.Frame);
  s.Frame.SessionTokens = pf.SessionTokens;
  s.Frame.WeekTokens = pf.WeekTokens;
  s.Frame.TotalTokens = pf.TotalTokens;
  s.Frame.TokenTotalsKnown = pf.TokenTotalsKnown;
  s.Meta.Cost = prev.Meta.Cost;
  // The old collection time comes along with the figures. A fresh time here would let the same
  // figures be carried on for ever.
  s.TokenStatsCollected = prev.TokenStatsCollected;
  s.TokenHistorySettled = prev.TokenHistorySettled;
  if (IsZero(s.ActivityObservedAt)) s.ActivityObservedAt = prev.ActivityObservedAt;
}

// The zero time means there are no statistics to date. Otherwise the best known time wins: the
// observed activity, then the cost record's update, then the start of the collection.
Time ParsedTokenStatsCollectedAt(Time t0, const tm::ParsedFrame& reading) {
  if (!FrameHasTokenStats(reading.Frame) && !reading.Meta.Cost) return Time{};
  if (!IsZero(reading.ActivityObservedAt)) return reading.ActivityObservedAt;
  if (reading.Meta.Cost && !IsZero(reading.Meta.Cost->UpdatedAt)) return reading.Meta.Cost->UpdatedAt;
  return t0;
}

// True when no complete answer came back: the request failed, the reply was cut short, time ran
// out or no server was there. An error that the engine itself reported is not silence, and
// NoteFetchResult treats it as healthy.
bool EngineSilent(const Error& err) {
  return As<httpclient::RequestError>(err) != nullptr || Is(err, httpclient::ErrUnexpectedEOF()) ||
         Is(err, DeadlineExceeded()) || Is(err, tm::ErrDashboardServeUnavailable());
}

// Rounds to the nearest multiple of m, with halves going away from zero: 1500 ms to whole seconds
// gives 2 s, and -1500 ms gives -2 s. An m of zero or less returns d unchanged.
Duration RoundDuration(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  auto r = d % m;
  // Rounding away from zero saturates, as the largest durations have no
  // rounded neighbour.
  if (d < Duration::zero()) {
    // The remainder has the sign of d, so it is turned positive to compare it with m.
    r = -r;
    if (r + r < m) return d + r;
    if (d >= Duration::min() + (m - r)) return d - (m - r);
    return Duration::min();
  }
  if (r + r < m) return d - r;
  if (d <= Duration::max() - (m - r)) return d + (m - r);
  return Duration::max();
}

// ---- Construction and lifetime ----------------------------------------------------

ProviderCollector::ProviderCollector(const RuntimeDeps& deps, const Options& options) : deps_(deps) {
  const EnvLookup& env = deps_.env ? deps_.env : ProcessEnv();
  if (deps_.homeDir) {
    if (auto home = deps_.homeDir()) home_ = *home;
  }
  dashboard_ = deps_.dashboard ? deps_.dashboard : options.Dashboard;
  transportName_ = TrimSpace(ToLower(deps_.transportName));
  if (transportName_.empty()) transportName_ = "usb";
  order_ = CollectorProviderOrder(env);
  Duration worker_interval = deps_.interval > Duration::zero() ? deps_.interval : options.Interval;
  interval_ = CollectorInterval(worker_interval, env);
  activityPoll_ = ActivityPoll(env);
  timeout_ = FetchTimeout(env);
  snapshotMaxAge_ = ProviderSnapshotMaxAge(env);
  warmupWindow_ = CollectorWarmupMaxAge(env);
  // A provisional end, moved by BeginFirstCollect to count from the first collection. A single run
  // has no warm-up and leaves it zero.
  if (!options.Once) warmupUntil_ = Now() + warmupWindow_;
  // Starting from the report already in force keeps NoteFetchResult from announcing the same busy
  // state as a new one.
  if (deps_.currentSystemBusy) systemBusy_ = deps_.currentSystemBusy();
  // Snapshots of any age are taken in, as ProviderFrames marks old ones stale when they are read.
  // The comparison text is made after the migration, so the migration alone does not count as a
  // change to write.
  if (auto stored = LoadPersistedProviderSnapshotsAnyAge(home_)) {
    MigrateLegacySnapshotUsageWindows(stored->snapshots);
    providers_ = std::move(stored->snapshots);
    lastPersistedAt_ = stored->savedAt;
    if (std::string raw = EncodeProviderSnapshotsForCompare(providers_); !raw.empty()) lastPersistedRaw_ = raw;
  }
}

ProviderCollector::~ProviderCollector() { Stop(); }

void ProviderCollector::Start(const Context& ctx) {
  std::lock_guard lock(loopMu_);
  // A loop that ended because its context did is still joinable, so Stop must come before another
  // Start.
  if (loop_.joinable()) return;
  auto [run_ctx, cancel] = WithCancel(ctx);
  loopCancel_ = cancel;
  loop_ = std::thread([this, run_ctx] { Run(run_ctx); });
}

// The handle is moved out under the lock and joined outside it, so a second Stop finds nothing to
// join. It must not be called from the loop thread, for instance by a callback, since a thread
// cannot join itself.
void ProviderCollector::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(loopMu_);
    if (loopCancel_) loopCancel_();
    loop = std::move(loop_);
  }
  if (loop.joinable()) loop.join();
  // Run ends its scan on the way out; this call covers the case where no loop was running.
  ShutdownTokenStatsScan();
}

// ---- The loop ----------------------------------------------------------------------

void ProviderCollector::Run(const Context& ctx) {
  // A scan thread uses this object, so whichever way Run returns, the scan is cancelled and waited
  // for.
  struct ScanShutdown {
    ProviderCollector* c;
    ~ScanShutdown() { c->ShutdownTokenStatsScan(); }
  } scan_shutdown{this};

  CollectOnce(ctx);
  bool waiting_for_dashboard = false;
  if (dashboard_) {
    auto frames = ProviderFrames(Now());
    // Without a single fresh reading, the activity ticks below also watch for the dashboard server
    // to come up.
    waiting_for_dashboard = std::none_of(frames.begin(), frames.end(), [](const auto& f) { return !f.Stale; });
  }
  RequestTokenStatsScan(ctx);

  // Ticks are counted on the monotonic clock: a step of the wall clock
  // neither stops collections nor hurries them.
  Clock& clock = deps_.ClockRef();
  MonoTime start = Mono();
  MonoTime next_interval = start + interval_;
  MonoTime next_activity = start + activityPoll_;
  // Ticks missed while a collection ran are coalesced into one, as a
  // ticker with a one-slot channel does.
  auto advance = [](MonoTime& next, Duration period, MonoTime now) {
    // A period of zero would keep the loop below from ending. With next at 10 s, a period of 5 s
    // and now at 23 s, next becomes 25 s.
    if (period <= Duration::zero()) period = seconds(1);
    while (next <= now) next += period;
  };
  auto on_wake = [&] {
    CollectOnce(ctx);
    RequestTokenStatsScan(ctx);
    if (afterWakeCollect_) afterWakeCollect_();
  };

  while (!ctx.Done()) {
    MonoTime now = Mono();
    // One piece of work is done per pass, and the clock is read again after it, since a collection
    // can outlast several ticks.
    if (now >= next_interval) {
      advance(next_interval, interval_, now);
      CollectOnce(ctx);
      RequestTokenStatsScan(ctx);
      continue;
    }
    if (wake_ && wake_->TryTake()) {
      on_wake();
      continue;
    }
    if (now >= next_activity) {
      advance(next_activity, activityPoll_, now);
      // Collects as soon as the server is healthy instead of at the next interval. This happens
      // once, whatever that collection brings; after it the normal interval applies.
      if (waiting_for_dashboard && dashboard_) {
        auto info = dashboard_->Info();
        if (info.Running && info.Healthy) {
          CollectOnce(ctx);
          waiting_for_dashboard = false;
        }
      }
      RequestTokenStatsScan(ctx);
      continue;
    }
    // Ticks that would find nothing to do are slept through: past the wait
    // for the server, a tick only starts a token scan once it is due.
    const MonoTime next_tick = waiting_for_dashboard ? next_activity : NextTokenStatsTick(next_activity);
    // next_tick can be MonoTime::max(), so the smaller time is picked before now is subtracted.
    // Both times lie after now at this point, which makes the wait positive.
    Duration wait = std::min(next_interval, next_tick) - now;
    switch (WakeSignal::Wait(ctx, clock, wait, wake_.get())) {
      case WakeSignal::WaitResult::kEnded:
        return;
      case WakeSignal::WaitResult::kWoken:
        on_wake();
        break;
      // The top of the loop finds out which tick is due.
      case WakeSignal::WaitResult::kTimer:
        break;
    }
  }
}

// ---- One collection -------------------------------------------------------------------

void ProviderCollector::BeginFirstCollect(Time t0) {
  // Moves the warm-up to start with the first collection, so that time spent between construction
  // and Start does not use it up. Later calls change nothing.
  std::unique_lock lock(mu_);
  if (firstCollectStarted_) return;
  firstCollectStarted_ = true;
  if (!IsZero(warmupUntil_)) warmupUntil_ = t0 + warmupWindow_;
}

ProviderCollector::FetchOutcome ProviderCollector::FetchProvidersForCollect(const Context& ctx, Time t0) {
  // With a dashboard configured there is no fallback to fetchProviders: a server that is not
  // running yields the unavailable error, which EngineSilent counts as silence. One that runs but
  // is not yet healthy is still asked.
  if (dashboard_ && deps_.fetchDashboard) {
    auto info = dashboard_->Info();
    if (!TrimSpace(info.Endpoint).empty() && info.Running) {
      auto r = deps_.fetchDashboard(ctx, info, t0);
      if (!r) {
        deps_.Log("collector dashboard-unavailable source=tallymeter-dashboard err={}\n", r.error().Message());
        return {{}, "tallymeter-dashboard", r.error()};
      }
      return {std::move(*r), "tallymeter-dashboard", std::nullopt};
    }
    return {{}, "tallymeter-dashboard", tm::ErrDashboardServeUnavailable()};
  }
  if (deps_.fetchProviders) {
    auto r = deps_.fetchProviders(ctx);
    if (!r) return {{}, "tallymeter-usage-json", r.error()};
    return {std::move(*r), "tallymeter-usage-json", std::nullopt};
  }
  return {{}, "tallymeter-usage-json", NewError("usage provider fetcher unavailable")};
}

// A server replaced 10 s ago excuses a silent round; from 15 s on the silence counts as a failure.
bool ProviderCollector::ServeBeingReplaced(const Error& err, Time t1) const {
  if (!dashboard_ || !EngineSilent(err)) return false;
  Time started = dashboard_->Info().ReplaceStartedAt;
  return !IsZero(started) && t1 - started < kServeReplaceGrace;
}

// Misses are counted only when there is an inventory to read. ProviderOffByInventory uses the
// count to decide how far the last inventory still holds.
void ProviderCollector::NoteInventoryReadLocked(bool read) {
  if (read) {
    inventoryMissedReads_ = 0;
  } else if (deps_.fetchInventory) {
    ++inventoryMissedReads_;
  }
}

// Makes the inventory the authority on which providers exist and in what order. Needs mu_ held
// exclusively. Returns whether the order or the set of snapshots changed.
bool ProviderCollector::ApplyProviderInventoryLocked(const std::vector<tm::ProviderSetting>& inventory) {
  std::vector<std::string> enabled_names, disabled_names;
  for (const auto& entry : inventory) (entry.Enabled ? enabled_names : disabled_names).push_back(entry.ID);
  std::vector<std::string> enabled_list = UniqueProviderKeys(enabled_names);
  std::set<std::string> enabled(enabled_list.begin(), enabled_list.end());
  // A newly enabled provider lifts the hold on token scans, so that its statistics need not wait
  // for the cooldown. The first inventory has nothing to be compared with and asks for no rescan.
  if (inventoryKnown_) {
    bool added = std::any_of(enabled.begin(), enabled.end(), [&](const auto& k) { return !inventoryEnabled_.contains(k); });
    if (added) {
      std::lock_guard scan_lock(tokenStatsMu_);
      tokenStatsRescan_ = true;
    }
  }
  inventoryKnown_ = true;
  inventoryEnabled_ = enabled;
  auto disabled_list = UniqueProviderKeys(disabled_names);
  inventoryDisabled_ = std::set<std::string>(disabled_list.begin(), disabled_list.end());
  bool changed = order_ != enabled_list;
  order_ = enabled_list;
  // Drops snapshots that the inventory does not list as enabled, including those it does not
  // mention. The history mark goes too, so a provider enabled again starts as unread.
  for (auto it = providers_.begin(); it != providers_.end();) {
    if (enabled.contains(it->first)) {
      ++it;
      continue;
    }
    tokenHistoryRead_.erase(it->first);
    it = providers_.erase(it);
    changed = true;
  }
  return changed;
}

// Turns one reading into a snapshot, with mu_ held exclusively. A reading with an error, without a
// key or outside a freshly read inventory stores nothing, and the old snapshot stays as
// CollectOnce marked it. succeeded counts only readings stored with usage.
void ProviderCollector::StoreReadingLocked(const tm::ParsedFrame& reading, Time t0, Time t1, bool inventory_read,
                                           std::vector<std::string>& provider_error_changes, int& succeeded) {
  protocol::Frame frame = protocol::Normalize(reading.Frame);
  std::string key = NormalizeProviderKey(reading.Provider);
  if (key.empty()) key = NormalizeProviderKey(frame.Provider);

  std::string error_text = TrimSpace(frame.Error);
  std::string kind = error_text.empty() ? std::string() : tm::ProviderErrorKind(key, error_text);
  if (!key.empty()) {
    auto prev = providerErrors_.find(key);
    std::string before = prev == providerErrors_.end() ? std::string() : prev->second;
    // Only a change of kind is reported, so an error that repeats each round is logged once, and
    // its end once as "recovered".
    if (kind != before) {
      if (kind.empty()) {
        providerErrors_.erase(key);
      } else {
        providerErrors_[key] = kind;
      }
      provider_error_changes.push_back(key + "=" + (kind.empty() ? std::string("recovered") : kind));
    }
  }
  if (!error_text.empty() || key.empty() || (inventory_read && !inventoryEnabled_.contains(key))) return;

  frame.Provider = key;
  Time collected = IsZero(reading.CollectedAt) ? t1 : reading.CollectedAt;
  auto existing = providers_.find(key);

  if (frame.UsageUnavailable) {
    if (existing != providers_.end()) {
      ProviderSnapshot& s = existing->second;
      // A passing gap does not replace good figures while they are still fresh: they stay and are
      // shown as retained. A terminal reading, or figures that are too old, goes on to mark the
      // usage unavailable.
      if (!reading.Terminal && !s.Frame.UsageUnavailable && IsLastGoodFreshAt(s.Collected, t1, snapshotMaxAge_)) {
        s.Retained = true;
        return;
      }
      // Collected keeps the time of the last real reading. The old figures stay in the frame
      // unless the reading is terminal.
      s.Frame.UsageUnavailable = true;
      if (reading.Terminal) s = SnapshotWithUsageCleared(std::move(s));
      s.Terminal = reading.Terminal;
      return;
    }
    ProviderSnapshot s;
    s.Provider = key;
    s.Frame = frame;
    s.Source = TrimSpace(reading.Source);
    s.Collected = collected;
    s.Terminal = reading.Terminal;
    // Records that the provider exists although it has never delivered usage here.
    s.NoReading = true;
    providers_[key] = std::move(s);
    return;
  }

  ProviderSnapshot s;
  s.Provider = key;
  s.Frame = frame;
  s.Source = TrimSpace(reading.Source);
  s.Meta = reading.Meta;
  s.Collected = collected;
  s.ActivityObservedAt = reading.ActivityObservedAt;
  s.TokenStatsCollected = ParsedTokenStatsCollectedAt(t0, reading);
  // The usage is new, but a reading may come without token statistics; those of the old snapshot
  // are then kept while fresh.
  if (existing != providers_.end()) {
    s.TokenHistorySettled = existing->second.TokenHistorySettled;
    CarryForwardSnapshotTokenStats(s, t0, snapshotMaxAge_, existing->second);
  }
  providers_[key] = std::move(s);
  ++succeeded;
}

void ProviderCollector::CollectOnce(const Context& ctx) {
  const Time t0 = Now();
  bool was_done;
  {
    std::shared_lock lock(mu_);
    was_done = firstCollectDone_;
  }
  // Guards are destroyed in reverse order, so this callback runs after end_first has released the
  // waiters. It also runs after the locks in the body are released. If the first round fails, a
  // later round is armed again until one succeeds.
  struct AfterFirst {
    ProviderCollector* c;
    const Context& ctx;
    bool armed;
    ~AfterFirst() {
      if (!armed || ctx.Done()) return;
      bool done;
      {
        std::shared_lock lock(c->mu_);
        done = c->firstCollectDone_;
      }
      if (done) c->afterFirstCollect_();
    }
  } after_first{this, ctx, !was_done && static_cast<bool>(afterFirstCollect_)};

  BeginFirstCollect(t0);
  // On the way out, once everything the collection found is stored.
  struct EndFirst {
    ProviderCollector* c;
    const Context& ctx;
    // Ended means that a round ran to its end, not that it succeeded: a failed or excused round
    // counts, a cancelled one does not.
    ~EndFirst() {
      if (ctx.Done()) return;
      {
        std::lock_guard lock(c->firstEndedMu_);
        if (c->firstEnded_) return;
        c->firstEnded_ = true;
      }
      c->firstEndedCv_.notify_all();
    }
  } end_first{this, ctx};

  // One deadline covers the readings and the inventory together. Without a timeout the context is
  // merely cancellable.
  auto [fetch_ctx, cancel] = timeout_ > Duration::zero() ? WithTimeout(ctx, timeout_) : WithCancel(ctx);
  FetchOutcome fetched = FetchProvidersForCollect(fetch_ctx, t0);
  std::optional<std::vector<tm::ProviderSetting>> inventory;
  if (deps_.fetchInventory) {
    // A failed inventory read does not fail the round; it is counted as a miss.
    if (auto inv = deps_.fetchInventory(fetch_ctx)) inventory = std::move(*inv);
  }
  cancel();
  // Results of a cancelled round are dropped, as the cancellation itself may look like a failed
  // fetch.
  if (ctx.Done()) return;

  const Time t1 = Now();
  const bool inventory_read = inventory.has_value();
  // Returns before any state is touched: the snapshots are not marked retained, the last error
  // stays and the busy timer does not start.
  if (fetched.err && ServeBeingReplaced(*fetched.err, t1)) {
    deps_.Log("collector fetch-all transport={} source={} fresh=false err={} serve-replacing=true\n", transportName_,
              fetched.source, fetched.err->Message());
    return;
  }

  if (fetched.err) {
    bool changed = false;
    {
      std::unique_lock lock(mu_);
      NoteInventoryReadLocked(inventory_read);
      if (inventory_read) changed = ApplyProviderInventoryLocked(*inventory);
      for (auto& [key, s] : providers_) {
        // Only the first failure in a row changes the marks, so repeated failures alone do not ask
        // for another write.
        if (!s.Retained) changed = true;
        s.Retained = true;
      }
      lastFetchErr_ = fetched.err;
      // Finding no providers is an answer in its own right, so the first collection counts as done
      // despite the error.
      if (tm::FetchErrorKindOf(fetched.err) == tm::kFetchNoProviders) firstCollectDone_ = true;
    }
    if (changed) PersistIfNeeded(t1);
    deps_.Log("collector fetch-all transport={} source={} fresh=false err={} timeout={}\n", transportName_,
              fetched.source, fetched.err->Message(), FormatDuration(timeout_));
    NoteFetchResult(t1, fetched.err);
    return;
  }

  std::vector<std::string> error_changes;
  int succeeded = 0;
  {
    std::unique_lock lock(mu_);
    firstCollectDone_ = true;
    lastFetchErr_.reset();
    NoteInventoryReadLocked(inventory_read);
    if (inventory_read) {
      ApplyProviderInventoryLocked(*inventory);
    } else {
      // Without an inventory the order of this answer leads, and the earlier order follows for
      // providers it left out.
      order_ = MergeProviderOrder(ProviderOrderFromFrames(fetched.readings), order_);
    }
    // All start as retained; a stored reading puts a new snapshot in place, and what remains
    // marked was not renewed in this round.
    for (auto& [key, s] : providers_) s.Retained = true;
    for (const auto& reading : fetched.readings) {
      StoreReadingLocked(reading, t0, t1, inventory_read, error_changes, succeeded);
    }
    lastCycle_ = CollectorCycle{t1, static_cast<int>(fetched.readings.size()), succeeded};
  }
  // Takes mu_ itself, so the block above must have released it.
  PersistIfNeeded(t1);
  NoteFetchResult(t1, std::nullopt);
  for (const auto& change : error_changes) deps_.Log("collector provider-error {}\n", change);
  deps_.Log("collector complete transport={} source={} fresh=true providers={} succeeded={} timeout={} mode=fetch-all\n",
            transportName_, fetched.source, fetched.readings.size(), succeeded, FormatDuration(timeout_));
}

// ---- Reading the state ------------------------------------------------------------------

std::vector<std::string> ProviderCollector::OrderedKeysLocked() const {
  // Keys from order_ that have a snapshot come first, then the other snapshots in the map's order:
  // order b, a, x with snapshots a, b, c gives b, a, c. Needs mu_ held.
  std::vector<std::string> keys;
  std::set<std::string> used;
  for (const auto& key : order_) {
    if (providers_.contains(key) && used.insert(key).second) keys.push_back(key);
  }
  for (const auto& [key, s] : providers_) {
    if (!used.contains(key)) keys.push_back(key);
  }
  return keys;
}

// Expiry is applied to copies at the given time, so reading never alters the stored snapshots and
// a later call can find more of them expired.
std::vector<tm::ParsedFrame> ProviderCollector::ProviderFrames(Time now) const {
  std::shared_lock lock(mu_);
  std::vector<tm::ParsedFrame> out;
  for (const auto& key : OrderedKeysLocked()) {
    ProviderSnapshot s = SnapshotWithExpiredUsageCleared(
        now, snapshotMaxAge_, SnapshotWithFreshTokenStats(now, snapshotMaxAge_, providers_.at(key)));
    protocol::Frame frame = protocol::Normalize(s.Frame);
    std::string provider = NormalizeProviderKey(frame.Provider);
    frame.Provider = provider.empty() ? key : provider;
    tm::ParsedFrame r;
    r.Frame = frame;
    r.Provider = key;
    r.Source = s.Source;
    r.Meta = s.Meta;
    r.CollectedAt = s.Collected;
    r.ActivityObservedAt = s.ActivityObservedAt;
    r.TokenStatsCollectedAt = s.TokenStatsCollected;
    r.Terminal = s.Terminal;
    auto read = tokenHistoryRead_.find(key);
    // Growing until a scan has found the history settled once; the mark then stays while the
    // provider keeps its statistics.
    r.TokenHistoryGrowing = SnapshotHasTokenStats(s) && (read == tokenHistoryRead_.end() || !read->second);
    // Stale has three causes: the last round did not renew the snapshot, it has no usage, or it is
    // older than the allowed age.
    r.Stale = s.Retained || frame.UsageUnavailable || !IsLastGoodFreshAt(s.Collected, now, snapshotMaxAge_);
    out.push_back(std::move(r));
  }
  return out;
}

FirstCollectState ProviderCollector::FirstCollectStateAt(Time now) const {
  std::shared_lock lock(mu_);
  FirstCollectState st;
  st.done = firstCollectDone_;
  st.started = firstCollectStarted_;
  st.warmupSet = !IsZero(warmupUntil_);
  st.warming = !firstCollectDone_ && st.warmupSet && now < warmupUntil_;
  st.lastFetchErr = lastFetchErr_;
  // mu_ is released before firstEndedMu_ is taken, so the two are never held together here. ended
  // can therefore be slightly newer than the other fields.
  lock.unlock();
  std::lock_guard ended(firstEndedMu_);
  st.ended = firstEnded_;
  return st;
}

bool ProviderCollector::WaitFirstCollectEnded(const Context& ctx) const {
  // The callback takes the mutex for a moment before notifying. Without that, the notice could
  // fall between the waiter's check of ctx and its sleep, and be lost. A false result means that
  // ctx ended first.
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(firstEndedMu_); }
    firstEndedCv_.notify_all();
  });
  std::unique_lock lock(firstEndedMu_);
  firstEndedCv_.wait(lock, [&] { return firstEnded_ || ctx.Done(); });
  return firstEnded_;
}

// The second value tells whether an inventory has been read at all; while it is false the first
// says nothing.
std::pair<bool, bool> ProviderCollector::ProviderEnabledByInventory(std::string_view provider) const {
  std::shared_lock lock(mu_);
  if (!inventoryKnown_) return {false, false};
  return {inventoryEnabled_.contains(NormalizeProviderKey(provider)), true};
}

// The first value says the provider is off, the second that the latest read confirms it. For a
// disabled provider, no missed read gives {true, true}, one gives {true, false}, and from two on
// {false, false}.
std::pair<bool, bool> ProviderCollector::ProviderOffByInventory(std::string_view provider) const {
  std::string key = NormalizeProviderKey(provider);
  std::shared_lock lock(mu_);
  if (!inventoryKnown_ || key.empty() || inventoryMissedReads_ > 1) return {false, false};
  return {inventoryDisabled_.contains(key), inventoryMissedReads_ == 0};
}

std::vector<std::string> ProviderCollector::Order() const {
  std::shared_lock lock(mu_);
  return order_;
}

// Writes when the content changed or the last write is older than persistInterval_. The cycle
// counts are part of the comparison, so going from 4/4 to 3/4 is a change.
void ProviderCollector::PersistIfNeeded(Time now) {
  std::optional<Error> failed;
  {
    std::unique_lock lock(mu_);
    std::string raw = EncodeProviderSnapshotsForCompare(providers_);
    if (lastCycle_) raw += fmt::format(" cycle={}/{}", lastCycle_->Succeeded, lastCycle_->Providers);
    if (raw == lastPersistedRaw_ && !IsZero(lastPersistedAt_) && now - lastPersistedAt_ < persistInterval_) return;
    // Written under mu_, so the saved snapshots and lastPersistedRaw_ agree. After a failure the
    // old text stays, and the next call tries again if the content still differs from it.
    if (auto st = PersistProviderSnapshots(home_, providers_, lastCycle_, now); !st) {
      failed = st.error();
    } else {
      lastPersistedRaw_ = std::move(raw);
      lastPersistedAt_ = now;
    }
  }
  if (failed) deps_.Log("runtime event=provider-snapshot-persist-failed err={}\n", failed->Message());
}

// ---- Busy detection ------------------------------------------------------------------------

void ProviderCollector::NoteFetchResult(Time t, const std::optional<Error>& err) {
  const bool healthy = !err || !EngineSilent(*err);
  SystemBusyPtr next;
  Duration failing_for{};
  {
    std::unique_lock lock(mu_);
    if (healthy) {
      fetchFailingSince_.reset();
    } else {
      const MonoTime mono = Mono();
      // Set by the first silent round and cleared by a healthy one, so it measures an unbroken
      // run.
      if (!fetchFailingSince_) fetchFailingSince_ = mono;
      // The current report is the default: until the silence has lasted long enough, or when the
      // load cannot be read, the state stays as it was.
      next = systemBusy_;
      failing_for = mono - *fetchFailingSince_;
    }
  }
  if (!healthy && failing_for >= kBusyAfterIntervals * interval_ && dashboard_ && dashboard_->Info().Running &&
      deps_.readSystemLoad) {
    auto figures = deps_.readSystemLoad();
    if (!figures) {
      deps_.Log("collector system-load-unreadable err={}\n", figures.error().Message());
    } else if (figures->Starved()) {
      // A continuing busy state keeps its original start and takes the new figures.
      Time since = next ? next->Since : t;
      next = std::make_shared<const SystemBusy>(SystemBusy{since, *figures});
    } else {
      next = nullptr;
    }
  }
  SystemBusyPtr before;
  {
    std::unique_lock lock(mu_);
    // The load was read without mu_. The exchange yields the old report, and only a change between
    // busy and normal is logged below, while reportSystemBusy is told after each result.
    before = std::exchange(systemBusy_, next);
  }
  if (deps_.reportSystemBusy) deps_.reportSystemBusy(next);
  if (!before && next) {
    deps_.Log("collector system-busy state=busy failingFor={} figures={}\n",
              FormatDuration(RoundDuration(failing_for, seconds(1))), FiguresWithFieldNames(next->Figures));
    deps_.RecordEvent("system", "busy", next->Summary());
  } else if (before && !next) {
    deps_.Log("collector system-busy state=normal\n");
    deps_.RecordEvent("system", "normal");
  }
}

bool ProviderCollector::IsSystemBusy() const {
  std::shared_lock lock(mu_);
  return systemBusy_ != nullptr;
}

SystemBusyPtr ProviderCollector::SystemBusyReport() const {
  std::shared_lock lock(mu_);
  return systemBusy_;
}

// ---- Token statistics scan -------------------------------------------------------------------

std::optional<MonoTime> ProviderCollector::TokenStatsHeldUntilLocked() const {
  // A hold applies after a settled or failed scan; an unsettled history may be scanned again at
  // the next tick. With a 600 s cooldown and a scan that ended at 100 s, success holds until 700 s
  // and failure until 160 s. A rescan request lifts the hold. Needs tokenStatsMu_ held.
  Duration cooldown = tokenStatsCooldown_;
  if (tokenStatsFailed_) cooldown = std::min<Duration>(cooldown, seconds(60));
  if (tokenStatsRescan_ || !(tokenStatsSettled_ || tokenStatsFailed_) || cooldown <= Duration::zero() ||
      !tokenStatsLastCompleted_) {
    return std::nullopt;
  }
  return *tokenStatsLastCompleted_ + cooldown;
}

MonoTime ProviderCollector::NextTokenStatsTick(MonoTime next_tick) {
  // With no scan to start, only the interval can end the sleep.
  if (!deps_.fetchTokenStats) return MonoTime::max();
  std::optional<MonoTime> held;
  {
    std::lock_guard lock(tokenStatsMu_);
    // A running scan ends at a time nobody knows: the next tick looks.
    if (tokenStatsRunning_) return next_tick;
    held = TokenStatsHeldUntilLocked();
  }
  if (!held || *held <= next_tick) return next_tick;
  Duration period = activityPoll_ > Duration::zero() ? activityPoll_ : seconds(1);
  // The first tick at or after the end of the hold.
  auto steps = (*held - next_tick + period - Duration(1)) / period;
  return next_tick + steps * period;
}

// Starts a scan on its own thread unless one is running or the hold is in force; true means it
// started.
bool ProviderCollector::RequestTokenStatsScan(const Context& ctx) {
  if (!deps_.fetchTokenStats) return false;
  auto [scan_ctx, cancel] = WithCancel(ctx);
  std::thread finished;
  {
    std::unique_lock lock(tokenStatsMu_);
    std::optional<MonoTime> held_until = TokenStatsHeldUntilLocked();
    bool held = held_until && Mono() < *held_until;
    if (tokenStatsRunning_ || held) {
      lock.unlock();
      cancel();
      return false;
    }
    // Set before the lock is released, so a second request cannot start another scan.
    tokenStatsRunning_ = true;
    tokenStatsRescan_ = false;
    tokenStatsCancel_ = cancel;
    // The previous task has finished its work; it is joined below.
    finished = std::move(tokenStatsThread_);
    // The old handle was moved out first, because assigning over a joinable thread ends the
    // program. The new task needs this lock to finish, so it cannot report its end before its
    // handle is stored.
    tokenStatsThread_ = std::thread([this, scan_ctx] {
      CollectTokenStatsOnce(scan_ctx);
      FinishTokenStatsScan();
    });
  }
  if (finished.joinable()) finished.join();
  return true;
}

void ProviderCollector::FinishTokenStatsScan() {
  {
    std::lock_guard lock(tokenStatsMu_);
    // The cooldown counts from the end of the scan, so a long scan does not eat into it.
    tokenStatsLastCompleted_ = Mono();
    tokenStatsRunning_ = false;
    tokenStatsCancel_ = nullptr;
  }
  tokenStatsDone_.notify_all();
}

// Cancels the scan, waits until it reports its end and then joins it. It may be called repeatedly,
// or with no scan at all.
void ProviderCollector::ShutdownTokenStatsScan() {
  CancelFunc cancel;
  {
    std::lock_guard lock(tokenStatsMu_);
    cancel = tokenStatsCancel_;
  }
  if (cancel) cancel();
  std::thread task;
  {
    std::unique_lock lock(tokenStatsMu_);
    tokenStatsDone_.wait(lock, [&] { return !tokenStatsRunning_; });
    task = std::move(tokenStatsThread_);
  }
  if (task.joinable()) task.join();
}

std::pair<TokenStatsMap, tm::ProviderTokenStatsReport> ProviderCollector::FetchTokenStatsWithReport(
    const Context& ctx) {
  // The detailed form is preferred; otherwise a report is made up from the plain answer, so that
  // the caller handles one shape. RequestTokenStatsScan starts a scan only when fetchTokenStats is
  // set, even if the detailed form is there.
  if (deps_.fetchTokenStatsReport) return deps_.fetchTokenStatsReport(ctx);
  auto [stats, ok] = deps_.fetchTokenStats(ctx);
  tm::ProviderTokenStatsReport report;
  report.OK = ok;
  report.ProviderCount = static_cast<int>(stats.size());
  report.Reason = ok ? "success" : "unavailable";
  return {std::move(stats), std::move(report)};
}

void ProviderCollector::LogTokenStatsReport(int accepted, const tm::ProviderTokenStatsReport& report) const {
  std::string reason = TrimSpace(report.Reason);
  if (reason.empty()) reason = report.OK ? "success" : "unavailable";
  auto ms = std::chrono::milliseconds(1);
  deps_.Log(
      "collector token-stats fresh={} providers={} accepted={} reason={} binary={} version={} cost={} parse={} "
      "timeout={}\n",
      report.OK, report.ProviderCount, accepted, reason, FormatDuration(RoundDuration(report.BinaryDuration, ms)),
      FormatDuration(RoundDuration(report.VersionDuration, ms)), FormatDuration(RoundDuration(report.CostDuration, ms)),
      FormatDuration(RoundDuration(report.ParseDuration, ms)), FormatDuration(seconds(125)));
}

void ProviderCollector::CollectTokenStatsOnce(const Context& ctx) {
  if (!deps_.fetchTokenStats && !deps_.fetchTokenStatsReport) return;
  Context scan_ctx = ctx;
  CancelFunc cancel;
  // A deadline already on the context is respected; the limit of 125 s applies only when there is
  // none.
  if (!ctx.Deadline()) std::tie(scan_ctx, cancel) = WithTimeout(ctx, seconds(125));
  auto [stats, report] = FetchTokenStatsWithReport(scan_ctx);
  if (cancel) cancel();
  if (!report.OK) {
    {
      std::lock_guard lock(tokenStatsMu_);
      // A failed scan leaves the snapshots as they are; the failed flag shortens the hold to at
      // most 60 s.
      tokenStatsSettled_ = false;
      tokenStatsFailed_ = true;
    }
    LogTokenStatsReport(0, report);
    return;
  }

  const Time t = Now();
  int accepted = 0;
  bool all_settled = true;
  {
    std::unique_lock lock(mu_);
    std::map<std::string, std::string> prints;
    std::set<std::string> handled;
    // Providers whose scan failed count as handled, so the last loop does not wipe their earlier
    // statistics.
    for (const auto& id : report.FailedProviders) handled.insert(NormalizeProviderKey(id));
    for (const auto& [id, entry] : stats) {
      std::string key = NormalizeProviderKey(id);
      bool has_counts = entry.SessionTokens > 0 || entry.WeekTokens > 0 || entry.TotalTokens > 0;
      if (key.empty() || !(entry.Unavailable || has_counts || entry.Cost)) continue;
      handled.insert(key);
      auto it = providers_.find(key);
      // An existing snapshot takes whatever the entry says, even that statistics are unavailable.
      // A new one is made only for real statistics, and only if a known inventory lists the
      // provider as enabled.
      bool apply = it != providers_.end() ||
                   (!entry.Unavailable && (!inventoryKnown_ || inventoryEnabled_.contains(key)));
      if (!apply) continue;
      if (it == providers_.end()) {
        ProviderSnapshot fresh;
        fresh.Provider = key;
        fresh.Frame.Provider = key;
        fresh.Frame.Label = tm::HumanLabel(key);
        // The scan knows tokens but no usage, so the usage stays unavailable until a collection
        // brings it.
        fresh.Frame.UsageUnavailable = true;
        fresh.Source = TrimSpace(entry.Source);
        it = providers_.emplace(key, std::move(fresh)).first;
      }
      ProviderSnapshot& s = it->second;
      s.Frame = protocol::Normalize(s.Frame);
      if (TrimSpace(s.Frame.Provider).empty()) s.Frame.Provider = key;
      if (TrimSpace(s.Frame.Label).empty()) s.Frame.Label = key;
      s.Frame.SessionTokens = entry.SessionTokens;
      s.Frame.WeekTokens = entry.WeekTokens;
      s.Frame.TotalTokens = entry.TotalTokens;
      s.Frame.TokenTotalsKnown = !entry.Unavailable;
      s.Meta.Cost = entry.Cost;
      std::string source = TrimSpace(s.Source);
      if (source.empty()) source = TrimSpace(entry.Source);
      if (source.empty()) source = "tallymeter-cost";
      s.Source = source;
      if (!IsZero(entry.UpdatedAt)) s.ActivityObservedAt = entry.UpdatedAt;
      s.TokenStatsCollected = t;

      std::string print = TokenHistoryFingerprint(entry.Cost.get(), t);
      prints[key] = print;
      bool settled = true;
      if (entry.Cost) {
        auto prev = tokenHistoryPrints_.find(key);
        // Settled means that two scans in a row gave the same print. The first scan has nothing to
        // compare with, so it is unsettled and the next tick scans again. An entry without a cost
        // record has no history to wait for.
        settled = prev != tokenHistoryPrints_.end() && prev->second == print;
      }
      if (settled) tokenHistoryRead_[key] = true;
      s.TokenHistorySettled = settled;
      all_settled = all_settled && settled;
      ++accepted;
    }
    // Replaced as a whole: a provider without an applied entry in this scan loses its print and
    // needs two equal scans again.
    tokenHistoryPrints_ = std::move(prints);
    for (auto& [key, s] : providers_) {
      // What remains was neither reported nor named as failed, so its old statistics no longer
      // hold and are cleared. The time of the scan is stamped even where there was nothing to
      // clear.
      if (handled.contains(key)) continue;
      if (SnapshotHasTokenStats(s)) {
        s.Frame.SessionTokens = 0;
        s.Frame.WeekTokens = 0;
        s.Frame.TotalTokens = 0;
        s.Frame.TokenTotalsKnown = false;
        s.Meta.Cost = nullptr;
        s.TokenHistorySettled = false;
        tokenHistoryRead_.erase(key);
      } else if (s.TokenStatsCollected == t) {
        continue;
      }
      s.TokenStatsCollected = t;
      ++accepted;
    }
  }
  {
    std::lock_guard lock(tokenStatsMu_);
    // One unsettled provider keeps the hold off for all, since a scan covers them together.
    tokenStatsSettled_ = all_settled;
    tokenStatsFailed_ = false;
  }
  if (accepted > 0) PersistIfNeeded(t);
  LogTokenStatsReport(accepted, report);
}

// ---- For an absent collector -----------------------------------------------------------------

std::vector<tm::ParsedFrame> ProviderFrames(const ProviderCollector* c, Time now) {
  return c ? c->ProviderFrames(now) : std::vector<tm::ParsedFrame>{};
}

FirstCollectState FirstCollectStateOf(const ProviderCollector* c, Time now) {
  if (!c) {
    FirstCollectState st;
    // Without a collector there is no first collection to come, so it counts as done and nobody
    // waits for it.
    st.done = true;
    return st;
  }
  return c->FirstCollectStateAt(now);
}

std::pair<bool, bool> ProviderEnabledByInventory(const ProviderCollector* c, std::string_view provider) {
  // The second false means that no inventory is known, the same answer as before the first read.
  return c ? c->ProviderEnabledByInventory(provider) : std::pair<bool, bool>{false, false};
}

std::pair<bool, bool> ProviderOffByInventory(const ProviderCollector* c, std::string_view provider) {
  return c ? c->ProviderOffByInventory(provider) : std::pair<bool, bool>{false, false};
}

bool IsSystemBusy(const ProviderCollector* c) { return c && c->IsSystemBusy(); }

}  // namespace glowdeck::daemon
