// The display worker's shared records: its Options (filled by the daemon
// host), the dependency record RuntimeDeps through which every outside
// operation is reached (device, usage tool, clock, configuration, timeline,
// logging), the per-run RuntimeState owned by the cycle code, the busy
// report, and the one-slot wake signal.
//
// Threading: Options and RuntimeDeps are set up once at the worker's start
// and only read afterwards, from any task. RuntimeState is touched by one
// display cycle at a time and is not locked. WakeSignal is safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "daemon/bridge_types.hpp"
#include "daemon/tunables.hpp"
#include "protocol/frame.hpp"
#include "protocol/hello.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "systemload/systemload.hpp"
#include "tallymeter/provider_setting.hpp"
#include "tallymeter/usage_reader.hpp"
#include "timeline/timeline.hpp"
#include "transport/device_transport.hpp"
#include "transport/discovery.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::daemon {

// "Glowdeck connection mode changed": the configuration names the other
// transport; the host starts a new worker at once. Test with Is().
const Error& ErrConnectionModeChanged();

// A signal with one slot: Notify never blocks, and signals sent while one is
// pending merge into it.
class WakeSignal {
 public:
  void Notify();
  // Takes the pending signal, if any.
  bool TryTake();

  enum class WaitResult { kEnded, kWoken, kTimer };
  // Waits on clock for d, until a signal arrives (which it takes), or until
  // ctx ends; the signal wins over a timer that ran out at the same moment.
  // A null signal never fires.
  static WaitResult Wait(const Context& ctx, Clock& clock, Duration d, WakeSignal* signal);

 private:
  std::mutex mu_;
  bool pending_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> listeners_;
};
using WakeSignalPtr = std::shared_ptr<WakeSignal>;

// The collector's report of an overloaded host: when the state began and the
// figures that showed it.
struct SystemBusy {
  Time Since{};
  systemload::Figures Figures;

  [[nodiscard]] bool Starved() const { return Figures.Starved(); }
  [[nodiscard]] std::string Summary() const { return Figures.Summary(); }
};
using SystemBusyPtr = std::shared_ptr<const SystemBusy>;
// {"since":..., then the figures' keys at the same level}.
void WriteJSON(JsonWriter& w, const SystemBusy& busy);
// The figures with their field names, as a log line shows them:
// "{MemoryAvailablePercent:8 MemoryPressure: ... Test:false}".
std::string FiguresWithFieldNames(const systemload::Figures& f);

// The release half of the device-write gate; may be empty.
using ReleaseFunc = std::function<void()>;
// Log sink: one message, usually ending in a line feed.
using LogFunc = std::function<void(std::string_view message)>;

struct Options {
  std::string Port;       // cable port asked for; on WiFi the fallback target
  std::string Transport;  // "usb" or "wifi"; replaced by the configured mode at start
  std::string Target;     // WiFi base URL asked for, maybe with its token as query "token"
  // Pause between cycles; zero or negative: 30 s on WiFi, 2 s on the cable.
  Duration Interval{};
  bool Once = false;  // one cycle, then return its result
  std::string Theme;
  // The start-up fast poll is pointless while a collector feeds the cycle.
  bool DisableStartupFastPoll = false;
  WakeSignalPtr Wake;  // collect now, then render
  std::function<bool()> PauseDeviceWrites;
  std::function<ReleaseFunc()> BeginDeviceWrite;
  tallymeter::DashboardServePtr Dashboard;
  WakeSignalPtr RenderWake;  // run a cycle now
  std::function<void(const timeline::Event&)> RecordEvent;
  std::function<void(SystemBusyPtr)> ReportSystemBusy;
  std::function<SystemBusyPtr()> CurrentSystemBusy;
};

