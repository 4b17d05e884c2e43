// POST /v1/device/select, /v1/device/repair and /v1/device/pair: find the
// device, check it is the one meant, use or obtain its token, restart the
// display stream and prove a fresh image, then store it as the active
// device. Each failure carries its stage; RepairRefusal turns it into the
// answer. Identical repairs share one run.
#include "base/text.hpp"
#include "companionapi/devices/device_maintenance.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/status.hpp"
#include "companionapi/stream_log.hpp"
#include "companionapi/stream_status.hpp"
#include "devicemgmt/pairing.hpp"
#include "devicemgmt/repair.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::companionapi {
namespace {

using devicemgmt::NewRepairStageError;
using Outcome = devicemgmt::RepairFlights::Outcome;

// Body of the select route, and of the pair route, which ignores ExpectedDeviceID. Both fields
// stay empty when the client leaves them out. The handlers trim them, so padding around a target
// or id does no harm.
struct DeviceSelectRequest {
  std::string Target;
  std::string ExpectedDeviceID;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("target", &DeviceSelectRequest::Target),
                      F("expectedDeviceId", &DeviceSelectRequest::ExpectedDeviceID)};
  }
};

// Only the repair route lets the client choose ForcePair; select and pair over the network always
// run forced. Left out, it is false, and a network repair then works with the saved token or fails
// at the pair stage.
struct DeviceRepairRequest {
  std::string Target;
  std::string ExpectedDeviceID;
  bool ForcePair = false;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("target", &DeviceRepairRequest::Target),
                      F("expectedDeviceId", &DeviceRepairRequest::ExpectedDeviceID),
                      F("forcePair", &DeviceRepairRequest::ForcePair)};
  }
};

bool IsCableTarget(std::string_view target) { return TrimSpaceView(target) == devicemgmt::kCableTarget; }

// Gives a token problem found on this side the same shape as a 401 from the device, so both go
// through RepairRefusal as a pairing failure.
Error TokenRefused(std::string_view text) { return devicemgmt::NewPairingAuthorizationError(401, NewError(std::string(text))); }

// The device is left empty on failure, so callers must look at err before they use it.
Outcome Failed(Error err) { return Outcome{DeviceInfo{}, std::move(err)}; }

// Both ids present and equal: a device id is the only proof of whose token
// an address may receive.
bool ProvenSameDevice(std::string_view a, std::string_view b) {
  // Testing only a for blank is enough: a blank b can't equal a non-blank a. Without that test two
  // missing ids would count as a match and a token could go to an unknown device. Case is ignored,
  // so "gd-1" matches "GD-1".
  return !TrimSpaceView(a).empty() && EqualFold(TrimSpaceView(a), TrimSpaceView(b));
}

}  // namespace

// Collects addresses from traces outside the active configuration: first the target of the last
// frame in the display stream log, then those found beside the configuration file. Entries that
// don't normalize to an explicit target are dropped, and duplicates are removed last, once equal
// addresses are spelled alike.
std::vector<std::string> DeviceRoutes::RecoveredDeviceTargets() {
  std::vector<std::string> targets;
  if (auto frame =
          LastDisplayStreamFrameLine(runtimepaths::DisplayStreamOutLog(host_.home()), stream_.StreamInputs().label)) {
    if (!TrimSpaceView(frame->target).empty()) targets.push_back(frame->target);
  }
  const std::string config_path = runtimeconfig::ConfigPath(host_.home());
  if (!config_path.empty()) {
    // Cuts the path down to its directory: "/a/b/config.json" becomes "/a/b".
    auto backups = devicemgmt::RecoveredConfigDeviceTargets(config_path.substr(0, config_path.rfind('/')));
    targets.insert(targets.end(), backups.begin(), backups.end());
  }
  std::vector<std::string> valid;
  for (const auto& t : targets) {
    if (auto explicit_target = devicemgmt::NormalizeExplicitDeviceTarget(t)) valid.push_back(*explicit_target);
  }
  return devicemgmt::UniqueTargets(valid);
}

// Makes a device found over the network the active one, in WiFi mode. The hello is normalized
// first, so the id and transports are stored in their normalized form. The cable route does its
// own update instead, because its mode has to be "cable".
Status DeviceRoutes::StoreRepairedDevice(const std::string& target, const std::string& token,
                                         const protocol::DeviceHello& hello) {
  const protocol::DeviceHello h = protocol::Normalize(hello);
  // The change is made on the configuration Update hands in, not on the copy read when the repair
  // began, which can be old after a search and a render wait.
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    c.SetActiveDevice(TrimSpace(h.DeviceID), target, token);
    c.ConnectionMode = "wifi";
    c.DeviceTransports = h.Capabilities.Transport.Supported;
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  return Ok();
}

