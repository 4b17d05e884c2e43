#include "base/json.hpp"

#include <gtest/gtest.h>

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
