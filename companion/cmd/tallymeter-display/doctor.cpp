/*
 * Runs the checks one after another, printing each finding as it is made and gathering the
 * failures for one joined error at the end. RunDoctorWithDeps looks for the client, lets
 * ReadDoctorRuntimeConfig turn the active background task into a DoctorRuntime, passes that to the
 * USB or WiFi checks, and fetches a provider frame last. A failed stage does not stop the next
 * one, except that the preview needs the client; inside the runtime checks the first failure ends
 * them. For WiFi, the address to contact and its token are settled before any check runs, in
 * DoctorWiFiProbeTarget.
 */
#include "doctor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "daemon/tunables.hpp"
#include "daemonhost/runtime_clients.hpp"
#include "device_targets.hpp"
#include "httpclient/client.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "streamlog/redact.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/fetch.hpp"
#include "transport/wifi_target.hpp"
#include "transport/wifi_transport.hpp"
#include "usb/resolve.hpp"

namespace glowdeck::cli {

namespace {

using namespace std::chrono_literals;

// The display worker's gap threshold for a 60 s interval.
constexpr Duration kSleepWakeThreshold = 90s;

// Prints the finding lines of one run.
class Report {
 public:
  explicit Report(Io& io) : out_(io.out) {}
  // The format text is checked against the arguments at compile time, so it has to be a constant.
  template <class... Args>
  void Line(fmt::format_string<Args...> f, Args&&... args) {
    out_ << fmt::format(f, std::forward<Args>(args)...) << "\n";
  }