// Entry point for each network repair. Callers with the same key share one run and its outcome;
// the run itself takes the locks that RepairDeviceOnceLocked relies on.
Outcome DeviceRoutes::RepairDeviceWithFailureWake(const Context& ctx, const std::string& target,
                                                  const std::string& expected_device_id, bool force) {
  auto& d = manager();
  // An unreadable configuration only leaves the id in the key empty here. The run reads it again
  // and reports the failure with stage "config".
  const std::string configured = configs_.Read().value_or(runtimeconfig::Config{}).DeviceID;
  // The force flag belongs in the key: a forced run may pair, an unforced one must not, so they
  // can't share an outcome. The configured id keeps runs apart when the active device changes
  // between requests.
  const std::string key = devicemgmt::RepairFlightKey(target, expected_device_id, force, configured);
  return d.repairFlights.Run(ctx, key, [&] {
    Outcome out;
    {
      // Maintenance is locked before repair; code that needs both must keep this order or it can
      // deadlock. The block ends before the wake below, so the display worker is not woken while
      // they are still held.
      std::lock_guard maintenance(d.deviceMaintenanceMu);
      std::lock_guard repair(d.repairMu);
      out = RepairDeviceOnceLocked(ctx, target, expected_device_id, force);
    }
    if (out.err && d.wakeDisplayStream) d.wakeDisplayStream();
    return out;
  });
}

// The caller must hold deviceMaintenanceMu and repairMu. Finds the device, checks its identity,
// then picks the token. With a token and no force the image is verified, a forced run goes to
// ForceRepairedDevice, and no token without force fails at the pair stage.
Outcome DeviceRoutes::RepairDeviceOnceLocked(const Context& ctx, const std::string& named, const std::string& expected,
                                             bool force) {
  auto& d = manager();
  devicemgmt::StreamPause pause(d.pauseDisplayStream);
  auto loaded = configs_.Read();
  if (!loaded) return Failed(NewRepairStageError("config", "", loaded.error()));
  runtimeconfig::Config working = *loaded;
  // If the expected id is a remembered device, its id, address and token replace the active
  // device's, so the repair doesn't use the wrong token. Only the working copy changes; nothing is
  // stored until the repair gets far enough.
  const auto known = working.LookupKnownDevice(expected);
  if (known) {
    working.DeviceID = known->DeviceID;
    working.DeviceTarget = known->Target;
    working.DeviceToken = known->DeviceToken;
  }
  // Has to be noted before the search, which may itself finish the move and store a token.
  const bool pending_without_token = working.WiFiTransitionPending() && TrimSpaceView(working.DeviceToken).empty();
  runtimeconfig::Config discovery = working;
  if (force) discovery.DeviceToken.clear();

  std::string known_token;
  Result<std::pair<std::string, protocol::DeviceHello>> found = Fail(NewError("no device candidates"));
  // A forced run on a remembered device first tries its token. If that same device answers, the
  // token is kept and no new pairing is needed. Otherwise known_token stays empty and the search
  // below runs again without a token.
  if (force && known && !TrimSpaceView(known->DeviceToken).empty()) {
    found = d.DiscoverRepairTarget(ctx, named, working);
    // Another device at the named address does not get the known token.
    if (found && ProvenSameDevice(found->second.DeviceID, known->DeviceID)) known_token = TrimSpace(known->DeviceToken);
  }
  if (known_token.empty()) found = d.DiscoverRepairTarget(ctx, named, discovery);
  // The search may have confirmed a pending move and paired on the way.
  if (pending_without_token && known_token.empty() && found) {
    // The new token is taken only if the stored configuration now names the device just found.
    // working is replaced too: with the old copy the token chosen below would be empty and an
    // unforced repair would fail although pairing had succeeded.
    if (auto again = configs_.Read();
        again && EqualFold(TrimSpaceView(again->DeviceID), TrimSpaceView(found->second.DeviceID)) &&
        !TrimSpaceView(again->DeviceToken).empty()) {
      working = *again;
      known_token = TrimSpace(again->DeviceToken);
    }
  }
  bool token_rejected = false;
  // A 401 or 403 means the device is there but refuses the saved token. A second search without it
  // learns the hello, so a wrong device can be told from a wrong token and the firmware can be
  // reported. If that search fails as well, the first error stands.
  if (!found && !force && !TrimSpaceView(working.DeviceToken).empty()) {
    const int status = devicemgmt::DeviceHTTPStatus(found.error());
    if (status == 401 || status == 403) {
      runtimeconfig::Config tokenless = working;
      tokenless.DeviceToken.clear();
      if (auto retry = d.DiscoverRepairTarget(ctx, named, tokenless)) {
        found = std::move(retry);
        token_rejected = true;
      }
    }
  }
  if (!found) return Failed(found.error());
  const std::string target = found->first;
  protocol::DeviceHello hello = found->second;
  // Comes before any use of the token and before the token_rejected check, so a different device
  // is reported as such and not as a pairing problem.
  if (auto st = devicemgmt::ValidateRepairIdentity(!TrimSpaceView(named).empty(), expected, working.DeviceID, hello);
      !st) {
    return Failed(st.error());
  }
  // The saved token is the working device's: it goes only to an address
  // whose hello shows that device; another device gets none (or pairs).
  const std::string token =
      ProvenSameDevice(working.DeviceID, hello.DeviceID) ? TrimSpace(working.DeviceToken) : std::string();
  const std::string firmware = TrimSpace(hello.Firmware);
  if (token_rejected) {
    return Failed(NewRepairStageError("pair", firmware, TokenRefused("saved pairing token was rejected or is missing")));
  }
  // Only the verifying path gets the pause, because it must let the stream run again while it
  // waits for an image.
  if (!token.empty() && !force) return VerifyRepairedDevice(ctx, target, token, hello, pause);
  if (force) return ForceRepairedDevice(ctx, target, known_token, token, hello);
  return Failed(NewRepairStageError("pair", firmware, TokenRefused("saved pairing token was rejected or is missing")));
}

