/*
 * Drives CreateAutoConcept against a fake AI service and checks both the answer and the requests
 * that were logged on the way. The fixture starts the service, cans one drawn picture and prepares
 * distinguishable previous pictures; each test cans a direction blueprint and then calls Run. The
 * success tests compare the serialized answer with the order and content of the requests. The
 * failure test runs a table of broken steps and checks the status, code and stage that reach the
 * caller.
 */
#include "aitheme/auto_concept.hpp"

#include <gtest/gtest.h>

#include "aitheme/errors.hpp"
#include "base/encoding.hpp"
#include "testing/fake_ai_service/fake_ai_service.hpp"

namespace glowdeck::aitheme {
namespace {

using glowdeck::testing::FakeAIService;

RGBAImage FlatPicture(int w, int h, uint8_t red) {
  // Four bytes per pixel; the cast widens the product before it is multiplied. The vector starts
  // at zero, so green and blue stay 0 and only red and alpha are written.
  RGBAImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = red;
    img.pixels[i + 3] = 255;
  }
  return img;
}

std::string FlatPNG(int w, int h, uint8_t red) { return EncodePNG(FlatPicture(w, h, red)).value(); }

// Builds a direction answer that passes validation, so a test can break a single field. A static
// blueprint gets an empty animation prompt whatever the caller passes.
Json Blueprint(std::string mode, bool preserve, std::string animation = "the cat blinks slowly") {
  return Json{{"packName", "Cat Cafe"},
              {"title", "Cat Cafe"},
              {"notes", "A cosy cafe."},
              {"artPrompt", "a ginger cat"},
              {"environmentPrompt", "a warm cafe"},
              {"animationMode", mode},
              {"animationPrompt", mode == "static" ? "" : animation},
              {"backgroundColor", "#101010"},
              {"panelColor", "#202020"},
              {"textColor", "#F0E0C0"},
              {"sessionColor", "#FFAA00"},
              {"weeklyColor", "#AA7700"},
              {"progressStyle", "solid"},
              {"borderRadius", 2},
              {"preserveArtwork", preserve}};
}

class AutoConceptTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test goes on without a started
  // service. The pictures use different red values (200, 10, 20, 30), which lets a plain string
  // comparison tell which one ended up in an answer or request.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    endpoint_ = fake_.Endpoint();
    client_ = NewServiceClient(endpoint_);
    drawn_ = FlatPNG(1200, 640, 200);
    fake_.SetCannedImage(drawn_);
    background_png_ = FlatPNG(240, 128, 10);
    composed_png_ = FlatPNG(240, 128, 20);
    sheet_png_ = FlatPNG(64, 16, 30);
  }

  ImageService Service() const { return {*client_, endpoint_}; }

  void Direct(const Json& blueprint) { fake_.SetCannedText("glowdeck_auto_direction", blueprint.dump()); }

  // The two flags decide whether the previous concept carries a composed picture and an animation
  // sheet, which are the optional inputs of the direction request.
  ConceptRequest WithPrevious(bool composed, bool sheet) const {
    ConceptRequest r;
    r.Prompt = "make the cat wave";
    r.Target = "auto";
    PreviousConcept p;
    p.ImageBase64 = background_png_;
    p.ImageContentType = "image/png";
    if (composed) p.ReferenceImageBase64 = composed_png_;
    if (sheet) p.AnimationSheetBase64 = sheet_png_;
    p.Style = record::FromJson<ThemeStyle>(Blueprint("static", false)).value();
    r.Previous = p;
    return r;
  }

  // Decodes the previous pictures before the call, because CreateAutoConcept takes them as bytes
  // next to the request that holds them as base64. A missing picture is passed as an empty string.
  Result<ThemeConcept> Run(const ConceptRequest& r, const Context& ctx = Context::Background()) {
    std::string background;
    std::string sheet;
    if (r.Previous) {
      background = *Base64Decode(r.Previous->ImageBase64);
      if (!r.Previous->AnimationSheetBase64.empty()) sheet = *Base64Decode(r.Previous->AnimationSheetBase64);
    }
    return CreateAutoConcept(ctx, Service(), kKey, background, r, sheet);
  }

  // Goes through the marshalled text rather than the struct, so the tests can also see which keys
  // are left out.
  static Json Answer(const ThemeConcept& c) { return Json::parse(record::Marshal(c).value()); }
  // The user's content parts sit in the second input message, at index 1.
  static Json UserContent(const FakeAIService::Logged& req) { return Json::parse(req.body)["input"][1]["content"]; }

  static constexpr std::string_view kKey = "sk-auto-user-key-00000000";
  FakeAIService fake_;
  ServiceEndpoint endpoint_;
  httpclient::ClientPtr client_;
  std::string drawn_, background_png_, composed_png_, sheet_png_;
};

