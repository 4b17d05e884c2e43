/*
 * Builds the report for GET /v1/diagnostics as a list of checks, each with a status, a detail and,
 * where useful, an error code and a next step. The handler works from one copy of the
 * configuration and, outside cable mode, searches the network on a second thread while it reads
 * the provider setup. The device steps then depend on each other: target, hello, health. If the
 * target is missing or the hello fails, the display stream and firmware checks are left out. A
 * failed step becomes a check in a 200 answer, while a wrong method or an unreadable configuration
 * ends the request without a report.
 */
#include "companionapi/diagnostics/diagnostics.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <future>

#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/setup_log.hpp"
#include "companionapi/setup_step.hpp"
#include "companionapi/status.hpp"
#include "companionapi/stream_status.hpp"
#include "companionapi/subsystems.hpp"
#include "daemon/worker.hpp"
#include "devicemgmt/device_client.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"
#include "providers/descriptors.hpp"
#include "providers/diagnostics.hpp"
#include "providers/service.hpp"

namespace glowdeck::companionapi {
namespace {

// The handler waits for the search to end before it can answer, so a longer limit can hold up the
// whole report.
constexpr Duration kSearchLimit = std::chrono::seconds(5);
constexpr std::string_view kAgainOnSameWiFi =
    "Keep Glowdeck powered on and connected to the same WiFi, then create the report again.";

// Five strings in a row: the compiler does not notice if two are swapped. The order is name,
// status, detail, code, next step.
DiagnosticCheck Check(std::string name, std::string status, std::string detail, std::string code = "",
                      std::string next = "") {
  return DiagnosticCheck{.Name = std::move(name),
                         .Status = std::move(status),
                         .Detail = std::move(detail),
                         .ErrorCode = std::move(code),
                         .NextAction = std::move(next)};
}

// RFC 3339 in the machine's local time, whole seconds, "Z" for UTC.
std::string LocalRFC3339(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // localtime_r fills the caller's own struct. Plain localtime shares one static buffer, which
  // requests running at the same time could overwrite.
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC, so -12600 becomes -210 minutes and is printed as
  // "-03:30".
  const long offset = local.tm_gmtoff / 60;
  // Decided by the offset and not by the zone, so a local zone that is level with UTC for part of
  // the year also gets "Z" then.
  if (offset == 0) return std::string(stamp) + "Z";
  // The sign is split off first, because dividing -210 directly would give -3 and -30 and put a
  // second minus sign into the minutes.
  const long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', abs / 60, abs % 60);
}

DiagnosticsEnvironment Environment() {
  DiagnosticsEnvironment env;
  env.OS = "linux";
  utsname u{};
  // If uname fails the name is empty and Arch stays empty too. A machine name not listed below is
  // passed on unchanged.
  const std::string machine = uname(&u) == 0 ? u.machine : "";
  // Architecture names as release artifacts spell them.
  env.Arch = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as g++.
  env.Compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  env.Compiler = "g++ " __VERSION__;
#endif
  env.PID = static_cast<int64_t>(getpid());
  return env;
}

// A specific cause wins over the deadline: if access was denied and the time also ran out, the
// code names the denied access, which the user can act on.
std::string DiscoveryErrorCode(const Error& err, bool deadline_ended) {
  if (Is(err, devicemgmt::ErrLocalNetworkAccessDenied())) return "local_network_access_denied";
  if (Is(err, devicemgmt::ErrNoLocalNetwork())) return "network_unavailable";
  if (deadline_ended) return "device_search_incomplete";
  return "device_search_failed";
}

}  // namespace

DiagnosticCheck DiscoveryDiagnosticCheck(const DiagnosticsDiscovery& d) {
  // An error wins over devices already found, so a search cut short reports attention even if some
  // had answered. Those devices are still listed in the report.
  if (!d.ErrorCode.empty()) {
    const std::string_view next =
        d.ErrorCode == "local_network_access_denied"
            ? "Allow Local Network access for Glowdeck Control Center, then create the report again."
            : kAgainOnSameWiFi;
    return Check("network_discovery", "attention", d.Detail, d.ErrorCode, std::string(next));
  }
  if (d.GlowdeckFound) {
    return Check("network_discovery", "pass", fmt::format("Found {} Glowdeck device(s) on WiFi.", d.Devices.size()));
  }
  return Check("network_discovery", "attention", "No Glowdeck answered the read-only WiFi search.",
               "glowdeck_not_found_on_wifi", "Keep Glowdeck powered on and connected to the same WiFi as this Mac.");
}

// A null stream is allowed and ends in the last branch, as a failure with the standard text.
std::vector<DiagnosticCheck> AppendDisplayStreamDiagnostic(std::vector<DiagnosticCheck> checks,
                                                           const DisplayStreamInfo* stream) {
  // Healthy is tested first, so an error code left in a healthy stream does not matter.
  if (stream != nullptr && stream->Healthy) {
    checks.push_back(Check("display_stream", "pass", stream->Detail));
  } else if (stream != nullptr && stream->ErrorCode == "provider_setup_required") {
    checks.push_back(Check("display_stream", "attention", stream->Detail, "provider_setup_required",
                           "Finish AI setup in the Mac App."));
  } else {
    // A blank detail counts as none, so the check does not end up with an empty explanation.
    const bool told = stream != nullptr && !TrimSpaceView(stream->Detail).empty();
    checks.push_back(Check("display_stream", "fail", told ? stream->Detail : "Display stream is not ready.",
                           "display_stream_not_ready", "Click Fix connection to restart the display stream."));
  }
  return checks;
}

// No check is made when the device has not reported a render result. That is different from a
// reported failure, so RenderOk is tested for presence first.
std::optional<DiagnosticCheck> DisplayRenderDiagnosticCheck(const DeviceInfo& device) {
  if (!device.Display || !device.Display->ThemeSpec.RenderOk) return std::nullopt;
  const auto& spec = device.Display->ThemeSpec;
  // The star matters: without it the test would ask again whether a result exists, and a reported
  // failure would pass.
  if (*spec.RenderOk) return Check("display_render", "pass", "Glowdeck rendered the current image.");
  std::string detail = "Glowdeck could not redraw the current image";
  // With the error "decode failed" and the asset "bg.png" the text ends in ": decode failed (asset
  // bg.png)." An asset without an error is not mentioned.
  if (!spec.RenderError.empty() && !spec.RenderErrorAsset.empty()) {
    detail += ": " + spec.RenderError + " (asset " + spec.RenderErrorAsset + ").";
  } else if (!spec.RenderError.empty()) {
    detail += ": " + spec.RenderError + ".";
  } else {
    detail += ".";
  }
  return Check("display_render", "fail", std::move(detail), "display_render_failed",
               "Reload the Glowdeck image from Control Center.");
}

// A phase other than "error" or "complete" counts as attention, so an update still under way shows
// up that way. The code is filled only for a failed job that carries an error.
DiagnosticCheck FirmwareUpdateDiagnosticCheck(const firmwareupdate::Job& job) {
  const std::string status = job.Phase == "error" ? "fail" : job.Phase == "complete" ? "pass" : "attention";
  const std::string code = job.Phase == "error" && job.Error ? TrimSpace(job.Error->Code) : "";
  return Check("firmware_update", status, firmwareupdate::DiagnosticDetail(job), code,
               firmwareupdate::DiagnosticNextAction(job));
}

// Disabled is a status of its own with no error code, because a local setting turned the feature
// off and nothing failed.
DiagnosticCheck ThemeInstallGateCheck(bool enabled) {
  if (enabled) return Check("theme_install_gate", "pass", "Theme install is available.");
  return Check("theme_install_gate", "disabled", "Theme install is disabled by local Mac App configuration.", "",
               "Unset GLOWDECK_DISABLE_WIFI_THEME_INSTALL, then restart the Mac App.");
}

// On a host that is not the display writer the hook stays empty, and the handler then leaves
// LastCollection unset. The hook captures this, so the object must stay at one address while the
// hook is in use; NewDiagnosticsRoutes creates it on the heap.
DiagnosticsRoutes::DiagnosticsRoutes(const CoreAccess& core)
    : configs_(core.configs),
      host_(core.host),
      journal_(core.journal),
      stream_(core.stream),
      proof_(core.proof),
      guards_(core.guards) {
  // Only the display worker's host collects usage itself.
  if (host_.displayWriter()) deps.loadCollectorCycle = [this] { return daemon::LoadCollectorCycle(host_.home()); };
}

void DiagnosticsRoutes::AddRoutes(RouteTable& table) {
  table.Add("/v1/diagnostics", RouteTable::Bind(this, &DiagnosticsRoutes::HandleDiagnostics));
}

std::unique_ptr<Subsystem> NewDiagnosticsRoutes(Server& server) {
  return std::make_unique<DiagnosticsRoutes>(server.Access());
}

DiagnosticsDiscovery DiagnosticsRoutes::DiagnosticsNetworkDiscovery(const Context& parent, const runtimeconfig::Config& cfg) {
  // The derived context ends at the limit or when the request's own context ends, whichever comes
  // first.
  auto [ctx, cancel] = WithTimeout(parent, kSearchLimit);
  auto found = guards_.devices().SearchDevicesOnce(ctx, "", cfg);
  std::optional<Error> err;
  if (!found) {
    err = found.error();
  } else if (ctx.Done()) {
    // A search can return a list although its time ran out. It is then marked incomplete, but its
    // devices are kept.
    err = ctx.Err();
  }
  // Must be read before cancel(), which ends ctx and would make each search look timed out.
  // Testing the parent separates the search's own limit from a request that has ended.
  const bool deadline_ended = ctx.Done() && !parent.Done();
  cancel();
  DiagnosticsDiscovery d;
  d.Attempted = true;
  d.Complete = !err;
  if (found) d.Devices = std::move(*found);
  d.GlowdeckFound = !d.Devices.empty();
  if (err) {
    d.ErrorCode = DiscoveryErrorCode(*err, deadline_ended);
    d.Detail = SanitizeErrorDetail(err);
  }
  return d;
}

void DiagnosticsRoutes::HandleDiagnostics(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  auto loaded = configs_.Read();
  if (!loaded) {
    WriteInternalError(res);
    return;
  }
  // One copy serves the whole request, so the sections agree with each other even if the
  // configuration is saved in the meantime.
  const runtimeconfig::Config cfg = *loaded;
  const Context ctx = req.context();
  const bool cable = runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode) == "cable";
  // In cable mode the fixed cable target is reported, whatever address DeviceTarget still holds.
  const std::string report_target = cable ? std::string(devicemgmt::kCableTarget) : cfg.DeviceTarget;