// Nothing is stored until a render is proven and the device is ready, so a failed repair leaves
// the configuration as it was. The order matters: baseline, resume, start the stream, wait for it,
// prove the render, store.
Outcome DeviceRoutes::VerifyRepairedDevice(const Context& ctx, const std::string& target, const std::string& token,
                                           protocol::DeviceHello hello, devicemgmt::StreamPause& pause) {
  // Drops an earlier proof for this address so that it can't pass for the new one.
  proof_.ClearDisplayVerification(target);
  // Taken while the stream is still paused: a baseline read after the resume could already contain
  // the new frame, and the wait would then have nothing newer to see.
  auto baseline = proof_.CaptureDisplayRenderBaseline(ctx, target, token);
  if (!baseline) return Failed(NewRepairStageError("display-render", "", baseline.error()));
  pause.Resume();
  // Read before the start request, so the wait can tell frames of this run from older ones.
  const Time started = host_.CurrentTime();
  if (auto st = stream_.StartDisplayStream(ctx, target); !st) {
    return Failed(NewRepairStageError("display-stream", "", st.error()));
  }
  const DisplayStreamInfo stream =
      stream_.WaitForFreshDisplayStreamUpTo(ctx, target, started, devicemgmt::kRepairStreamWait);
  // Only a pairing demand ends the repair here. Any other unhealthy stream still gets its chance
  // at the render proof, and its detail is used if that fails.
  if (!stream.Healthy && stream.ErrorCode == "device_pairing_required") {
    return Failed(NewRepairStageError("pair", "", TokenRefused("saved pairing token was rejected")));
  }
  // Refreshes the hello after the stream start; if the device doesn't answer, the one from the
  // search is kept.
  if (auto again = guards_.deviceClient()->GetHello(ctx, target, token)) hello = std::move(*again);
  DeviceInfo device = WithDisplayStreamInfo(devicemgmt::DeviceFromHello(target, token, hello), stream);

  // Keeps the display worker paused while the theme is activated again and drawn, then resumes it
  // whether or not the render was proven.
  auto full_render = [&](const DeviceHealth& from) {
    pause.Pause();
    RenderWaitResult r = proof_.ReactivateCurrentThemeAndWaitForFullRender(ctx, target, token, from, &stream);
    pause.Resume();
    return r;
  };
  RenderWaitResult proof;
  // The need for a full render may show in the baseline or only in the health after the ordinary
  // wait. Either way it runs at most once, and in the second case its result, error included,
  // replaces the first.
  if (ActiveThemeNeedsFullRepairRender(*baseline)) {
    proof = full_render(*baseline);
  } else {
    proof = proof_.WaitForVerifiedDisplayRender(ctx, target, token, *baseline, &stream);
    if (ActiveThemeNeedsFullRepairRender(proof.health)) proof = full_render(proof.health);
  }
  if (proof.err) {
    // The stage follows the stream: a healthy one without a proven image is a display-render
    // failure, an unhealthy one a display-stream failure with its own detail, or a fixed text if
    // that is blank.
    if (stream.Healthy) return Failed(NewRepairStageError("display-render", "", *proof.err));
    const std::string detail = TrimSpace(stream.Detail);
    return Failed(NewRepairStageError("display-stream", detail.empty() ? "Display stream is not ready." : detail));
  }
  device = proof_.WithVerifiedDeviceHealth(target, token, true, std::move(device), proof.health);
  if (!device.Ready) return Failed(NewRepairStageError("display-render", "device is reachable but not ready"));
  if (auto st = StoreRepairedDevice(target, token, hello); !st) {
    return Failed(NewRepairStageError("config", "", st.error()));
  }
  device.Active = true;
  device.ConnectionState = "ready";
  device.LastSeenAt = FormatRFC3339Nano(host_.CurrentTime());
  return Outcome{std::move(device), std::nullopt};
}

