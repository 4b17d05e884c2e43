// The device's display brightness and standby settings as the local API
// changes them: the request record, its check against the device's
// capabilities, and the form the device's settings route takes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "devicemgmt/manager.hpp"
#include "protocol/hello.hpp"
#include "protocol/settings.hpp"

namespace glowdeck::devicemgmt {

struct SettingsDisplayRequest {
  int64_t BrightnessPercent = 0;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("brightnessPercent", &SettingsDisplayRequest::BrightnessPercent)};
  }
};

// Body of POST /v1/settings. With standby the request changes standby
// only; otherwise the display brightness only.
struct SettingsRequest {
  int64_t BrightnessPercent = 0;
  std::optional<SettingsDisplayRequest> Display;
  std::optional<protocol::DeviceStandbySettings> Standby;

  static constexpr auto JsonFields() {
    using namespace record;
    using R = SettingsRequest;
    return std::tuple{F("brightnessPercent", &R::BrightnessPercent), F("display", &R::Display),
                      F("standby", &R::Standby)};
  }
};

// The patch for a request to a device with this hello, or the 400 answer:
// standby_unsupported, invalid_brightness (outside the device's range, 10
// to 100 when it gives none) or brightness_unsupported. Standby values go
// to the device unchecked; it judges them.
[[nodiscard]] Guarded<protocol::DeviceSettingsPatch> SettingsPatchForRequest(const SettingsRequest& request,
                                                                           const protocol::DeviceHello& hello);

// The device form of a patch: api=1, then b for brightness, or sb, st, sbr
// and (when a path was given, trimmed) ss for standby.
[[nodiscard]] std::map<std::string, std::vector<std::string>> DeviceSettingsForm(
    const protocol::DeviceSettingsPatch& patch);

}  // namespace glowdeck::devicemgmt
