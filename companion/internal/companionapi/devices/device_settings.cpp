// GET /v1/device and GET/POST /v1/settings: the configured device and its
// brightness and standby settings, over the cable in cable mode and over
// WiFi otherwise. The companion stores none of the settings.
#include "base/text.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/status.hpp"
#include "companionapi/stream_status.hpp"
#include "devicemgmt/settings.hpp"
#include "devicemgmt/target.hpp"

namespace glowdeck::companionapi {
namespace {

// Both handlers hand this to the gate, which sends it as nextAction in its busy answer; the tests
// compare it word for word.
constexpr std::string_view kTryAgain = "Wait for the update to finish, then try again.";
// Used only by the WiFi health probe of HandleDevice. The GetHealth calls of HandleSettings are
// given no such limit.
constexpr Duration kDeviceHealthLimit = std::chrono::seconds(2);

// The answer of both settings methods.
struct SettingsResponse {
  bool OK = true;
  // Stays at its defaults when a cable device is not asked for settings: the JSON then shows
  // brightness 0 and no standby.
  protocol::DeviceSettings Settings;
  DeviceInfo Device;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &SettingsResponse::OK), F("settings", &SettingsResponse::Settings),
                      F("device", &SettingsResponse::Device)};
  }
};

// Compares the normalized mode, never the raw config text. Whatever does not normalize to "cable"
// takes the WiFi branch of both handlers.
bool CableMode(const runtimeconfig::Config& cfg) {
  return runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode) == "cable";
}

// Turns a failed health read into part of the device record, so that GET /v1/device still answers
// 200 over either link. The error text goes through SanitizeErrorDetail before it reaches the
// client.
DeviceInfo WithHealthError(DeviceInfo device, const Error& err) {
  device.Health = devicemgmt::DeviceInfoHealth{.OK = false, .Error = SanitizeErrorDetail(err)};
  // HandleDevice derives the connection state from this flag, so a failed WiFi health read comes
  // out as "reconnecting".
  device.Ready = false;
  return device;
}

}  // namespace

void DeviceRoutes::HandleDevice(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  const Context ctx = req.context();
  auto cfg = configs_.Read();
  if (!cfg) return WriteInternalError(res);

  if (CableMode(*cfg)) {
    // Only the cable branch enters the gate here, and it holds the entry until its answer is
    // written. The WiFi branch below goes on without it.
    auto start = gate_.EnterUnlessBusy(res, kTryAgain);
    if (!start) return;
    // An empty result means the refusal is already in res, so the handler must return without
    // writing again. A device with another ID on the cable gets 409 this way.
    auto found = guards_.RequireCableDevice(ctx, res, CableHelloMatchesConfig, *cfg);
    if (!found) return;
    DeviceInfo device = CableDeviceInfo(ctx, *cfg, found->Hello);
    // A device whose hello lacks the feature is not asked, and its record carries no health at
    // all, which differs from health with ok false.
    if (protocol::HasFeature(found->Hello, "cable-health-v1")) {
      auto health = manager().ReadCableDeviceHealth(ctx, found->Port, TrimSpace(cfg->DeviceID));
      if (!health) {
        device = WithHealthError(std::move(device), health.error());
      } else {
        device = proof_.WithVerifiedDeviceHealth(devicemgmt::kCableTarget, cfg->DeviceToken, false, std::move(device),
                                                 *health);
      }
    }
    return WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(device)});
  }

  auto id = guards_.RequireDeviceIdentity(req.context(), res, false);
  if (!id) return;
  // From here on the config that came with the identity is used; cfg served only to choose the
  // branch.
  const runtimeconfig::Config& c = id->Config;
  DeviceInfo device = devicemgmt::DeviceFromHello(c.DeviceTarget, c.DeviceToken, id->Hello);
  device = stream_.WithDisplayStream(ctx, c.DeviceTarget, std::move(device));
  const std::string configured = TrimSpace(c.DeviceID);
  // The emptiness test comes first because two empty IDs would compare equal and mark an
  // unconfigured device active. Case is ignored, so "gd-a" matches "GD-A".
  device.Active = !configured.empty() && EqualFold(configured, device.DeviceID);
  auto health = guards_.deviceClient()->GetHealthProbe(ctx, c.DeviceTarget, "", kDeviceHealthLimit);
  if (!health) {
    device = WithHealthError(std::move(device), health.error());
  } else {
    device = proof_.WithVerifiedDeviceHealth(c.DeviceTarget, c.DeviceToken, false, std::move(device), *health);
  }
  // Must follow the health step, since a failed read clears Ready there.
  device.ConnectionState = device.Ready ? "ready" : "reconnecting";
  WriteJSON(res, 200, DeviceActionResponse{.OK = true, .Device = std::move(device)});
}