// Pairs if no usable token was passed, stores the device, and answers without proof of an image.
// After the store nothing turns the outcome into a failure: missing health or stream only makes
// the state "reconnecting". The background start uses the host's lifetime and its own copy of
// target, since the request may be over by then.
Outcome DeviceRoutes::ForceRepairedDevice(const Context& ctx, const std::string& target, std::string token,
                                          const std::string& working_token, protocol::DeviceHello hello) {
  if (token.empty()) {
    // working_token is empty unless the found device was proven to be the one it belongs to.
    auto paired = manager().pairer.Pair(ctx, target, working_token);
    if (!paired) return Failed(NewRepairStageError("pair", TrimSpace(hello.Firmware), paired.error()));
    token = std::move(*paired);
  }
  // Stored right after pairing, so the new token isn't lost if a later step goes wrong.
  if (auto st = StoreRepairedDevice(target, token, hello); !st) {
    return Failed(NewRepairStageError("config", "", st.error()));
  }
  proof_.ClearDisplayVerification(target);
  // The answer does not wait for the stream: it only asks the worker.
  host_.RunInBackground([this, target] { (void)stream_.StartDisplayStream(host_.lifetime(), target); });
  if (auto again = guards_.deviceClient()->GetHello(ctx, target, token)) hello = std::move(*again);
  DeviceInfo device = stream_.WithDisplayStream(ctx, target, devicemgmt::DeviceFromHello(target, token, hello));
  device.Active = true;
  auto health = guards_.deviceClient()->GetHealthProbe(ctx, target, token, devicemgmt::kRepairHealthProbe);
  if (!health) {
    device.Health = devicemgmt::DeviceInfoHealth{.Error = SanitizeErrorDetail(health.error())};
    device.Ready = false;
  } else {
    // Readiness is decided by the stream info here; the value is put back so that the health data
    // can't change it.
    const bool ready = device.Ready;
    device = WithDeviceHealth(std::move(device), *health, host_.CurrentTime());
    device.Ready = ready;
  }
  if (device.Ready) {
    device.ConnectionState = "ready";
  } else {
    device.ConnectionState = "reconnecting";
    // Fills in a stream entry only when there is none, so a real stream detail is not overwritten.
    if (!device.Stream) {
      device.Stream = DisplayStreamInfo{.Target = devicemgmt::PublicTarget(target),
                                        .Detail = "Glowdeck is connected. The Mac App will retry the display stream."};
    }
  }
  device.LastSeenAt = FormatRFC3339Nano(host_.CurrentTime());
  return Outcome{std::move(device), std::nullopt};
}

// Called by the network and cable repair routes after success only; failed repairs return before
// it. An unpaired device is recorded as "started", not as an error.
void DeviceRoutes::RecordRepairResult(const DeviceInfo& device) {
  SetupEvent e{.Stage = "device_pair"};
  if (device.Paired) {
    e.Status = "succeeded";
    e.Message = "Glowdeck connection repaired.";
  } else {
    e.Status = "started";
    e.Message = "Waiting for Glowdeck to finish pairing.";
  }
  journal_.RecordSetupEventAs("device_pair", std::move(e));
}