  DiagnosticsResponse report;
  // A future from std::async waits in its destructor, so the search thread, which uses this,
  // cannot outlive the handler.
  std::future<DiagnosticsDiscovery> search;
  if (!cable) {
    // launch::async forces a thread of its own. The default policy may put the search off until
    // get(), and the two waits would then add up. ctx and cfg are captured as copies.
    search = std::async(std::launch::async, [this, ctx, cfg] { return DiagnosticsNetworkDiscovery(ctx, cfg); });
  }
  report.ProviderSetup = host_.providers().CurrentProviderSetup(ctx, false);
  // A reference into the report, so each check pushed here lands in the answer in this order.
  std::vector<DiagnosticCheck>& checks = report.Checks;
  checks.push_back(Check("companion_api", "pass", "Companion API is running."));
  checks.push_back(UsageEngineDiagnosticCheck(report.ProviderSetup.Engine));
  checks.push_back(providers::ProviderDiagnosticCheck(true, report.ProviderSetup));
  // The future is valid only if a search was started. In cable mode there is no network check and
  // NetworkDiscovery keeps its defaults.
  if (search.valid()) {
    report.NetworkDiscovery = search.get();
    checks.push_back(DiscoveryDiagnosticCheck(report.NetworkDiscovery));
  }
  if (deps.loadCollectorCycle) report.LastCollection = deps.loadCollectorCycle();
  if (const auto& load_usage = host_.providers().deps.loadUsage) {
    // A failed load is not reported here; NoReadingSince just stays empty.
    if (auto usage = load_usage(host_.CurrentTime()))
      report.NoReadingSince = providers::NoReadingSinceByProvider(*usage, true);
  }
  checks.push_back(ThemeInstallGateCheck(host_.ThemeInstallEnabled()));

