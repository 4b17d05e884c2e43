// POST /v1/setup/wifi-networks (the networks the Glowdeck sees, scanned over
// the cable) and POST /v1/setup/wifi (a network name and password sent over
// the cable, which starts the move to WiFi). The password goes to the
// device and nowhere else: not into the configuration, a log or an answer.
#include "base/text.hpp"
#include "companionapi/devices/device_maintenance.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/status.hpp"

namespace glowdeck::companionapi {
namespace {

// Both limits count bytes, because they are compared with std::string::size(). A name of 32 bytes
// and a password of 64 bytes still pass; one byte more is refused.
constexpr size_t kMaxSSIDBytes = 32;
constexpr size_t kMaxPasswordBytes = 64;

struct WiFiSetupRequest {
  std::string SSID;
  std::string Password;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ssid", &WiFiSetupRequest::SSID), F("password", &WiFiSetupRequest::Password)};
  }
};

struct WiFiNetworksResponse {
  bool OK = true;
  std::vector<protocol::WiFiNetwork> Networks;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &WiFiNetworksResponse::OK), F("networks", &WiFiNetworksResponse::Networks)};
  }
};

// Cable mode or a move to WiFi still pending, for a configured device.
bool CableCanTakeWiFiDetails(const runtimeconfig::Config& c) {
  // BeginWiFiTransition clears ConnectionMode, so the mode test alone would turn away a second
  // attempt while a move is pending. The device ID must be non-blank in both cases.
  return (runtimeconfig::NormalizeConnectionMode(c.ConnectionMode) == "cable" || c.WiFiTransitionPending()) &&
         !TrimSpaceView(c.DeviceID).empty();
}

}  // namespace

void DeviceRoutes::HandleSetupWiFiNetworks(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  // On refusal the answer is already in res, so the caller just returns. cfg refers into
  // maintenance, which therefore has to stay alive until the last use of cfg.
  auto maintenance =
      BeginDeviceMaintenance(gate_, configs_, manager(), res, "Wait for the update to finish, then scan again.");
  if (!maintenance) return;
  const runtimeconfig::Config& cfg = maintenance->cfg;
  auto& d = manager();
  if (!CableCanTakeWiFiDetails(cfg)) {
    return WriteError(res, 409, "cable_setup_required", "Glowdeck is not connected by Cable.",
                      "Connect Glowdeck by Cable before scanning WiFi networks in the app.");
  }
  auto found = guards_.RequireCableDevice(req.context(), res, CableHelloCanConfigureWiFi, cfg);
  if (!found) return;
  // The scan is an optional hook, so it is tested before the call. A missing hook gives 501, while
  // a scan that was tried and failed gives 502.
  if (!d.scanCableWiFi) {
    return WriteError(res, 501, "wifi_scan_unsupported", "This Mac App cannot scan WiFi networks through Glowdeck.",
                      "Enter the WiFi name manually.");
  }
  auto networks = d.scanCableWiFi(req.context(), found->Port, found->Hello.DeviceID);
  if (!networks) {
    return WriteError(res, 502, "wifi_scan_failed", "Glowdeck could not scan WiFi networks.",
                      "Scan again or enter the WiFi name manually.");
  }
  WriteJSON(res, 200, WiFiNetworksResponse{.OK = true, .Networks = std::move(*networks)});
}

void DeviceRoutes::HandleSetupWiFi(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  WiFiSetupRequest body;
  if (!DecodeJSON(req, res, body)) return;
  // Only the name is trimmed. Spaces in a password can be part of it, so it goes to the device as
  // received.
  const std::string ssid = TrimSpace(body.SSID);
  if (ssid.empty()) {
    return WriteError(res, 400, "wifi_name_required", "Enter your WiFi name.",
                      "Enter the WiFi name exactly as it appears on your other devices.");
  }
  // The name is measured after trimming, the password with its spaces. Both checks come before
  // BeginDeviceMaintenance, so bad input is refused without starting maintenance.
  if (ssid.size() > kMaxSSIDBytes || body.Password.size() > kMaxPasswordBytes) {
    return WriteError(res, 400, "wifi_credentials_too_long", "The WiFi name or password is too long.",
                      "Check the WiFi details and try again.");
  }
  auto maintenance =
      BeginDeviceMaintenance(gate_, configs_, manager(), res, "Wait for the update to finish, then try again.");
  if (!maintenance) return;
  const runtimeconfig::Config& cfg = maintenance->cfg;
  auto& d = manager();
  if (!CableCanTakeWiFiDetails(cfg)) {
    return WriteError(res, 409, "cable_setup_required", "Glowdeck is not ready to receive WiFi details by Cable.",
                      "Choose Cable first, then choose WiFi again.");
  }
  auto found = guards_.RequireCableDevice(req.context(), res, CableHelloCanConfigureWiFi, cfg);
  if (!found) return;
  const protocol::DeviceHello& hello = found->Hello;
  // This has to come before the update below: a refusal here leaves the configuration as it was,
  // with nothing to undo.
  if (!devicemgmt::SupportsTransport("wifi", hello)) {
    return WriteError(res, 409, "connection_mode_unsupported", "This Glowdeck does not support WiFi.",
                      "Keep this Glowdeck connected by Cable.");
  }
  // Recorded before the details go out, so a device that moves although
  // its reply is lost is still awaited.
  const auto known = cfg.LookupKnownDevice(hello.DeviceID);
  // The changes go into c, while cfg keeps serving as the earlier state that
  // RestoreRejectedWiFiIntent copies back after a refusal.
  auto started = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    BeginWiFiTransition(c, hello, host_.CurrentTime());
    c.DeviceID = TrimSpace(hello.DeviceID);
    // Address and token are taken together from the remembered entry, so they belong to the same
    // device. Without an entry, c keeps the ones it has.
    if (known) {
      c.DeviceTarget = known->Target;
      c.DeviceToken = known->DeviceToken;
    }
    return Ok();
  });
  if (!started) return WriteInternalError(res);
  auto sent = d.configureCableWiFi
                  ? d.configureCableWiFi(req.context(), found->Port, hello.DeviceID, ssid, body.Password)
                  : Status(Fail(NewError("cable link is unavailable")));
  // The answer is 502 whether or not the move was undone. An explicit rejection by the device
  // brings the earlier settings back; after another failure the move stays pending. Only a failed
  // save during the undo becomes an internal error.
  if (!sent) {
    if (!RestoreRejectedWiFiIntent(sent.error(), cfg)) return WriteInternalError(res);
    return WriteError(res, 502, "wifi_configuration_failed", "Glowdeck could not save these WiFi details.",
                      "Check the WiFi name and password, keep the Cable connected, then try again.");
  }
  // 202 and not 200, because the move has only begun. CommitConfirmedWiFiTransition completes it
  // once the same device answers on WiFi.
  WriteJSON(res, 202,
            ConnectionModeResponse{.OK = true,
                                   .ConnectionMode = "wifi",
                                   .Status = "waiting_for_wifi",
                                   .Device = CablePlaceholderDevice(hello, true)});
}

}  // namespace glowdeck::companionapi
