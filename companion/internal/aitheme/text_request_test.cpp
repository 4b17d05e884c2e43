/*
 * Covers the blueprint checks, the schema, the extraction of reply text and the whole exchange
 * with a fake AI service. The first three call their functions directly, mostly from tables of
 * cases. StructuredReplyTest starts the fake service for each test, sends requests through a real
 * client and then reads the service's log to see what was sent and how often. The recorded output
 * budgets show whether a retry took place: 2048 alone means one request, 2048 and 4096 mean two.
 */
#include "aitheme/text_request.hpp"

#include <gtest/gtest.h>

#include "aitheme/errors.hpp"
#include "aitheme/service_client.hpp"

#include <functional>
#include "testing/fake_ai_service/fake_ai_service.hpp"

namespace glowdeck::aitheme {
namespace {

using glowdeck::testing::FakeAIService;

// Passes all checks, so a case that changes one field fails for that field alone. AnimationPrompt
// stays empty because the mode is "static", and the colours mix upper and lower case to show that
// both are accepted.
ThemeStyle GoodStyle() {
  ThemeStyle s;
  s.PackName = "Night Owl";
  s.Title = "Owl";
  s.Notes = "Calm night scene.";
  s.ArtPrompt = "an owl on a branch";
  s.EnvironmentPrompt = "moonlit forest";
  s.AnimationMode = "static";
  s.BackgroundColor = "#101820";
  s.PanelColor = "#aAbBcC";
  s.TextColor = "#FFFFFF";
  s.SessionColor = "#00ff00";
  s.WeeklyColor = "#123456";
  s.ProgressStyle = "solid";
  s.BorderRadius = 4;
  return s;
}

TEST(ValidateThemeStyleTest, Table) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the good style, so changes do not carry over from one case to the
    // next.
    std::function<void(ThemeStyle&)> change;
    const char* want;  // "" passes
  };
  // Lengths sit at a limit or one past it. The title of nine "a" and nine "é" has 27 bytes but 18
  // characters, and passes only because characters are counted. The case with empty notes and a
  // pack name of 49 breaks two rules and pins which one is reported first.
  const Case cases[] = {
      {"good", [](ThemeStyle&) {}, ""},
      {"blank title", [](ThemeStyle& s) { s.Title = " \t"; }, "blueprint_missing_fields"},
      {"empty environment", [](ThemeStyle& s) { s.EnvironmentPrompt = ""; }, "blueprint_missing_fields"},
      {"missing beats long", [](ThemeStyle& s) { s.Notes = ""; s.PackName = std::string(49, 'p'); },
       "blueprint_missing_fields"},
      {"title 18 characters", [](ThemeStyle& s) { s.Title = std::string(9, 'a') + "ééééééééé"; }, ""},
      {"title 19 characters", [](ThemeStyle& s) { s.Title = std::string(19, 'a'); }, "blueprint_fields_too_large"},
      {"pack name 49", [](ThemeStyle& s) { s.PackName = std::string(49, 'p'); }, "blueprint_fields_too_large"},
      {"notes 301", [](ThemeStyle& s) { s.Notes = std::string(301, 'n'); }, "blueprint_fields_too_large"},
      {"art 1001", [](ThemeStyle& s) { s.ArtPrompt = std::string(1001, 'a'); }, "blueprint_fields_too_large"},
      {"five digits", [](ThemeStyle& s) { s.PanelColor = "#12345"; }, "blueprint_invalid_color"},
      {"no hash", [](ThemeStyle& s) { s.WeeklyColor = "123456"; }, "blueprint_invalid_color"},
      {"not hex", [](ThemeStyle& s) { s.TextColor = "#12345G"; }, "blueprint_invalid_color"},
      {"progress", [](ThemeStyle& s) { s.ProgressStyle = "dots"; }, "blueprint_invalid_progress_style"},
      {"mode", [](ThemeStyle& s) { s.AnimationMode = "video"; }, "blueprint_invalid_animation_mode"},
      {"scene loop without prompt", [](ThemeStyle& s) { s.AnimationMode = "scene_loop"; },
       "blueprint_missing_animation_prompt"},
      {"four frame blank prompt", [](ThemeStyle& s) { s.AnimationMode = "four_frame"; s.AnimationPrompt = "  "; },
       "blueprint_missing_animation_prompt"},
      {"static with a blank", [](ThemeStyle& s) { s.AnimationPrompt = " "; }, "blueprint_static_animation_prompt"},
      {"prompt 301", [](ThemeStyle& s) { s.AnimationMode = "four_frame"; s.AnimationPrompt = std::string(301, 'm'); },
       "blueprint_animation_prompt_too_large"},
      {"four frame ok", [](ThemeStyle& s) { s.AnimationMode = "four_frame"; s.AnimationPrompt = "flaps"; }, ""},
      {"radius 8", [](ThemeStyle& s) { s.BorderRadius = 8; }, "blueprint_invalid_radius"},
      {"radius -1", [](ThemeStyle& s) { s.BorderRadius = -1; }, "blueprint_invalid_radius"},
      {"radius 0", [](ThemeStyle& s) { s.BorderRadius = 0; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThemeStyle s = GoodStyle();
    c.change(s);
    auto st = ValidateThemeStyle(s);
    // A passing style is turned into an empty string, so one comparison serves both outcomes.
    EXPECT_EQ(c.want, st ? "" : st.error().Message());
  }
}

TEST(ThemeStyleSchemaTest, ListsEveryFieldRequiredAndNoExtras) {
  Json s = ThemeStyleSchema();
  EXPECT_EQ(false, s["additionalProperties"]);
  EXPECT_EQ(14u, s["required"].size());
  // Positions count here: "required" is an array and keeps its order, while the properties object
  // is sorted by name.
  EXPECT_EQ("packName", s["required"][0]);
  EXPECT_EQ("borderRadius", s["required"][13]);
  // Together with the count of 14 below, this shows that no property is left out of "required".
  for (const auto& name : s["required"]) EXPECT_TRUE(s["properties"].contains(name.get<std::string>())) << name;
  EXPECT_EQ(14u, s["properties"].size());
  EXPECT_EQ(Json({"static", "four_frame"}), s["properties"]["animationMode"]["enum"]);
  EXPECT_FALSE(s["properties"].contains("preserveArtwork"));
  // 240 wide less the smallest region width of 8.
  EXPECT_EQ(232, SceneMotionSchema()["properties"]["x"]["maximum"]);
}

// An answer with the text "ok" and beside it arrays nested n deep (the
// answer object itself is one level more).
std::string TextAnswerNested(int n) {
  // The text comes first and the nesting after it, so a failure shows that the whole body must
  // decode before any text is taken. With n 999 the depth is 1000 and is accepted; with n 1000 it
  // is 1001 and is refused.
  return R"({"output":[{"content":[{"type":"output_text","text":"ok"}]}],"pad":)" + std::string(n, '[') +
         std::string(n, ']') + "}";
}

TEST(ExtractOpenAITextTest, Table) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // null: malformed
  };
  // The first case walks past an item without content and a refusal, takes the first output_text
  // and ignores the second. Its text is JSON inside a JSON string, so the expected value has the
  // escapes removed.
  const Case cases[] = {
      {"first output text",
       R"({"output":[{"type":"reasoning"},{"content":[{"type":"refusal","text":"no"},{"type":"output_text","text":"{\"a\":1}"},{"type":"output_text","text":"second"}]}]})",
       R"({"a":1})"},
      {"none", R"({"output":[{"content":[{"type":"refusal","text":"no"}]}]})", nullptr},
      {"no output", R"({"status":"completed"})", nullptr},
      {"not json", "<html>", nullptr},
      {"nested 1000 deep beside the text", TextAnswerNested(999), "ok"},
      {"nested 1001 deep beside the text", TextAnswerNested(1000), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExtractOpenAIText(c.body);
    if (c.want) {
      // Ends the test on failure, so the result is not dereferenced when it holds an error.
      ASSERT_TRUE(r);
      EXPECT_EQ(c.want, *r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ("provider_malformed_response", r.error().Message());
    }
  }
}