  const DisplayStreamInfo stream =
      host_.deps().streamStatus ? host_.deps().streamStatus(ctx, report_target) : DisplayStreamInfo{};
  // Filled from the configuration first, so the report still names the expected device when it
  // cannot be reached. As a reference into the report, later assignments replace that entry.
  DeviceInfo& device = report.Device;
  device.Target = devicemgmt::PublicTarget(report_target);
  device.DeviceID = TrimSpace(cfg.DeviceID);
  device.Paired = !TrimSpaceView(cfg.DeviceToken).empty();
  device.Active = !device.DeviceID.empty();
  if (!stream.Empty()) device.Stream = stream;

  // The device steps; the display stream and firmware checks follow only
  // when the device was reached (or is on the cable).
  bool finish = true;
  if (cable) {
    checks.push_back(Check("device_target", "pass", std::string(devicemgmt::kCableTarget)));
    const ConnectionEvidence evidence{.freshAnswer =
                                          ProviderSetupStreamForTarget(device.Stream ? &*device.Stream : nullptr,
                                                                       device.Target)};
    device =
        guards_.connectionStates().WithConfiguredConnectionState(evidence, cfg, std::move(device), host_.CurrentTime());
  } else if (TrimSpaceView(cfg.DeviceTarget).empty()) {
    checks.push_back(Check("device_target", "attention", "No Glowdeck target is configured.", "device_target_missing",
                           "Run device discovery or enter the exact Glowdeck target in the Glowdeck target field."));
    // Without an address there is nothing to ask, so the hello and health steps and the closing
    // checks are skipped.
    finish = false;
  } else {
    checks.push_back(Check("device_target", "pass", devicemgmt::PublicTarget(cfg.DeviceTarget)));
    devicemgmt::HelloWithFallback probe = guards_.deviceClient()->GetHelloProbeWithTokenFallback(
        ctx, cfg.DeviceTarget, cfg.DeviceToken, cfg.DeviceID, kHelloProbeLimit);
    // Tested before the general error, because a changed identity can also arrive in probe.Err and
    // would otherwise be reported as an unreachable device.
    if (probe.OtherDevice || (probe.Err && Is(*probe.Err, devicemgmt::ErrDeviceIdentityChanged()))) {
      // Another device answers at the configured address: it is asked
      // nothing more.
      const devicemgmt::Refusal other = devicemgmt::DeviceIdentityChangedRefusal();
      checks.push_back(Check("device_hello", "fail", other.Message, other.Code, other.NextAction));
      finish = false;
    } else if (probe.Err) {
      checks.push_back(Check("device_hello", "fail", SanitizeErrorDetail(probe.Err), "device_hello_failed",
                             "Keep Glowdeck powered on, then run discovery again."));
      finish = false;
    } else {
      // This replaces the entry filled from the configuration with what the device says itself, so
      // Active has to be worked out again below.
      device = stream_.WithDisplayStream(ctx, cfg.DeviceTarget,
                                         devicemgmt::DeviceFromHello(cfg.DeviceTarget, cfg.DeviceToken, probe.Hello));
      // A blank configured ID is ruled out first; compared with a device that reports a blank ID,
      // it would otherwise count as a match.
      device.Active = !TrimSpaceView(cfg.DeviceID).empty() &&
                      EqualFold(TrimSpaceView(cfg.DeviceID), TrimSpaceView(device.DeviceID));
      checks.push_back(Check("device_hello", "pass", "Glowdeck /hello is reachable."));
      // Uses the token the hello probe settled on, which after a fallback need not be the
      // configured one.
      auto health = guards_.deviceClient()->GetHealthProbe(ctx, cfg.DeviceTarget, probe.UsedToken, kHealthProbeLimit);
      // Only attention, and finish stays true: the device did answer its hello, so the stream and
      // firmware checks still make sense.
      if (!health) {
        const std::string why = SanitizeErrorDetail(health.error());
        device.Health = devicemgmt::DeviceInfoHealth{.Error = why};
        device.Ready = false;
        checks.push_back(Check("device_health", "attention", why, "device_health_failed",
                               "Read-only device discovery works; retry settings or check firmware health."));
      } else {
        // Comes before the render check, which reads the device entry as returned from here.
        device = proof_.WithVerifiedDeviceHealth(cfg.DeviceTarget, probe.UsedToken, false, std::move(device), *health);
        checks.push_back(Check("device_health", "pass", "Glowdeck /health is reachable."));
        if (auto render = DisplayRenderDiagnosticCheck(device)) checks.push_back(std::move(*render));
      }
    }
  }
  if (finish) {
    checks = AppendDisplayStreamDiagnostic(std::move(checks), device.Stream ? &*device.Stream : nullptr);
    if (host_.deps().latestFirmwareUpdateJob) {
      // No job, an empty one or one that cannot be parsed adds no check and does not spoil the
      // rest of the report.
      if (auto job = host_.deps().latestFirmwareUpdateJob(); job && !job->empty()) {
        if (auto summary = record::Unmarshal<firmwareupdate::Job>(job->text)) {
          checks.push_back(FirmwareUpdateDiagnosticCheck(*summary));
        }
      }
    }
  }

