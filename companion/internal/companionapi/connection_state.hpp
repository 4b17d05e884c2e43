// One word for the configured device's situation (connectionState) with
// connected, ready, active and lastSeenAt beside it, steady over blips: a
// device seen within 75 s stays connected, a theme must stay undrawn for 3 s
// before it counts as a render failure, and a weak WiFi signal must last 3 s
// (and climb 3 dB above the threshold to clear).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "companionapi/records.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::companionapi {

inline constexpr Duration kConnectionGrace = std::chrono::seconds(75);
inline constexpr Duration kUndrawnAfter = std::chrono::seconds(3);
inline constexpr Duration kUndrawnRunGap = std::chrono::seconds(15);
inline constexpr Duration kWeakWiFiAfter = std::chrono::seconds(3);
inline constexpr Duration kWeakWiFiRunGap = std::chrono::seconds(300);
inline constexpr int64_t kDefaultWeakSignalDBm = -80;
inline constexpr int64_t kWeakSignalHysteresisDB = 3;

// What the current request learnt from the device.
struct ConnectionEvidence {
  bool freshAnswer = false;        // the device itself answered now
  bool identityMismatch = false;   // the configured address answered as another device
  bool cableInconclusive = false;  // a cable check could neither confirm nor rule out the device
};

// The memory of one configured device.
struct ConfiguredDeviceConnection {
  Time lastSeenAt{};  // zero: never
  std::string themeNotDrawn;  // "<spec path>\n<render error>" being watched; "" none
  Time themeNotDrawnAt{};
  Time themeNotDrawnLastAt{};

  // Whether the active theme spec has failed to draw for 3 s or more.
  bool ThemeStaysUndrawn(const std::optional<devicemgmt::DeviceInfoDisplay>& display, Time now);
};

// "id:<device id lower-cased>" or "target:<public target lower-cased>".
[[nodiscard]] std::string ConfiguredDeviceKey(const runtimeconfig::Config& config);

// The records of every configured device this process has seen, and the one
// weak-signal run. Thread-safe; no I/O under either lock.
class ConnectionStates {
 public:
  // The configured device's record gets lastSeenAt = now.
  void RememberSeen(const runtimeconfig::Config& config, Time now);
  // Forgets every record (the device binding changed).
  void Clear();

  // The device block with connectionState, connected, ready, active and
  // lastSeenAt derived from the evidence, the stream and the memory.
  [[nodiscard]] DeviceInfo WithConfiguredConnectionState(const ConnectionEvidence& evidence,
                                                         const runtimeconfig::Config& config, DeviceInfo device,
                                                         Time now);

  // Whether a WiFi health sample at rssi belongs to a weak run that has
  // lasted 3 s. threshold_env is TALLYMETER_DISPLAY_WIFI_WEAK_SIGNAL_DBM.
  [[nodiscard]] bool WiFiSignalStaysWeak(std::string_view target, int64_t rssi, std::string_view threshold_env,
                                         Time now);

 private:
  std::mutex connection_mu_;
  std::map<std::string, ConfiguredDeviceConnection> states_;  // guarded by connection_mu_

  struct WeakWiFiRun {
    std::string target;
    Time since{};
    Time last{};
    bool named = false;
  };
  std::mutex weak_mu_;
  WeakWiFiRun weak_;  // guarded by weak_mu_
};

}  // namespace glowdeck::companionapi
