/*
 * Gives the worker working defaults for its outside operations, and holds the shared pieces its
 * loop leans on: a wait that can be cut short, one configuration copy per pass, and the log sink.
 * WithDefaults fills a copy of a partly filled RuntimeDeps in order, because later defaults
 * capture the transport, clock and env chosen earlier. Configuration reads go through PassConfig
 * when the record carries one: NewPass empties it, the next read fills it, and a save or a changed
 * file stamp replaces the copy. WakeSignal and PassConfig each guard their state with one mutex.
 */
#include "daemon/worker.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "daemon/firmware_check.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "streamlog/redact.hpp"
#include "tallymeter/cost.hpp"
#include "tallymeter/dashboard/serve_reader.hpp"
#include "tallymeter/fetch.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "tallymeter/selector.hpp"
#include "transport/usb_transport.hpp"

namespace glowdeck::daemon {

// Built at the first call and kept for the life of the process, so callers share one object.
const Error& ErrConnectionModeChanged() {
  static const Error e = NewError("Glowdeck connection mode changed");
  return e;
}

// ---- WakeSignal -------------------------------------------------------------

void WakeSignal::Notify() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    // Set before any listener runs, so a waiter whose sleep is cut short finds the signal in
    // TryTake. A second Notify before that leaves the flag true, and both are taken as one.
    pending_ = true;
    for (const auto& [id, fn] : listeners_) wake.push_back(fn);
  }
  // Called without the lock: a listener cancels a context, whose callbacks
  // may take other locks.
  for (const auto& fn : wake) fn();
}

bool WakeSignal::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

// Sleeps on a child context that Notify can cancel through the listener registered here. Every
// waiter on the signal is woken, but the first to call TryTake gets it and the others report
// kTimer.
WakeSignal::WaitResult WakeSignal::Wait(const Context& ctx, Clock& clock, Duration d, WakeSignal* signal) {
  if (ctx.Done()) return WaitResult::kEnded;
  auto [child, cancel] = WithCancel(ctx);
  uint64_t id = 0;
  if (signal) {
    std::lock_guard lock(signal->mu_);
    // The check and the registration share one lock. A Notify therefore comes either before, and
    // leaves pending_ set, or after, and finds the listener; with two separate locks it could fall
    // in between and the wait would run its full time.
    if (std::exchange(signal->pending_, false)) {
      cancel();
      return WaitResult::kWoken;
    }
    id = ++signal->next_id_;
    signal->listeners_[id] = cancel;
  }
  Status slept = clock.Sleep(child, d);
  if (signal) {
    std::lock_guard lock(signal->mu_);
    // A Notify that copied the listeners earlier may still call this one afterwards; it holds its
    // own copy, so the entry can go.
    signal->listeners_.erase(id);
  }
  cancel();
  // Asks the parent, since the child is cancelled by a signal as well. When the parent has ended,
  // a pending signal is left in the slot for the next waiter.
  if (ctx.Done()) return WaitResult::kEnded;
  if (signal && signal->TryTake()) return WaitResult::kWoken;
  // Woken for a signal another waiter took: the time has not run out, but
  // the caller looks at its timers again either way.
  (void)slept;
  return WaitResult::kTimer;
}

// ---- SystemBusy ---------------------------------------------------------------

void WriteJSON(JsonWriter& w, const SystemBusy& busy) {
  JsonWriter figures;
  busy.Figures.WriteJSON(figures);
  std::string inner = figures.text();  // "{...}"
  std::string out = "{\"since\":" + JSONString(FormatRFC3339Nano(busy.Since));
  // Strips the outer braces to put the figures beside "since": {"a":1} adds ,"a":1 while an empty
  // {} has length 2 and adds nothing, which avoids a dangling comma.
  if (inner.size() > 2) out += "," + inner.substr(1, inner.size() - 2);
  out += "}";
  w.Raw(out);
}

std::string FiguresWithFieldNames(const systemload::Figures& f) {
  // Doubled braces print as single ones. Values are matched by position, so the arguments must
  // keep the order of the names.
  return fmt::format(
      "{{MemoryAvailablePercent:{} MemoryPressure:{} MemoryTotalMB:{} SwapUsedMB:{} CommitUsedMB:{} CommitLimitMB:{} "
      "Load1:{} CPUs:{} Test:{}}}",
      f.MemoryAvailablePercent, f.MemoryPressure, f.MemoryTotalMB, f.SwapUsedMB, f.CommitUsedMB, f.CommitLimitMB,
      f.Load1, f.CPUs, f.Test);
}

// ---- RuntimeDeps --------------------------------------------------------------

