// The records device management shows and reads: the device as the API shows
// it (DeviceInfo), one device found by a search (DeviceSearchEntry), the
// device's health answer (DeviceHealth) and the display-stream block. Each
// is declared once with its field list; key order and omission follow the
// declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/record.hpp"
#include "protocol/hello.hpp"
#include "protocol/settings.hpp"

namespace glowdeck::devicemgmt {

// ---- Health answer (GET /health, or the cable health reply) ----------------

struct DeviceHealthStandby {
  bool Active = false;
  std::string LiveThemePath;
  std::string ScreensaverPath;

  static constexpr auto JsonFields() {
    using namespace record;
    using S = DeviceHealthStandby;
    return std::tuple{F("active", &S::Active), F("liveThemePath", &S::LiveThemePath, kOmitEmpty),
                      F("screensaverPath", &S::ScreensaverPath, kOmitEmpty)};
  }
};

struct DeviceHealthSystem {
  std::string BootID;
  uint64_t UptimeMs = 0;
  uint32_t ResetCount = 0;
  std::string ResetReason;

  static constexpr auto JsonFields() {
    using namespace record;
    using S = DeviceHealthSystem;
    return std::tuple{F("bootId", &S::BootID), F("uptimeMs", &S::UptimeMs), F("resetCount", &S::ResetCount),
                      F("resetReason", &S::ResetReason)};
  }
};

struct DeviceHealthWiFi {
  int64_t RSSI = 0;  // dBm
  int64_t Channel = 0;
  std::string PhyMode;
  std::string SleepMode;
  // Over WiFi computed by the client from a run of weak readings, never
  // taken from the device.
  bool Weak = false;

  static constexpr auto JsonFields() {
    using namespace record;
    using W = DeviceHealthWiFi;
    return std::tuple{F("rssi", &W::RSSI), F("channel", &W::Channel, kOmitEmpty),
                      F("phyMode", &W::PhyMode, kOmitEmpty), F("sleepMode", &W::SleepMode, kOmitEmpty),
                      F("weak", &W::Weak, kOmitEmpty)};
  }
};

struct DeviceHealthThemeSpec {
  bool Active = false;
  std::string Path;
  std::string Hash;
  std::optional<bool> RenderOk;
  std::string RenderError;
  std::string RenderErrorAsset;
  uint64_t RenderFailures = 0;
  uint64_t TmaBufferBytes = 0;

  static constexpr auto JsonFields() {
    using namespace record;
    using T = DeviceHealthThemeSpec;
    return std::tuple{F("active", &T::Active),
                      F("path", &T::Path),
                      F("hash", &T::Hash),
                      F("renderOk", &T::RenderOk),
                      F("renderError", &T::RenderError),
                      F("renderErrorAsset", &T::RenderErrorAsset),
                      F("renderFailures", &T::RenderFailures),
                      F("tmaBufferBytes", &T::TmaBufferBytes)};
  }
};

struct DeviceHealthDisplay {
  std::string ActiveTheme;
  DeviceHealthThemeSpec ThemeSpec;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("activeTheme", &DeviceHealthDisplay::ActiveTheme),
                      F("themeSpec", &DeviceHealthDisplay::ThemeSpec)};
  }
};

struct DeviceHealthRender {
  std::optional<uint64_t> FullCount;
  std::optional<uint64_t> PartialCount;
  std::string LastKind;

  static constexpr auto JsonFields() {
    using namespace record;
    using R = DeviceHealthRender;
    return std::tuple{F("fullCount", &R::FullCount), F("partialCount", &R::PartialCount),
                      F("lastKind", &R::LastKind)};
  }
};

// Unknown keys are ignored; missing keys stay zero.
struct DeviceHealth {
  bool OK = false;
  protocol::DeviceSettings Settings;
  std::optional<DeviceHealthStandby> Standby;
  // Set by the display verification when its render proof came from the
  // usage overlay; never part of the JSON.
  bool UsageOverlayProof = false;
  DeviceHealthSystem System;
  DeviceHealthWiFi WiFi;
  DeviceHealthDisplay Display;
  DeviceHealthRender Render;

  static constexpr auto JsonFields() {
    using namespace record;
    using H = DeviceHealth;
    return std::tuple{F("ok", &H::OK),           F("settings", &H::Settings), F("standby", &H::Standby),
                      F("system", &H::System),   F("wifi", &H::WiFi),         F("display", &H::Display),
                      F("render", &H::Render)};
  }
};

// ---- The device as the API shows it -----------------------------------------

// The display stream that feeds a device. Left out of a device record when
// it holds nothing but an error code or a device id (Empty).
struct DisplayStreamInfo {
  std::string DeviceID;  // of the last sent frame
  bool Healthy = false;
  bool Running = false;
  std::string LastSentAt;
  std::string Target;
  std::string LastTarget;
  std::string Detail;
  std::string ErrorCode;
  std::string ErrorAt;

  bool Empty() const {
    return !Healthy && !Running && LastSentAt.empty() && Target.empty() && LastTarget.empty() && Detail.empty();
  }

  static constexpr auto JsonFields() {
    using namespace record;
    using S = DisplayStreamInfo;
    return std::tuple{F("deviceId", &S::DeviceID, kOmitEmpty),     F("healthy", &S::Healthy),
                      F("running", &S::Running),                   F("lastSentAt", &S::LastSentAt, kOmitEmpty),
                      F("target", &S::Target, kOmitEmpty),         F("lastTarget", &S::LastTarget, kOmitEmpty),
                      F("detail", &S::Detail, kOmitEmpty),         F("errorCode", &S::ErrorCode, kOmitEmpty),
                      F("errorAt", &S::ErrorAt, kOmitEmpty)};
  }
};

