/*
 * Turns a settings request into the form a device takes and sends it. SettingsPatchForRequest
 * checks the request against the capabilities in the device's hello and gives a patch or a 400
 * refusal, DeviceSettingsForm writes the patch as form fields, and UpdateDeviceSettings posts them
 * and returns the settings the device reports back. The range check happens only in the first
 * step, so a form built from another patch goes out unchecked.
 */
#include "devicemgmt/settings.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace glowdeck::devicemgmt {
namespace {

// The device route's answer; only its settings are read.
struct SettingsReply {
  protocol::DeviceSettings Settings;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("settings", &SettingsReply::Settings)};
  }
};

Refusal BadRequest(std::string code, std::string message, std::string next) {
  return Refusal{400, std::move(code), std::move(message), std::move(next)};
}

}  // namespace

Guarded<protocol::DeviceSettingsPatch> SettingsPatchForRequest(const SettingsRequest& request,
                                                              const protocol::DeviceHello& hello) {
  const protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(hello);
  protocol::DeviceSettingsPatch patch;
  // Standby is handled first and returns, so a brightness in the same request is neither checked
  // nor sent.
  if (request.Standby) {
    // A device with unknown capabilities is not refused here; only a known lack of support is.
    if (caps.Known && !caps.SupportsStandby) {
      return std::unexpected(BadRequest("standby_unsupported", "This Glowdeck cannot show a screensaver.",
                                        "Update Glowdeck, then try again."));
    }
    patch.Standby = *request.Standby;
    return patch;
  }
  int64_t brightness = request.BrightnessPercent;
  // Zero counts as not given. A top-level 40 wins over a display value of 55, while 0 with 55
  // gives 55.
  if (brightness == 0 && request.Display) brightness = request.Display->BrightnessPercent;
  if (caps.Known && !caps.SupportsBrightness) {
    return std::unexpected(BadRequest("brightness_unsupported", "This Glowdeck does not advertise brightness control.",
                                      "Update firmware or use a device with brightness support."));
  }
  // The fallback range serves devices with unknown capabilities. A request without any brightness
  // arrives here as 0 and is refused as too low.
  int64_t low = 10, high = 100;
  if (caps.SupportsBrightness) {
    low = caps.MinBrightnessPercent;
    high = caps.MaxBrightnessPercent;
  }
  if (brightness < low || brightness > high) {
    return std::unexpected(BadRequest("invalid_brightness", fmt::format("Brightness must be between {} and {}.", low, high),
                                      "Choose a supported brightness value and retry."));
  }
  patch.BrightnessPercent = brightness;
  return patch;
}

std::map<std::string, std::vector<std::string>> DeviceSettingsForm(const protocol::DeviceSettingsPatch& patch) {
  std::map<std::string, std::vector<std::string>> form{{"api", {"1"}}};
  if (patch.BrightnessPercent) form["b"] = {std::to_string(*patch.BrightnessPercent)};
  if (patch.Standby) {
    const auto& s = *patch.Standby;
    form["sb"] = {s.Enabled ? "1" : "0"};
    form["st"] = {std::to_string(s.TimeoutMinutes)};
    form["sbr"] = {std::to_string(s.BrightnessPercent)};
    // A missing path leaves the field out, while an empty one is sent as an empty value; the two
    // must stay distinct.
    if (s.ScreensaverPath) form["ss"] = {TrimSpace(*s.ScreensaverPath)};
  }
  return form;
}

Result<protocol::DeviceSettings> DeviceManager::UpdateDeviceSettings(
    const Context& ctx, std::string_view target, std::string_view token,
    const std::map<std::string, std::vector<std::string>>& form) {
  SettingsReply reply;
  if (auto st = client->DoForm(ctx, target, "/api/settings", token, form, DecodeInto(reply)); !st) {
    return Fail(st.error());
  }
  return reply.Settings;
}

}  // namespace glowdeck::devicemgmt
