// The device's hello: who it is, which frame versions it speaks and what it
// can do. A hello arrives over the cable (a "hello" line) or over WiFi
// (GET /hello); DeviceCapabilities is the flat view every caller decides from.
// All functions are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "protocol/settings.hpp"

namespace glowdeck::protocol {

// Field comments give the JSON keys; "omit" keys are left out when empty.
struct DisplayBrightnessCapabilities {
  bool Supported = false;  // "supported", omit
  int64_t MinPercent = 0;  // "minPercent", omit
  int64_t MaxPercent = 0;  // "maxPercent", omit

  bool operator==(const DisplayBrightnessCapabilities&) const = default;

  static constexpr std::string_view kJsonTypeName = "DisplayBrightnessCapabilities";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using B = DisplayBrightnessCapabilities;
    return std::tuple{F("supported", &B::Supported, kOmitEmpty),
                      F("minPercent", &B::MinPercent, kOmitEmpty),
                      F("maxPercent", &B::MaxPercent, kOmitEmpty)};
  }
};

struct DisplayCapabilities {
  int64_t WidthPx = 0;         // "widthPx", omit
  int64_t HeightPx = 0;        // "heightPx", omit
  int64_t ColorDepthBits = 0;  // "colorDepthBits", omit
  DisplayBrightnessCapabilities Brightness;  // "brightness", always written

  bool operator==(const DisplayCapabilities&) const = default;

  static constexpr std::string_view kJsonTypeName = "DisplayCapabilities";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using D = DisplayCapabilities;
    return std::tuple{F("widthPx", &D::WidthPx, kOmitEmpty),
                      F("heightPx", &D::HeightPx, kOmitEmpty),
                      F("colorDepthBits", &D::ColorDepthBits, kOmitEmpty),
                      F("brightness", &D::Brightness)};
  }
};

struct StandbyCapabilities {  // every key omit
  bool Supported = false;              // "supported"
  int64_t MinTimeoutMinutes = 0;       // "minTimeoutMinutes"
  int64_t MaxTimeoutMinutes = 0;       // "maxTimeoutMinutes"
  int64_t DefaultTimeoutMinutes = 0;   // "defaultTimeoutMinutes"
  bool ScreensaverSlot = false;        // "screensaverSlot"

  bool operator==(const StandbyCapabilities&) const = default;

  static constexpr std::string_view kJsonTypeName = "StandbyCapabilities";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using S = StandbyCapabilities;
    return std::tuple{F("supported", &S::Supported, kOmitEmpty),
                      F("minTimeoutMinutes", &S::MinTimeoutMinutes, kOmitEmpty),
                      F("maxTimeoutMinutes", &S::MaxTimeoutMinutes, kOmitEmpty),
                      F("defaultTimeoutMinutes", &S::DefaultTimeoutMinutes, kOmitEmpty),
                      F("screensaverSlot", &S::ScreensaverSlot, kOmitEmpty)};
  }
};

struct ThemeCapabilities {  // every key omit
  bool SupportsThemeSpecV1 = false;       // "supportsThemeSpecV1"
  bool SupportsUsageSlotsV1 = false;      // "supportsUsageSlotsV1"
  bool SupportsUsageWindowsV1 = false;    // "supportsUsageWindowsV1"
  bool SupportsProviderSlotsV1 = false;   // "supportsProviderSlotsV1"
  bool SupportsProviderAssetsV1 = false;  // "supportsProviderAssetsV1"
  bool SupportsColorStopsV1 = false;      // "supportsColorStopsV1"
  bool SupportsTextValignV1 = false;      // "supportsTextValignV1"
  bool SupportsProgressArcV1 = false;     // "supportsProgressArcV1"
  int64_t MaxUsageWindows = 0;            // "maxUsageWindows"
  bool SupportsStoredThemes = false;      // "supportsStoredThemes"
  int64_t MaxThemeSpecBytes = 0;          // "maxThemeSpecBytes"
  int64_t MaxStoredThemeSpecBytes = 0;    // "maxStoredThemeSpecBytes"
  int64_t MaxThemePrimitives = 0;         // "maxThemePrimitives"
  int64_t MaxThemeGifAssets = 0;          // "maxThemeGifAssets"
  int64_t MaxThemeGifBytes = 0;           // "maxThemeGifBytes"
  int64_t MaxThemeGifWidth = 0;           // "maxThemeGifWidth"
  int64_t MaxThemeGifHeight = 0;          // "maxThemeGifHeight"
  int64_t MaxThemeGifPixels = 0;          // "maxThemeGifPixels"
  int64_t MaxThemeGifLzwBits = 0;         // "maxThemeGifLzwBits"
  std::vector<std::string> SupportedPrimitiveTypes;  // "supportedPrimitiveTypes"
  std::vector<std::string> BuiltinThemes;            // "builtinThemes"
  std::string CachedThemeID;                         // "cachedThemeId"
  int64_t CachedThemeRev = 0;                        // "cachedThemeRev"

