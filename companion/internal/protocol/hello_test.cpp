/*
 * Pins down how a device's hello is cleaned, read, written and flattened into the view callers
 * decide from. The early tests build a DeviceHello in memory and pass it to Normalize, HasFeature
 * or CapabilitiesFromHello; the later ones start from JSON text, through DecodeWiFiHello, which
 * normalises, or ParseDeviceHello, which does not. That difference explains why similar input
 * gives different expected lists in different tests. No mutable state is shared between tests; the
 * one common input is the constant kFullHello, used for decoding, chunked reading and the round
 * trip.
 */
#include "protocol/hello.hpp"

#include <gtest/gtest.h>

namespace glowdeck::protocol {
namespace {

// The version list {3, 2, 2, 1, 0} becomes {2, 1}: unknown versions and the repeat go, and the
// given order stays. The preferred version 3 is then no longer listed, so it is reset to 0, while
// ProtocolVersion 7 passes through unfiltered.
TEST(HelloNormalizeTest, CleansIdentityVersionsAndWordLists) {
  DeviceHello h;
  h.Kind = " HELLO ";
  h.Board = " ESP8266-SmallTV-ST7789 ";
  h.Firmware = " 1.2.0-RC1 ";
  h.DeviceID = " GD-AbC ";
  h.SupportedProtocolVersions = {3, 2, 2, 1, 0};
  h.PreferredProtocolVersion = 3;
  h.ProtocolVersion = 7;
  h.Features = {" Theme ", "", "theme"};
  h.Capabilities.Theme.BuiltinThemes = {" CRT"};
  h.Capabilities.Theme.SupportedPrimitiveTypes = {"Rect "};
  h.Capabilities.Theme.CachedThemeID = " Pack-1 ";
  h.Capabilities.Auth = AuthCapabilities{true, " X-Glowdeck-Token ", false, 120};
  // Positional values, so they follow the declaration order of TransportCapabilities: active,
  // supported, mode, pending, from, to, cable-only. The three strings after the list share a type,
  // so swapping such fields in the struct would still compile and silently change this input.
  h.Capabilities.Transport = {" WiFi", {" USB", "WIFI "}, " WIFI ", true, " Cable", "WiFi ", false};

  DeviceHello n = Normalize(h);
  EXPECT_EQ(n.Kind, "hello");
  EXPECT_EQ(n.Board, "esp8266-smalltv-st7789");
  // Firmware and device id are only trimmed, because their case is kept; the board above is
  // lower-cased as well.
  EXPECT_EQ(n.Firmware, "1.2.0-RC1");
  EXPECT_EQ(n.DeviceID, "GD-AbC");
  EXPECT_EQ(n.SupportedProtocolVersions, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(n.PreferredProtocolVersion, 0);
  EXPECT_EQ(n.ProtocolVersion, 7);
  // Unlike versions, words are neither dropped nor merged: a blank stays as an empty string and
  // the repeat stays too, so three words in give three out.
  EXPECT_EQ(n.Features, (std::vector<std::string>{"theme", "", "theme"}));
  EXPECT_EQ(n.Capabilities.Theme.BuiltinThemes, std::vector<std::string>{"crt"});
  EXPECT_EQ(n.Capabilities.Theme.SupportedPrimitiveTypes, std::vector<std::string>{"rect"});
  EXPECT_EQ(n.Capabilities.Theme.CachedThemeID, "Pack-1");
  ASSERT_TRUE(n.Capabilities.Auth.has_value());
  EXPECT_EQ(n.Capabilities.Auth->TokenHeader, "X-Glowdeck-Token");
  // The input says 120 seconds, but the pairing window is closed, so the remaining time is cleared
  // to 0. The second half of the test opens the window and gets 120 back.
  EXPECT_EQ(n.Capabilities.Auth->PairingWindowSeconds, 0u);
  const auto& t = n.Capabilities.Transport;
  EXPECT_EQ(t.Active, "wifi");
  EXPECT_EQ(t.Supported, (std::vector<std::string>{"usb", "wifi"}));
  EXPECT_EQ(t.Mode, "wifi");
  EXPECT_EQ(t.TransitionFrom, "cable");
  EXPECT_EQ(t.TransitionTo, "wifi");
  EXPECT_EQ(t.CableOnlyUpdates, std::optional<bool>(false));
  EXPECT_EQ(n.NetworkMode, "wifi");  // taken from the transport mode

  // h still holds the raw values, since Normalize returns a copy. A network mode the hello states
  // itself wins over the transport mode, which would have given "wifi".
  h.NetworkMode = " Setup ";
  h.Capabilities.Auth->PairingWindowOpen = true;
  n = Normalize(h);
  EXPECT_EQ(n.NetworkMode, "setup");
  EXPECT_EQ(n.Capabilities.Auth->PairingWindowSeconds, 120u);
}

// The device's preference is kept even though it also lists the higher version 2.
TEST(HelloNormalizeTest, PreferredVersionSurvivesWhenListed) {
  DeviceHello h;
  h.SupportedProtocolVersions = {1, 2};
  h.PreferredProtocolVersion = 1;
  EXPECT_EQ(Normalize(h).PreferredProtocolVersion, 1);
}

// The hello is passed without normalising it first, so HasFeature has to clean the stored words
// itself: " Theme " must match "THEME". The empty word in the list is there to show that a blank
// name gives false even when a blank entry exists.
TEST(HelloFeatureTest, HasFeature) {
  DeviceHello h;
  h.Features = {" Theme ", "", "Cable-Transfer-V2"};
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {{"THEME", true}, {"cable-transfer-v2", true}, {" ", false}, {"", false}, {"cable-health-v1", false}};
  for (const auto& c : cases) EXPECT_EQ(HasFeature(h, c.name), c.want) << c.name;
}

TEST(HelloNegotiateTest, Versions) {
  struct Case {
    std::vector<int64_t> supported;
    // Columns are list, preferred, protocolVersion, expected. The list decides first: {3, 1} with
    // protocolVersion 2 gives 1, because 1 is a usable listed version. Only when the list offers
    // nothing usable does protocolVersion count: {3, 4} with 2 gives 2, and an empty list with 3
    // gives the fallback 1.
    int64_t preferred, protocolVersion, want;
  } cases[] = {
      {{1, 2}, 0, 0, 2}, {{1, 2}, 1, 0, 1}, {{1, 2}, 3, 0, 2}, {{1}, 2, 0, 1},   {{}, 0, 0, 1},
      {{}, 0, 2, 2},     {{}, 0, 3, 1},     {{3, 4}, 0, 2, 2}, {{3, 1}, 0, 2, 1}, {{}, 1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateProtocolVersion(c.supported, c.preferred, c.protocolVersion), c.want)
        << c.preferred << " " << c.protocolVersion;
  }
}

// With no list stated, the flat view's list is filled from ProtocolVersion, even when that version
// is unknown: 3 appears in the list although version 1 is negotiated. A list the device states
// itself is filtered instead.
TEST(CapabilitiesTest, ProtocolVersionsFromAHelloWithoutAList) {
  for (auto [version, negotiated] : {std::pair<int64_t, int64_t>{3, 1}, {2, 2}}) {
    DeviceHello h{.Kind = "hello", .ProtocolVersion = version};
    DeviceCapabilities c = CapabilitiesFromHello(h);
    EXPECT_EQ(c.SupportedProtocolVersions, std::vector<int64_t>{version});
    EXPECT_EQ(c.NegotiatedProtocolVersion, negotiated);
  }
  EXPECT_EQ(CapabilitiesFromHello(DeviceHello{}).NegotiatedProtocolVersion, 1);
}

// Flags can imply others in one direction. From the theme block, usage windows bring usage slots
// along, and theme support is on without theme-spec support.
TEST(CapabilitiesTest, FlagsFromFeaturesAndBlocks) {
  DeviceHello h{.Kind = "hello"};
  h.Capabilities.Theme.SupportsUsageWindowsV1 = true;
  h.Capabilities.Theme.BuiltinThemes = {"classic"};
  DeviceCapabilities c = CapabilitiesFromHello(h);
  EXPECT_TRUE(c.SupportsUsageWindowsV1);
  EXPECT_TRUE(c.SupportsUsageSlotsV1);
  EXPECT_TRUE(c.SupportsTheme);
  EXPECT_FALSE(c.SupportsThemeSpecV1);

  // The capability block is left empty here, so the flags set below can only come from the feature
  // words, whatever their case or padding.
  DeviceHello words{.Kind = "hello"};
  words.Features = {" Theme-Spec-V1", "provider-slots-v1", "PROVIDER-ASSETS-V1", "color-stops-v1", "text-valign-v1",
                    "progress-arc-v1"};
  c = CapabilitiesFromHello(words);
  EXPECT_TRUE(c.SupportsThemeSpecV1);
  EXPECT_TRUE(c.SupportsTheme);  // implied by theme-spec-v1
  EXPECT_TRUE(c.SupportsProviderSlotsV1 && c.SupportsProviderAssetsV1 && c.SupportsColorStopsV1 &&
              c.SupportsTextValignV1 && c.SupportsProgressArcV1);
  EXPECT_FALSE(c.SupportsUsageSlotsV1 || c.SupportsUsageWindowsV1);
  EXPECT_EQ(c.Features[0], "theme-spec-v1");

  DeviceHello none{.Kind = "hello"};
  c = CapabilitiesFromHello(none);
  EXPECT_FALSE(c.SupportsTheme || c.SupportsThemeSpecV1 || c.SupportsUsageSlotsV1 || c.SupportsStoredThemes);
}

TEST(CapabilitiesTest, LimitsBrightnessAndTransport) {
  DeviceHello h{.Kind = "hello", .MaxFrameBytes = 1024};
  auto& theme = h.Capabilities.Theme;
  theme.MaxUsageWindows = 4;
  theme.MaxThemeSpecBytes = 900;
  theme.MaxStoredThemeSpecBytes = 700;
  theme.MaxThemePrimitives = 64;
  theme.MaxThemeGifAssets = 3;
  theme.MaxThemeGifBytes = 65536;
  theme.MaxThemeGifWidth = 240;
  theme.MaxThemeGifHeight = 135;
  theme.MaxThemeGifPixels = 32400;
  theme.MaxThemeGifLzwBits = 12;
  theme.CachedThemeID = " neon ";
  theme.CachedThemeRev = 5;
  // A limit of 0 means not stated. As brightness is supported, the flat view fills in 10 and 100;
  // with {false, 0, 0} further down both stay 0, and stated limits of 5 and 80 are passed on
  // unchanged.
  h.Capabilities.Display.Brightness = {true, 0, 0};
  h.Capabilities.Standby.Supported = true;
  h.Capabilities.Transport = {"usb", {"usb", "wifi"}, "Cable", false, "", "", std::nullopt};

  DeviceCapabilities c = CapabilitiesFromHello(h);
  EXPECT_EQ(c.MaxFrameBytes, 1024);
  EXPECT_EQ(c.MaxUsageWindows, 4);
  EXPECT_TRUE(c.SupportsStoredThemes);  // a stored limit implies the flag
  // Compares nine limits at once; both lists must keep the same order. The stored limit 700 is
  // below the plain limit 900, so a mix-up between the two would show.
  EXPECT_EQ(std::vector<int64_t>({c.MaxThemeSpecBytes, c.MaxStoredThemeSpecBytes, c.MaxThemePrimitives,
                                  c.MaxThemeGifAssets, c.MaxThemeGifBytes, c.MaxThemeGifWidth, c.MaxThemeGifHeight,
                                  c.MaxThemeGifPixels, c.MaxThemeGifLzwBits}),
            std::vector<int64_t>({900, 700, 64, 3, 65536, 240, 135, 32400, 12}));
  EXPECT_EQ(c.CachedThemeID, "neon");
  EXPECT_EQ(c.CachedThemeRev, 5);
  EXPECT_TRUE(c.SupportsBrightness);
  EXPECT_EQ(c.MinBrightnessPercent, 10);
  EXPECT_EQ(c.MaxBrightnessPercent, 100);
  EXPECT_TRUE(c.SupportsStandby);
  EXPECT_EQ(c.ConnectionMode, "cable");
  EXPECT_EQ(c.ActiveTransport, "usb");
  EXPECT_EQ(c.SupportedTransportChannels, (std::vector<std::string>{"usb", "wifi"}));
  EXPECT_EQ(StoredThemeSpecBytesLimit(c), 700);
  // Edits the flat view directly: with the stored limit at 0, the helper falls back to the plain
  // limit of 900.
  c.MaxStoredThemeSpecBytes = 0;
  EXPECT_EQ(StoredThemeSpecBytesLimit(c), 900);

  h.Capabilities.Display.Brightness = {false, 0, 0};
  c = CapabilitiesFromHello(h);
  EXPECT_EQ(c.MinBrightnessPercent, 0);
  EXPECT_EQ(c.MaxBrightnessPercent, 0);
  h.Capabilities.Display.Brightness = {true, 5, 80};
  c = CapabilitiesFromHello(h);
  EXPECT_EQ(c.MinBrightnessPercent, 5);
  EXPECT_EQ(c.MaxBrightnessPercent, 80);
}

TEST(CapabilitiesTest, Known) {
  // Each case starts from a hello with a kind and a device id, changes it through set, then
  // flattens it. The first case shows that this starting point alone does not make a device known.
  auto with = [](auto set) {
    DeviceHello h{.Kind = "hello", .DeviceID = "gd-1"};
    set(h);
    return CapabilitiesFromHello(h).Known;
  };
  EXPECT_FALSE(with([](DeviceHello&) {}));
  // A board does not count when the kind is not "hello"; the next case has the same board and a
  // padded " Hello ", and is known.
  EXPECT_FALSE(with([](DeviceHello& h) { h.Kind = "status", h.Board = "b"; }));
  EXPECT_TRUE(with([](DeviceHello& h) { h.Kind = " Hello ", h.Board = "b"; }));
  EXPECT_TRUE(with([](DeviceHello& h) { h.ProtocolVersion = 9; }));
  // One blank word is enough, because normalising keeps it and the list is therefore not empty. A
  // blank active transport, by contrast, is trimmed to nothing and does not count.
  EXPECT_TRUE(with([](DeviceHello& h) { h.Features = {""}; }));
  EXPECT_TRUE(with([](DeviceHello& h) { h.MaxFrameBytes = 512; }));
  EXPECT_TRUE(with([](DeviceHello& h) { h.Capabilities.Display.HeightPx = 135; }));
  EXPECT_TRUE(with([](DeviceHello& h) { h.Capabilities.Theme.MaxThemeGifLzwBits = 12; }));
  EXPECT_TRUE(with([](DeviceHello& h) { h.Capabilities.Transport.Active = "usb"; }));
  EXPECT_FALSE(with([](DeviceHello& h) { h.Capabilities.Transport.Active = "  "; }));
  EXPECT_FALSE(with([](DeviceHello& h) { h.SupportedProtocolVersions = {5}; }));  // filtered first
  EXPECT_FALSE(with([](DeviceHello& h) { h.Capabilities.Standby.Supported = true; }));
}

// Holds deliberate irregularities: a repeated version 2, an unknown version 5, a blank network
// mode and a blank feature. Tests that share this text rely on them.
constexpr std::string_view kFullHello = R"({
  "kind": "hello", "protocolVersion": 2, "supportedProtocolVersions": [1, 2, 2, 5],
  "preferredProtocolVersion": 2, "board": "ESP32-LilyGo-T-Display-S3", "firmware": " 2.1.0 ",
  "deviceId": "GD-7F", "networkMode": "", "features": ["Theme", "theme", " "], "maxFrameBytes": 1536,
  "capabilities": {
    "display": {"widthPx": 320, "heightPx": 170, "colorDepthBits": 16,
                "brightness": {"supported": true, "minPercent": 5, "maxPercent": 100}},
    "standby": {"supported": true, "minTimeoutMinutes": 1, "maxTimeoutMinutes": 120,
                "defaultTimeoutMinutes": 15, "screensaverSlot": true},
    "theme": {"supportsThemeSpecV1": true, "maxUsageWindows": 4, "maxThemeSpecBytes": 8192,
              "supportedPrimitiveTypes": ["rect", "text"], "builtinThemes": ["classic", "crt"],
              "cachedThemeId": "neon", "cachedThemeRev": 3},
    "auth": {"paired": true, "tokenHeader": "X-Glowdeck-Token", "pairingWindowOpen": true,
             "pairingWindowSeconds": 90},
    "transport": {"active": "wifi", "supported": ["usb", "wifi"], "mode": "WiFi",
                  "cableOnlyUpdates": true}
  }
})";

TEST(HelloDecodeTest, FullBodyIsNormalizedAndListsKeepTheirElements) {
  auto h = DecodeWiFiHello(kFullHello);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Board, "esp32-lilygo-t-display-s3");
  EXPECT_EQ(h->Firmware, "2.1.0");
  EXPECT_EQ(h->SupportedProtocolVersions, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(h->Features, (std::vector<std::string>{"theme", "theme", ""}));
  // The body's networkMode is empty, so the value comes from the transport mode "WiFi",
  // lower-cased.
  EXPECT_EQ(h->NetworkMode, "wifi");
  EXPECT_EQ(h->Capabilities.Display.Brightness.MinPercent, 5);
  EXPECT_EQ(h->Capabilities.Standby.DefaultTimeoutMinutes, 15);
  EXPECT_EQ(h->Capabilities.Auth->PairingWindowSeconds, 90u);
  EXPECT_EQ(h->Capabilities.Transport.CableOnlyUpdates, std::optional<bool>(true));
  DeviceCapabilities c = CapabilitiesFromHello(*h);
  EXPECT_TRUE(c.Known);
  EXPECT_EQ(c.NegotiatedProtocolVersion, 2);
  EXPECT_EQ(c.MaxFrameBytes, 1536);
}

TEST(HelloDecodeTest, BodyCutAtCapabilitiesKeepsTheIdentity) {
  // The value after the "capabilities" key is missing, so this is not valid JSON; the identity has
  // to be recovered from what precedes it, and is normalised as usual.
  std::string body = "{\"kind\":\"hello\",\"deviceId\":\" gd-x \",\"board\":\"ESP8266-SmallTV-ST7789\","
                     "\"firmware\":\"0.9.1\",\"capabilities\":}\n";
  auto h = DecodeWiFiHello(body);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "Glowdeck /hello arrived without capabilities");

