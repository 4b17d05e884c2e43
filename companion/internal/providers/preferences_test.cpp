/*
 * Runs raw JSON texts through ValidatePreferenceValue against small hand-built descriptors and
 * compares each outcome as one string, then checks how provider setting ids are built and
 * recognised. OfType makes the descriptor and Outcome flattens the result, so a rule is tested by
 * adding one row to the case table. The tests share no state.
 */
#include "providers/preferences.hpp"

#include <gtest/gtest.h>

namespace glowdeck::providers {
namespace {

// The same two options go on whatever the type, so enum rows can accept "30" and refuse "45".
// AllowsDefault stays false, which is why a plain null is refused for these descriptors.
PreferenceDescriptor OfType(std::string_view type) {
  PreferenceDescriptor d;
  d.Type = std::string(type);
  d.Options = {{"0", "Off"}, {"30", "Every 30 seconds"}};
  return d;
}

// "ok:<value>" or "err:<message>".
std::string Outcome(std::string_view raw, const PreferenceDescriptor& d) {
  Result<PreferenceValue> v = ValidatePreferenceValue(raw, d);
  if (!v) return "err:" + v.error().Message();
  switch (v->kind) {
    case PreferenceValue::Kind::kDefault:
      return "ok:default";
    case PreferenceValue::Kind::kBool:
      return v->boolean ? "ok:true" : "ok:false";
    case PreferenceValue::Kind::kInteger:
      return "ok:" + std::to_string(v->integer);
    case PreferenceValue::Kind::kString:
      return "ok:\"" + v->text + "\"";
  }
  // Reached only if kind holds a value outside the enum, since the switch returns for all four
  // kinds.
  return "";
}

TEST(ValidatePreferenceValue, ByType) {
  PreferenceDescriptor defaults = OfType("boolean");
  defaults.AllowsDefault = true;
  PreferenceDescriptor limited = OfType("integer");
  // 5 fails the minimum, 105 fails the maximum although it is a multiple of 5, and 12 is in range
  // but off the step.
  limited.Constraints = PreferenceConstraints{.Min = 10, .Max = 100, .Step = 5};
  PreferenceDescriptor stepped = OfType("duration");
  // With a step and no limits, negative values count too: -14 is -2 times 7 and passes, while 13
  // leaves 6.
  stepped.Constraints = PreferenceConstraints{.Step = 7};

  struct Case {
    std::string raw;
    PreferenceDescriptor d;
    std::string want;  // "err" alone: any decoding error
  };
  const std::vector<Case> cases = {
      {"", OfType("enum"), "err:missing preference value"},
      {"  \n", OfType("enum"), "err:missing preference value"},
      {"null", OfType("enum"), "err:default is not supported"},
      {" null ", defaults, "ok:default"},
      {R"("30")", OfType("enum"), R"(ok:"30")"},
      {R"( "0" )", OfType("enum"), R"(ok:"0")"},
      {R"("45")", OfType("enum"), "err:enum value is not registered"},
      {"30", OfType("enum"), "err"},
      {"true", OfType("action"), "ok:true"},
      {"false", OfType("action"), "err:action requires true"},
      {R"("true")", OfType("action"), "err:action requires true"},
      {R"("x")", OfType("secret"), R"(ok:"x")"},
      {"1", OfType("string"), "err"},
      {"false", OfType("boolean"), "ok:false"},
      {R"("true")", OfType("boolean"), "err"},
      {"1", OfType("boolean"), "err"},
      {"42", OfType("integer"), "ok:42"},
      {R"("-42")", OfType("integer"), "ok:-42"},
      {"4.5", OfType("integer"), "err"},
      {"1e3", OfType("integer"), "err"},
      {R"("abc")", OfType("integer"), "err"},
      {"9223372036854775808", OfType("integer"), "err"},
      {"5", limited, "err:value is below minimum"},
      {"105", limited, "err:value is above maximum"},
      {"12", limited, "err:value does not match step"},
      {"15", limited, "ok:15"},
      {"-14", stepped, "ok:-14"},
      {"13", stepped, "err:value does not match step"},
      {"true", OfType("colour"), R"(err:unsupported preference type "colour")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.Type + " " + c.raw);
    const std::string got = Outcome(c.raw, c.d);
    if (c.want == "err") {
      // Only the prefix is compared, so a change in the decoder's wording does not break these
      // rows.
      EXPECT_TRUE(got.starts_with("err:")) << got;
    } else {
      EXPECT_EQ(c.want, got);
    }
  }
}

TEST(ProviderPreferenceID, Form) {
  EXPECT_EQ("tallymeter.providers.codex.enabled", ProviderPreferenceID("codex"));
  // An id with an unknown provider still passes, because only the prefix and suffix form is
  // judged.
  EXPECT_TRUE(IsProviderPreferenceID("tallymeter.providers.nosuch.enabled"));
  EXPECT_FALSE(IsProviderPreferenceID("tallymeter.providers.codex"));
  EXPECT_FALSE(IsProviderPreferenceID("glowdeck.display.rotateSeconds"));
}

}  // namespace
}  // namespace glowdeck::providers