  bool operator==(const ThemeCapabilities&) const = default;

  static constexpr std::string_view kJsonTypeName = "ThemeCapabilities";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using T = ThemeCapabilities;
    return std::tuple{F("supportsThemeSpecV1", &T::SupportsThemeSpecV1, kOmitEmpty),
                      F("supportsUsageSlotsV1", &T::SupportsUsageSlotsV1, kOmitEmpty),
                      F("supportsUsageWindowsV1", &T::SupportsUsageWindowsV1, kOmitEmpty),
                      F("supportsProviderSlotsV1", &T::SupportsProviderSlotsV1, kOmitEmpty),
                      F("supportsProviderAssetsV1", &T::SupportsProviderAssetsV1, kOmitEmpty),
                      F("supportsColorStopsV1", &T::SupportsColorStopsV1, kOmitEmpty),
                      F("supportsTextValignV1", &T::SupportsTextValignV1, kOmitEmpty),
                      F("supportsProgressArcV1", &T::SupportsProgressArcV1, kOmitEmpty),
                      F("maxUsageWindows", &T::MaxUsageWindows, kOmitEmpty),
                      F("supportsStoredThemes", &T::SupportsStoredThemes, kOmitEmpty),
                      F("maxThemeSpecBytes", &T::MaxThemeSpecBytes, kOmitEmpty),
                      F("maxStoredThemeSpecBytes", &T::MaxStoredThemeSpecBytes, kOmitEmpty),
                      F("maxThemePrimitives", &T::MaxThemePrimitives, kOmitEmpty),
                      F("maxThemeGifAssets", &T::MaxThemeGifAssets, kOmitEmpty),
                      F("maxThemeGifBytes", &T::MaxThemeGifBytes, kOmitEmpty),
                      F("maxThemeGifWidth", &T::MaxThemeGifWidth, kOmitEmpty),
                      F("maxThemeGifHeight", &T::MaxThemeGifHeight, kOmitEmpty),
                      F("maxThemeGifPixels", &T::MaxThemeGifPixels, kOmitEmpty),
                      F("maxThemeGifLzwBits", &T::MaxThemeGifLzwBits, kOmitEmpty),
                      F("supportedPrimitiveTypes", &T::SupportedPrimitiveTypes, kOmitEmpty),
                      F("builtinThemes", &T::BuiltinThemes, kOmitEmpty),
                      F("cachedThemeId", &T::CachedThemeID, kOmitEmpty),
                      F("cachedThemeRev", &T::CachedThemeRev, kOmitEmpty)};
  }
};

struct AuthCapabilities {  // every key always written
  bool Paired = false;                // "paired"
  std::string TokenHeader;            // "tokenHeader": header that carries the pairing token
  bool PairingWindowOpen = false;     // "pairingWindowOpen"
  uint32_t PairingWindowSeconds = 0;  // "pairingWindowSeconds"

  bool operator==(const AuthCapabilities&) const = default;

  static constexpr std::string_view kJsonTypeName = "AuthCapabilities";
  static constexpr auto JsonFields() {
    using record::F;
    using A = AuthCapabilities;
    return std::tuple{F("paired", &A::Paired),
                      F("tokenHeader", &A::TokenHeader),
                      F("pairingWindowOpen", &A::PairingWindowOpen),
                      F("pairingWindowSeconds", &A::PairingWindowSeconds)};
  }
};

struct TransportCapabilities {  // every key omit
  std::string Active;                  // "active": the channel in use now
  std::vector<std::string> Supported;  // "supported"
  std::string Mode;                    // "mode": the device's connection mode
  bool TransitionPending = false;      // "transitionPending"
  std::string TransitionFrom;          // "transitionFrom"
  std::string TransitionTo;            // "transitionTo"
  std::optional<bool> CableOnlyUpdates;  // "cableOnlyUpdates": absent, true or false

  bool operator==(const TransportCapabilities&) const = default;