  // The added wrapper makes HelloIdentity search down the error chain instead of looking only at
  // the outermost error.
  auto wrapped = Wrap("get device hello", h.error());
  auto [hello, found] = HelloIdentity(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(hello.DeviceID, "gd-x");
  EXPECT_EQ(hello.Board, "esp8266-smalltv-st7789");
  EXPECT_EQ(hello.Firmware, "0.9.1");

  // notFound receives the same found flag as above, so false is the expected result for an
  // unrelated error.
  auto [none, notFound] = HelloIdentity(NewError("other"));
  EXPECT_FALSE(notFound);
  EXPECT_EQ(none, DeviceHello{});
}

TEST(HelloDecodeTest, FailuresGiveTheFirstParseError) {
  std::string noID = "{\"kind\":\"hello\",\"deviceId\":\"  \",\"capabilities\":}";
  // The opening text takes 25 bytes, so the 65536-byte limit falls after 65511 letters, inside the
  // board string. The whole body would be valid JSON; only the cut makes it fail.
  std::string oversized = "{\"kind\":\"hello\",\"board\":\"" + std::string(kMaxHelloBodyBytes, 'b') + "\"}";
  for (const std::string& body : {noID, std::string("{\"kind\":\"hello\",\"capabilities\":}"), oversized,
                                  std::string("[1,2]"), std::string("null"), std::string("not json"), std::string("")}) {
    auto h = DecodeWiFiHello(body);
    ASSERT_FALSE(h.has_value()) << body.substr(0, 60);
    EXPECT_FALSE(HelloIdentity(h.error()).second);
    // Cutting at the same limit makes the direct parse see the same bytes, so the two messages can
    // be compared. It also shows that a blank or absent device id leaves the plain parse error in
    // place.
    auto direct = ParseDeviceHello(std::string_view(body).substr(0, kMaxHelloBodyBytes));
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(h.error().Message(), direct.error().Message());
  }
}

TEST(HelloDecodeTest, ReaderLimitsAndErrors) {
  std::string body(kFullHello);
  size_t pos = 0;
  BodyReader chunks = [&](std::span<char> buf) -> Result<size_t> {
    // Hands out at most 7 bytes a call, so the decoder must keep reading after short reads. Once
    // everything is served the remainder is 0, which signals the end.
    size_t n = std::min<size_t>({buf.size(), 7, body.size() - pos});
    std::copy_n(body.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  auto h = DecodeWiFiHello(chunks);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->DeviceID, "GD-7F");

  // This reader never reports an end, so only the size limit stops the loop. served adds up the
  // buffer sizes offered, so it equals the limit only if the last request is no larger than what
  // is left.
  size_t served = 0;
  BodyReader endless = [&](std::span<char> buf) -> Result<size_t> {
    std::fill(buf.begin(), buf.end(), ' ');
    served += buf.size();
    return buf.size();
  };
  EXPECT_FALSE(DecodeWiFiHello(endless).has_value());
  EXPECT_EQ(served, kMaxHelloBodyBytes);

  Error broken = NewError("connection reset");
  BodyReader failing = [&](std::span<char>) -> Result<size_t> { return Fail(broken); };
  auto r = DecodeWiFiHello(failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), broken));
}