  // Taken from the system clock, whereas the log and timeline snapshots below use the host's
  // current time.
  report.GeneratedAt = LocalRFC3339(SystemClock().Now());
  report.Environment = Environment();
  // HasPairingToken says only whether a token is stored; the token itself is not copied into this
  // block.
  report.Configuration = DiagnosticsConfiguration{.DeviceTarget = devicemgmt::PublicTarget(report_target),
                                                  .DeviceID = TrimSpace(cfg.DeviceID),
                                                  .HasPairingToken = !TrimSpaceView(cfg.DeviceToken).empty(),
                                                  .KnownDeviceCount = static_cast<int64_t>(cfg.KnownDevices.size())};
  report.CompanionBlock = host_.CompanionInfo(ctx);
  // Both the hook and its result may be absent, and in either case SystemBusy stays unset.
  if (host_.options().SystemBusy) {
    if (daemon::SystemBusyPtr busy = host_.options().SystemBusy()) {
      // The value is already written as JSON, so it is wrapped as raw text and not encoded a
      // second time as a string.
      JsonWriter w;
      daemon::WriteJSON(w, *busy);
      report.SystemBusy = RawJson{w.text()};
    }
  }
  report.SetupLogBlock = journal_.setupEvents().Snapshot(host_.CurrentTime());
  report.Timeline = journal_.timelineStore().Snapshot(host_.CurrentTime());
  const auto& engine = report.ProviderSetup.Engine;
  report.UsageEngine = DiagnosticsUsageEngine{.Status = engine.Status,
                                              .Version = engine.Version,
                                              .MinimumVersion = engine.MinimumVersion,
                                              .Source = engine.Source,
                                              .Path = engine.Path};
  WriteJSON(res, 200, report);
}

}  // namespace glowdeck::companionapi
