/*
 * Pins what Parse makes of a document: which twin wins, how codes, asset maps and colour stops are
 * folded, how the string pool is counted and which text a refusal carries. Doc wraps the members
 * of one primitive in a complete document, ParseOne returns that primitive normalised, and
 * ParseError returns the message alone. Going through Parse runs decoding, the stored-form checks
 * and normalisation together; the pure helpers are also called directly. The tests share no state
 * and can run in any order.
 */
#include "themespec/spec.hpp"

#include <gtest/gtest.h>

namespace glowdeck::themespec {
namespace {

// A one-primitive document around the given primitive members.
std::string Doc(std::string_view prim) {
  // Doubled braces are fmt's escape for one literal brace, so the innermost group yields a brace,
  // prim and a brace. Callers pass members without the outer braces.
  return fmt::format(R"({{"themeSpecVersion":1,"themeId":"demo","themeRev":1,"primitives":[{{{}}}]}})", prim);
}

Primitive ParseOne(std::string_view prim) {
  auto parsed = Parse(Doc(prim));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().Message());
  // EXPECT_TRUE does not leave the function, so a failed parse has to be caught here before its
  // value is read.
  if (!parsed || parsed->spec.Primitives.empty()) return {};
  return parsed->spec.Primitives[0];
}

// Success comes back as "ok", so accepted and refused documents can both be compared as strings.
std::string ParseError(std::string_view doc) {
  auto parsed = Parse(doc);
  return parsed ? "ok" : parsed.error().Message();
}

TEST(ThemeSpecParseTest, TwinsFoldIntoLongFields) {
  // An empty long string takes its twin unless the long key itself is one
  // of those whose explicit presence wins.
  auto p = ParseOne(R"("t":"tx","text":"","v":"short","width":0,"w":10,"arcStart":0,"as":90,"b":"us1p")");
  EXPECT_EQ(p.Type, "text");
  // The empty "text" is present and so beats "v". A width of 0 counts as unset and yields to w =
  // 10, yet arcStart 0 holds against 90.
  EXPECT_EQ(p.Text, "");
  EXPECT_EQ(p.Width, 10);
  EXPECT_EQ(p.ArcStart, 0);
  EXPECT_EQ(p.Binding, "usageSlot1Percent");
  EXPECT_EQ(p.ShortBinding, "us1p");  // short twins keep their values

  // A null is not presence, so here the twin is taken, unlike with the empty string above.
  p = ParseOne(R"("type":"text","text":null,"v":"short")");
  EXPECT_EQ(p.Text, "short");

  auto spec = Parse(R"({"v":1,"themeId":"","id":"Short-ID ","rev":3,"fb":" CRT","p":[{"t":"r","w":1,"h":1}]})");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->spec.ThemeSpecVersion, 1);
  // An empty themeId, unlike an empty text, yields to its twin, which also loses its outer space
  // and capitals.
  EXPECT_EQ(spec->spec.ThemeID, "short-id");
  EXPECT_EQ(spec->spec.ThemeRev, 3);
  EXPECT_EQ(spec->spec.FallbackTheme, "crt");
  ASSERT_EQ(spec->spec.Primitives.size(), 1u);
  EXPECT_EQ(spec->spec.Primitives[0].Type, "rect");
}

// The two lists are not merged: a non-empty "primitives" wins whole, even over a longer "p", and
// an empty one gives way.
TEST(ThemeSpecParseTest, PrimitiveListChoice) {
  auto both = Parse(R"({"primitives":[{"type":"rect"}],"p":[{"t":"g"},{"t":"g"}]})");
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->spec.Primitives.size(), 1u);
  EXPECT_EQ(both->spec.Primitives[0].Type, "rect");
  auto empty_long = Parse(R"({"primitives":[],"p":[{"t":"g"},{"t":"g"}]})");
  ASSERT_TRUE(empty_long.has_value());
  EXPECT_EQ(empty_long->spec.Primitives.size(), 2u);
}

TEST(ThemeSpecParseTest, KeysMatchWithoutCaseAndUnknownKeysStayInTheBytes) {
  // "bg" is a primitive's key with no field at the top level, so it is ignored there just as "f"
  // and "gg" are inside the primitive.
  const std::string doc = R"({"THEMEID":"abc","bg":"#000000","p":[{"TYPE":"rect","f":1,"gg":[1]}]})";
  auto parsed = Parse(doc);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->spec.ThemeID, "abc");
  EXPECT_EQ(parsed->spec.Primitives[0].Type, "rect");
  EXPECT_EQ(parsed->raw, doc);
  // Exact name first, and the later of two equal members.
  auto exact = Parse(R"({"themeId":"low","ThemeId":"mixed","p":[{"text":"a","text":"b","type":"text"}]})");
  ASSERT_TRUE(exact.has_value());
  // "ThemeId" comes later and still loses to the exact name; position decides between the two
  // equal "text" members.
  EXPECT_EQ(exact->spec.ThemeID, "low");
  EXPECT_EQ(exact->spec.Primitives[0].Text, "b");
}