  static constexpr std::string_view kJsonTypeName = "TransportCapabilities";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using T = TransportCapabilities;
    return std::tuple{F("active", &T::Active, kOmitEmpty),
                      F("supported", &T::Supported, kOmitEmpty),
                      F("mode", &T::Mode, kOmitEmpty),
                      F("transitionPending", &T::TransitionPending, kOmitEmpty),
                      F("transitionFrom", &T::TransitionFrom, kOmitEmpty),
                      F("transitionTo", &T::TransitionTo, kOmitEmpty),
                      F("cableOnlyUpdates", &T::CableOnlyUpdates, kOmitEmpty)};
  }
};

struct CapabilityBlock {
  DisplayCapabilities Display;          // "display", always written
  StandbyCapabilities Standby;          // "standby", always written
  ThemeCapabilities Theme;              // "theme", always written
  std::optional<AuthCapabilities> Auth; // "auth", left out when absent
  TransportCapabilities Transport;      // "transport", always written

  bool operator==(const CapabilityBlock&) const = default;

  static constexpr std::string_view kJsonTypeName = "CapabilityBlock";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using C = CapabilityBlock;
    return std::tuple{F("display", &C::Display),
                      F("standby", &C::Standby),
                      F("theme", &C::Theme),
                      F("auth", &C::Auth, kOmitEmpty),
                      F("transport", &C::Transport)};
  }
};

struct DeviceHello {
  std::string Kind;                                // "kind", omit ("hello" in an answer)
  int64_t ProtocolVersion = 0;                     // "protocolVersion", omit
  std::vector<int64_t> SupportedProtocolVersions;  // "supportedProtocolVersions", omit
  int64_t PreferredProtocolVersion = 0;            // "preferredProtocolVersion", omit
  std::string Board;                               // "board", omit
  std::string Firmware;                            // "firmware", omit
  std::string DeviceID;                            // "deviceId", omit
  std::string NetworkMode;                         // "networkMode", omit
  std::vector<std::string> Features;               // "features", omit
  int64_t MaxFrameBytes = 0;                       // "maxFrameBytes", omit
  CapabilityBlock Capabilities;                    // "capabilities", always written

  bool operator==(const DeviceHello&) const = default;

  static constexpr std::string_view kJsonTypeName = "DeviceHello";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using H = DeviceHello;
    return std::tuple{F("kind", &H::Kind, kOmitEmpty),
                      F("protocolVersion", &H::ProtocolVersion, kOmitEmpty),
                      F("supportedProtocolVersions", &H::SupportedProtocolVersions, kOmitEmpty),
                      F("preferredProtocolVersion", &H::PreferredProtocolVersion, kOmitEmpty),
                      F("board", &H::Board, kOmitEmpty),
                      F("firmware", &H::Firmware, kOmitEmpty),
                      F("deviceId", &H::DeviceID, kOmitEmpty),
                      F("networkMode", &H::NetworkMode, kOmitEmpty),
                      F("features", &H::Features, kOmitEmpty),
                      F("maxFrameBytes", &H::MaxFrameBytes, kOmitEmpty),
                      F("capabilities", &H::Capabilities)};
  }
};

// A hello body that stopped at its "capabilities" key. The identity it did
// carry (device id, board, firmware) lets callers go on; see HelloIdentity.
class HelloWithoutCapabilitiesError : public ErrorNode {
 public:
  explicit HelloWithoutCapabilitiesError(DeviceHello hello) : Hello(std::move(hello)) {}
  std::string Message() const override { return "Glowdeck /hello arrived without capabilities"; }

  DeviceHello Hello;  // normalised
};
[[nodiscard]] Error NewHelloWithoutCapabilitiesError(DeviceHello hello);

