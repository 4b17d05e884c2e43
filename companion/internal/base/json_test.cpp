#include "base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_depth.hpp"

namespace glowdeck {
namespace {

TEST(Json, StringEscapesLikeGo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<a> & \"q\" \\ \n\t\b\f\x01", R"("\u003ca\u003e \u0026 \"q\" \\ \n\t\b\f\u0001")"},
      {"\u2028\u2029é", R"("\u2028\u2029é")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\x7f", "\"\x7f\""},
      // The last control character is escaped, a blank after it is not.
      {"\x1f \x20", R"("\u001f  ")"},
      // Only an invalid byte becomes \ufffd; the character itself stays.
      {"\uFFFD", "\"\uFFFD\""},
      {"\xE2\x80", R"("\ufffd\ufffd")"},  // a cut U+2028
      {"/", R"("/")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, JSONString(in)) << in;
}

TEST(Json, NumbersLikeGo) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"}, {1.5, "1.5"}, {-0.25, "-0.25"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
      // Both ends of the plain range, with a sign; a two-digit exponent
      // keeps its digits, a one-digit one loses its leading zero.
      {-1e21, "-1e+21"}, {-0.000001, "-0.000001"}, {1e-10, "1e-10"}, {1.5e-7, "1.5e-7"}, {-1e-7, "-1e-7"},
      {1e100, "1e+100"}, {9.5e-7, "9.5e-7"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(want, *FormatJSONNumber(v)) << want;
  const std::pair<double, const char*> unsupported[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, want] : unsupported) {
    auto text = FormatJSONNumber(v);
    ASSERT_FALSE(text) << want;
    EXPECT_EQ(want, text.error().Message());
  }
}

TEST(Json, RawIsCompactedKeepingOrderAndSpelling) {
  EXPECT_EQ(R"({"z":1.0,"a":[1e2,"x y \u003c"]})", *CompactJSON(" {\n \"z\" : 1.0, \"a\": [ 1e2 , \"x y <\" ] }\n"));
  EXPECT_FALSE(CompactJSON("{nope"));
  // An escaped quote does not end the string: the blanks after it stay.
  EXPECT_EQ(R"({"a":"x\" y \u0026"})", *CompactJSON(R"( { "a" : "x\" y &" } )"));
  EXPECT_EQ(R"(["\u2028\u2029"])", *CompactJSON("[ \"\u2028\u2029\" ]"));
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

  // The exact name wins over a folded one; a folded null is absent too.
  Json both = *ParseJSON(R"({"DeviceID":"folded","deviceId":"exact","DEVICEID2":null})");
  ASSERT_TRUE(ReadField(both, "deviceId", id));
  EXPECT_EQ("exact", id);
  ASSERT_TRUE(ReadField(both, "deviceId2", untouched));
  EXPECT_EQ("keep", untouched);

  auto first = ParseFirstJSON("  {\"a\":\"}\"} {\"b\":2}");
  ASSERT_TRUE(first);
  EXPECT_EQ("}", first->first["a"]);
  EXPECT_EQ(11u, first->second);
  EXPECT_FALSE(ParseFirstJSON("{\"a\":"));
  EXPECT_EQ(42, ParseFirstJSON("42 trailing")->first);
}

// Both ends of each integer type read; one past either end fails, as does
// a number with a fraction or an exponent.
TEST(Json, IntegerFieldsKeepTheirRange) {
  constexpr std::string_view kFails = "";
  struct Case {
    std::string_view number;
    std::string_view int64_want;  // the value read, or the error
    std::string_view int_want;    // the value read, or kFails
  } cases[] = {
      {"9223372036854775807", "9223372036854775807", kFails},
      {"9223372036854775808", "json: cannot unmarshal number into field n of type int64", kFails},
      {"-9223372036854775808", "-9223372036854775808", kFails},
      {"2147483647", "2147483647", "2147483647"},
      {"2147483648", "2147483648", kFails},
      {"-2147483648", "-2147483648", "-2147483648"},
      {"-2147483649", "-2147483649", kFails},
      {"1.5", "json: cannot unmarshal number into field n of type int64", kFails},
      {"1e2", "json: cannot unmarshal number into field n of type int64", kFails},
  };
  for (const auto& c : cases) {
    const Json obj = *ParseJSON(fmt::format(R"({{"n":{}}})", c.number));
    int64_t wide = 0;
    auto st = ReadField(obj, "n", wide);
    EXPECT_EQ(c.int64_want, st ? std::to_string(wide) : st.error().Message()) << c.number;
    int narrow = 7;
    st = ReadField(obj, "n", narrow);
    EXPECT_EQ(c.int_want, st ? std::to_string(narrow) : std::string()) << c.number;
    if (!st) {
      EXPECT_EQ(7, narrow) << "a refused value leaves the field alone";
    }
  }
  const Json big = *ParseJSON(R"({"n":2147483648})");
  int narrow = 0;
  EXPECT_EQ("json: cannot unmarshal number into field n of type int", ReadField(big, "n", narrow).error().Message());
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
      // A leading zero ends the number; "E" starts an exponent as "e" does;
      // "\/" is an escape.
      {"01", "invalid character '1' after top-level value"},
      {"[-01]", "invalid character '1' after array element"},
      {"[1E5,x]", "invalid character 'x' looking for beginning of value"},
      {R"(["\/",x])", "invalid character 'x' looking for beginning of value"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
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

size_t TreeValues(const Json& j) {
  size_t n = 1;
  if (j.is_structured()) {
    for (const Json& child : j) n += TreeValues(child);
  }
  return n;
}

// A parse builds at most the values its caller takes: the count is the
// tree's own, to the value, so the limit is neither loose nor off by one.
TEST(Json, WideDocumentsAreRefusedPastTheValueLimit) {
  const char* docs[] = {
      "1", "\"s\"", "[]", "{}", " [ ] ", "[{},{}]", "[ { } , [ ] , \"\" ]", R"({"a":1,"b":[1,2],"c":{}})",
      R"(["[,,{", "x", "\"]"])", "[[[1,2],[3]],[]]", R"({"k":{"k":{"k":[null,true,false,1.5e3]}}})",
      "[{\"a\":[]},\n\t{ }\r\n]",
  };
  for (std::string_view doc : docs) {
    SCOPED_TRACE(doc);
    auto whole = ParseJSON(doc);
    ASSERT_TRUE(whole);
    const size_t values = TreeValues(*whole);
    EXPECT_TRUE(ParseJSON(doc, values));
    EXPECT_TRUE(ParseFirstJSON(std::string(doc) + " [1,2,3,4,5,6,7,8,9,10,11,12,13,14]", values));
    auto refused = ParseJSON(doc, values - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ("invalid JSON", refused.error().Message());
    EXPECT_FALSE(ParseFirstJSON(doc, values - 1));
  }
  // A syntax fault is still reported as one.
  auto broken = ParseJSON("[1,2,x]", 2);
  ASSERT_FALSE(broken);
  EXPECT_EQ("invalid character 'x' looking for beginning of value", broken.error().Message());

  // Unless told otherwise, the general limit.
  std::string wide = "[";
  for (size_t i = 0; i < kMaxJSONValues - 2; ++i) wide += "0,";
  EXPECT_TRUE(ParseJSON(wide + "0]"));
  EXPECT_FALSE(ParseJSON(wide + "0,0]"));
}

}  // namespace
}  // namespace glowdeck