RuntimeDeps RuntimeDeps::WithDefaults() const {
  RuntimeDeps d = *this;
  if (!d.transport) d.transport = std::make_shared<transport::USBTransport>();
  if (!d.clock) d.clock = &SystemClock();
  Clock* clock = d.clock;
  // Captures the clock chosen above, so a caller that supplies only a fake clock gets matching now
  // and after functions.
  if (!d.now) d.now = [clock] { return clock->Now(); };
  if (!d.after) d.after = [clock](const Context& ctx, Duration wait) { return clock->Sleep(ctx, wait); };
  // The lambdas below hold this shared pointer, which keeps the transport alive for as long as any
  // of them exists.
  auto transport = d.transport;
  if (!d.resolvePort) {
    d.resolvePort = [transport](const std::string& t) -> Result<std::string> {
      auto resolved = transport->ResolvePort({t});
      if (!resolved) return Fail(resolved.error());
      return std::move(resolved->base);
    };
  }
  if (!d.deviceCaps) {
    d.deviceCaps = [transport](const transport::DeviceTarget& t) { return transport->DeviceCapabilities(t); };
  }
  if (!d.fetchProviders) d.fetchProviders = [](const Context& ctx) { return tallymeter::FetchAllProviders(ctx); };
  if (!d.fetchDashboard) {
    // One client for the worker's life: each collection reuses the
    // connections of the one before.
    tallymeter::DashboardReadOptions read{.client = httpclient::NewKeepAliveClient(Duration::zero())};
    d.fetchDashboard = [read](const Context& ctx, const tallymeter::DashboardServeInfo& info, Time now) {
      return tallymeter::FetchDashboardProvidersWith(ctx, info, now, read);
    };
  }
  if (!d.fetchProvider) {
    d.fetchProvider = [](const Context& ctx, const std::string& p) { return tallymeter::FetchProvider(ctx, p); };
  }
  if (!d.fetchInventory) d.fetchInventory = [](const Context& ctx) { return tallymeter::FetchProviderInventory(ctx); };
  if (!d.fetchTokenStats) {
    d.fetchTokenStats = [](const Context& ctx) {
      auto [stats, ok] = tallymeter::FetchProviderTokenStats(ctx);
      // Missing statistics become an empty map; the flag beside it still tells the caller how the
      // fetch went.
      return std::pair<TokenStatsMap, bool>(stats.value_or(TokenStatsMap{}), ok);
    };
    // Only beside the default statistics: a supplied fetcher is also the
    // report's source.
    if (!d.fetchTokenStatsReport) {
      d.fetchTokenStatsReport = [](const Context& ctx) {
        auto fetched = tallymeter::FetchProviderTokenStatsWithReport(ctx);
        return std::pair<TokenStatsMap, tallymeter::ProviderTokenStatsReport>(
            fetched.stats.value_or(TokenStatsMap{}), fetched.report);
      };
    }
  }
  if (!d.usageBarsShowUsed) d.usageBarsShowUsed = [] { return true; };
  // Held by shared pointer, so copies of the filled record work on the same flag.
  if (!d.deviceWriteWaited) d.deviceWriteWaited = std::make_shared<std::atomic<bool>>(false);
  if (!d.sendLine) {
    d.sendLine = [transport](const transport::DeviceTarget& t, std::string_view line) {
      return transport->SendLine(t, line);
    };
  }
  if (!d.fetchUpdateState) {
    d.fetchUpdateState = [](const Context& ctx, const protocol::DeviceCapabilities& caps) {
      return FetchFirmwareUpdateState(ctx, caps);
    };
  }
  if (!d.newSelector) {
    d.newSelector = [] { return std::shared_ptr<tallymeter::ProviderSelector>(tallymeter::NewProviderSelector()); };
  }
  if (!d.logf) d.logf = DefaultRuntimeLogf;
  if (!d.readSystemLoad) d.readSystemLoad = [] { return systemload::Read(); };
  if (!d.homeDir) d.homeDir = [] { return runtimepaths::UserHomeDir(); };
  if (!d.loadConfig) {
    // Read at every turn: the tokens are opened only when the file or the
    // key changed.
    auto loader = std::make_shared<runtimeconfig::CachedLoader>();
    // Copies of this function share the one loader, and with it the cached configuration.
    d.loadConfig = [loader](const std::string& home) { return loader->Load(home); };
  }
  if (!d.configStamp) d.configStamp = [](const std::string& home) { return runtimeconfig::ConfigFileStamp(home); };
  if (!d.saveConfig) {
    d.saveConfig = [](const std::string& home, const runtimeconfig::Config& c) { return runtimeconfig::Save(home, c); };
  }
  if (!d.env) d.env = ProcessEnv();
  if (!d.discoverWiFi) {
    d.discoverWiFi = [env = d.env](const std::vector<std::string>& candidates) {
      transport::WiFiDiscoveryOptions options;
      options.Candidates = candidates;
      // Looked up at each discovery, not once when the defaults are filled in.
      options.Scan = !transport::LANScanDisabledBy(env(transport::kDisableLANScanEnv));
      return transport::DiscoverWiFiDevice(Context::Background(), std::move(options));
    };
  }
  // Comes after the transport is settled. A name the caller gave is kept, even beside a default
  // transport.
  if (d.transportName.empty()) d.transportName = d.transport->Name();
  return d;
}

void RuntimeDeps::RecordEvent(const timeline::Event& event) const {
  if (record) record(event);
}

void RuntimeDeps::RecordEvent(std::string_view component, std::string_view state, std::string_view reason,
                              std::string_view device_id) const {
  timeline::Event e;
  e.Component = std::string(component);
  e.State = std::string(state);
  e.Reason = std::string(reason);
  e.DeviceID = std::string(device_id);
  RecordEvent(e);
}