// The cable target is split off first because it is handled without the network search. Other
// targets, an empty one included, run forced, so a device without a usable token is paired.
void DeviceRoutes::HandleDeviceSelect(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  DeviceSelectRequest body;
  if (!DecodeOptionalJSON(req, res, body)) return;
  const std::string target = TrimSpace(body.Target);
  const std::string expected = TrimSpace(body.ExpectedDeviceID);
  if (IsCableTarget(target)) return SelectCableDevice(req.context(), res, expected);
  auto out = RepairDeviceWithFailureWake(req.context(), target, expected, true);
  if (out.err) return WriteRefusal(res, devicemgmt::RepairRefusal(*out.err));
  // Reached only after success; a failed selection leaves the open choice between devices in
  // place.
  manager().ClearAmbiguousDeviceSelection();
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(out.device)});
}

void DeviceRoutes::HandleDeviceRepair(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  DeviceRepairRequest body;
  if (!DecodeOptionalJSON(req, res, body)) return;
  const std::string target = TrimSpace(body.Target);
  const std::string expected = TrimSpace(body.ExpectedDeviceID);
  if (IsCableTarget(target)) return RepairCableDevice(req.context(), res, expected, body.ForcePair);
  // The time budget covers only the network repair; the cable branch has already returned.
  auto [ctx, cancel] = WithTimeout(req.context(), devicemgmt::kRepairRouteBudget);
  auto out = RepairDeviceWithFailureWake(ctx, target, expected, body.ForcePair);
  cancel();
  if (out.err) return WriteRefusal(res, devicemgmt::RepairRefusal(*out.err));
  RecordRepairResult(out.device);
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(out.device)});
}

// Passes an empty expected id, so the caller can't pin the pairing to one device.
void DeviceRoutes::HandleDevicePair(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  DeviceSelectRequest body;  // only the target is read
  if (!DecodeOptionalJSON(req, res, body)) return;
  auto out = RepairDeviceWithFailureWake(req.context(), TrimSpace(body.Target), "", true);
  if (out.err) return WriteRefusal(res, devicemgmt::RepairRefusal(*out.err));
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(out.device)});
}

// Checks in order: no update running, cable mode configured, matching device on the cable, right
// identity. Only then may it pair. Without force_pair the configuration is not written, and the
// route just reports the device as found.
void DeviceRoutes::RepairCableDevice(const Context& ctx, Response& res, const std::string& expected,
                                     bool force_pair) {
  auto maintenance = BeginDeviceMaintenance(gate_, configs_, manager(), res,
                                            "Wait for the update to finish, then repair the connection again.");
  // The refusal has already been written, as with RequireCableDevice below, so returning is all
  // that is left. The holds last until the function ends.
  if (!maintenance) return;
  const runtimeconfig::Config& cfg = maintenance->cfg;
  auto& d = manager();
  if (runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode) != "cable") {
    return WriteError(res, 409, "cable_setup_required", "Glowdeck is not connected by Cable.",
                      "Choose Cable for this Glowdeck, then try again.");
  }
  auto found = guards_.RequireCableDevice(ctx, res, CableHelloMatchesConfig, cfg);
  if (!found) return;
  const protocol::DeviceHello& hello = found->Hello;
  // The cable counts as a named target, hence the fixed true.
  if (auto st = devicemgmt::ValidateRepairIdentity(true, expected, cfg.DeviceID, hello); !st) {
    return WriteRefusal(res, devicemgmt::RepairRefusal(st.error()));
  }
  runtimeconfig::Config current = cfg;
  // A hello without an auth block means the device needs no token, so force_pair does nothing for
  // it.
  if (force_pair && hello.Capabilities.Auth) {
    // A pairing function that isn't set is treated like a failed pairing and gives the same 502.
    auto token = d.pairCableDevice ? d.pairCableDevice(ctx, found->Port, hello.DeviceID)
                                   : Result<std::string>(Fail(NewError("cable link is unavailable")));
    if (!token) {
      return WriteError(res, 502, "cable_pairing_failed", "Glowdeck could not pair through Cable.",
                        "Keep Glowdeck connected by Cable, then try again.");
    }
    auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
      c.SetActiveDevice(hello.DeviceID, devicemgmt::CableSelectionTarget(c, hello.DeviceID), *token);
      c.ConnectionMode = "cable";
      return Ok();
    });
    if (!saved) return WriteInternalError(res);
    // The answer must be built from the configuration just saved; cfg still holds the state before
    // pairing.
    current = std::move(*saved);
  }
  DeviceInfo device = CableDeviceInfo(ctx, current, hello);
  RecordRepairResult(device);
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(device)});
}

}  // namespace glowdeck::companionapi