// Each test gets its own running fake service, with a canned reply for the schema name
// "theme_style" that is used when no answer has been scripted. Tests script answers for the
// request path, call Ask and then look at the log.
class StructuredReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    endpoint_ = fake_.Endpoint();
    client_ = NewServiceClient(endpoint_);
    fake_.SetCannedText("theme_style", R"({"packName":"Night Owl"})");
  }

  Result<std::string> Ask() {
    // The byte ff is never valid in UTF-8, so each call also exercises the replacement of invalid
    // text in the request body.
    Json user = Json::array({{{"type", "input_text"}, {"text", std::string("make it \xff blue")}}});
    return StructuredAIReply(Context::Background(), *client_, endpoint_.URL(kPathResponses), "sk-user-key-000000",
                             "You plan themes.", ThemeStyleSchema(), user, "theme_style");
  }

  // One entry per logged request, in the order of the log, which makes both the number of attempts
  // and their budgets visible.
  std::vector<int> Budgets() {
    std::vector<int> out;
    for (const auto& r : fake_.Requests()) out.push_back(Json::parse(r.body)["max_output_tokens"].get<int>());
    return out;
  }

  // Declared before the client and therefore destroyed after it, so the service outlives the
  // client that talks to it.
  FakeAIService fake_;
  ServiceEndpoint endpoint_;
  httpclient::ClientPtr client_;
};