// The runtime configuration as the worker sees it in one pass of its loop
// (the pass's own checks and its display cycle): config.json is read, and
// its sealed token opened, at the first read of the pass; every later read
// of the pass gets that copy. A step that saves the file puts what it saved
// in its place. Writes still read the file itself, under its lock. The
// checks just before a device write ask for the current configuration: the
// copy while the file's stamp is the one it was read under, else the file
// again (which then becomes the pass's copy).
// Safe from any thread (a cycle abandoned at its time limit may still read).
class PassConfig {
 public:
  using Reader = std::function<std::optional<runtimeconfig::Config>()>;
  // The file's stamp; "" when it cannot be told. An empty function: the
  // copy is never replaced by Current.
  using Stamper = std::function<std::string()>;
  // The next read goes to the file again.
  void NewPass();
  // The pass's copy; read calls the file's reader when the pass has none.
  [[nodiscard]] std::optional<runtimeconfig::Config> Get(const Reader& read, const Stamper& stamp = {});
  // As Get, but read again when the stamp changed since the copy was read;
  // changed (when given) tells whether that happened.
  [[nodiscard]] std::optional<runtimeconfig::Config> Current(const Reader& read, const Stamper& stamp,
                                                             bool* changed = nullptr);
  // config was just saved (the file now has stamp): the pass goes on with it.
  void Saved(runtimeconfig::Config config, std::string stamp = {});

 private:
  std::mutex mu_;
  bool read_ = false;
  std::optional<runtimeconfig::Config> config_;
  std::string stamp_;  // of the file the copy came from
};
using PassConfigPtr = std::shared_ptr<PassConfig>;

using FetchProvidersFunc = std::function<Result<std::vector<tallymeter::ParsedFrame>>(const Context&)>;
using FetchDashboardFunc = std::function<Result<std::vector<tallymeter::ParsedFrame>>(
    const Context&, const tallymeter::DashboardServeInfo&, Time)>;
using FetchProviderFunc = std::function<Result<tallymeter::ParsedFrame>(const Context&, const std::string&)>;
using FetchInventoryFunc = std::function<Result<std::vector<tallymeter::ProviderSetting>>(const Context&)>;
using TokenStatsMap = std::map<std::string, tallymeter::ProviderTokenStats>;
using FetchTokenStatsFunc = std::function<std::pair<TokenStatsMap, bool>(const Context&)>;
using FetchTokenStatsReportFunc =
    std::function<std::pair<TokenStatsMap, tallymeter::ProviderTokenStatsReport>(const Context&)>;

// Every outside operation of the worker. Empty fields are filled by
// WithDefaults; tests fill them with fakes.
struct RuntimeDeps {
  std::shared_ptr<const transport::DeviceTransport> transport;
  // Timers and "now" come from here; not owned, must outlive the worker.
  Clock* clock = nullptr;
  std::function<Time()> now;
  // Waits d (the one-shot timer); fails with the context's error.
  std::function<Status(const Context&, Duration)> after;
  std::function<Result<std::string>(const std::string& target)> resolvePort;
  std::function<Result<std::string>(const std::string& port, const std::string& device_id)> resolveUSBDevice;
  // The hello of the device at target, asked with target's token (none
  // when it has none).
  std::function<Result<protocol::DeviceCapabilities>(const transport::DeviceTarget& target)> deviceCaps;
  FetchProvidersFunc fetchProviders;
  FetchDashboardFunc fetchDashboard;
  FetchProviderFunc fetchProvider;
  FetchInventoryFunc fetchInventory;
  FetchTokenStatsFunc fetchTokenStats;
  FetchTokenStatsReportFunc fetchTokenStatsReport;
  std::function<tallymeter::DashboardServePtr(const Context&, LogFunc)> startDashboard;
  tallymeter::DashboardServePtr dashboard;
  std::function<bool()> usageBarsShowUsed;
  std::function<ReleaseFunc()> beginDeviceWrite;
  std::shared_ptr<std::atomic<bool>> deviceWriteWaited;
  Duration interval{};
  std::function<Status(const transport::DeviceTarget& target, std::string_view line)> sendLine;
  std::function<Result<protocol::UpdateState>(const Context&, const protocol::DeviceCapabilities&)> fetchUpdateState;
  std::function<std::shared_ptr<tallymeter::ProviderSelector>()> newSelector;
  LogFunc logf;
  std::function<void(const timeline::Event&)> record;
  std::function<void(SystemBusyPtr)> reportSystemBusy;
  std::function<SystemBusyPtr()> currentSystemBusy;
  std::function<Result<systemload::Figures>()> readSystemLoad;
  std::function<Result<std::string>()> homeDir;
  std::function<Result<runtimeconfig::Config>(const std::string& home)> loadConfig;
  std::function<Status(const std::string& home, const runtimeconfig::Config&)> saveConfig;
  // config.json's stamp (runtimeconfig::ConfigFileStamp): looked at before
  // a device write, so a change made meanwhile is seen without a read.
  std::function<std::string(const std::string& home)> configStamp;
  // Where LoadRuntimeConfig reads during a pass; null: every read goes to
  // the file. The loop starts a pass for each of its turns, a display cycle
  // run on its own makes its own.
  PassConfigPtr passConfig;
  std::function<Result<transport::WiFiDiscoveryResult>(const std::vector<std::string>& candidates)> discoverWiFi;
  std::string transportName;
  // Where the tunables are read from.
  EnvLookup env;