// The blueprint asks to preserve artwork although there is no previous picture. The flag must be
// dropped and a picture drawn, which gives two requests: the direction and one image.
TEST_F(AutoConceptTest, NewStillConcept) {
  Direct(Blueprint("static", true));
  ConceptRequest r;
  r.Prompt = "a cat cafe";
  r.History = {{"user", "earlier"}};
  r.ReferenceImages = {background_png_};
  auto c = Run(r);
  ASSERT_TRUE(c) << c.error().Message();
  const Json a = Answer(*c);
  EXPECT_EQ(drawn_, a["imageBase64"]);
  EXPECT_EQ("image/png", a["imageContentType"]);
  // The flag was reset to false, and a false value leaves no key in the serialized style.
  EXPECT_FALSE(a["style"].contains("preserveArtwork"));
  for (const char* absent : {"animation", "sceneAnimation", "companions", "artHeight", "sceneMotion"}) {
    EXPECT_FALSE(a.contains(absent)) << absent;
  }

  const auto log = fake_.Requests();
  ASSERT_EQ(2u, log.size());
  const Json body = Json::parse(log[0].body);
  EXPECT_EQ("glowdeck_auto_direction", body["text"]["format"]["name"]);
  const Json& schema = body["text"]["format"]["schema"];
  EXPECT_EQ((Json{"static", "four_frame", "scene_loop"}), schema["properties"]["animationMode"]["enum"]);
  EXPECT_EQ("preserveArtwork", schema["required"].back());
  // History and reference pictures are not sent.
  EXPECT_EQ((Json::array({{{"type", "input_text"}, {"text", "Customer request: a cat cafe"}}})), UserContent(log[0]));
  // No input picture exists, so the image goes to the generations path; the tests with a previous
  // picture see edits instead.
  EXPECT_EQ("/v1/images/generations", log[1].path);
  EXPECT_EQ("1200x640", Json::parse(log[1].body)["size"]);
  // The expected text stops after "this action: " because a static blueprint has an empty
  // animation prompt.
  EXPECT_NE(std::string::npos, Json::parse(log[1].body)["prompt"].get<std::string>().find(
                                   "Setting: a warm cafe. Subject: a ginger cat. If animated later, design a natural "
                                   "resting frame for this action: "));
}