struct DeviceInfoThemeSpec {
  bool Active = false;
  std::string Path;
  std::string Hash;
  std::optional<bool> RenderOk;  // absent when unknown
  std::string RenderError;
  std::string RenderErrorAsset;
  uint64_t RenderFailures = 0;
  uint64_t TmaBufferBytes = 0;

  static constexpr auto JsonFields() {
    using namespace record;
    using T = DeviceInfoThemeSpec;
    return std::tuple{F("active", &T::Active),
                      F("path", &T::Path, kOmitEmpty),
                      F("hash", &T::Hash, kOmitEmpty),
                      F("renderOk", &T::RenderOk, kOmitEmpty),
                      F("renderError", &T::RenderError, kOmitEmpty),
                      F("renderErrorAsset", &T::RenderErrorAsset, kOmitEmpty),
                      F("renderFailures", &T::RenderFailures, kOmitEmpty),
                      F("tmaBufferBytes", &T::TmaBufferBytes, kOmitEmpty)};
  }
};

struct DeviceInfoDisplay {
  DeviceInfoThemeSpec ThemeSpec;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("themeSpec", &DeviceInfoDisplay::ThemeSpec)};
  }
};

struct DeviceInfoHealth {
  bool OK = false;
  std::string BootID;
  uint64_t UptimeMs = 0;
  uint32_t ResetCount = 0;
  std::string ResetReason;
  std::string LastResetAt;
  std::string RenderKind;
  std::string Error;
  std::optional<DeviceHealthWiFi> WiFi;

  static constexpr auto JsonFields() {
    using namespace record;
    using H = DeviceInfoHealth;
    return std::tuple{F("ok", &H::OK),
                      F("bootId", &H::BootID, kOmitEmpty),
                      F("uptimeMs", &H::UptimeMs, kOmitEmpty),
                      F("resetCount", &H::ResetCount, kOmitEmpty),
                      F("resetReason", &H::ResetReason, kOmitEmpty),
                      F("lastResetAt", &H::LastResetAt, kOmitEmpty),
                      F("renderKind", &H::RenderKind, kOmitEmpty),
                      F("error", &H::Error, kOmitEmpty),
                      F("wifi", &H::WiFi, kOmitEmpty)};
  }
};

// The device in GET /v1/device, the settings answer, device actions, the
// status answer and diagnostics. Target is always a public form.
struct DeviceInfo {
  std::string Target;
  std::string DeviceID;
  std::string NetworkMode;
  bool Connected = false;
  bool Paired = false;
  bool Ready = false;
  bool Active = false;
  std::string ConnectionState;  // "ready", "reconnecting", "setup_required", ...
  std::string LastSeenAt;       // RFC 3339 with up to nine fractional digits
  std::string Board;
  std::string Firmware;
  std::string ActiveTheme;
  std::optional<protocol::CapabilityBlock> Capabilities;
  std::optional<DisplayStreamInfo> Stream;
  std::optional<DeviceInfoDisplay> Display;
  std::optional<DeviceHealthStandby> Standby;
  std::optional<DeviceInfoHealth> Health;
  bool LegacyCableAnswered = false;

  static constexpr auto JsonFields() {
    using namespace record;
    using D = DeviceInfo;
    return std::tuple{F("target", &D::Target, kOmitEmpty),
                      F("deviceId", &D::DeviceID, kOmitEmpty),
                      F("networkMode", &D::NetworkMode, kOmitEmpty),
                      F("connected", &D::Connected),
                      F("paired", &D::Paired),
                      F("ready", &D::Ready),
                      F("active", &D::Active),
                      F("connectionState", &D::ConnectionState, kOmitEmpty),
                      F("lastSeenAt", &D::LastSeenAt, kOmitEmpty),
                      F("board", &D::Board, kOmitEmpty),
                      F("firmware", &D::Firmware, kOmitEmpty),
                      F("activeTheme", &D::ActiveTheme, kOmitEmpty),
                      F("capabilities", &D::Capabilities, kOmitEmpty),
                      F("stream", &D::Stream, kOmitEmpty),
                      F("display", &D::Display, kOmitEmpty),
                      F("standby", &D::Standby, kOmitEmpty),
                      F("health", &D::Health, kOmitEmpty),
                      F("legacyCableAnswered", &D::LegacyCableAnswered)};
  }
};

// One device found by a search; also the `device` of API errors about the
// cable and an entry of the diagnostics report.
struct DeviceSearchEntry {
  std::string Target;     // "cable://glowdeck" or a public WiFi target
  std::string Transport;  // "cable" or "wifi"
  std::string DeviceID;
  std::string Board;
  std::string Firmware;
  std::string NetworkMode;
  bool Known = false;
  bool Active = false;
  // A board on the cable that cannot answer normally (half-written image,
  // or firmware older than the cable protocol).
  bool Rescue = false;

  bool operator==(const DeviceSearchEntry&) const = default;

  static constexpr auto JsonFields() {
    using namespace record;
    using E = DeviceSearchEntry;
    return std::tuple{F("target", &E::Target),
                      F("transport", &E::Transport),
                      F("deviceId", &E::DeviceID, kOmitEmpty),
                      F("board", &E::Board, kOmitEmpty),
                      F("firmware", &E::Firmware, kOmitEmpty),
                      F("networkMode", &E::NetworkMode, kOmitEmpty),
                      F("known", &E::Known),
                      F("active", &E::Active),
                      F("rescue", &E::Rescue, kOmitEmpty)};
  }
};

}  // namespace glowdeck::devicemgmt
