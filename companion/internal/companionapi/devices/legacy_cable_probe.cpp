// The legacy cable probe: a WiFi-only device of old firmware is met on the
// serial ports too, so the cable sender learns its port; and the mark that
// the configured device is such a device.
#include <fmt/ranges.h>

#include <algorithm>

#include "base/text.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr int kLegacyCableProbeTries = 3;
constexpr int kLegacyCableProbeBusyLimit = 30;
constexpr Duration kLegacyCableProbeSpacing = std::chrono::seconds(10);

}  // namespace

bool DeviceRoutes::LegacyCableProbeAllowed(const std::string& ports, bool take) {
  std::lock_guard lock(legacyCableProbeMu);
  if (ports != legacyCableProbePorts_) {
    // Another set of ports: a new allowance.
    legacyCableProbePorts_ = ports;
    legacyCableProbeTries_ = 0;
    legacyCableProbeBusy_ = 0;
    legacyCableProbeAt_ = Time{};
  }
  if (ports.empty() || legacyCableProbeTries_ >= kLegacyCableProbeTries ||
      legacyCableProbeBusy_ >= kLegacyCableProbeBusyLimit) {
    return false;
  }
  const Time now = host_.CurrentTime();
  if (legacyCableProbeAt_ != Time{} && now - legacyCableProbeAt_ < kLegacyCableProbeSpacing) return false;
  if (take) {
    ++legacyCableProbeTries_;
    legacyCableProbeAt_ = now;
  }
  return true;
}

void DeviceRoutes::ProbeLegacyWiFiCable(const Context& ctx, std::string_view device_id) {
  if (!host_.deps().listCablePorts || !host_.deps().resolveCablePort) return;
  auto listed = host_.deps().listCablePorts();
  if (!listed) return;
  std::vector<std::string> names = std::move(*listed);
  std::ranges::sort(names);
  const std::string ports = fmt::format("{}", fmt::join(names, "\n"));
  if (!LegacyCableProbeAllowed(ports, false)) return;

  DeviceBusyGate::Session start = gate_.Enter();
  if (gate_.FirmwareUpdateInstalling() || gate_.ThemeInstallActive()) return;
  if (!LegacyCableProbeAllowed(ports, true)) return;
  // Only meeting the device matters: the cable sender learns its port.
  auto resolved = host_.deps().resolveCablePort(ctx, "", std::string(device_id));
  if (!resolved && errcode::Of(resolved.error()) == "transport/serial-open") {
    std::lock_guard lock(legacyCableProbeMu);
    if (legacyCableProbePorts_ == ports) {
      // Someone else had the port open: that try does not count.
      --legacyCableProbeTries_;
      ++legacyCableProbeBusy_;
    }
  }
}

void DeviceRoutes::RememberLegacyWiFiDevice(std::string_view device_id) {
  const std::string id = TrimSpace(device_id);
  if (id.empty()) return;
  auto is_new = [&](const runtimeconfig::Config& c) {
    return EqualFold(TrimSpaceView(c.DeviceID), id) && !EqualFold(c.LegacyWiFiDeviceID, id);
  };
  // Every hello of such a device lands here: read before writing.
  auto cfg = configs_.Read();
  if (!cfg || !is_new(*cfg)) return;
  (void)configs_.Update([&](runtimeconfig::Config& c) -> Status {
    if (is_new(c)) c.LegacyWiFiDeviceID = id;
    return Ok();
  });
}

}  // namespace glowdeck::companionapi
