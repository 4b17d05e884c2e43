/*
 * Runs small theme documents through Parse and ValidateAgainstCapabilities and compares the
 * outcome with "ok" or the exact error text. The Check helper wraps primitive JSON in a minimal
 * document, so a test supplies just the part it is about. Device profiles start from one of two
 * builders and are then changed one field at a time. Because whole messages are compared, a change
 * of wording or of check order shows up here.
 */
#include <gtest/gtest.h>

#include "themespec/validate.hpp"

namespace glowdeck::themespec {
namespace {

using protocol::DeviceCapabilities;

// The barest device that passes the first two checks: no feature flags and no limits.
DeviceCapabilities ThemeDevice() {
  DeviceCapabilities c;
  c.Known = true;
  c.SupportsThemeSpecV1 = true;
  return c;
}

// Adds every feature flag from the table, so a failure in a test that uses it comes from a limit
// or from a field the test changed.
DeviceCapabilities AllFeatures() {
  DeviceCapabilities c = ThemeDevice();
  c.SupportsUsageSlotsV1 = c.SupportsUsageWindowsV1 = c.SupportsProviderSlotsV1 = c.SupportsProviderAssetsV1 =
      c.SupportsColorStopsV1 = c.SupportsTextValignV1 = c.SupportsProgressArcV1 = true;
  return c;
}

// The head text goes in front of the "p" key and must therefore end with its own comma. A parse
// failure gets a prefix so that it can't be mistaken for a capability error.
std::string Check(std::string_view prims, const DeviceCapabilities& caps, std::string_view head = "",
                  int64_t byte_limit = 0) {
  const std::string doc = fmt::format(R"({{"v":1,"id":"demo","rev":1,{}"p":[{}]}})", head, prims);
  auto parsed = Parse(doc);
  if (!parsed) return "parse: " + parsed.error().Message();
  auto st = ValidateAgainstCapabilities(parsed->spec, caps, parsed->raw, byte_limit);
  return st ? "ok" : st.error().Message();
}

// Both devices keep all feature flags and lose one basic field, so that field alone explains the
// message.
TEST(ThemeSpecCapabilitiesTest, DeviceMustBeKnownAndDrawSpecs) {
  DeviceCapabilities unknown = AllFeatures();
  unknown.Known = false;
  EXPECT_EQ(Check(R"({"t":"r"})", unknown), "device capabilities unavailable; connect device and retry");
  DeviceCapabilities no_specs = AllFeatures();
  no_specs.SupportsThemeSpecV1 = false;
  EXPECT_EQ(Check(R"({"t":"r"})", no_specs), "device does not advertise theme-spec-v1 support");
}

TEST(ThemeSpecCapabilitiesTest, FeaturesNeedTheirFlag) {
  struct Case {
    const char* prim;
    const char* feature;  // nullptr: needs nothing
  };
  // The near misses matter as much as the hits: "usageMode" contains neither "usageSlot" nor
  // "usage.", and "top" is an alignment that needs no flag. The unclosed "{us1" shows that a
  // prefix is enough.
  const Case cases[] = {
      {R"({"t":"tx","sl":1})", "usage-slots-v1"},
      {R"({"t":"tx","b":"us1p"})", "usage-slots-v1"},
      {R"({"t":"tx","v":"{us1"})", "usage-slots-v1"},
      {R"({"t":"tx","v":"{usageSlot2Percent}"})", "usage-slots-v1"},
      {R"({"t":"tx","b":"usageMode"})", nullptr},
      {R"({"t":"tx","ui":0})", "usage-windows-v1"},
      {R"({"t":"tx","b":"usage.1.percent"})", "usage-windows-v1"},
      {R"({"t":"tx","v":"{usage.0.label}"})", "usage-windows-v1"},
      {R"({"t":"tx","pl":2})", "provider-slots-v1"},
      {R"({"t":"tx","b":"pv1p"})", "provider-slots-v1"},
      {R"({"t":"tx","v":"{pv2l}"})", "provider-slots-v1"},
      {R"({"t":"sp","pa":{"codex":"/themes/c.tmi"}})", "provider-assets-v1"},
      {R"({"t":"p","cs":[{"gte":1,"c":"#000000"}]})", "color-stops-v1"},
      {R"({"t":"tx","va":"center"})", "text-valign-v1"},
      {R"({"t":"tx","va":"bottom"})", "text-valign-v1"},
      {R"({"t":"tx","va":"top"})", nullptr},
      {R"({"t":"p","ps":"arc"})", "progress-arc-v1"},
      {R"({"t":"p","ps":"segments"})", nullptr},
  };
  // Each primitive is tried on both devices, which proves that the missing flag, not the primitive
  // itself, causes the refusal.
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.prim, AllFeatures()), "ok") << c.prim;
    const std::string want =
        c.feature ? fmt::format("device does not advertise {} support", c.feature) : std::string("ok");
    EXPECT_EQ(Check(c.prim, ThemeDevice()), want) << c.prim;
  }
  // The table's order decides which missing feature is reported.
  EXPECT_EQ(Check(R"({"t":"p","ps":"arc"},{"t":"tx","sl":1})", ThemeDevice()),
            "device does not advertise usage-slots-v1 support");
}

// One device object is reused, so a limit is set back to 0 before the next one is tried.
TEST(ThemeSpecCapabilitiesTest, Limits) {
  DeviceCapabilities c = AllFeatures();
  c.MaxUsageWindows = 3;
  EXPECT_EQ(Check(R"({"t":"tx","ui":2})", c), "ok");
  EXPECT_EQ(Check(R"({"t":"tx","ui":3})", c), "theme usage window index exceeds device limit: index=3 limit=3");
  // The index is compared as a number taken from the binding, with both digits read.
  EXPECT_EQ(Check(R"({"t":"tx","b":"usage.10.percent"})", c),
            "theme usage window index exceeds device limit: index=10 limit=3");
  c.MaxUsageWindows = 0;
  EXPECT_EQ(Check(R"({"t":"tx","ui":30})", c), "ok");

  const std::string prim = R"({"t":"r"})";
  // Must mirror the format in Check with an empty head, otherwise the two sizes drift apart and
  // the boundary cases fail.
  const auto size = static_cast<int64_t>(fmt::format(R"({{"v":1,"id":"demo","rev":1,"p":[{}]}})", prim).size());
  EXPECT_EQ(Check(prim, c, "", size), "ok");
  EXPECT_EQ(Check(prim, c, "", size - 1),
            fmt::format("theme spec payload exceeds device limit: size={} limit={}", size, size - 1));

  c.MaxThemePrimitives = 1;
  EXPECT_EQ(Check(R"({"t":"r"},{"t":"r"})", c), "theme spec primitive count exceeds device limit: count=2 limit=1");
  c.MaxThemePrimitives = 0;

  // The advertised names are matched without regard to case or outer spaces.
  c.SupportedPrimitiveTypes = {" RECT ", "sprite"};
  EXPECT_EQ(Check(R"({"t":"r"},{"t":"sp"})", c), "ok");
  EXPECT_EQ(Check(R"({"t":"r"},{"type":"image"})", c), R"(primitives[1] type "image" not advertised by device)");
}

TEST(ThemeSpecCapabilitiesTest, GifLimits) {
  DeviceCapabilities c = AllFeatures();
  c.MaxThemeGifAssets = 1;
  // The same GIF appears three times and counts once. The sprite's state file is not counted,
  // because its primitive is not a GIF.
  EXPECT_EQ(Check(R"({"t":"g","a":"/themes/a.gif","sa":{"idle":"/themes/a.gif"}},{"t":"g","a":"/themes/a.gif"},)"
                  R"({"t":"sp","sa":{"idle":"/themes/b.tmi"}})",
                  c),
            "ok");
  EXPECT_EQ(Check(R"({"t":"g","a":"/themes/a.gif","sa":{"idle":"/themes/b.gif"}})", c),
            "theme spec GIF asset count exceeds device limit: count=2 limit=1");
  c.MaxThemeGifAssets = 0;
  c.MaxThemeGifWidth = 10;
  c.MaxThemeGifHeight = 10;
  c.MaxThemeGifPixels = 50;
  EXPECT_EQ(Check(R"({"t":"g","w":0,"h":5})", c), "ok");
  // The wide rect is ignored but still takes index 0. The GIF's 55 pixels also break the limit of
  // 50, yet width is reported because it is checked first.
  EXPECT_EQ(Check(R"({"t":"r","w":20},{"t":"g","w":11,"h":5})", c),
            "primitives[1] GIF width exceeds device limit: width=11 limit=10");
  EXPECT_EQ(Check(R"({"t":"g","w":5,"h":11})", c), "primitives[0] GIF height exceeds device limit: height=11 limit=10");
  // Each side fits within 10, so the 60 pixels alone cause the failure.
  EXPECT_EQ(Check(R"({"t":"g","w":10,"h":6})", c), "primitives[0] GIF area exceeds device limit: pixels=60 limit=50");
}

TEST(ThemeSpecCapabilitiesTest, FallbackTheme) {
  DeviceCapabilities c = AllFeatures();
  EXPECT_EQ(Check(R"({"t":"r"})", c, R"("fb":"neon",)"), "ok");  // no built-in list: not checked
  // The three cases below are an alias of a listed theme, a known theme the device lacks, and an
  // unknown name.
  c.BuiltinThemes = {"classic"};
  EXPECT_EQ(Check(R"({"t":"r"})", c, R"("fb":"standard",)"), "ok");
  EXPECT_EQ(Check(R"({"t":"r"})", c, R"("fb":"crt",)"), R"(fallback theme "crt" not advertised by device)");
  EXPECT_EQ(Check(R"({"t":"r"})", c, R"("fb":"neon",)"), "fallback theme unsupported: neon");
}

}  // namespace
}  // namespace glowdeck::themespec
