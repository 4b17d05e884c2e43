// GET /v1/diagnostics: one report for a support person about this companion
// and its Glowdeck, ending in an ordered list of named checks rated "pass",
// "attention" or "fail" (the theme gate also "disabled"). Building it only
// reads: the device is asked for its hello and health, nothing is written.
// The report reads every subsystem, each through the core (the device and
// provider services, the latest firmware job).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "companionapi/core_access.hpp"
#include "companionapi/records.hpp"
#include "companionapi/route_table.hpp"
#include "daemon/usage_files.hpp"
#include "firmwareupdate/job_record.hpp"
#include "providers/diagnostics.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "tallymeter/setup_probe.hpp"
#include "timeline/timeline.hpp"

namespace glowdeck::companionapi {

using providers::DiagnosticCheck;

struct DiagnosticsEnvironment {
  std::string OS;
  std::string Arch;
  std::string Compiler;  // the toolchain the companion was built with
  int64_t PID = 0;

  static constexpr auto JsonFields() {
    using record::F;
    using E = DiagnosticsEnvironment;
    return std::tuple{F("os", &E::OS), F("arch", &E::Arch), F("compiler", &E::Compiler), F("pid", &E::PID)};
  }
};

struct DiagnosticsConfiguration {
  std::string DeviceTarget;
  std::string DeviceID;
  bool HasPairingToken = false;
  int64_t KnownDeviceCount = 0;

  static constexpr auto JsonFields() {
    using namespace record;
    using C = DiagnosticsConfiguration;
    return std::tuple{F("deviceTarget", &C::DeviceTarget, kOmitEmpty), F("deviceId", &C::DeviceID, kOmitEmpty),
                      F("hasPairingToken", &C::HasPairingToken), F("knownDeviceCount", &C::KnownDeviceCount)};
  }
};

struct DiagnosticsDiscovery {
  bool Attempted = false;
  bool Complete = false;
  bool GlowdeckFound = false;
  std::vector<DeviceSearchEntry> Devices;  // always an array
  std::string ErrorCode;
  std::string Detail;

  static constexpr auto JsonFields() {
    using namespace record;
    using D = DiagnosticsDiscovery;
    return std::tuple{F("attempted", &D::Attempted),          F("complete", &D::Complete),
                      F("glowdeckFound", &D::GlowdeckFound),  F("devices", &D::Devices),
                      F("errorCode", &D::ErrorCode, kOmitEmpty), F("detail", &D::Detail, kOmitEmpty)};
  }
};

struct DiagnosticsUsageEngine {
  std::string Name = "Tallymeter";
  std::string Status;
  std::string Version;
  std::string MinimumVersion;
  std::string Source;
  std::string Path;

  static constexpr auto JsonFields() {
    using namespace record;
    using U = DiagnosticsUsageEngine;
    return std::tuple{F("name", &U::Name),
                      F("status", &U::Status),
                      F("version", &U::Version, kOmitEmpty),
                      F("minimumVersion", &U::MinimumVersion, kOmitEmpty),
                      F("source", &U::Source, kOmitEmpty),
                      F("path", &U::Path, kOmitEmpty)};
  }
};

struct DiagnosticsResponse {
  bool OK = true;
  int64_t SchemaVersion = 2;
  std::string ReportType = "control_center";
  std::string GeneratedAt;  // local time, whole seconds, with its offset
  DiagnosticsEnvironment Environment;
  DiagnosticsConfiguration Configuration;
  DiagnosticsDiscovery NetworkDiscovery;
  Companion CompanionBlock;
  DeviceInfo Device;
  tallymeter::ProviderSetup ProviderSetup;
  DiagnosticsUsageEngine UsageEngine;
  std::optional<daemon::CollectorCycle> LastCollection;
  SetupLog SetupLogBlock;
  timeline::Log Timeline;
  std::vector<DiagnosticCheck> Checks;
  std::map<std::string, std::string> NoReadingSince;
  RawJson SystemBusy;

  static constexpr auto JsonFields() {
    using namespace record;
    using R = DiagnosticsResponse;
    return std::tuple{F("ok", &R::OK),
                      F("schemaVersion", &R::SchemaVersion),
                      F("reportType", &R::ReportType),
                      F("generatedAt", &R::GeneratedAt),
                      F("environment", &R::Environment),
                      F("configuration", &R::Configuration),
                      F("networkDiscovery", &R::NetworkDiscovery),
                      F("companion", &R::CompanionBlock),
                      F("device", &R::Device),
                      F("providerSetup", &R::ProviderSetup),
                      F("usageEngine", &R::UsageEngine),
                      F("lastCollection", &R::LastCollection, kOmitEmpty),
                      F("setupLog", &R::SetupLogBlock),
                      F("timeline", &R::Timeline),
                      F("checks", &R::Checks),
                      F("noReadingSince", &R::NoReadingSince, kOmitEmpty),
                      F("systemBusy", &R::SystemBusy, kOmitEmpty)};
  }
};

// Operations of the diagnostics report, bound to their real defaults.
struct DiagnosticsDeps {
  // The display worker's last usage collection; bound in the display
  // writer, unbound (none) elsewhere.
  std::function<std::optional<daemon::CollectorCycle>()> loadCollectorCycle;
};

// The diagnostics report of a Server.
class DiagnosticsRoutes final : public Subsystem {
 public:
  explicit DiagnosticsRoutes(const CoreAccess& core);
  void AddRoutes(RouteTable& table) override;

  void HandleDiagnostics(Request& req, Response& res);
  // The read-only WiFi search, bounded at 5 s.
  DiagnosticsDiscovery DiagnosticsNetworkDiscovery(const Context& ctx, const runtimeconfig::Config& config);

  DiagnosticsDeps deps;

 private:
  ConfigStore& configs_;
  HostFacts& host_;
  SetupJournal& journal_;
  DisplayStreamAccess& stream_;
  RenderProof& proof_;
  DeviceGuards& guards_;
};

// The "network_discovery" check of a search record.
[[nodiscard]] DiagnosticCheck DiscoveryDiagnosticCheck(const DiagnosticsDiscovery& discovery);
// checks with the "display_stream" check of stream (none: not ready).
[[nodiscard]] std::vector<DiagnosticCheck> AppendDisplayStreamDiagnostic(std::vector<DiagnosticCheck> checks,
                                                                         const DisplayStreamInfo* stream);
// The "display_render" check of a device whose display reports renderOk;
// nullopt when it does not say.
[[nodiscard]] std::optional<DiagnosticCheck> DisplayRenderDiagnosticCheck(const DeviceInfo& device);
// The "firmware_update" check of the latest firmware job, with the job's
// one-sentence detail and next action.
[[nodiscard]] DiagnosticCheck FirmwareUpdateDiagnosticCheck(const firmwareupdate::Job& job);
// The "theme_install_gate" check.
[[nodiscard]] DiagnosticCheck ThemeInstallGateCheck(bool enabled);

}  // namespace glowdeck::companionapi
