// The server's view of the display: device reads over WiFi (with their probe
// caches and the weak-signal flag), the display stream it feeds, and the
// guards device handlers open with.
#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/stream_status.hpp"
#include "companionapi/subsystems.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/target.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/manager.hpp"
#include "usb/resolve.hpp"

namespace glowdeck::companionapi {
namespace {

// Read anew for each signal question and handed on as raw text, so this code neither parses it nor
// supplies a default.
constexpr std::string_view kWeakSignalEnv = "TALLYMETER_DISPLAY_WIFI_WEAK_SIGNAL_DBM";

}  // namespace

// Creates the device client and connects it to this server's clock, firmware gate and signal
// history. The functions capture this, so they must not be called once the server is gone.
void Server::MakeDeviceClient() {
  deviceClient_ = devicemgmt::DeviceClient::Make(client_);
  // The client gets the server's own context here, not that of a single request.
  deviceClient_->flightContext = lifetime_;
  deviceClient_->steadyNow = [this] { return SteadyNow(); };
  // Asks the gate at the time of the call, so an update that starts later is seen as well.
  deviceClient_->firmwareUpdateActive = [this] { return gate_.FirmwareUpdateRunning(); };
  deviceClient_->wifiSignalStaysWeak = [this](std::string_view target, int64_t rssi) {
    return connectionStates_.WiFiSignalStaysWeak(target, rssi, deps_.getenv(kWeakSignalEnv), CurrentTime());
  };
}

// Fills deps_ with the real functions. It assigns unconditionally, so replacements, such as a
// test's own streamStatus, have to be set after it runs.
void Server::BindDeviceReadDeps() {
  deps_.displayStreamServiceState = [](const Context& ctx, std::string_view label) -> Result<std::string> {
    auto manager = service::New(std::string(label), "", false);
    service::StatusResult status = manager->Status(ctx);
    // A failed status query is passed on as an error; otherwise the caller gets the service state
    // as text.
    if (status.err) return Fail(*status.err);
    return service::DiagnosticOutput(status.status);
  };
  deps_.streamStatus = [this](const Context& ctx, std::string_view target) {
    // A single look passes an empty since, whereas the waits below pass the moment from which a
    // frame counts as fresh. The inputs are rebuilt per call, so a changed label is picked up.
    return InspectDisplayStreamAfterRunning(ctx, target, Time{}, options_.DisplayStreamRunning, StreamInputs());
  };
  deps_.sleep = [](const Context& ctx, Duration d) { return SystemClock().Sleep(ctx, d); };
  deps_.listCablePorts = [] { return usb::ListPorts(); };
  // Through the device manager's cable health read (the shared sender).
  deps_.readCableHealth = [this](const Context& ctx, const std::string& port, const std::string& device_id) {
    return devices().ReadCableDeviceHealth(ctx, port, device_id);
  };
}

StreamInspectInputs Server::StreamInputs() {
  // Trimming first makes a label of only spaces count as unset, so it too falls back to the
  // default.
  std::string label = TrimSpace(deps_.getenv(runtimepaths::kLaunchAgentLabelEnv));
  if (label.empty()) label = runtimepaths::kDefaultLaunchAgentLabel;
  // The values are matched by position: clock, log path, label, service state. Reordering the
  // struct's fields means reordering them here. Two of them capture this, so the result must not
  // outlive the server.
  return StreamInspectInputs{
      [this] { return CurrentTime(); }, runtimepaths::DisplayStreamOutLog(home_), std::move(label),
      [this](const Context& ctx, std::string_view l) { return deps_.displayStreamServiceState(ctx, l); }};
}

DeviceInfo Server::WithDisplayStream(const Context& ctx, std::string_view target, DeviceInfo device) {
  // With no streamStatus bound the device gets an empty stream record, not an error.
  DisplayStreamInfo stream = deps_.streamStatus ? deps_.streamStatus(ctx, target) : DisplayStreamInfo{};
  return WithDisplayStreamInfo(std::move(device), std::move(stream));
}

// Prefers the worker's refresh function and falls back to running setup, which needs a non-blank
// target and a bound runSetup.
Status Server::StartDisplayStream(const Context& ctx, std::string_view target_in) {
  const std::string target = TrimSpace(target_in);
  if (target.empty()) return Fail(NewError("device target is empty"));
  // The refresh result is final: if it fails, setup is not tried in its place.
  if (options_.RefreshDisplayStream) return options_.RefreshDisplayStream(ctx, target);
  if (!deps_.runSetup) return Fail(NewError("start display stream: setup is not available"));
  SetupRunOptions setup;
  // Compares the public form of the target. For the cable, setup gets only the transport and
  // Target stays unset; for WiFi it gets the trimmed target too.
  if (devicemgmt::PublicTarget(target) == devicemgmt::kCableTarget) {
    setup.Transport = "usb";
  } else {
    setup.Transport = "wifi";
    setup.Target = target;
  }
  // Setup runs twice with the same options, first only to validate. A failed validation returns
  // before the real run begins.
  setup.ValidateOnly = true;
  if (auto checked = deps_.runSetup(ctx, setup); !checked) return checked;
  setup.ValidateOnly = false;
  return deps_.runSetup(ctx, setup);
}

DisplayStreamInfo Server::WaitForFreshDisplayStreamUpTo(const Context& ctx, std::string_view target, Time since,
                                                        Duration timeout) {
  // The true makes a pairing requirement end the wait; the AfterPair variant passes false and
  // differs in nothing else.
  return WaitForDisplayStreamMode(ctx, target, since, true, timeout);
}

DisplayStreamInfo Server::WaitForFreshDisplayStreamAfterPair(const Context& ctx, std::string_view target, Time since,
                                                             Duration timeout) {
  return WaitForDisplayStreamMode(ctx, target, since, false, timeout);
}

DisplayStreamInfo Server::WaitForDisplayStreamMode(const Context& ctx, std::string_view target_in, Time since,
                                                   bool stop_on_pairing_required, Duration timeout) {
  const std::string target(target_in);
  // Taken once, so each probe of this wait uses the same label and log path.
  const StreamInspectInputs inputs = StreamInputs();
  auto probe = [&] {
    return InspectDisplayStreamAfterRunning(ctx, target, since, options_.DisplayStreamRunning, inputs);
  };
  // Waiting is pointless while the user has to finish provider setup.
  auto stop = [&](const DisplayStreamInfo& info) {
    // Provider setup is looked up only when the stream itself reports waiting on it for this
    // target; the wait ends early only if both hold.
    return ProviderSetupStreamForTarget(&info, target) && ProviderSetupNeedsCustomerAction(ProviderSetupForStatus());
  };
  // Clock and sleep both come from the server, so replacing them controls the wait without real
  // time passing.
  const StreamWaitTiming timing{[this] { return CurrentTime(); }, deps_.sleep};
  return WaitForDisplayStreamAfterProbe(ctx, stop_on_pairing_required, timeout, timing, probe, stop);
}

// ---- Device guards ---------------------------------------------------------------

std::optional<devicemgmt::IdentityCheck> Server::RequireDeviceIdentity(const Context& ctx, Response& res,
                                                                       bool allow_hello_without_capabilities) {
  // An empty result means the refusal is already written to res, so the caller should return
  // without writing a second answer.
  auto got = devices().RequireDeviceIdentity(ctx, allow_hello_without_capabilities);
  if (got) return std::move(*got);
  WriteRefusal(res, got.error());
  return std::nullopt;
}

std::optional<devicemgmt::CableResolution> Server::RequireCableDevice(const Context& ctx, Response& res,
                                                                      const devicemgmt::CableHelloPredicate& predicate,
                                                                      const runtimeconfig::Config& config) {
  // Follows the same contract as RequireDeviceIdentity, but works on the config the caller passes
  // and accepts a device by the caller's predicate.
  auto got = devices().RequireCableDevice(ctx, predicate, config);
  if (got) return std::move(*got);
  WriteRefusal(res, got.error());
  return std::nullopt;
}

}  // namespace glowdeck::companionapi