TEST(ThemeSpecParseTest, ColorStopsNormaliseAndSort) {
  auto p = ParseOne(R"("t":"p","cs":[{"gte":0,"c":"#00ff00"},{"gte":50,"color":"#111111"},{"gte":100,"c":"#ABCDEF"}])");
  ASSERT_TRUE(p.ColorStops.has_value());
  ASSERT_EQ(p.ColorStops->size(), 3u);
  // Stops written as 0, 50, 100 come out highest first.
  EXPECT_EQ((*p.ColorStops)[0].Gte, 100);
  EXPECT_EQ((*p.ColorStops)[1].Gte, 50);
  EXPECT_EQ((*p.ColorStops)[2].Gte, 0);
  EXPECT_EQ((*p.ColorStops)[0].Color, "#ABCDEF");
  // Color is filled from "c" while C keeps its value, and the capitals are left alone.
  EXPECT_EQ((*p.ColorStops)[0].C, "#ABCDEF");
  EXPECT_EQ((*p.ColorStops)[2].Color, "#00ff00");

  p = ParseOne(R"("t":"p","colorStops":[],"cs":[{"gte":10,"c":"#000000"}])");
  // An explicit empty long list holds against the twin, so the stop under "cs" must not appear.
  // Validation treats an absent and an empty list alike, hence either passes.
  EXPECT_TRUE(!p.ColorStops || p.ColorStops->empty());

  // Equal thresholds keep document order.
  p = ParseOne(R"("t":"p","cs":[{"gte":5,"c":"#000001"},{"gte":5,"c":"#000002"}])");
  // Parse accepts equal thresholds; it is Validate that refuses them as duplicates.
  EXPECT_EQ((*p.ColorStops)[0].C, "#000001");
}

TEST(ThemeSpecParseTest, CodesAndAssetMaps) {
  auto p = ParseOne(R"("t":"  IMG ","b":" us1p ","sa":{" idle ":" /themes/a.tmi "},"pa":{"codex":"/themes/c.tmi"})");
  EXPECT_EQ(p.Type, "sprite");
  EXPECT_EQ(p.Binding, "usageSlot1Percent");
  ASSERT_TRUE(p.StateAssets.has_value());
  // State keys and paths are trimmed, whereas a provider path with outer space is refused, as a
  // case in Errors shows.
  EXPECT_EQ(p.StateAssets->at("idle"), "/themes/a.tmi");
  EXPECT_EQ(p.ProviderAssets->at("codex"), "/themes/c.tmi");

  // Binding codes match in exact case, although the type code above was accepted in capitals. A
  // name without a match keeps even its spaces.
  EXPECT_EQ(ExpandBinding("US1P"), "US1P");
  EXPECT_EQ(ExpandBinding("tm"), "tm");
  EXPECT_EQ(ExpandPrimitiveType(" Foo "), " Foo ");
  // A short code under the long key is not expanded.
  p = ParseOne(R"("type":"tx","v":"x")");
  EXPECT_EQ(p.Type, "tx");
}

TEST(ThemeSpecParseTest, StringPool) {
  auto p = ParseOne(R"("type":"text","b":"us1p","text":"{usageSlot1Percent}%")");
  // The text has 20 characters and "us1p" has 4, plus one byte each: 21 + 5 = 26. The binding
  // counts as its code, not as the 17 characters it expands to.
  EXPECT_EQ(p.wireStringBytes, 26);
  // A long type in capitals is no text before normalisation: it counts
  // nothing, and the count stays fixed afterwards.
  p = ParseOne(R"("type":"TEXT","text":"abc")");
  EXPECT_EQ(p.Type, "text");
  EXPECT_EQ(p.wireStringBytes, 0);

  p = ParseOne(R"("t":"sp","a":"/themes/a.tmi","sa":{"idle":"/themes/i.tmi","other":"/themes/o.tmi"},"pa":{"codex":"/themes/c.tmi"})");
  // Asset path, idle path, provider key and provider path make 48. The "other" state adds nothing,
  // and neither does the "idle" key.
  EXPECT_EQ(p.wireStringBytes, (13 + 1) + (13 + 1) + (5 + 1) + (13 + 1));
  p = ParseOne(R"("type":"gif","a":"/themes/a.gif","pa":{"codex":"/themes/c.tmi"})");
  // For a gif the provider map adds nothing, which leaves the 13 characters of the asset path plus
  // one.
  EXPECT_EQ(p.wireStringBytes, 14);
  p = ParseOne(R"("t":"px","d":"ff","p":["#000000"])");
  // Two hex digits plus one; the palette without rows adds nothing.
  EXPECT_EQ(p.wireStringBytes, 3);

  auto spec = Parse(Doc(R"("t":"p","b":"s")"));
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(CompiledThemeSpecStringBytes(spec->spec), 2);
  // The one-letter binding counted 1 + 1 the first time. A second pass must carry that figure
  // over, not count the folded fields afresh.
  Spec again = NormalizeSpec(spec->spec);
  EXPECT_EQ(CompiledThemeSpecStringBytes(again), 2);
}

TEST(ThemeSpecParseTest, NormaliseTwiceChangesNothing) {
  auto parsed = Parse(Doc(R"("t":"tx","v":"hi","va":"center","c":"#ffffff","w":4,"sa":{" idle ":"/themes/x.tmi"})"));
  ASSERT_TRUE(parsed.has_value());
  // Validate normalises whatever it is given, including specs that Parse has already folded, so a
  // second pass must not alter them.
  Spec again = NormalizeSpec(parsed->spec);
  const Primitive& a = parsed->spec.Primitives[0];
  const Primitive& b = again.Primitives[0];
  EXPECT_EQ(a.Valign, "middle");
  EXPECT_EQ(b.Valign, a.Valign);
  EXPECT_EQ(b.Type, a.Type);
  EXPECT_EQ(b.Text, a.Text);
  EXPECT_EQ(b.Width, a.Width);
  EXPECT_EQ(b.StateAssets, a.StateAssets);
  EXPECT_EQ(b.wireStringBytes, a.wireStringBytes);
}

TEST(ThemeSpecParseTest, Errors) {
  struct Case {
    const char* name;
    std::string doc;
    // Empty stands for a decoder failure, where just the context prefix is compared. The later
    // checks return their text without that prefix.
    std::string want;
  };
  const Case cases[] = {
      {"malformed", "{", ""},
      {"float integer", R"({"themeRev":1.0})", ""},
      {"string for integer", R"({"p":[{"w":"3"}]})", ""},
      {"top level array", "[]", ""},
      {"missing gte", Doc(R"("t":"p","colorStops":[{"gte":1,"c":"#000000"},{"c":"#000000"}])"),
       "primitives[0]: colorStops[1].gte is required"},
      {"null gte short list", Doc(R"("t":"p","cs":[{"gte":null,"c":"#000000"}])"),
       "primitives[0]: colorStops[0].gte is required"},
      {"provider key case", Doc(R"("t":"sp","pa":{"Codex":"/themes/a.tmi"})"),
       R"(primitives[0]: providerAssets key "Codex" must be the lowercase wire provider id)"},
      {"provider path space", Doc(R"("t":"sp","providerAssets":{"codex":"/themes/a.tmi "})"),
       R"(primitives[0]: providerAssets[codex] path "/themes/a.tmi " must not have surrounding whitespace)"},
      {"valign on rect", Doc(R"("t":"r","va":"top")"), "primitives[0]: valign is only supported on text primitives"},
      {"valign on capital long type", Doc(R"("type":"TEXT","va":"top")"),
       "primitives[0]: valign is only supported on text primitives"},
      {"valign capital", Doc(R"("t":"tx","valign":"Top")"),
       R"(primitives[0]: valign "Top" must be top, middle, center, or bottom as uploaded)"},
      {"short valign space", Doc(R"("t":"tx","va":" top")"),
       R"(primitives[0]: va " top" must be top, middle, center, or bottom as uploaded)"},
      {"color space", Doc(R"("t":"r","color":" #000000")"),
       R"(primitives[0]: color " #000000" must be #RRGGBB as uploaded)"},
      {"short border three digits", Doc(R"("t":"r","bc":"#fff")"),
       R"(primitives[0]: bc "#fff" must be #RRGGBB as uploaded)"},
      {"stop color", Doc(R"("t":"p","cs":[{"gte":1,"c":"red"}])"),
       R"(primitives[0]: colorStops[0].color "red" must be #RRGGBB as uploaded)"},
  };
  for (const auto& c : cases) {
    std::string got = ParseError(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("parse theme spec: ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Provider keys are checked over every primitive before any other rule.
  EXPECT_EQ(ParseError(R"({"p":[{"t":"r","c":"bad"},{"t":"sp","pa":{"X":"/themes/a.tmi"}}]})"),
            R"(primitives[1]: providerAssets key "X" must be the lowercase wire provider id)");
  // Hex digits may be in either case, and "center" is accepted as stored although it is normalised
  // to "middle".
  EXPECT_EQ(ParseError(Doc(R"("t":"r","c":"#AbCdEf","bg":"#000000")")), "ok");
  EXPECT_EQ(ParseError(Doc(R"("t":"tx","va":"center")")), "ok");
}

TEST(ThemeSpecParseTest, UsageBindingIndexes) {
  EXPECT_EQ(UsageBindingIndexes("usage.10.percent and {usage.2.label}"), (std::vector<int64_t>{10, 2}));
  // The oversized index does not end the scan, so the 3 behind it is still found.
  EXPECT_EQ(UsageBindingIndexes("usage.99999999999999999999.x usage.3."), (std::vector<int64_t>{3}));
  EXPECT_TRUE(UsageBindingIndexes("usageMode usage.x.").empty());
}

TEST(ThemeSpecLoadTest, ReadFailureIsReturnedAsItIs) {
  auto r = Load("/nonexistent/theme.json");
  ASSERT_FALSE(r.has_value());
  // Without the prefix, a file that could not be read stays distinct from a document that could
  // not be decoded.
  EXPECT_FALSE(r.error().Message().starts_with("parse theme spec"));
}

}  // namespace
}  // namespace glowdeck::themespec
