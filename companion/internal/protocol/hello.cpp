#include "protocol/hello.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "protocol/record_json.hpp"

namespace glowdeck::protocol {

namespace {

std::vector<std::string> LowerTrimEach(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(TrimLower(s));
  return out;
}

std::vector<int64_t> NormalizeProtocolVersions(const std::vector<int64_t>& in) {
  std::vector<int64_t> out;
  for (int64_t v : in) {
    if (IsSupportedProtocolVersion(v) && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

bool Contains(std::span<const int64_t> list, int64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

bool IsKnown(const DeviceHello& h) {
  if (h.Kind != "hello") return false;
  const auto& theme = h.Capabilities.Theme;
  return !h.Board.empty() || h.ProtocolVersion > 0 || !h.SupportedProtocolVersions.empty() || !h.Features.empty() ||
         h.MaxFrameBytes > 0 || h.Capabilities.Display.WidthPx > 0 || h.Capabilities.Display.HeightPx > 0 ||
         theme.MaxThemeSpecBytes > 0 || theme.SupportsUsageSlotsV1 || theme.SupportsUsageWindowsV1 ||
         theme.MaxUsageWindows > 0 || theme.MaxStoredThemeSpecBytes > 0 || theme.MaxThemePrimitives > 0 ||
         theme.MaxThemeGifBytes > 0 || theme.MaxThemeGifLzwBits > 0 || theme.CachedThemeRev > 0 ||
         !TrimSpaceView(theme.CachedThemeID).empty() || !TrimSpaceView(h.Capabilities.Transport.Active).empty();
}

void WriteIntList(JsonWriter& w, std::string_view key, const std::vector<int64_t>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (int64_t v : list) w.Int(v);
  w.EndArray();
}

// ---- Reading ----

Result<DisplayBrightnessCapabilities> BrightnessFromJSON(const Json& j) {
  DisplayBrightnessCapabilities b;
  for (auto st : {ReadField(j, "supported", b.Supported), ReadField(j, "minPercent", b.MinPercent),
                  ReadField(j, "maxPercent", b.MaxPercent)}) {
    if (!st) return Fail(st.error());
  }
  return b;
}

Result<DisplayCapabilities> DisplayFromJSON(const Json& j) {
  DisplayCapabilities d;
  for (auto st : {ReadField(j, "widthPx", d.WidthPx), ReadField(j, "heightPx", d.HeightPx),
                  ReadField(j, "colorDepthBits", d.ColorDepthBits),
                  detail::ReadRecord(j, "brightness", "DisplayBrightnessCapabilities", d.Brightness,
                                     BrightnessFromJSON)}) {
    if (!st) return Fail(st.error());
  }
  return d;
}

Result<StandbyCapabilities> StandbyFromJSON(const Json& j) {
  StandbyCapabilities s;
  for (auto st : {ReadField(j, "supported", s.Supported), ReadField(j, "minTimeoutMinutes", s.MinTimeoutMinutes),
                  ReadField(j, "maxTimeoutMinutes", s.MaxTimeoutMinutes),
                  ReadField(j, "defaultTimeoutMinutes", s.DefaultTimeoutMinutes),
                  ReadField(j, "screensaverSlot", s.ScreensaverSlot)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

Result<ThemeCapabilities> ThemeFromJSON(const Json& j) {
  ThemeCapabilities t;
  for (auto st : {
           ReadField(j, "supportsThemeSpecV1", t.SupportsThemeSpecV1),
           ReadField(j, "supportsUsageSlotsV1", t.SupportsUsageSlotsV1),
           ReadField(j, "supportsUsageWindowsV1", t.SupportsUsageWindowsV1),
           ReadField(j, "supportsProviderSlotsV1", t.SupportsProviderSlotsV1),
           ReadField(j, "supportsProviderAssetsV1", t.SupportsProviderAssetsV1),
           ReadField(j, "supportsColorStopsV1", t.SupportsColorStopsV1),
           ReadField(j, "supportsTextValignV1", t.SupportsTextValignV1),
           ReadField(j, "supportsProgressArcV1", t.SupportsProgressArcV1),
           ReadField(j, "maxUsageWindows", t.MaxUsageWindows),
           ReadField(j, "supportsStoredThemes", t.SupportsStoredThemes),
           ReadField(j, "maxThemeSpecBytes", t.MaxThemeSpecBytes),
           ReadField(j, "maxStoredThemeSpecBytes", t.MaxStoredThemeSpecBytes),
           ReadField(j, "maxThemePrimitives", t.MaxThemePrimitives),
           ReadField(j, "maxThemeGifAssets", t.MaxThemeGifAssets),
           ReadField(j, "maxThemeGifBytes", t.MaxThemeGifBytes),
           ReadField(j, "maxThemeGifWidth", t.MaxThemeGifWidth),
           ReadField(j, "maxThemeGifHeight", t.MaxThemeGifHeight),
           ReadField(j, "maxThemeGifPixels", t.MaxThemeGifPixels),
           ReadField(j, "maxThemeGifLzwBits", t.MaxThemeGifLzwBits),
           detail::ReadStringList(j, "supportedPrimitiveTypes", t.SupportedPrimitiveTypes),
           detail::ReadStringList(j, "builtinThemes", t.BuiltinThemes),
           ReadField(j, "cachedThemeId", t.CachedThemeID),
           ReadField(j, "cachedThemeRev", t.CachedThemeRev),
       }) {
    if (!st) return Fail(st.error());
  }
  return t;
}

Result<AuthCapabilities> AuthFromJSON(const Json& j) {
  AuthCapabilities a;
  for (auto st : {ReadField(j, "paired", a.Paired), ReadField(j, "tokenHeader", a.TokenHeader),
                  ReadField(j, "pairingWindowOpen", a.PairingWindowOpen),
                  detail::ReadUint32(j, "pairingWindowSeconds", a.PairingWindowSeconds)}) {
    if (!st) return Fail(st.error());
  }
  return a;
}

Result<TransportCapabilities> TransportFromJSON(const Json& j) {
  TransportCapabilities t;
  for (auto st : {ReadField(j, "active", t.Active), detail::ReadStringList(j, "supported", t.Supported),
                  ReadField(j, "mode", t.Mode), ReadField(j, "transitionPending", t.TransitionPending),
                  ReadField(j, "transitionFrom", t.TransitionFrom), ReadField(j, "transitionTo", t.TransitionTo),
                  detail::ReadOptionalBool(j, "cableOnlyUpdates", t.CableOnlyUpdates)}) {
    if (!st) return Fail(st.error());
  }
  return t;
}

Result<DeviceHello> DecodeHelloText(std::string_view text) { return ParseDeviceHello(text); }

}  // namespace

Error NewHelloWithoutCapabilitiesError(DeviceHello hello) {
  return Error(std::make_shared<HelloWithoutCapabilitiesError>(std::move(hello)));
}

DeviceHello Normalize(const DeviceHello& in) {
  DeviceHello h = in;
  h.Kind = TrimLower(h.Kind);
  h.Board = TrimLower(h.Board);
  h.NetworkMode = TrimLower(h.NetworkMode);
  h.Firmware = TrimSpace(h.Firmware);
  h.DeviceID = TrimSpace(h.DeviceID);
  h.SupportedProtocolVersions = NormalizeProtocolVersions(h.SupportedProtocolVersions);
  if (h.PreferredProtocolVersion > 0 && !Contains(h.SupportedProtocolVersions, h.PreferredProtocolVersion)) {
    h.PreferredProtocolVersion = 0;
  }
  h.Features = LowerTrimEach(h.Features);

  auto& theme = h.Capabilities.Theme;
  theme.BuiltinThemes = LowerTrimEach(theme.BuiltinThemes);
  theme.SupportedPrimitiveTypes = LowerTrimEach(theme.SupportedPrimitiveTypes);
  theme.CachedThemeID = TrimSpace(theme.CachedThemeID);

  if (auto& auth = h.Capabilities.Auth) {
    auth->TokenHeader = TrimSpace(auth->TokenHeader);
    if (!auth->PairingWindowOpen) auth->PairingWindowSeconds = 0;
  }

  auto& transport = h.Capabilities.Transport;
  transport.Supported = LowerTrimEach(transport.Supported);
  transport.Active = TrimLower(transport.Active);
  transport.Mode = TrimLower(transport.Mode);
  transport.TransitionFrom = TrimLower(transport.TransitionFrom);
  transport.TransitionTo = TrimLower(transport.TransitionTo);
  if (h.NetworkMode.empty()) h.NetworkMode = transport.Mode;
  return h;
}

bool HasFeature(const DeviceHello& hello, std::string_view name) {
  std::string want = TrimLower(name);
  if (want.empty()) return false;
  return std::any_of(hello.Features.begin(), hello.Features.end(),
                     [&](const std::string& f) { return TrimLower(f) == want; });
}

Result<DeviceHello> DecodeWiFiHello(std::string_view body) {
  if (body.size() > kMaxHelloBodyBytes) body = body.substr(0, kMaxHelloBodyBytes);
  auto first = DecodeHelloText(body);
  if (first) return Normalize(*first);

  // Some firmware stops writing after the capabilities key when the block
  // does not fit; the identity before it is still worth having.
  static constexpr std::string_view kCutCapabilities = ",\"capabilities\":}";
  std::string_view trimmed = TrimSpaceView(body);
  if (trimmed.size() > 16 && trimmed.ends_with(kCutCapabilities)) {
    std::string repaired(trimmed.substr(0, trimmed.size() - kCutCapabilities.size()));
    repaired += '}';
    if (auto partial = DecodeHelloText(repaired); partial && !TrimSpaceView(partial->DeviceID).empty()) {
      return Fail(NewHelloWithoutCapabilitiesError(Normalize(*partial)));
    }
  }
  return Fail(first.error());
}

Result<DeviceHello> DecodeWiFiHello(const BodyReader& read) {
  std::string body;
  std::array<char, 4096> buf{};
  while (body.size() < kMaxHelloBodyBytes) {
    size_t want = std::min(buf.size(), kMaxHelloBodyBytes - body.size());
    auto n = read(std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf.data(), std::min(*n, want));
  }
  return DecodeWiFiHello(std::string_view(body));
}

std::pair<DeviceHello, bool> HelloIdentity(const Error& err) {
  if (const auto* e = As<HelloWithoutCapabilitiesError>(err)) return {e->Hello, true};
  return {DeviceHello{}, false};
}

int64_t NegotiateProtocolVersion(std::span<const int64_t> supported, int64_t preferred, int64_t protocolVersion) {
  std::vector<int64_t> candidates;
  for (int64_t v : supported) {
    if (IsSupportedProtocolVersion(v)) candidates.push_back(v);
  }
  if (candidates.empty() && IsSupportedProtocolVersion(protocolVersion)) candidates.push_back(protocolVersion);
  if (candidates.empty()) return 1;
  if (IsSupportedProtocolVersion(preferred) && Contains(candidates, preferred)) return preferred;
  for (int64_t v : {2, 1}) {
    if (Contains(candidates, v)) return v;
  }
  return 1;
}

bool IsSupportedProtocolVersion(int64_t version) { return version == 1 || version == 2; }

int64_t StoredThemeSpecBytesLimit(const DeviceCapabilities& caps) {
  return caps.MaxStoredThemeSpecBytes > 0 ? caps.MaxStoredThemeSpecBytes : caps.MaxThemeSpecBytes;
}

DeviceCapabilities CapabilitiesFromHello(const DeviceHello& raw) {
  DeviceHello h = Normalize(raw);
  const auto& theme = h.Capabilities.Theme;
  const auto& brightness = h.Capabilities.Display.Brightness;
  const auto& transport = h.Capabilities.Transport;
  auto feature = [&](std::string_view word) {
    return std::find(h.Features.begin(), h.Features.end(), word) != h.Features.end();
  };

  DeviceCapabilities c;
  c.Known = IsKnown(h);
  c.DeviceID = h.DeviceID;
  c.ConnectionMode = transport.Mode;
  c.ProtocolVersion = h.ProtocolVersion;
  c.SupportedProtocolVersions = h.SupportedProtocolVersions;
  if (c.SupportedProtocolVersions.empty() && h.ProtocolVersion > 0) c.SupportedProtocolVersions = {h.ProtocolVersion};
  c.PreferredProtocolVersion = h.PreferredProtocolVersion;
  c.NegotiatedProtocolVersion =
      NegotiateProtocolVersion(h.SupportedProtocolVersions, h.PreferredProtocolVersion, h.ProtocolVersion);
  c.Board = h.Board;
  c.Firmware = h.Firmware;
  c.Features = h.Features;
  c.SupportsThemeSpecV1 = feature("theme-spec-v1") || theme.SupportsThemeSpecV1;
  c.SupportsTheme = feature("theme") || c.SupportsThemeSpecV1 || !theme.BuiltinThemes.empty();
  c.SupportsUsageWindowsV1 = feature("usage-windows-v1") || theme.SupportsUsageWindowsV1;
  c.SupportsUsageSlotsV1 = feature("usage-slots-v1") || theme.SupportsUsageSlotsV1 || c.SupportsUsageWindowsV1;
  c.SupportsProviderSlotsV1 = feature("provider-slots-v1") || theme.SupportsProviderSlotsV1;
  c.SupportsProviderAssetsV1 = feature("provider-assets-v1") || theme.SupportsProviderAssetsV1;
  c.SupportsColorStopsV1 = feature("color-stops-v1") || theme.SupportsColorStopsV1;
  c.SupportsTextValignV1 = feature("text-valign-v1") || theme.SupportsTextValignV1;
  c.SupportsProgressArcV1 = feature("progress-arc-v1") || theme.SupportsProgressArcV1;
  c.MaxUsageWindows = theme.MaxUsageWindows;
  c.SupportsStoredThemes = theme.SupportsStoredThemes || theme.MaxStoredThemeSpecBytes > 0;
  c.MaxFrameBytes = h.MaxFrameBytes;
  c.MaxThemeSpecBytes = theme.MaxThemeSpecBytes;
  c.MaxStoredThemeSpecBytes = theme.MaxStoredThemeSpecBytes;
  c.MaxThemePrimitives = theme.MaxThemePrimitives;
  c.MaxThemeGifAssets = theme.MaxThemeGifAssets;
  c.MaxThemeGifBytes = theme.MaxThemeGifBytes;
  c.MaxThemeGifWidth = theme.MaxThemeGifWidth;
  c.MaxThemeGifHeight = theme.MaxThemeGifHeight;
  c.MaxThemeGifPixels = theme.MaxThemeGifPixels;
  c.MaxThemeGifLzwBits = theme.MaxThemeGifLzwBits;
  c.SupportedPrimitiveTypes = theme.SupportedPrimitiveTypes;
  c.BuiltinThemes = theme.BuiltinThemes;
  c.CachedThemeID = theme.CachedThemeID;
  c.CachedThemeRev = theme.CachedThemeRev;
  c.SupportsBrightness = brightness.Supported;
  c.MinBrightnessPercent = brightness.MinPercent;
  c.MaxBrightnessPercent = brightness.MaxPercent;
  if (c.SupportsBrightness && c.MinBrightnessPercent == 0) c.MinBrightnessPercent = 10;
  if (c.SupportsBrightness && c.MaxBrightnessPercent == 0) c.MaxBrightnessPercent = 100;
  c.SupportsStandby = h.Capabilities.Standby.Supported;
  c.ActiveTransport = transport.Active;
  c.SupportedTransportChannels = transport.Supported;
  return c;
}

// ---- JSON ----

Result<CapabilityBlock> CapabilityBlockFromJSON(const Json& j) {
  CapabilityBlock c;
  if (j.is_null()) return c;
  if (auto st = detail::RequireObject(j, "CapabilityBlock"); !st) return Fail(st.error());
  for (auto st : {detail::ReadRecord(j, "display", "DisplayCapabilities", c.Display, DisplayFromJSON),
                  detail::ReadRecord(j, "standby", "StandbyCapabilities", c.Standby, StandbyFromJSON),
                  detail::ReadRecord(j, "theme", "ThemeCapabilities", c.Theme, ThemeFromJSON),
                  detail::ReadRecord(j, "auth", "AuthCapabilities", c.Auth, AuthFromJSON),
                  detail::ReadRecord(j, "transport", "TransportCapabilities", c.Transport, TransportFromJSON)}) {
    if (!st) return Fail(st.error());
  }
  return c;
}

Result<DeviceHello> DeviceHelloFromJSON(const Json& j) {
  DeviceHello h;
  if (j.is_null()) return h;
  if (auto st = detail::RequireObject(j, "DeviceHello"); !st) return Fail(st.error());
  for (auto st : {
           ReadField(j, "kind", h.Kind),
           ReadField(j, "protocolVersion", h.ProtocolVersion),
           detail::ReadIntList(j, "supportedProtocolVersions", h.SupportedProtocolVersions),
           ReadField(j, "preferredProtocolVersion", h.PreferredProtocolVersion),
           ReadField(j, "board", h.Board),
           ReadField(j, "firmware", h.Firmware),
           ReadField(j, "deviceId", h.DeviceID),
           ReadField(j, "networkMode", h.NetworkMode),
           detail::ReadStringList(j, "features", h.Features),
           ReadField(j, "maxFrameBytes", h.MaxFrameBytes),
           detail::ReadRecord(j, "capabilities", "CapabilityBlock", h.Capabilities, CapabilityBlockFromJSON),
       }) {
    if (!st) return Fail(st.error());
  }
  return h;
}

Result<DeviceHello> ParseDeviceHello(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (auto st = detail::RequireObject(*j, "DeviceHello"); !st) return Fail(st.error());
  return DeviceHelloFromJSON(*j);
}

void WriteJSON(JsonWriter& w, const CapabilityBlock& c) {
  const auto& d = c.Display;
  w.BeginObject().Key("display").BeginObject();
  w.FieldOmitEmpty("widthPx", d.WidthPx).FieldOmitEmpty("heightPx", d.HeightPx);
  w.FieldOmitEmpty("colorDepthBits", d.ColorDepthBits);
  w.Key("brightness")
      .BeginObject()
      .FieldOmitEmpty("supported", d.Brightness.Supported)
      .FieldOmitEmpty("minPercent", d.Brightness.MinPercent)
      .FieldOmitEmpty("maxPercent", d.Brightness.MaxPercent)
      .EndObject();
  w.EndObject();

  const auto& s = c.Standby;
  w.Key("standby")
      .BeginObject()
      .FieldOmitEmpty("supported", s.Supported)
      .FieldOmitEmpty("minTimeoutMinutes", s.MinTimeoutMinutes)
      .FieldOmitEmpty("maxTimeoutMinutes", s.MaxTimeoutMinutes)
      .FieldOmitEmpty("defaultTimeoutMinutes", s.DefaultTimeoutMinutes)
      .FieldOmitEmpty("screensaverSlot", s.ScreensaverSlot)
      .EndObject();

  const auto& t = c.Theme;
  w.Key("theme")
      .BeginObject()
      .FieldOmitEmpty("supportsThemeSpecV1", t.SupportsThemeSpecV1)
      .FieldOmitEmpty("supportsUsageSlotsV1", t.SupportsUsageSlotsV1)
      .FieldOmitEmpty("supportsUsageWindowsV1", t.SupportsUsageWindowsV1)
      .FieldOmitEmpty("supportsProviderSlotsV1", t.SupportsProviderSlotsV1)
      .FieldOmitEmpty("supportsProviderAssetsV1", t.SupportsProviderAssetsV1)
      .FieldOmitEmpty("supportsColorStopsV1", t.SupportsColorStopsV1)
      .FieldOmitEmpty("supportsTextValignV1", t.SupportsTextValignV1)
      .FieldOmitEmpty("supportsProgressArcV1", t.SupportsProgressArcV1)
      .FieldOmitEmpty("maxUsageWindows", t.MaxUsageWindows)
      .FieldOmitEmpty("supportsStoredThemes", t.SupportsStoredThemes)
      .FieldOmitEmpty("maxThemeSpecBytes", t.MaxThemeSpecBytes)
      .FieldOmitEmpty("maxStoredThemeSpecBytes", t.MaxStoredThemeSpecBytes)
      .FieldOmitEmpty("maxThemePrimitives", t.MaxThemePrimitives)
      .FieldOmitEmpty("maxThemeGifAssets", t.MaxThemeGifAssets)
      .FieldOmitEmpty("maxThemeGifBytes", t.MaxThemeGifBytes)
      .FieldOmitEmpty("maxThemeGifWidth", t.MaxThemeGifWidth)
      .FieldOmitEmpty("maxThemeGifHeight", t.MaxThemeGifHeight)
      .FieldOmitEmpty("maxThemeGifPixels", t.MaxThemeGifPixels)
      .FieldOmitEmpty("maxThemeGifLzwBits", t.MaxThemeGifLzwBits)
      .FieldOmitEmpty("supportedPrimitiveTypes", t.SupportedPrimitiveTypes)
      .FieldOmitEmpty("builtinThemes", t.BuiltinThemes)
      .FieldOmitEmpty("cachedThemeId", t.CachedThemeID)
      .FieldOmitEmpty("cachedThemeRev", t.CachedThemeRev)
      .EndObject();

  if (c.Auth) {
    w.Key("auth")
        .BeginObject()
        .Field("paired", c.Auth->Paired)
        .Field("tokenHeader", c.Auth->TokenHeader)
        .Field("pairingWindowOpen", c.Auth->PairingWindowOpen)
        .Field("pairingWindowSeconds", static_cast<uint64_t>(c.Auth->PairingWindowSeconds))
        .EndObject();
  }

  const auto& tr = c.Transport;
  w.Key("transport")
      .BeginObject()
      .FieldOmitEmpty("active", tr.Active)
      .FieldOmitEmpty("supported", tr.Supported)
      .FieldOmitEmpty("mode", tr.Mode)
      .FieldOmitEmpty("transitionPending", tr.TransitionPending)
      .FieldOmitEmpty("transitionFrom", tr.TransitionFrom)
      .FieldOmitEmpty("transitionTo", tr.TransitionTo);
  if (tr.CableOnlyUpdates) w.Field("cableOnlyUpdates", *tr.CableOnlyUpdates);
  w.EndObject();
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const DeviceHello& h) {
  w.BeginObject()
      .FieldOmitEmpty("kind", h.Kind)
      .FieldOmitEmpty("protocolVersion", h.ProtocolVersion);
  WriteIntList(w, "supportedProtocolVersions", h.SupportedProtocolVersions);
  w.FieldOmitEmpty("preferredProtocolVersion", h.PreferredProtocolVersion)
      .FieldOmitEmpty("board", h.Board)
      .FieldOmitEmpty("firmware", h.Firmware)
      .FieldOmitEmpty("deviceId", h.DeviceID)
      .FieldOmitEmpty("networkMode", h.NetworkMode)
      .FieldOmitEmpty("features", h.Features)
      .FieldOmitEmpty("maxFrameBytes", h.MaxFrameBytes);
  w.Key("capabilities");
  WriteJSON(w, h.Capabilities);
  w.EndObject();
}

std::string MarshalJSON(const DeviceHello& hello) {
  JsonWriter w;
  WriteJSON(w, hello);
  return w.text();
}

std::string MarshalJSON(const CapabilityBlock& caps) {
  JsonWriter w;
  WriteJSON(w, caps);
  return w.text();
}

}  // namespace glowdeck::protocol