void RuntimeDeps::LogMessage(std::string_view message) const {
  if (logf) {
    logf(message);
  } else {
    DefaultRuntimeLogf(message);
  }
}

// Falls back from now to clock to the system clock, so it also works on a record that never went
// through WithDefaults.
Time RuntimeDeps::Now() const {
  if (now) return now();
  return ClockRef().Now();
}

Clock& RuntimeDeps::ClockRef() const { return clock ? *clock : SystemClock(); }

// ---- Small operations -----------------------------------------------------------

void PassConfig::NewPass() {
  std::lock_guard lock(mu_);
  // The old stamp may stay: while read_ is false, Get and Current take a new one without comparing
  // it.
  read_ = false;
  config_.reset();
}

std::optional<runtimeconfig::Config> PassConfig::Get(const Reader& read, const Stamper& stamp) {
  // Held across the read, so tasks asking at the same time cause one read. The reader and stamper
  // must not call back into this object, or they would deadlock.
  std::lock_guard lock(mu_);
  if (!read_) {
    // Taken before the read: a save in between shows as a change later,
    // never the other way round.
    stamp_ = stamp ? stamp() : std::string();
    config_ = read();
    // A failed read counts too: the nullopt is handed out for the rest of the pass instead of
    // trying the file again at every Get.
    read_ = true;
  }
  return config_;
}

std::optional<runtimeconfig::Config> PassConfig::Current(const Reader& read, const Stamper& stamp, bool* changed) {
  std::lock_guard lock(mu_);
  if (changed) *changed = false;
  if (read_ && !stamp) return config_;
  std::string now = stamp ? stamp() : std::string();
  // An empty stamp proves nothing, so two empty ones do not count as equal and the file is read
  // again.
  if (read_ && !now.empty() && now == stamp_) return config_;
  // The first read of a pass is no change. A reread under an unknown stamp is reported as one,
  // whether or not the contents differ.
  if (changed) *changed = read_;
  stamp_ = std::move(now);
  config_ = read();
  read_ = true;
  return config_;
}

void PassConfig::Saved(runtimeconfig::Config config, std::string stamp) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  // With the stamp of the saved file, the next Current finds a match and keeps this copy; with an
  // empty one it reads the file again.
  stamp_ = std::move(stamp);
  read_ = true;
}

namespace {

std::optional<runtimeconfig::Config> ReadRuntimeConfigFile(const RuntimeDeps& deps) {
  if (!deps.homeDir || !deps.loadConfig) return std::nullopt;
  auto home = deps.homeDir();
  if (!home || TrimSpace(*home).empty()) return std::nullopt;
  auto config = deps.loadConfig(*home);
  // An unknown home and a failed load look the same to the caller; the error itself is dropped
  // here.
  if (!config) return std::nullopt;
  return *config;
}

PassConfig::Stamper FileStamper(const RuntimeDeps& deps) {
  if (!deps.configStamp) return {};
  // Refers to deps without copying it, so the stamper must not outlive the record. The callers
  // here use it within their own call.
  return [&deps]() -> std::string {
    auto home = deps.homeDir ? deps.homeDir() : Result<std::string>(std::string());
    if (!home || TrimSpace(*home).empty()) return {};
    return deps.configStamp(*home);
  };
}

}  // namespace

std::optional<runtimeconfig::Config> LoadRuntimeConfig(const RuntimeDeps& deps) {
  if (deps.passConfig) return deps.passConfig->Get([&deps] { return ReadRuntimeConfigFile(deps); }, FileStamper(deps));
  return ReadRuntimeConfigFile(deps);
}

void NoteSavedRuntimeConfig(const RuntimeDeps& deps, const runtimeconfig::Config& config) {
  if (!deps.passConfig) return;
  runtimeconfig::Config saved = config;
  // Done on a copy, leaving the caller's configuration as it was.
  saved.Normalize();
  auto stamp = FileStamper(deps);
  deps.passConfig->Saved(std::move(saved), stamp ? stamp() : std::string());
}

bool RefreshRuntimeConfig(const RuntimeDeps& deps) {
  // Without a pass every read goes to the file anyway.
  if (!deps.passConfig) return false;
  bool changed = false;
  (void)deps.passConfig->Current([&deps] { return ReadRuntimeConfigFile(deps); }, FileStamper(deps), &changed);
  return changed;
}

void DefaultRuntimeLogf(std::string_view message) {
  static std::mutex mu;
  // Redaction comes before the trimming, so line feeds left at the end of its result are removed
  // too and each message ends in exactly one.
  std::string text = streamlog::SanitizeDisplayStreamLogMessage(message);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string line = FormatRFC3339(WallClockNow()) + " " + text + "\n";
  // Covers just the write and the flush, which keeps lines from different threads whole while
  // redaction runs in parallel.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually fully buffered when it is a pipe or a file; without the flush,
  // lines would show up late.
  std::fflush(stdout);
}

Time WallClockNow() { return SystemClock().Now(); }

}  // namespace glowdeck::daemon