 private:
  // A reference, so the stream must outlive the report.
  std::ostream& out_;
};

// Both parts must hold: a "running" task that is not enabled is inactive, and so is an enabled one
// in a state other than these three. The comparison is exact, letter case included.
bool TaskIsActive(const service::ServiceStatus& status) {
  const std::string& s = status.State;
  return status.Enabled && (s == "running" || s == "waiting" || s == "spawn scheduled");
}

// Shared end of the Cable and WiFi checks. The values are printed before they are judged, so they
// can be read even when a contract then fails; the returned status carries the verdict.
Status ReportCapabilities(Report& r, std::string_view name, const protocol::DeviceCapabilities& caps) {
  r.Line("  {}: ok board={} protocol={} negotiated={} firmware={} theme={} themeSpecV1={} maxFrameBytes={}", name,
         caps.Board, caps.ProtocolVersion, caps.NegotiatedProtocolVersion, caps.Firmware, caps.SupportsTheme,
         caps.SupportsThemeSpecV1, caps.MaxFrameBytes);
  if (!caps.SupportedProtocolVersions.empty()) {
    r.Line("  {} protocols: [{}] (preferred={})", name, fmt::join(caps.SupportedProtocolVersions, " "),
           caps.PreferredProtocolVersion);
  }
  // Must come before the board and protocol checks, which would otherwise judge a device that has
  // not described itself.
  if (!caps.Known) {
    r.Line("  warning: device capabilities are unknown; skipping strict hardware/theme contract checks");
    return Ok();
  }
  // Theme support is demanded of the esp8266 board alone. The esp32 board passes with a warning,
  // and every other name fails, an empty one included.
  if (caps.Board == "esp8266-smalltv-st7789") {
    if (!caps.SupportsTheme) {
      return Fail(Errorf("runtime capability check failed: board {} does not advertise theme support",
                         Quote(caps.Board)));
    }
  } else if (caps.Board == "esp32-lilygo-t-display-s3") {
    r.Line("  warning: esp32 fallback board detected (non-blocking)");
  } else {
    return Fail(Errorf("runtime hardware contract failed: unsupported board {}", Quote(caps.Board)));
  }
  // Reached only with an accepted board, so a device with both faults reports just its board. A
  // negotiated version of 0 or 3 fails here.
  if (caps.NegotiatedProtocolVersion != 1 && caps.NegotiatedProtocolVersion != 2) {
    return Fail(Errorf("runtime protocol contract failed: negotiated protocol version {} unsupported by companion",
                       caps.NegotiatedProtocolVersion));
  }
  return Ok();
}

// Called first by both transports, so these values are printed even when the device checks fail at
// once. The first two are asked of deps at this moment; the threshold is a constant.
void PrintRuntimeDefaults(Report& r, const DoctorDeps& deps) {
  r.Line("Runtime checks:");
  r.Line("  tallymeter timeout: {}", FormatDuration(deps.command_timeout()));
  r.Line("  last-good max age: {}", FormatDuration(deps.last_good_max_age()));
  r.Line("  sleep/wake threshold (@60s interval): {}", FormatDuration(kSleepWakeThreshold));
}

Status RunUSBChecks(Report& r, const DoctorDeps& deps, const DoctorRuntime& runtime) {
  PrintRuntimeDefaults(r, deps);
  auto caps = deps.cable_status(runtime.label);
  if (!caps) {
    r.Line("  Companion Cable status: failed ({})", caps.error().Message());
    return Fail(Wrap("runtime Companion Cable status failed", caps.error()));
  }
  r.Line("  Companion Cable status: ok");
  r.Line("  Cable identity: resolved by running Companion");
  return ReportCapabilities(r, "Cable device", *caps);
}

// Goes from local facts to the device itself: target, token, Companion, then the device. Each
// failure returns at once, so the device is not contacted without a token or while the Companion
// is unhealthy.
Status RunWiFiChecks(Report& r, const DoctorDeps& deps, const DoctorRuntime& runtime) {
  PrintRuntimeDefaults(r, deps);
  r.Line("  Cable identity: not applicable (active transport is WiFi)");
  if (TrimSpace(runtime.target).empty()) {
    r.Line("  WiFi device target: unavailable (connect Glowdeck in Control Center)");
    return Fail(NewError("runtime WiFi target unavailable: connect Glowdeck in Control Center"));
  }
  r.Line("  WiFi device target: {}", DoctorPublicWiFiTarget(runtime.target));
  if (!runtime.token_known) {
    r.Line("  WiFi device credential: unavailable (reconnect Glowdeck in Control Center)");
    return Fail(NewError("runtime WiFi credential unavailable: reconnect Glowdeck in Control Center"));
  }
  if (auto st = deps.companion_health(runtime.label); !st) {
    r.Line("  Companion health: failed ({})", st.error().Message());
    return Fail(Wrap("runtime Companion health failed", st.error()));
  }
  r.Line("  Companion health: ok");
  // Takes probe_target and not target, whose text may still carry a token in its query. In
  // probe_target the address and the token are separate fields.
  auto caps = deps.wifi_capabilities(runtime.probe_target);
  if (!caps) {
    // The error names the device by its normalised base, never with the token.
    r.Line("  WiFi device reachability: failed ({})", streamlog::SanitizeDisplayStreamLogMessage(caps.error().Message()));
    return Fail(Wrap("runtime WiFi device reachability failed", caps.error()));
  }
  // Stricter than the Cable path, where unknown capabilities only give a warning and pass.
  if (!caps->Known) {
    r.Line("  WiFi device reachability: failed (device capabilities unknown)");
    return Fail(NewError("runtime WiFi device reachability failed: device capabilities unknown"));
  }
  return ReportCapabilities(r, "WiFi device reachability", *caps);
}

Status RunTransportChecks(Report& r, const DoctorDeps& deps, const DoctorRuntime& runtime) {
  if (!runtime.configured) {
    r.Line("Active runtime: not configured (run `tallymeter-display setup`)");
    r.Line("  available transports: wifi, usb");
    return Fail(NewError("runtime setup required: no active runtime configuration"));
  }
  r.Line("Active runtime: transport={}", runtime.transport);
  if (runtime.transport == "usb") {
    // The list only informs: an empty one prints "(none)" and the checks go on, but a failed
    // listing ends them before the Cable is asked.
    auto ports = deps.list_ports();
    if (!ports) return Fail(Wrap("list serial ports", ports.error()));
    r.Line("Serial ports:");
    if (ports->empty()) r.Line("  (none)");
    for (const std::string& port : *ports) r.Line("  {}", port);
    return RunUSBChecks(r, deps, runtime);
  }
  if (runtime.transport == "wifi") {
    r.Line("Serial ports: not applicable (active transport is WiFi)");
    return RunWiFiChecks(r, deps, runtime);
  }
  // The transport is the task's argument as written, so a spelling such as "WiFi" ends here too.
  return Fail(Errorf("runtime setup required: unsupported active transport {}", Quote(runtime.transport)));
}

// The usage tool's client and its version; false when it was not found.
bool CheckTallymeter(Report& r, const DoctorDeps& deps, std::vector<Error>& failures, std::string& path) {
  auto found = deps.find_binary();
  if (!found) {
    r.Line("Tallymeter CLI: not found ({})", found.error().Message());
    failures.push_back(NewError("Tallymeter CLI not found"));
    return false;
  }
  path = *found;
  r.Line("Tallymeter CLI: {}", path);
  // One 3 s limit covers both calls below: if reading the version takes 2 s, about 1 s is left for
  // the minimum check.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto version = deps.installed_version(ctx, path);
  // The minimum is checked only after the version could be read, so a client adds at most one
  // failure here.
  if (!version) {
    r.Line("Tallymeter version: failed ({})", version.error().Message());
    failures.push_back(Wrap("Tallymeter version check failed", version.error()));
  } else if (auto st = deps.check_minimum_version(ctx, path, kDoctorMinimumTallymeter); !st) {
    r.Line("Tallymeter version: {} (too old, need >= {})", *version, kDoctorMinimumTallymeter);
    failures.push_back(st.error());
  } else {
    r.Line("Tallymeter version: {} (ok, need >= {})", *version, kDoctorMinimumTallymeter);
  }
  cancel();
  // True even for a client that is too old or gave no version, so the provider preview is still
  // tried.
  return true;
}

}  // namespace

// Fills only the empty fields, so a caller can replace one operation and keep the rest, and a
// second pass over filled deps changes nothing. The functions below rely on that when they call it
// again. A field added to DoctorDeps needs a default here, since calling an empty std::function
// throws.
DoctorDeps WithDoctorDefaults(DoctorDeps deps) {
  if (!deps.home) deps.home = [] { return runtimepaths::UserHomeDir(); };
  if (!deps.service_status) {
    deps.service_status = [](const std::string& label, const std::string& home) {
      return service::New(label, home, false)->Status(Context::Background());
    };
  }
  if (!deps.read_task_config) deps.read_task_config = service::ReadTaskConfig;
  if (!deps.load_config) deps.load_config = [](const std::string& home) { return runtimeconfig::Load(home); };
  if (!deps.list_ports) deps.list_ports = usb::ListPorts;
  if (!deps.cable_status) {
    deps.cable_status = [](const std::string& label) { return daemonhost::ReadLocalCableCapabilities(label); };
  }
  if (!deps.wifi_capabilities) deps.wifi_capabilities = ReadDoctorWiFiCapabilities;
  if (!deps.companion_health) {
    deps.companion_health = [](const std::string& label) { return daemonhost::CheckDoctorCompanionHealth(label); };
  }
  if (!deps.find_binary) deps.find_binary = tallymeter::FindBinary;
  if (!deps.installed_version) deps.installed_version = tallymeter::InstalledVersion;
  if (!deps.check_minimum_version) {
    deps.check_minimum_version = [](const Context& ctx, const std::string& path, std::string_view minimum) {
      return tallymeter::CheckMinimumVersion(ctx, path, minimum);
    };
  }
  if (!deps.first_frame) deps.first_frame = tallymeter::FetchFirstFrame;
  if (!deps.command_timeout) deps.command_timeout = tallymeter::CommandTimeout;
  if (!deps.last_good_max_age) deps.last_good_max_age = [] { return daemon::LastGoodMaxAge(); };
  return deps;
}

Status RunDoctor(const Args&, Io& io) { return RunDoctorWithDeps(io, WithDoctorDefaults({})); }

Status RunDoctorWithDeps(Io& io, const DoctorDeps& given) {
  const DoctorDeps deps = WithDoctorDefaults(given);
  Report r(io);
  std::vector<Error> failures;
  std::string client;
  const bool found = CheckTallymeter(r, deps, failures, client);

  // The runtime declared in this condition stays in scope in the else branch, where it is known to
  // hold a value.
  if (auto runtime = ReadDoctorRuntimeConfig(deps); !runtime) {
    r.Line("Active runtime: unavailable ({})", runtime.error().Message());
    failures.push_back(Wrap("read active runtime configuration failed", runtime.error()));
  } else if (auto st = RunTransportChecks(r, deps, *runtime); !st) {
    failures.push_back(st.error());
  }

  // Without the client the preview is skipped, not failed: the missing client is already in the
  // list.
  if (found) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto frame = deps.first_frame(ctx);
    cancel();
    if (!frame) {
      r.Line("Provider preview: failed ({})", frame.error().Message());
      failures.push_back(Wrap("provider preview failed", frame.error()));
    } else {
      r.Line("Provider preview: {} session={}% weekly={}% reset={}s", frame->Label, frame->Session, frame->Weekly,
             frame->ResetSec);
    }
  }
  // Writes the findings out before the caller gets to handle the error.
  io.out.flush();
  if (failures.empty()) return Ok();
  return Fail(Join(std::move(failures)));
}