  // A copy with every empty field given its default.
  [[nodiscard]] RuntimeDeps WithDefaults() const;
  // Passes the event to record when one is set.
  void RecordEvent(const timeline::Event& event) const;
  // "component"/"state"/"reason" for the given device.
  void RecordEvent(std::string_view component, std::string_view state, std::string_view reason = {},
                   std::string_view device_id = {}) const;

  // Formats and hands the message to logf (or the default logger).
  template <class... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) const {
    LogMessage(fmt::format(f, std::forward<Args>(args)...));
  }
  void LogMessage(std::string_view message) const;

  Time Now() const;
  Clock& ClockRef() const;
};

// One worker run's state, owned by the cycle code.
struct RuntimeState {
  std::shared_ptr<tallymeter::ProviderSelector> selector;
  protocol::Frame lastGood;
  Time lastGoodAt{};
  bool hasLastGood = false;
  protocol::Frame lastPersistedGood;
  Time lastPersistedAt{};
  bool hasPersistedGood = false;
  std::string cliTheme;
  protocol::UpdateState firmwareUpdate;
  bool hasFirmwareUpdate = false;
  Time updateCheckedAt{};
  std::string updateCheckedBoard;
  std::string updateCheckedFirmware;
  Time lastActivityAt{};
  Time lastActivityObservedAt{};
  Time lastIdleEvidenceAt{};
  int idleEvidenceCount = 0;
  Time lastCodingAt{};
  Time lastCodingTokenScanAt{};
  std::string lastActivity;
  std::string lastActivityCause;
  std::string deviceTarget;
  std::string providerDisplayFallback;
  std::string rotationProvider;
  Time rotationAt{};
};

// The configuration through homeDir and loadConfig, once per pass when
// deps has a passConfig; nullopt when the home folder is unknown or blank,
// or the file does not load.
[[nodiscard]] std::optional<runtimeconfig::Config> LoadRuntimeConfig(const RuntimeDeps& deps);
// A step saved config: the rest of the pass reads it (normalised, as read).
void NoteSavedRuntimeConfig(const RuntimeDeps& deps, const runtimeconfig::Config& config);
// Just before a device write: when config.json changed since the pass read
// it (the API saved a mode, a token or a cable hold meanwhile), the pass
// reads it again, so the checks that follow see it; true when it did. Costs
// a stat of the file otherwise.
bool RefreshRuntimeConfig(const RuntimeDeps& deps);

// Writes "<UTC RFC 3339> <message>" and a line feed to standard output, the
// message redacted and without trailing line feeds.
void DefaultRuntimeLogf(std::string_view message);

// The machine's wall-clock time (which counts time spent asleep).
[[nodiscard]] Time WallClockNow();

}  // namespace glowdeck::daemon