// Nothing is normalised here: the null inside the version list becomes 0 and keeps its place,
// whereas Normalize would drop it. A null auth leaves the optional empty, while an explicit false
// for cableOnlyUpdates stays distinct from an absent one.
TEST(HelloReadTest, NamesFoldNullsAndTypeErrors) {
  auto h = ParseDeviceHello(
      R"({"Kind":"hello","DEVICEID":"gd-1","features":null,"supportedProtocolVersions":[2,null],)"
      R"("capabilities":{"auth":null,"Transport":{"cableOnlyUpdates":false}}})");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Kind, "hello");
  EXPECT_EQ(h->DeviceID, "gd-1");
  EXPECT_TRUE(h->Features.empty());
  EXPECT_EQ(h->SupportedProtocolVersions, (std::vector<int64_t>{2, 0}));
  EXPECT_FALSE(h->Capabilities.Auth.has_value());
  EXPECT_EQ(h->Capabilities.Transport.CableOnlyUpdates, std::optional<bool>(false));

  // Messages name the innermost key, not the path to it, and a wrong top-level value is reported
  // without a field. The seconds must fit 32 unsigned bits: -1 and 4294967296 fail, and
  // 4294967295, tested below, is the largest accepted.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"maxFrameBytes":"512"})", "json: cannot unmarshal string into field maxFrameBytes of type int64"},
      {R"({"features":"theme"})", "json: cannot unmarshal string into field features of type []string"},
      {R"({"capabilities":{"auth":{"pairingWindowSeconds":-1}}})",
       "json: cannot unmarshal number into field pairingWindowSeconds of type uint32"},
      {R"({"capabilities":{"auth":{"pairingWindowSeconds":4294967296}}})",
       "json: cannot unmarshal number into field pairingWindowSeconds of type uint32"},
      {R"({"capabilities":[]})", "json: cannot unmarshal array into field capabilities of type CapabilityBlock"},
      {R"("hello")", "json: cannot unmarshal string into value of type DeviceHello"},
  };
  for (const auto& c : cases) {
    auto r = ParseDeviceHello(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Message(), c.want) << c.body;
  }
  auto max = ParseDeviceHello(R"({"capabilities":{"auth":{"pairingWindowSeconds":4294967295}}})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->Capabilities.Auth->PairingWindowSeconds, 4294967295u);
}

