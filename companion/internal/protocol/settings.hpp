// Device settings and WiFi scan results as the cable control requests carry
// them. Plain data with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace glowdeck::protocol {

struct DeviceDisplaySettings {
  int64_t BrightnessPercent = 0;  // "brightnessPercent", always written

  bool operator==(const DeviceDisplaySettings&) const = default;

  static constexpr std::string_view kJsonTypeName = "DeviceDisplaySettings";
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("brightnessPercent", &DeviceDisplaySettings::BrightnessPercent)};
  }
};

// All four keys always written; an absent screensaver path is written as null.
struct DeviceStandbySettings {
  bool Enabled = false;                        // "enabled"
  int64_t TimeoutMinutes = 0;                  // "timeoutMinutes"
  int64_t BrightnessPercent = 0;               // "brightnessPercent"
  std::optional<std::string> ScreensaverPath;  // "screensaverPath"

  bool operator==(const DeviceStandbySettings&) const = default;

  static constexpr std::string_view kJsonTypeName = "DeviceStandbySettings";
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("enabled", &DeviceStandbySettings::Enabled),
                      F("timeoutMinutes", &DeviceStandbySettings::TimeoutMinutes),
                      F("brightnessPercent", &DeviceStandbySettings::BrightnessPercent),
                      F("screensaverPath", &DeviceStandbySettings::ScreensaverPath)};
  }
};

// What the device reports.
struct DeviceSettings {
  DeviceDisplaySettings Display;                 // "display", always written
  std::optional<DeviceStandbySettings> Standby;  // "standby", left out when absent

  bool operator==(const DeviceSettings&) const = default;

  static constexpr std::string_view kJsonTypeName = "DeviceSettings";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("display", &DeviceSettings::Display),
                      F("standby", &DeviceSettings::Standby, kOmitEmpty)};
  }
};

// A change to send: an absent value leaves the setting as it is; a present
// 0 is sent as 0.
struct DeviceSettingsPatch {
  std::optional<int64_t> BrightnessPercent;      // "brightnessPercent"
  std::optional<DeviceStandbySettings> Standby;  // "standby"

  bool operator==(const DeviceSettingsPatch&) const = default;

  static constexpr std::string_view kJsonTypeName = "DeviceSettingsPatch";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("brightnessPercent", &DeviceSettingsPatch::BrightnessPercent, kOmitEmpty),
                      F("standby", &DeviceSettingsPatch::Standby, kOmitEmpty)};
  }
};

// One WiFi scan result; all keys always written.
struct WiFiNetwork {
  std::string SSID;       // "ssid"
  int64_t RSSI = 0;       // "rssi", signal strength
  bool Encrypted = false; // "encrypted"

  bool operator==(const WiFiNetwork&) const = default;

  static constexpr std::string_view kJsonTypeName = "WiFiNetwork";
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("ssid", &WiFiNetwork::SSID),
                      F("rssi", &WiFiNetwork::RSSI),
                      F("encrypted", &WiFiNetwork::Encrypted)};
  }
};

void WriteJSON(JsonWriter& w, const DeviceDisplaySettings& s);
void WriteJSON(JsonWriter& w, const DeviceStandbySettings& s);
void WriteJSON(JsonWriter& w, const DeviceSettings& s);
void WriteJSON(JsonWriter& w, const DeviceSettingsPatch& p);
void WriteJSON(JsonWriter& w, const WiFiNetwork& n);

// Reading as declared records read (names exact else without regard to case,
// missing or null members left empty).
[[nodiscard]] Result<DeviceDisplaySettings> DeviceDisplaySettingsFromJSON(const Json& j);
[[nodiscard]] Result<DeviceStandbySettings> DeviceStandbySettingsFromJSON(const Json& j);
[[nodiscard]] Result<DeviceSettings> DeviceSettingsFromJSON(const Json& j);
[[nodiscard]] Result<DeviceSettingsPatch> DeviceSettingsPatchFromJSON(const Json& j);
[[nodiscard]] Result<WiFiNetwork> WiFiNetworkFromJSON(const Json& j);

}  // namespace glowdeck::protocol
