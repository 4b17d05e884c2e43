#include "base/json.hpp"

#include <gtest/gtest.h>

#include "base/json_depth.hpp"

namespace glowdeck {
namespace {

TEST(Json, StringEscapesLikeGo) {
  EXPECT_EQ(R"("\u003ca\u003e \u0026 \"q\" \\ \n\t\b\f\u0001")", JSONString("<a> & \"q\" \\ \n\t\b\f\x01"));
  EXPECT_EQ(R"("\u2028\u2029é")", JSONString("\u2028\u2029é"));
  EXPECT_EQ(R"("a\ufffdb")", JSONString("a\xff" "b"));
  EXPECT_EQ("\"\x7f\"", JSONString("\x7f"));
}

TEST(Json, NumbersLikeGo) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"}, {1.5, "1.5"}, {-0.25, "-0.25"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(want, *FormatJSONNumber(v));
  EXPECT_FALSE(FormatJSONNumber(std::numeric_limits<double>::quiet_NaN()));
}

TEST(Json, RawIsCompactedKeepingOrderAndSpelling) {
  EXPECT_EQ(R"({"z":1.0,"a":[1e2,"x y \u003c"]})", *CompactJSON(" {\n \"z\" : 1.0, \"a\": [ 1e2 , \"x y <\" ] }\n"));
  EXPECT_FALSE(CompactJSON("{nope"));
}

TEST(Json, WriterPlacesCommasAndOmitsEmpty) {
  JsonWriter w;
  w.BeginObject()
      .Field("v", 2)
      .FieldOmitEmpty("provider", std::string())
      .FieldOmitEmpty("session", 0)
      .FieldOmitEmpty("flag", false)
      .FieldOmitEmpty("label", std::string("Claude"))
      .Key("list")
      .BeginArray()
      .BeginObject()
      .Field("id", "a")
      .EndObject()
      .Int(-3)
      .EndArray()
      .Key("spec")
      .Raw(" { \"b\" : null } ")
      .EndObject();
  EXPECT_EQ(R"({"v":2,"label":"Claude","list":[{"id":"a"},-3],"spec":{"b":null}})", *w.Finish());

  JsonWriter bad;
  bad.BeginObject().Key("x").Raw("{").EndObject();
  EXPECT_FALSE(bad.Finish());
}

TEST(Json, LenientMembersAndFirstValue) {
  Json obj = *ParseJSON(R"({"DeviceID":"d1","deviceId2":null,"count":"3","n":7})");
  std::string id;
  ASSERT_TRUE(ReadField(obj, "deviceId", id));
  EXPECT_EQ("d1", id);
  std::string untouched = "keep";
  ASSERT_TRUE(ReadField(obj, "deviceId2", untouched));
  EXPECT_EQ("keep", untouched);
  int64_t n = 0;
  ASSERT_TRUE(ReadField(obj, "n", n));
  EXPECT_EQ(7, n);
  auto wrong = ReadField(obj, "count", n);
  ASSERT_FALSE(wrong);
  EXPECT_EQ("json: cannot unmarshal string into field count of type int64", wrong.error().Message());

  auto first = ParseFirstJSON("  {\"a\":\"}\"} {\"b\":2}");
  ASSERT_TRUE(first);
  EXPECT_EQ("}", first->first["a"]);
  EXPECT_EQ(11u, first->second);
  EXPECT_FALSE(ParseFirstJSON("{\"a\":"));
  EXPECT_EQ(42, ParseFirstJSON("42 trailing")->first);
}

TEST(Json, IndentMatchesMarshalIndent) {
  EXPECT_EQ("{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": [],\n  \"c\": \"x, {y}: \\\"z\\\"\"\n}",
            *IndentJSON(R"({"a":[1,{}],"b":[ ],"c":"x, {y}: \"z\""})", "", "  "));
  EXPECT_EQ("7", *IndentJSON("7", "", "  "));
  EXPECT_FALSE(IndentJSON("{", "", "  "));
}

}  // namespace
}  // namespace glowdeck

namespace glowdeck {
namespace {

// An empty text, a cut one and a corrupt one each say so, in Go's words.
TEST(Json, SyntaxErrorsSayWhatWentWrong) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"savedAt":"2026-01)", "unexpected end of JSON input"},
      {R"({"a":[1,2)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({a:1})", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& [text, want] : cases) {
    auto j = ParseJSON(text);
    ASSERT_FALSE(j) << text;
    EXPECT_EQ(want, j.error().Message()) << text;
  }
}

// Nesting far past what a thread's stack could take in recursion (a worker
// would crash on the first one) fails like any other syntax error; nesting
// up to the limit still parses.
TEST(Json, DeepNestingFailsCleanly) {
  const std::string open(1 << 20, '[');
  const std::string deep_valid = std::string(300000, '[') + std::string(300000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s += "{\"a\":";
    return s + "1" + std::string(200000, '}');
  }();
  const std::string too_deep = "[" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth + 1, ']');
  const std::string early_fault = "[x" + open;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {open, "invalid character '[' exceeded max depth"},
      {deep_valid, "invalid character '[' exceeded max depth"},
      {deep_object, "invalid character '{' exceeded max depth"},
      {too_deep, "invalid character '[' exceeded max depth"},
      // An earlier fault is the one reported.
      {early_fault, "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& [text, want] : cases) {
    auto j = ParseJSON(text);
    ASSERT_FALSE(j) << text.substr(0, 20);
    EXPECT_EQ(want, j.error().Message()) << text.substr(0, 20);
    EXPECT_EQ(want, JSONSyntaxError(text).Message()) << text.substr(0, 20);
  }
  EXPECT_FALSE(ParseFirstJSON(deep_valid));
  EXPECT_FALSE(ParseFirstJSON(open));

  const std::string at_limit = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  ASSERT_TRUE(ParseJSON(at_limit));
  EXPECT_FALSE(JSONNestsDeeperThan(at_limit));
  // Brackets inside strings do not count.
  EXPECT_FALSE(JSONNestsDeeperThan("[\"" + open + "\"]"));
  EXPECT_TRUE(ParseJSON("[\"" + open + "\"]"));
}

}  // namespace
}  // namespace glowdeck