// Each step needs the one before: the home folder gives the label, and both find the service and
// its task. An inactive task fails before its configuration is read, so the doctor does not report
// arguments that are not in effect.
Result<DoctorRuntime> ReadDoctorRuntimeConfig(const DoctorDeps& given) {
  const DoctorDeps deps = WithDoctorDefaults(given);
  auto home = deps.home();
  if (!home) return Fail(home.error());
  const std::string label = service::RuntimeLabel(*home);
  service::StatusResult status = deps.service_status(label, *home);
  if (status.err) return Fail(*status.err);
  if (!TaskIsActive(status.status)) {
    return Fail(Errorf("background task is {} (enabled={})", status.status.State, status.status.Enabled));
  }
  auto task = deps.read_task_config(*home, label);
  if (!task) return Fail(task.error());
  return DoctorTaskRuntimeConfig(deps, *home, label, task->Arguments);
}

// Uses deps as given, without filling defaults, so load_config must be set when the transport is
// "wifi".
Result<DoctorRuntime> DoctorTaskRuntimeConfig(const DoctorDeps& deps, const std::string& home,
                                              const std::string& label, const std::vector<std::string>& arguments) {
  DoctorRuntime runtime{.configured = true, .label = label, .transport = "usb"};
  std::string target;
  // Stopping one short keeps i + 1 in range, also for an empty list. With {"daemon",
  // "--transport", "wifi", "--target"}, i = 1 sets the transport and the loop ends after i = 2, so
  // the last flag, having no value, is ignored. A repeated flag takes its last value, and
  // "--target=x" in one piece is not recognised.
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--port") runtime.port = arguments[i + 1];
    if (arguments[i] == "--target") target = arguments[i + 1];
    if (arguments[i] == "--transport") runtime.transport = arguments[i + 1];
  }
  runtime.target = target;
  // Other transports need no token, so they count as known and return before the configuration is
  // loaded.
  runtime.token_known = runtime.transport != "wifi";
  if (runtime.transport != "wifi") return runtime;

  auto config = deps.load_config(home);
  if (!config) return Fail(config.error());
  // The configuration's device wins over the task's argument.
  runtime.target = TrimSpace(config->DeviceTarget);
  if (runtime.target.empty()) runtime.target = TrimSpace(target);
  // keep_raw is true so that a token written in the target itself still counts when the
  // configuration's token does not apply.
  runtime.probe_target = DoctorWiFiProbeTarget(runtime.target, true, *config);
  runtime.token_known = !runtime.probe_target.token.empty();
  return runtime;
}

