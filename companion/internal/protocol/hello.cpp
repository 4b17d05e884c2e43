/*
 * Turns the hello JSON a device sends into a tidied DeviceHello and then into one flat set of
 * capabilities. Text, or chunks from a reader, go through DecodeWiFiHello, which bounds the size,
 * parses and normalizes. CapabilitiesFromHello normalizes again, so it also accepts a raw hello,
 * then merges feature words with the theme flags, fills in defaults and picks the protocol
 * version. A reply whose capabilities were cut off comes back as an error that carries the
 * identity, and HelloIdentity takes it out again. The functions share no mutable state.
 */
#include "protocol/hello.hpp"

#include <algorithm>

#include "base/record.hpp"
#include "base/text.hpp"

namespace glowdeck::protocol {

namespace {

// Order, duplicates and entries that become empty are all kept, so the result has as many entries
// as the input.
std::vector<std::string> LowerTrimEach(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(TrimLower(s));
  return out;
}

// Keeps the first appearance of each supported version in the device's order: {2, 3, 2, 1} becomes
// {2, 1}.
std::vector<int64_t> NormalizeProtocolVersions(const std::vector<int64_t>& in) {
  std::vector<int64_t> out;
  for (int64_t v : in) {
    if (IsSupportedProtocolVersion(v) && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

bool Contains(std::span<const int64_t> list, int64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Expects a normalized hello, since the kind is compared in lowercase. The kind alone is not
// enough: at least one of the listed fields must carry a value. A hello with just a device id and
// a firmware version stays unknown.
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

Result<DeviceHello> DecodeHelloText(std::string_view text) { return ParseDeviceHello(text); }

}  // namespace

Error NewHelloWithoutCapabilitiesError(DeviceHello hello) {
  return Error(std::make_shared<HelloWithoutCapabilitiesError>(std::move(hello)));
}

// Works on a copy, so the caller keeps the hello as it was received.
DeviceHello Normalize(const DeviceHello& in) {
  DeviceHello h = in;
  h.Kind = TrimLower(h.Kind);
  h.Board = TrimLower(h.Board);
  h.NetworkMode = TrimLower(h.NetworkMode);
  h.Firmware = TrimSpace(h.Firmware);
  h.DeviceID = TrimSpace(h.DeviceID);
  h.SupportedProtocolVersions = NormalizeProtocolVersions(h.SupportedProtocolVersions);
  // This has to follow the filtering of the list above. A preference for 2 with the list {1}, or
  // with an empty list, is reset to 0, which means no preference.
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
    // The remaining seconds mean something only while the pairing window is open.
    if (!auth->PairingWindowOpen) auth->PairingWindowSeconds = 0;
  }

  auto& transport = h.Capabilities.Transport;
  transport.Supported = LowerTrimEach(transport.Supported);
  transport.Active = TrimLower(transport.Active);
  transport.Mode = TrimLower(transport.Mode);
  transport.TransitionFrom = TrimLower(transport.TransitionFrom);
  transport.TransitionTo = TrimLower(transport.TransitionTo);
  // Runs after the transport mode has been tidied, so the fallback value is already trimmed and
  // lowercased.
  if (h.NetworkMode.empty()) h.NetworkMode = transport.Mode;
  return h;
}

// Both sides are normalized here, so a raw hello works too. A blank name is refused first;
// otherwise it would match a blank entry in the feature list.
bool HasFeature(const DeviceHello& hello, std::string_view name) {
  std::string want = TrimLower(name);
  if (want.empty()) return false;
  return std::any_of(hello.Features.begin(), hello.Features.end(),
                     [&](const std::string& f) { return TrimLower(f) == want; });
}

Result<DeviceHello> DecodeWiFiHello(std::string_view body) {
  // An oversized body is cut and not refused outright; an object that is cut in the middle then
  // fails in the parser.
  if (body.size() > kMaxHelloBodyBytes) body = body.substr(0, kMaxHelloBodyBytes);
  auto first = DecodeHelloText(body);
  if (first) return Normalize(*first);

  // Some firmware stops writing after the capabilities key when the block
  // does not fit; the identity before it is still worth having.
  static constexpr std::string_view kCutCapabilities = ",\"capabilities\":}";
  std::string_view trimmed = TrimSpaceView(body);
  // The ending is 17 bytes long, so a match guarantees that the subtraction below cannot go under
  // zero. Removing it and closing the object turns {"x":1,"capabilities":} into {"x":1}.
  if (trimmed.size() > 16 && trimmed.ends_with(kCutCapabilities)) {
    std::string repaired(trimmed.substr(0, trimmed.size() - kCutCapabilities.size()));
    repaired += '}';
    // The repaired hello counts only if it names a device. It is still returned as a failure, so a
    // caller cannot mistake it for a full hello and has to ask HelloIdentity for it.
    if (auto partial = DecodeHelloText(repaired); partial && !TrimSpaceView(partial->DeviceID).empty()) {
      return Fail(NewHelloWithoutCapabilitiesError(Normalize(*partial)));
    }
  }
  // The error of the first attempt is reported, because it describes the text the device really
  // sent.
  return Fail(first.error());
}

Result<DeviceHello> DecodeWiFiHello(const BodyReader& read) {
  std::string body;
  std::array<char, 4096> buf{};
  while (body.size() < kMaxHelloBodyBytes) {
    // The request shrinks near the limit so the body cannot exceed kMaxHelloBodyBytes. Reaching
    // the limit ends the loop without an error, and a read of 0 bytes marks the end.
    size_t want = std::min(buf.size(), kMaxHelloBodyBytes - body.size());
    auto n = read(std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // The count is capped at what was asked for, so a reader that reports more cannot make this
    // copy past the filled part of the buffer.
    body.append(buf.data(), std::min(*n, want));
  }
  return DecodeWiFiHello(std::string_view(body));
}

// The flag is true only for the error made by NewHelloWithoutCapabilitiesError; with any other
// error the returned hello is empty.
std::pair<DeviceHello, bool> HelloIdentity(const Error& err) {
  if (const auto* e = As<HelloWithoutCapabilitiesError>(err)) return {e->Hello, true};
  return {DeviceHello{}, false};
}

// The single protocolVersion is used only if the list holds no supported version. With {1, 2} a
// preference for 1 gives 1 and no preference gives 2. An empty list with version 2 gives 2, and an
// empty list with version 3 falls back to 1.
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

// A stored limit of 0 or less counts as not reported, and the general spec limit applies.
int64_t StoredThemeSpecBytesLimit(const DeviceCapabilities& caps) {
  return caps.MaxStoredThemeSpecBytes > 0 ? caps.MaxStoredThemeSpecBytes : caps.MaxThemeSpecBytes;
}

DeviceCapabilities CapabilitiesFromHello(const DeviceHello& raw) {
  DeviceHello h = Normalize(raw);
  const auto& theme = h.Capabilities.Theme;
  const auto& brightness = h.Capabilities.Display.Brightness;
  const auto& transport = h.Capabilities.Transport;
  // Exact comparison is enough because Normalize has lowercased the features; the words passed in
  // must be lowercase as well.
  auto feature = [&](std::string_view word) {
    return std::find(h.Features.begin(), h.Features.end(), word) != h.Features.end();
  };

  DeviceCapabilities c;
  c.Known = IsKnown(h);
  c.DeviceID = h.DeviceID;
  c.ConnectionMode = transport.Mode;
  c.ProtocolVersion = h.ProtocolVersion;
  c.SupportedProtocolVersions = h.SupportedProtocolVersions;
  // The single version is taken as reported, without a check for support. A device that sends only
  // version 3 gets the list {3} here while the negotiated version is 1.
  if (c.SupportedProtocolVersions.empty() && h.ProtocolVersion > 0) c.SupportedProtocolVersions = {h.ProtocolVersion};
  c.PreferredProtocolVersion = h.PreferredProtocolVersion;
  c.NegotiatedProtocolVersion =
      NegotiateProtocolVersion(h.SupportedProtocolVersions, h.PreferredProtocolVersion, h.ProtocolVersion);
  c.Board = h.Board;
  c.Firmware = h.Firmware;
  c.Features = h.Features;
  c.SupportsThemeSpecV1 = feature("theme-spec-v1") || theme.SupportsThemeSpecV1;
  // Reads the flag set on the line above, so the order matters: a device that takes theme specs,
  // or names any built-in theme, counts as supporting themes.
  c.SupportsTheme = feature("theme") || c.SupportsThemeSpecV1 || !theme.BuiltinThemes.empty();
  c.SupportsUsageWindowsV1 = feature("usage-windows-v1") || theme.SupportsUsageWindowsV1;
  // Support for windows implies support for slots, so the windows flag must be set first.
  c.SupportsUsageSlotsV1 = feature("usage-slots-v1") || theme.SupportsUsageSlotsV1 || c.SupportsUsageWindowsV1;
  c.SupportsProviderSlotsV1 = feature("provider-slots-v1") || theme.SupportsProviderSlotsV1;
  c.SupportsProviderAssetsV1 = feature("provider-assets-v1") || theme.SupportsProviderAssetsV1;
  c.SupportsColorStopsV1 = feature("color-stops-v1") || theme.SupportsColorStopsV1;
  c.SupportsTextValignV1 = feature("text-valign-v1") || theme.SupportsTextValignV1;
  c.SupportsProgressArcV1 = feature("progress-arc-v1") || theme.SupportsProgressArcV1;
  c.MaxUsageWindows = theme.MaxUsageWindows;
  // A positive storage limit is taken as proof of support even when the flag itself is missing.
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
  // Zero is read as not reported, so a dimmable display gets the range 10 to 100, while a reported
  // minimum of 5 is kept. Without brightness support the zeros stay.
  if (c.SupportsBrightness && c.MinBrightnessPercent == 0) c.MinBrightnessPercent = 10;
  if (c.SupportsBrightness && c.MaxBrightnessPercent == 0) c.MaxBrightnessPercent = 100;
  c.SupportsStandby = h.Capabilities.Standby.Supported;
  c.ActiveTransport = transport.Active;
  c.SupportedTransportChannels = transport.Supported;
  return c;
}

// ---- JSON ----

Result<CapabilityBlock> CapabilityBlockFromJSON(const Json& j) { return record::FromJson<CapabilityBlock>(j); }
Result<DeviceHello> DeviceHelloFromJSON(const Json& j) { return record::FromJson<DeviceHello>(j); }

// The parser is given a cap on the number of JSON values in a device reply. Fields are read into a
// default hello, which is discarded if one has the wrong type.
Result<DeviceHello> ParseDeviceHello(std::string_view text) {
  auto j = ParseJSON(text, kMaxDeviceReplyValues);
  if (!j) return Fail(j.error());
  DeviceHello h;
  if (auto st = record::Read(*j, h); !st) return Fail(st.error());
  return h;
}

void WriteJSON(JsonWriter& w, const CapabilityBlock& c) { record::Write(w, c); }
void WriteJSON(JsonWriter& w, const DeviceHello& h) { record::Write(w, h); }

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