TEST_F(StructuredReplyTest, SendsTheOneFormatAndReturnsTheText) {
  auto r = Ask();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(R"({"packName":"Night Owl"})", *r);
  auto log = fake_.Requests();
  // A finished first answer must not lead to a second request.
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("/v1/responses", log[0].path);
  EXPECT_EQ("application/json", log[0].content_type);
  Json body = Json::parse(log[0].body);
  EXPECT_EQ("gpt-5.6-terra", body["model"]);
  EXPECT_EQ(false, body["store"]);
  EXPECT_EQ(2048, body["max_output_tokens"]);
  EXPECT_EQ("system", body["input"][0]["role"]);
  EXPECT_EQ("You plan themes.", body["input"][0]["content"][0]["text"]);
  // Invalid bytes of outside text go out replaced, never thrown on.
  EXPECT_EQ("make it \uFFFD blue", body["input"][1]["content"][0]["text"]);
  EXPECT_EQ("json_schema", body["text"]["format"]["type"]);
  EXPECT_EQ("theme_style", body["text"]["format"]["name"]);
  EXPECT_EQ(true, body["text"]["format"]["strict"]);
  // Compares the parsed schema as a whole, so a property lost or changed while writing the body
  // would show up here.
  EXPECT_EQ(ThemeStyleSchema(), body["text"]["format"]["schema"]);
}

TEST_F(StructuredReplyTest, FailuresTable) {
  std::string exact = R"({"status":"completed","output":[{"content":[{"type":"output_text","text":"ok"}]}]})";
  // Pads with spaces up to exactly 131072 bytes. JSON allows trailing whitespace, so the body
  // still parses and only its size is being tested.
  exact.append(kTextAnswerBytes - exact.size(), ' ');
  struct Case {
    const char* name;
    // Scripted in order for the one path. With a single incomplete answer, the retry gets the
    // canned reply and succeeds.
    std::vector<FakeAIService::Answer> answers;
    const char* want;  // "" succeeds
    std::vector<int> budgets;
  };
  // The budgets tell apart failures that share a name: an answer cut short twice and an HTML page
  // both end as malformed, but only the first was asked again. The deeply nested case names
  // max_output_tokens as its reason and still gets no retry, because the body fails to parse
  // before its status is read.
  const Case cases[] = {
      {"incomplete once", {{.incomplete = true}}, "", {2048, 4096}},
      {"incomplete twice", {{.incomplete = true}, {.incomplete = true}}, "provider_malformed_response", {2048, 4096}},
      {"incomplete other reason",
       {{.body = R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})"}},
       "provider_malformed_response", {2048}},
      {"html 500", {{.status = 500, .body = "<html>x</html>", .content_type = "text/html"}},
       "provider_malformed_response", {2048}},
      {"json 401", {{.status = 401, .body = R"({"error":{}})"}}, "provider_status_401", {2048}},
      {"one byte over", {{.body = exact + " "}}, "provider_response_too_large", {2048}},
      {"exactly the limit", {{.body = exact}}, "", {2048}},
      {"not json", {{.body = "[1,2"}}, "provider_malformed_response", {2048}},
      {"cut short but nested 1001 deep",
       {{.body = R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"pad":)" +
                 std::string(1000, '[') + std::string(1000, ']') + "}"}},
       "provider_malformed_response", {2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, Budgets would also list the requests of earlier cases.
    fake_.ClearLog();
    for (const auto& a : c.answers) fake_.Script("/v1/responses", a);
    auto r = Ask();
    EXPECT_EQ(c.want, r ? "" : r.error().Message());
    EXPECT_EQ(c.budgets, Budgets());
  }
  // The second cut-short answer carries its reason.
  fake_.Script("/v1/responses", {.incomplete = true});
  // Scripted twice because the first cut-short answer is retried; the error checked below comes
  // from the second.
  fake_.Script("/v1/responses", {.incomplete = true});
  auto r = Ask();
  ASSERT_FALSE(r);
  const auto* d = As<DiagnosticError>(r.error());
  ASSERT_NE(nullptr, d);
  // The service's own reason follows the fixed text, and it comes through SafeReason unchanged
  // here.
  EXPECT_EQ("OpenAI returned an incomplete response: max_output_tokens", d->reason());
  EXPECT_EQ("", d->stage());
  EXPECT_FALSE(d->assessment());
  // The answer built for the outside has status 502 and says provider_invalid_response, while the
  // error itself is named provider_malformed_response.
  EXPECT_EQ(502, ConceptErrorAnswer(r.error()).status);
  EXPECT_NE(std::string::npos, ConceptErrorAnswer(r.error()).json.find("provider_invalid_response"));
}

}  // namespace
}  // namespace glowdeck::aitheme
