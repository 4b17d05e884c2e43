/*
 * Feeds small JSON theme documents through Decode and then Validate, and compares the whole error
 * text, with "ok" standing for success. Top builds a document, ValidateDoc runs the two steps, and
 * ValidatePrim wraps the members of one primitive in a document whose head is valid. Because
 * complete messages are compared, the tables also fix which check reports first when a document
 * breaks several rules. A few tests skip the JSON and call ValidatePrimitive, IsValidPaletteRow or
 * IsSafeThemeAssetPath directly.
 */
#include "themespec/validate.hpp"

#include <gtest/gtest.h>

namespace glowdeck::themespec {
namespace {

// The head must be empty or end with a comma, because "primitives" follows it directly. Doubled
// braces are literal ones for fmt: head "v":1, with prims {} gives {"v":1,"primitives":[{}]}.
std::string Top(std::string_view head, std::string_view prims) {
  return fmt::format(R"({{{}"primitives":[{}]}})", head, prims);
}

// Spells the members out in full, while the head cases below use the short names v, id and rev;
// both forms have to decode.
constexpr std::string_view kHead = R"("themeSpecVersion":1,"themeId":"demo","themeRev":1,)";

// Decodes without the stored-form checks, then validates.
std::string ValidateDoc(const std::string& doc) {
  // The "decode: " prefix keeps a parse failure from matching an expected validation message by
  // accident.
  auto spec = Decode(doc);
  if (!spec) return "decode: " + spec.error().Message();
  auto st = Validate(*spec);
  return st ? "ok" : st.error().Message();
}

// The triple braces put one literal pair around the argument. The primitive's own braces, as in
// "sa":{...}, are safe from fmt because they arrive in an argument and not in the format string.
std::string ValidatePrim(std::string_view prim) { return ValidateDoc(Top(kHead, fmt::format("{{{}}}", prim))); }

TEST(ThemeSpecValidateTest, TopLevelRules) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The smallest rectangle that passes, so that a failing case can only be blamed on its head.
  const std::string rect = R"({"t":"r","w":1,"h":1})";
  // The ids "-ab" and "_ab" are long enough and use listed characters, so they pin the rule for
  // the first character. "My-Theme" passes in spite of its capitals, and " Neon " is reported as
  // "neon", already trimmed and in lower case.
  const Case cases[] = {
      {Top(kHead, rect), "ok"},
      {Top(R"("v":2,"id":"demo","rev":1,)", rect), "themeSpecVersion=2 unsupported (expected 1)"},
      // The stored-form checks come first.
      {Top(R"("v":2,"id":"demo","rev":1,)", R"({"t":"r","w":1,"h":1,"c":" #000000"})"),
       R"(primitives[0]: c " #000000" must be #RRGGBB as uploaded)"},
      {Top(R"("v":1,"id":"ab","rev":1,)", rect), "themeId must match [a-z0-9-_]{3,64}"},
      {Top(R"("v":1,"id":"-ab","rev":1,)", rect), "themeId must match [a-z0-9-_]{3,64}"},
      {Top(R"("v":1,"id":"_ab","rev":1,)", rect), "themeId must match [a-z0-9-_]{3,64}"},
      {Top(R"("v":1,"id":"My-Theme","rev":1,)", rect), "ok"},
      {Top(R"("v":1,"id":"demo","rev":0,)", rect), "themeRev must be >= 1"},
      {Top(R"("v":1,"id":"demo","rev":1,"fb":"standard",)", rect), "ok"},
      {Top(R"("v":1,"id":"demo","rev":1,"fb":" Neon ",)", rect), "fallbackTheme unsupported: neon"},
      {Top(kHead, ""), "at least one primitive is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateDoc(c.doc), c.want) << c.doc;
}

TEST(ThemeSpecValidateTest, PrimitiveRules) {
  struct Case {
    std::string prim;
    std::string want;  // without the "primitives[0]: " prefix; "ok" passes
  };
  // Several cases sit on a limit. 32x32 is 1024 pixels, one bit each, hence 256 hex digits; 3x3
  // needs 9 bits, so 2 bytes or 4 digits. A width of 2^62 times 4 wraps to 0 in 64 bits, so the
  // pixel limit must hold without trusting that product. For a 100x40 arc, half the smaller side
  // is 20, so 20 passes and 21 fails. The colour stop with gte 200 comes second in the JSON but is
  // reported as index 0, so indexes refer to a reordered list.
  const Case cases[] = {
      {R"("t":"r","w":1,"h":1,"sl":3)", "slot must be 1 or 2 when set"},
      {R"("t":"r","w":1,"h":1,"sl":-1)", "slot must be 1 or 2 when set"},
      {R"("t":"r","w":1,"h":1,"sl":0)", "ok"},
      {R"("t":"r","w":1,"h":1,"pl":3)", "providerSlot must be 1 or 2 when set"},
      {R"("t":"r","w":1,"h":1,"ui":0)", "ok"},
      {R"("t":"r","w":1,"h":1,"ui":-1)", "usageIndex must be >= 0 when set"},
      // gif
      {R"("t":"g","w":0,"h":1,"a":"/themes/a.gif")", "gif primitive requires width/height > 0"},
      {R"("t":"g","w":1,"h":1)", "gif primitive requires assetPath or stateAssets under /themes/"},
      {R"("t":"g","w":1,"h":1,"a":"/themes/../a.gif")", "assetPath must be under /themes/"},
      {R"("t":"g","w":1,"h":1,"a":"/themes/u/A.GIF")", "ok"},
      {R"("t":"g","w":1,"h":1,"sa":{"idle":"/themes/u/a.tma"})",
       "gif primitive assetPath/stateAssets must reference .gif files"},
      {R"("t":"g","w":1,"h":1,"a":"/themes/a.gif","pa":{"codex":"/themes/c.gif"})",
       "providerAssets is only supported on sprite primitives"},
      // rect, progress, text
      {R"("t":"p","w":1,"h":0)", "rect/progress primitive requires width/height > 0"},
      {R"("t":"tx","v":"  ","b":" ")", "text primitive requires non-empty text or binding"},
      {R"("t":"tx","b":"s")", "ok"},
      // pixels
      {R"("t":"px","w":0,"h":1,"d":"ff")", "pixels primitive requires width/height > 0"},
      {R"("t":"px","w":32,"h":32,"d":")" + std::string(256, 'f') + R"(")", "ok"},
      {R"("t":"px","w":33,"h":32,"d":"ff")", "pixels primitive must be <= 1024 pixels"},
      {R"("t":"px","w":4611686018427387904,"h":4,"d":"ff")", "pixels primitive must be <= 1024 pixels"},
      {R"("t":"px","w":8,"h":1)", "pixels primitive requires hex data or palette/RLE rows"},
      {R"("t":"px","w":8,"h":1,"d":"ff")", "ok"},
      {R"("t":"px","w":8,"h":1,"d":"fff")", "pixels primitive requires hex data sized for width/height"},
      {R"("t":"px","w":3,"h":3,"d":"0fF0")", "ok"},
      {R"("t":"px","w":3,"h":3,"d":"0g00")", "pixels primitive requires hex data sized for width/height"},
      {R"("t":"px","w":5,"h":1,"p":["#000000","#ffffff"],"r":["2a3b"])", "ok"},
      {R"("t":"px","w":5,"h":1,"p":["#000000","#ffffff"],"r":["2a2b"])",
       "pixels primitive requires palette colors and RLE rows sized for width/height"},
      {R"("t":"px","w":5,"h":1,"r":["5a"])",
       "pixels primitive requires palette colors and RLE rows sized for width/height"},
      // sprite, image
      {R"("t":"sp")", "sprite primitive requires assetPath or stateAssets under /themes/"},
      {R"("t":"sp","w":0,"h":0,"a":"/themes/u/x.tmi")", "ok"},
      {R"("type":"image","w":-1,"a":"/themes/u/x.tmi")", "sprite primitive width/height must be >= 0"},
      {R"("t":"sp","sa":{"active":"/themes/a.tmi"})", R"(stateAssets state "active" is unsupported; use idle or coding)"},
      {R"("t":"sp","sa":{"Idle":"/themes/a.tmi"})", R"(stateAssets state "Idle" must match [a-z0-9][a-z0-9_-]{0,31})"},
      {R"("t":"sp","sa":{"idle":"/themes/"})", "stateAssets[idle] must be under /themes/"},
      {R"("t":"sp","pa":{"idle":"/themes/a.tmi"})",
       R"(providerAssets provider "idle" is reserved; use stateAssets for idle and coding)"},
      {R"("t":"sp","pa":{"a.b":"/themes/a.tmi"})",
       R"(providerAssets provider "a.b" must match [a-z0-9][a-z0-9_-]{0,31})"},
      {R"("t":"sp","pa":{"codex":"/themes//a.tmi"})", "providerAssets[codex] must be under /themes/"},
      // any other type
      {R"("type":"tx","v":"x")", "primitive type unsupported: tx"},
      // common steps
      {R"("t":"r","w":1,"h":1,"x":-1)", "primitive coordinates must be >= 0"},
      {R"("t":"tx","v":"x","s":-1)", "fontSize must be >= 0"},
      {R"("t":"r","w":1,"h":1,"br":121)", "borderRadius must be between 0 and 120"},
      // colour stops
      {R"("t":"r","w":1,"h":1,"cs":[{"gte":1,"c":"#000000"}])", "colorStops is only supported on progress primitives"},
      {R"("t":"p","w":1,"h":1,"cs":[{"gte":1},{"gte":2},{"gte":3},{"gte":4},{"gte":500}])",
       "colorStops supports at most 4 entries"},
      {R"("t":"p","w":1,"h":1,"cs":[{"gte":10,"c":"#000000"},{"gte":200,"c":"#000000"}])",
       "colorStops[0].gte must be between 0 and 100"},
      {R"("t":"p","w":1,"h":1,"cs":[{"gte":50,"c":"#000000"},{"gte":50,"c":"#000000"}])",
       "colorStops[1].gte 50 is duplicated"},
      {R"("t":"p","w":1,"h":1,"cs":[{"gte":50}])", "colorStops[0] color must be #RRGGBB"},
      // arcs
      {R"("t":"p","w":100,"h":40,"ps":"arc","as":0,"aw":360,"at":20)", "ok"},
      {R"("t":"p","w":100,"h":40,"ps":"arc","as":0,"aw":360,"at":21)",
       "arcThickness must be between 1 and half the smaller of width and height"},
      {R"("t":"p","w":100,"h":40,"ps":"arc","as":0,"aw":1,"at":4611686018427387904)",
       "arcThickness must be between 1 and half the smaller of width and height"},
      {R"("t":"p","w":100,"h":40,"ps":"arc","as":360,"aw":1,"at":1)", "arcStart must be between 0 and 359"},
      {R"("t":"p","w":100,"h":40,"ps":"arc","as":0,"aw":0,"at":1)", "arcSweep must be between 1 and 360"},
      {R"("t":"p","w":100,"h":40,"ps":"Arc","as":999)", "ok"},
      {R"("t":"p","w":100,"h":40,"ps":"segments")", "ok"},
  };
  for (const auto& c : cases) {
    // The index is 0 in each case because ValidatePrim puts exactly one primitive in the document.
    const std::string want = c.want == "ok" ? "ok" : "primitives[0]: " + c.want;
    EXPECT_EQ(ValidatePrim(c.prim), want) << c.prim;
  }
}

TEST(ThemeSpecValidateTest, ColoursOfANormalisedPrimitive) {
  // The stored-form check refuses these first when a whole spec is checked.
  Primitive p;
  // Without Decode the type has to be given by its full name instead of the short "r".
  p.Type = "rect";
  p.Width = p.Height = 1;
  // Each pass spoils one field and clears it again at the end, so the error can only come from the
  // field under test and the last check sees a valid primitive.
  for (std::string* field : {&p.Color, &p.BgColor, &p.BorderColor}) {
    *field = "#12345";
    auto st = ValidatePrimitive(p);
    // Stops here on success, since there would be no error to read in the next lines.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "color must be empty or #RRGGBB");
    EXPECT_TRUE(Is(st.error(), ErrColorInvalid()));
    field->clear();
  }
  EXPECT_TRUE(ValidatePrimitive(p).has_value());
}

TEST(ThemeSpecValidateTest, UnsupportedTypeKeepsTheSentinel) {
  auto spec = Decode(Top(kHead, R"({"type":"circle"})"));
  ASSERT_TRUE(spec.has_value());
  auto st = Validate(*spec);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "primitives[0]: primitive type unsupported: circle");
  // Validate puts "primitives[0]: " in front of the message, yet Is must still find the sentinel
  // behind the added text.
  EXPECT_TRUE(Is(st.error(), ErrPrimitiveTypeUnsupported()));
}

TEST(ThemeSpecValidateTest, FirmwareLimits) {
  std::string nine, eight;
  // The comma goes before each entry but the first, which keeps the JSON free of a trailing one.
  for (int i = 0; i < 9; ++i) nine += fmt::format(R"({}"p{}":"/themes/a.tmi")", i ? "," : "", i);
  for (int i = 0; i < 8; ++i) eight += fmt::format(R"({}"q{}":"/themes/a.tmi")", i ? "," : "", i);
  const std::string prims = fmt::format(R"({{"t":"sp","pa":{{{}}}}},{{"t":"sp","pa":{{{}}}}})", nine, eight);
  // 9 + 8 = 17 entries. Neither primitive passes 16 alone, so the limit is on the sum over all
  // primitives.
  EXPECT_EQ(ValidateDoc(Top(kHead, prims)), "providerAssets total entries exceed firmware limit: count=17 limit=16");

  // Text "x" counts 2 bytes per primitive; a binding fills up the rest.
  auto pool = [](int64_t target) {
    // A binding of n characters costs n + 1 bytes. For 1025 the loop emits five primitives of 200
    // bytes and one of 25, whose binding has 24 characters.
    std::string prims;
    int64_t left = target;
    while (left > 0) {
      int64_t take = std::min<int64_t>(left, 200);
      // One leftover byte would need an empty binding, which the text rule refuses. With 201 left,
      // this takes 199 and then 2.
      if (left - take == 1) take -= 1;  // never leave a remainder of one byte
      prims += fmt::format(R"({}{{"t":"tx","b":"{}"}})", prims.empty() ? "" : ",", std::string(take - 1, 'x'));
      left -= take;
    }
    return Top(kHead, prims);
  };
  EXPECT_EQ(ValidateDoc(pool(1024)), "ok");
  EXPECT_EQ(ValidateDoc(pool(1025)), "theme spec compiled string pool exceeds firmware limit: bytes=1025 limit=1024");
}

TEST(ThemeSpecValidateTest, PaletteRows) {
  struct Case {
    const char* row;
    bool ok;
  };
  // The rows are checked for width 5 and 2 colours. A letter or dot without a count is one pixel,
  // so "a.b.a" fills the row. "3c2a" also adds up to 5 but names a third colour; "05a" fails for
  // its leading zero and "1A4a" for its capital. "2a2b" is one pixel short, "6a" one too long, and
  // "5" is a count with nothing to repeat.
  const Case cases[] = {{"5a", true},   {"2a3b", true},  {"a.b.a", true}, {"05a", false}, {"3c2a", false},
                        {"2a2b", false}, {"6a", false},   {"5", false},    {"", false},    {"aaaaa", true},
                        {"1A4a", false}, {"10a", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidPaletteRow(c.row, 5, 2), c.ok) << c.row;
}

TEST(ThemeSpecValidateTest, SafeAssetPaths) {
  EXPECT_TRUE(IsSafeThemeAssetPath("/themes/u/x.tmi"));
  EXPECT_TRUE(IsSafeThemeAssetPath(" /themes/x "));
  // Each path breaks one rule: no file name, a parent step, an empty segment, a backslash, a
  // closing slash, a capital in the root, no leading slash.
  for (const char* bad : {"/themes/", "/themes/a/../b", "/themes//a", "/themes/a\\b", "/themes/a/", "/Themes/a",
                          "themes/abc"}) {
    EXPECT_FALSE(IsSafeThemeAssetPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace glowdeck::themespec