transport::DeviceTarget DoctorWiFiProbeTarget(std::string_view target, bool keep_raw,
                                              const runtimeconfig::Config& config) {
  const std::string public_target = PublicDeviceTargetForConfig(target);
  if (!public_target.empty() && !TrimSpace(config.DeviceToken).empty() &&
      (TrimSpace(config.DeviceTarget).empty() || SameCommandDeviceTarget(config.DeviceTarget, public_target))) {
    return {public_target, TrimSpace(config.DeviceToken)};
  }
  // No token is set here, so the caller sees the credential as unknown.
  if (public_target.empty()) return {TrimSpace(target)};
  return {public_target, keep_raw ? DeviceTokenFromCommandTarget(target) : std::string()};
}

// Text that is no URL leaves the first step merely trimmed, with whatever it holds, so the log
// redaction runs over the result as well.
std::string DoctorPublicWiFiTarget(std::string_view target) {
  return streamlog::SanitizeDisplayStreamLogMessage(PublicDeviceTargetForConfig(target));
}

// The client is made for this one call, so the 5 s limit touches no other request.
Result<protocol::DeviceCapabilities> ReadDoctorWiFiCapabilities(const transport::DeviceTarget& target) {
  auto client = std::make_shared<httpclient::Client>();
  client->timeout = 5s;
  return transport::WiFiTransport(client).DeviceCapabilities(target);
}

}  // namespace glowdeck::cli