void DeviceRoutes::HandleSettings(Request& req, Response& res) {
  // The busy answer comes before the method check: a device that is being
  // updated is refused whatever was asked.
  auto start = gate_.EnterUnlessBusy(res, kTryAgain);
  if (!start) return;
  if (!RequireMethod(req, res, {"GET", "POST"})) return;
  const bool post = req.method() == "POST";
  devicemgmt::SettingsRequest body;
  // Decoded before the config is read or a device contacted, so malformed JSON costs no device
  // traffic. On GET the body stays at its defaults and is not used.
  if (post && !DecodeJSON(req, res, body)) return;
  const Context ctx = req.context();
  auto cfg = configs_.Read();
  if (!cfg) return WriteInternalError(res);
  auto& d = manager();

  if (CableMode(*cfg)) {
    auto found = guards_.RequireCableDevice(ctx, res, CableHelloMatchesConfig, *cfg);
    if (!found) return;
    const protocol::DeviceHello& hello = found->Hello;
    SettingsResponse answer;
    if (post) {
      // The request is checked against the hello as well as the value range, so a setting the
      // device lacks is refused with 400 before anything is written.
      auto patch = devicemgmt::SettingsPatchForRequest(body, hello);
      if (!patch) return WriteRefusal(res, patch.error());
      // A missing hook becomes an ordinary failed Result and ends in the same 502 as a write the
      // device refused.
      auto written = d.writeCableSettings
                         ? d.writeCableSettings(ctx, found->Port, hello.DeviceID, *patch)
                         : Result<protocol::DeviceSettings>(Fail(NewError("cable link is unavailable")));
      if (!written) {
        return WriteError(res, 502, "settings_write_failed", "Could not update Glowdeck settings.",
                          "Keep Glowdeck connected by Cable and retry.");
      }
      // The answer shows the settings the write returned, not the values that were asked for.
      answer.Settings = std::move(*written);
    } else {
      const protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(hello);
      // Skips the read only when the device is known to support neither setting. Unknown
      // capabilities still lead to a read, because their flags alone prove nothing.
      if (!caps.Known || caps.SupportsBrightness || caps.SupportsStandby) {
        auto read = d.readCableSettings ? d.readCableSettings(ctx, found->Port, hello.DeviceID)
                                        : Result<protocol::DeviceSettings>(Fail(NewError("cable link is unavailable")));
        if (!read) {
          return WriteError(res, 502, "settings_read_failed", "Could not read Glowdeck settings.",
                            "Keep Glowdeck connected by Cable and retry.");
        }
        answer.Settings = std::move(*read);
      }
    }
    answer.Device = CableDeviceInfo(ctx, *cfg, hello);
    return WriteJSON(res, 200, answer);
  }

  auto id = guards_.RequireDeviceIdentity(req.context(), res, false);
  if (!id) return;
  const runtimeconfig::Config& c = id->Config;
  SettingsResponse answer;
  DeviceInfo device = devicemgmt::DeviceFromHello(c.DeviceTarget, c.DeviceToken, id->Hello);
  device = stream_.WithDisplayStream(ctx, c.DeviceTarget, std::move(device));
  if (post) {
    auto patch = devicemgmt::SettingsPatchForRequest(body, id->Hello);
    if (!patch) return WriteRefusal(res, patch.error());
    // The form holds only what the patch sets: a change of display brightness to 55 is sent as
    // "api=1&b=55".
    auto updated =
        d.UpdateDeviceSettings(ctx, c.DeviceTarget, c.DeviceToken, devicemgmt::DeviceSettingsForm(*patch));
    if (!updated) {
      return WriteError(res, 502, "settings_write_failed", "Could not update Glowdeck settings.",
                        "Keep Glowdeck powered on and retry.");
    }
    answer.Settings = std::move(*updated);
    // A failed read after the change leaves the record without health.
    if (auto health = guards_.deviceClient()->GetHealth(ctx, c.DeviceTarget, c.DeviceToken)) {
      device = proof_.WithVerifiedDeviceHealth(c.DeviceTarget, c.DeviceToken, false, std::move(device), *health);
    }
  } else {
    // Over WiFi the settings are part of the health answer, so without it there is nothing to
    // return. The same failure that HandleDevice reports inside a 200 is therefore a 502 here.
    auto health = guards_.deviceClient()->GetHealth(ctx, c.DeviceTarget, c.DeviceToken);
    if (!health) {
      return WriteError(res, 502, "settings_read_failed", "Could not read Glowdeck settings.",
                        "Keep Glowdeck powered on and retry.");
    }
    answer.Settings = health->Settings;
    device = proof_.WithVerifiedDeviceHealth(c.DeviceTarget, c.DeviceToken, false, std::move(device), *health);
  }
  // Moved in last, because both branches may still replace device with the record that includes
  // health.
  answer.Device = std::move(device);
  WriteJSON(res, 200, answer);
}

}  // namespace glowdeck::companionapi