// Empty members vanish, but the four nested blocks are written even when they hold nothing. Keys
// come out in the order shown, so the exact comparison also guards the field order.
TEST(HelloWriteTest, GoldenJSON) {
  EXPECT_EQ(MarshalJSON(DeviceHello{}),
            R"({"capabilities":{"display":{"brightness":{}},"standby":{},"theme":{},"transport":{}}})");

  DeviceHello h{.Kind = "hello", .SupportedProtocolVersions = {1, 2}, .DeviceID = "gd<1>"};
  // A present auth block writes all its keys, defaults included. The next line shows the same for
  // an optional: false is written because a value is present, though a plain false flag in the
  // transport block would be left out.
  h.Capabilities.Auth = AuthCapabilities{};
  h.Capabilities.Transport.CableOnlyUpdates = false;
  h.Capabilities.Theme.BuiltinThemes = {"classic"};
  EXPECT_EQ(MarshalJSON(h),
            R"({"kind":"hello","supportedProtocolVersions":[1,2],"deviceId":"gd\u003c1\u003e",)"
            R"("capabilities":{"display":{"brightness":{}},"standby":{},"theme":{"builtinThemes":["classic"]},)"
            R"("auth":{"paired":false,"tokenHeader":"","pairingWindowOpen":false,"pairingWindowSeconds":0},)"
            R"("transport":{"cableOnlyUpdates":false}}})");
}

// Parsing back does not normalise, so equality means that writing itself lost nothing, including
// the blank feature word and the network mode filled in while decoding.
TEST(HelloWriteTest, RoundTrip) {
  auto h = DecodeWiFiHello(kFullHello);
  ASSERT_TRUE(h.has_value());
  auto back = ParseDeviceHello(MarshalJSON(*h));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, *h);
}

}  // namespace
}  // namespace glowdeck::protocol