// The flat, in-memory view of one device; never written as JSON. A limit
// the device does not state stays 0 (no limit given): callers pick their
// own defaults.
struct DeviceCapabilities {
  bool Known = false;
  std::string DeviceID;
  std::string ConnectionMode;
  int64_t ProtocolVersion = 0;
  std::vector<int64_t> SupportedProtocolVersions;
  int64_t PreferredProtocolVersion = 0;
  int64_t NegotiatedProtocolVersion = 0;
  std::string Board;
  std::string Firmware;
  std::vector<std::string> Features;
  bool SupportsTheme = false;
  bool SupportsThemeSpecV1 = false;
  bool SupportsUsageSlotsV1 = false;
  bool SupportsUsageWindowsV1 = false;
  bool SupportsProviderSlotsV1 = false;
  bool SupportsProviderAssetsV1 = false;
  bool SupportsColorStopsV1 = false;
  bool SupportsTextValignV1 = false;
  bool SupportsProgressArcV1 = false;
  int64_t MaxUsageWindows = 0;
  bool SupportsStoredThemes = false;
  int64_t MaxFrameBytes = 0;
  int64_t MaxThemeSpecBytes = 0;
  int64_t MaxStoredThemeSpecBytes = 0;
  int64_t MaxThemePrimitives = 0;
  int64_t MaxThemeGifAssets = 0;
  int64_t MaxThemeGifBytes = 0;
  int64_t MaxThemeGifWidth = 0;
  int64_t MaxThemeGifHeight = 0;
  int64_t MaxThemeGifPixels = 0;
  int64_t MaxThemeGifLzwBits = 0;
  std::vector<std::string> SupportedPrimitiveTypes;
  std::vector<std::string> BuiltinThemes;
  std::string CachedThemeID;
  int64_t CachedThemeRev = 0;
  bool SupportsBrightness = false;
  int64_t MinBrightnessPercent = 0;  // 10 when supported and not stated
  int64_t MaxBrightnessPercent = 0;  // 100 when supported and not stated
  bool SupportsStandby = false;
  std::string ActiveTransport;
  std::vector<std::string> SupportedTransportChannels;

  bool operator==(const DeviceCapabilities&) const = default;
};

// The cleaned copy: ids and modes trimmed (and lower-cased where case does
// not matter), unknown protocol versions dropped, word lists lower-cased.
// Never fails.
[[nodiscard]] DeviceHello Normalize(const DeviceHello& hello);

// True when a feature word equals name, both trimmed and lower-cased; a
// blank name is never a feature.
[[nodiscard]] bool HasFeature(const DeviceHello& hello, std::string_view name);

inline constexpr size_t kMaxHelloBodyBytes = 65536;
// Values one JSON reply of a device may parse into. A hello, a health or
// settings reading or a list of stored themes holds a few hundred.
inline constexpr size_t kMaxDeviceReplyValues = 16384;

// Decodes a GET /hello body (at most 64 KiB of it are looked at) and returns
// the normalised hello. A body cut off after `,"capabilities":` that still
// names a device fails with HelloWithoutCapabilitiesError; other failures
// give the JSON reader's error.
[[nodiscard]] Result<DeviceHello> DecodeWiFiHello(std::string_view body);
// The same over a reader: read(buf) fills up to buf.size() bytes and returns
// how many, 0 at the end. A read error is returned as it is.
using BodyReader = std::function<Result<size_t>(std::span<char> buf)>;
[[nodiscard]] Result<DeviceHello> DecodeWiFiHello(const BodyReader& read);

// The hello carried by a HelloWithoutCapabilitiesError anywhere in err's
// chain, and true; otherwise an empty hello and false.
[[nodiscard]] std::pair<DeviceHello, bool> HelloIdentity(const Error& err);

// Normalises the hello, then flattens it. Never fails.
[[nodiscard]] DeviceCapabilities CapabilitiesFromHello(const DeviceHello& hello);

// The frame version to speak: the preferred version when the device lists
// it, else 2 before 1; 1 when the device states nothing usable.
[[nodiscard]] int64_t NegotiateProtocolVersion(std::span<const int64_t> supported, int64_t preferred,
                                               int64_t protocolVersion);
[[nodiscard]] bool IsSupportedProtocolVersion(int64_t version);

// The limit for stored theme specs: the stored limit when stated, else the
// plain spec limit (which may be 0).
[[nodiscard]] int64_t StoredThemeSpecBytesLimit(const DeviceCapabilities& caps);

// Reading, as declared records read: member names exact else without regard
// to case, missing or null members left empty, lists kept as given. The
// result is not normalised.
[[nodiscard]] Result<DeviceHello> DeviceHelloFromJSON(const Json& j);
[[nodiscard]] Result<CapabilityBlock> CapabilityBlockFromJSON(const Json& j);
// One JSON object; fails when it is not valid JSON or not an object (null
// included).
[[nodiscard]] Result<DeviceHello> ParseDeviceHello(std::string_view text);

// Writing; never fails (no raw JSON inside).
void WriteJSON(JsonWriter& w, const DeviceHello& hello);
void WriteJSON(JsonWriter& w, const CapabilityBlock& caps);
[[nodiscard]] std::string MarshalJSON(const DeviceHello& hello);
[[nodiscard]] std::string MarshalJSON(const CapabilityBlock& caps);

}  // namespace glowdeck::protocol
