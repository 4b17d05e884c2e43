#include "tallymeter/lenient_json.hpp"

#include <gtest/gtest.h>

namespace glowdeck::tallymeter {
namespace {

Json J(std::string_view text) { return Json::parse(text); }

std::string IntOr(const Json& v) {
  auto n = AnyToInt(v);
  return n ? std::to_string(*n) : "none";
}

TEST(AnyToInt, ReadsNumbersAndLeadingIntegersOfText) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"42", "42"},
      {"12.9", "12"},
      {"-0.5", "0"},
      {"-3.7", "-3"},
      {R"("42%")", "42"},
      {R"(" 12.5 ")", "12"},
      {R"("-7 days")", "-7"},
      {R"("+8")", "8"},
      {R"("x1")", "none"},
      {R"("")", "none"},
      {R"("-")", "none"},
      {R"("99999999999999999999")", "none"},
      {R"("-9223372036854775808")", "-9223372036854775808"},
      {"18446744073709551615", "none"},
      {"1e300", "none"},
      {"true", "none"},
      {"null", "none"},
      {"[1]", "none"},
      {R"({"a":1})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, IntOr(J(c.json))) << c.json;
}

TEST(AnyToFloatAndBool, TextFormsAndWrongTypes) {
  EXPECT_EQ(1.5, AnyToFloat(J("1.5")));
  EXPECT_EQ(250.0, AnyToFloat(J(R"(" 2.5e2 ")")));
  EXPECT_EQ(3.0, AnyToFloat(J(R"("+3")")));
  EXPECT_EQ(std::nullopt, AnyToFloat(J(R"("12 credits")"))) << "text must be a whole number";
  EXPECT_EQ(std::nullopt, AnyToFloat(J(R"("")")));
  EXPECT_EQ(std::nullopt, AnyToFloat(J("false")));

  for (const char* t : {"true", R"(" YES ")", R"("on")", R"("1")"}) EXPECT_EQ(true, AnyToBool(J(t))) << t;
  for (const char* t : {"false", R"("No")", R"("off")", R"("0")"}) EXPECT_EQ(false, AnyToBool(J(t))) << t;
  for (const char* t : {"1", "0", R"("maybe")", "null"}) EXPECT_EQ(std::nullopt, AnyToBool(J(t))) << t;
}

TEST(PathLookups, AlternativesInOrderAndWrongTypesSkipped) {
  Json e = J(R"({
    "usage": {"primary": {"resetsAt": "  "}, "updatedAt": "not a time", "n": "7"},
    "primary": {"resetsAt": "2026-01-01T01:00:00+01:00"},
    "label": 5, "title": "  Title  ", "name": "Name",
    "nullish": null, "flag": "yes"
  })");
  EXPECT_NE(nullptr, GetPath(e, "usage.primary"));
  EXPECT_NE(nullptr, GetPath(e, "nullish")) << "present with null counts as found";
  EXPECT_EQ(nullptr, GetPath(e, "label.x")) << "path through a non-object";
  EXPECT_EQ(nullptr, GetPath(e, "Usage.primary")) << "names match exactly";

  EXPECT_EQ("Title", FirstString(e, {"label", "title", "name"}));
  EXPECT_EQ("", FirstString(e, {"missing", "nullish"}));
  EXPECT_EQ(FromUnix(1767225600), FirstRFC3339AtPaths(e, {"usage.primary.resetsAt", "primary.resetsAt"}))
      << "blank text is skipped and the offset converted to UTC";
  EXPECT_EQ(Time{}, FirstRFC3339AtPaths(e, {"usage.updatedAt", "primary.resetsAt"}))
      << "the first non-blank text decides even when it does not parse";

  EXPECT_EQ(7, IntAtPathsWithPresence(e, {"label.x", "title", "usage.n"}));
  EXPECT_EQ(std::nullopt, IntAtPathsWithPresence(e, {"title", "nullish"}));
  EXPECT_EQ(5.0, FloatAtPaths(e, {"name", "label"}));
  EXPECT_TRUE(BoolAtPaths(e, {"label", "flag"}));
  EXPECT_FALSE(BoolAtPaths(e, {"label"}));
}

std::string Extract(std::string_view text) {
  auto r = ExtractProvidersFromRawJSON(text);
  if (!r) return "error: " + r.error().Message();
  std::string out;
  for (const auto& e : *r) out += (out.empty() ? "" : " ") + e.dump();
  return out;
}

TEST(ExtractProviders, NoisyAndMultiDocumentOutputs) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"plain array", R"([{"provider":"a"},{"provider":"b"}])", R"({"provider":"a"} {"provider":"b"})"},
      {"warning line first", "warning: cache is old\n[{\"provider\":\"a\"}]", R"({"provider":"a"})"},
      {"bracket in the noise", "[warn] slow start\n[{\"provider\":\"a\"}]", R"({"provider":"a"})"},
      {"two documents", "[{\"provider\":\"a\"}]\n{\"providers\":[{\"provider\":\"b\"}]}",
       R"({"provider":"a"} {"provider":"b"})"},
      {"garbage after a document", "[{\"provider\":\"a\"}] trailing junk {", R"({"provider":"a"})"},
      {"providers not an array, items is", R"({"providers":{"x":1},"items":[{"provider":"i"}]})",
       R"({"provider":"i"})"},
      {"first array member decides even when empty", R"({"providers":[],"items":[{"provider":"i"}]})", ""},
      {"data and results", R"({"data":[1]} {"results":[2]})", "1 2"},
      {"object without a list", R"({"provider":"a"})", ""},
      {"scalars ignored", R"("hello" 42 [{"provider":"a"}])", R"({"provider":"a"})"},
      {"empty", "", ""},
      {"blank", " \n\t", ""},
      {"invalid UTF-8 inside a string",
       "[{\"label\":\"Co\xff"
       "dex\"}]",
       "{\"label\":\"Co\uFFFDdex\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Extract(c.text)) << c.name;
}

TEST(ExtractProviders, FailsWhenNoAttemptReadsAnything) {
  std::string got = Extract("fatal: no such command");
  EXPECT_EQ(0u, got.find("error: parse tallymeter json: ")) << got;
  got = Extract("log [unterminated");
  EXPECT_EQ(0u, got.find("error: parse tallymeter json: ")) << got;
}

}  // namespace
}  // namespace glowdeck::tallymeter