TEST_F(AutoConceptTest, PreservedArtworkByMode) {
  struct Case {
    const char* mode;
    std::string want_image;
    size_t requests;
  };
  // A still keeps the composed picture; a four-frame concept keeps the
  // background and draws only the sprite.
  const Case cases[] = {{"static", composed_png_, 1}, {"four_frame", background_png_, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The log is emptied for each case so that the request count and the indexes below start from
    // zero again.
    fake_.ClearLog();
    Direct(Blueprint(c.mode, true));
    auto concept_answer = Run(WithPrevious(true, true));
    ASSERT_TRUE(concept_answer) << concept_answer.error().Message();
    const Json a = Answer(*concept_answer);
    EXPECT_EQ(c.want_image, a["imageBase64"]);
    EXPECT_EQ(true, a["style"]["preserveArtwork"]);
    const auto log = fake_.Requests();
    ASSERT_EQ(c.requests, log.size());
    const Json content = UserContent(log[0]);
    // Six parts: the customer request, the previous style, then a label and a picture for the
    // composed artwork, and a label and a picture for the animation sheet.
    ASSERT_EQ(6u, content.size());
    EXPECT_TRUE(content[1]["text"].get<std::string>().starts_with("Current design context: {\"packName\":\"Cat Cafe\""));
    EXPECT_EQ("Current composed artwork (background and existing figure together):", content[2]["text"]);
    // The composed picture is sent here even in the four-frame case, whose answer keeps the plain
    // background.
    EXPECT_EQ("data:image/png;base64," + composed_png_, content[3]["image_url"]);
    EXPECT_EQ("Current separate animation identity reference:", content[4]["text"]);
    EXPECT_EQ("data:image/png;base64," + sheet_png_, content[5]["image_url"]);
    if (std::string_view(c.mode) == "four_frame") {
      EXPECT_EQ((Json{{"spriteSheetBase64", drawn_}, {"fps", 4}, {"keyColor", "#FF00FF"}}), a["animation"]);
      EXPECT_FALSE(a.contains("sceneAnimation"));
      EXPECT_EQ("/v1/images/edits", log[1].path);
    } else {
      EXPECT_FALSE(a.contains("animation"));
    }
  }
}

TEST_F(AutoConceptTest, SceneLoopAnswersTheSmallPicture) {
  // The motion is 320 characters long so that a shortened copy in the answer's animationPrompt
  // would fail the comparison below.
  const std::string long_motion(320, 'm');
  // Preservation is off, so the artwork is redrawn and appears in the log as an extra edit
  // request.
  Direct(Blueprint("scene_loop", false));
  fake_.SetCannedText("glowdeck_scene_region", Json{{"x", 100},
                                                    {"y", 50},
                                                    {"width", 20},
                                                    {"height", 20},
                                                    {"motion", long_motion},
                                                    {"feasible", true},
                                                    {"reason", std::string("The cat waves. ") + std::string(kKey)}}
                                                   .dump());
  auto c = Run(WithPrevious(false, false));
  ASSERT_TRUE(c) << c.error().Message();
  // The service drew 1200x640, so 240x128 here proves that the reduced picture is returned and not
  // the drawn one.
  auto small = DecodePNG(c->ImageBase64);
  ASSERT_TRUE(small);
  EXPECT_EQ(240, small->width);
  EXPECT_EQ(128, small->height);
  const Json a = Answer(*c);
  ASSERT_TRUE(a.contains("sceneAnimation"));
  const Json& s = a["sceneAnimation"];
  // The planned 20x20 window at (100, 50) comes back as 44x44 at (88, 38). It grew by 12 on each
  // side and kept its centre at (110, 60).
  EXPECT_EQ((Json{88, 38, 44, 44, 4, 4}), (Json{s["x"], s["y"], s["width"], s["height"], s["fps"], s["frameCount"]}));
  auto sheet = DecodePNG(s["sheetBase64"].get<std::string>());
  ASSERT_TRUE(sheet);
  // The sheet is 88 wide, which is two frames of 44 side by side.
  EXPECT_EQ(88, sheet->width);
  EXPECT_EQ(long_motion, a["style"]["animationPrompt"]);
  // The canned reason ends with the user's key, so this also checks that the key is masked before
  // it reaches the notes.
  EXPECT_EQ("The cat waves. [redacted]", a["style"]["notes"]);
  EXPECT_FALSE(a.contains("animation"));

  const auto log = fake_.Requests();
  // One direction, one artwork, one region plan and two edits for the frames.
  ASSERT_EQ(5u, log.size());
  EXPECT_EQ("/v1/images/edits", log[1].path);  // the artwork, an edit of the previous picture
  EXPECT_EQ("/v1/responses", log[2].path);
  EXPECT_EQ("/v1/images/edits", log[3].path);
  EXPECT_EQ("/v1/images/edits", log[4].path);
}

TEST_F(AutoConceptTest, FailuresCarryTheirStage) {
  struct Case {
    const char* name;
    std::function<void(ConceptRequest&)> setup;
    int status;
    const char* code;
    const char* stage;
  };
  const Case cases[] = {
      {"composed picture not a png",
       [&](ConceptRequest& r) {
         // This is proper base64 of something that is no PNG, so the run fails before the
         // direction request is sent and the canned blueprint goes unused.
         Direct(Blueprint("static", false));
         r.Previous->ReferenceImageBase64 = Base64Encode("not a picture");
       },
       502, "provider_invalid_response", "direction"},
      {"blueprint fails its checks",
       [&](ConceptRequest&) {
         Json b = Blueprint("static", false);
         // Five hex digits still decode as a string, so this reaches ValidateThemeStyle and fails
         // there, not in the JSON decoding.
         b["backgroundColor"] = "#12345";
         Direct(b);
       },
       502, "provider_invalid_response", "direction"},
      {"direction 401",
       [&](ConceptRequest&) { fake_.Script("/v1/responses", {.status = 401, .body = R"({"error":{}})"}); }, 401,
       "provider_auth_failed", "direction"},
      {"artwork 500",
       [&](ConceptRequest&) {
         Direct(Blueprint("static", false));
         fake_.Script("/v1/images/edits", {.status = 500, .body = R"({"error":{}})"});
       },
       502, "provider_unavailable", "artwork"},
      {"sprite 500",
       [&](ConceptRequest&) {
         // Preserving the background leaves the sprite as the only image request, so the scripted
         // 500 has to land on the character step.
         Direct(Blueprint("four_frame", true));
         fake_.Script("/v1/images/edits", {.status = 500, .body = R"({"error":{}})"});
       },
       502, "provider_unavailable", "character"},
      {"region not json",
       [&](ConceptRequest&) {
         // Preserving the artwork skips the image request, so the broken region text is the first
         // thing that can fail after the direction.
         Direct(Blueprint("scene_loop", true));
         fake_.SetCannedText("glowdeck_scene_region", "{");
       },
       502, "provider_invalid_response", "region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because setup may change the request.
    ConceptRequest r = WithPrevious(false, false);
    c.setup(r);
    auto result = Run(r);
    ASSERT_FALSE(result);
    const ErrorAnswer a = ConceptErrorAnswer(result.error());
    EXPECT_EQ(c.status, a.status);
    const Json j = Json::parse(a.json);
    EXPECT_EQ(c.code, j["error"]["code"]);
    EXPECT_EQ(c.stage, j["error"]["stage"]);
  }

  // The context is cancelled before the run starts. The failure must still be reported at the
  // first stage, and cancellation shares the timeout code.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto canceled = Run(WithPrevious(false, false), ctx);
  ASSERT_FALSE(canceled);
  const Json j = Json::parse(ConceptErrorAnswer(canceled.error()).json);
  EXPECT_EQ("provider_timeout", j["error"]["code"]);
  EXPECT_EQ("direction", j["error"]["stage"]);
}

}  // namespace
}  // namespace glowdeck::aitheme
