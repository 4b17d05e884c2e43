/*
 * Drives companion concepts end to end against a fake AI service, then compares the returned
 * concept with the log of requests that led to it. Each fixture test cans a plan, runs the concept
 * and reads the log by position: the plan request comes first, then a background if one is drawn,
 * then the sheets in plan order with a repair right after the sheet it replaces. The canned plan
 * and picture stay in force until replaced, so a test that loops must clear the log and plan anew
 * on each pass. The last table needs no service and checks the validation of earlier companions
 * directly.
 */
#include "aitheme/companions.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "aitheme/errors.hpp"
#include "base/encoding.hpp"
#include "testing/fake_ai_service/fake_ai_service.hpp"

namespace glowdeck::aitheme {
namespace {

using glowdeck::testing::FakeAIService;

// A 4x2 sheet of square cells on magenta, each with one figure in the
// middle (accepted by the sheet check), or all white (rejected).
std::string PoseSheet(bool good) {
  // Cells of 160 make a 640x320 sheet, the same 2:1 shape as the 1536x768 sheet asked of the
  // service.
  const int cell = 160;
  RGBAImage img{4 * cell, 2 * cell, std::vector<uint8_t>(static_cast<size_t>(8) * cell * cell * 4)};
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
      const int cx = x % cell;
      const int cy = y % cell;
      // The figure fills 40 to 119 both ways, an 80 pixel square with 40 pixels of matte on every
      // side, so no figure touches its cell's edge or its neighbour.
      const bool figure = cx >= 40 && cx < 120 && cy >= 40 && cy < 120;
      // A good sheet has a green figure on pure magenta. A bad one is white throughout, which is
      // why the repair test expects the complaint about background #ffffff in frame 1.
      const uint8_t r = good ? (figure ? 40 : 255) : 255;
      const uint8_t g = good ? (figure ? 120 : 0) : 255;
      const uint8_t b = good ? (figure ? 60 : 255) : 255;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
  return EncodePNG(img).value();
}

// Sets every byte to 90, alpha included. That is enough where a test needs a readable PNG of known
// size and does not look at its content.
std::string FlatPNG(int w, int h) {
  return EncodePNG(RGBAImage{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 90)}).value();
}

// A static style carries an empty animation prompt, the other modes a filled one. preserveArtwork
// is true throughout, so a test can see when the concept overrides what the plan said.
Json Style(std::string mode) {
  return Json{{"packName", "Pets"},
              {"title", "Pets"},
              {"notes", "Two pets."},
              {"artPrompt", "a cosy room"},
              {"environmentPrompt", "a cosy room with a rug"},
              {"animationMode", mode},
              {"animationPrompt", mode == "static" ? "" : "they play"},
              {"backgroundColor", "#101010"},
              {"panelColor", "#202020"},
              {"textColor", "#F0E0C0"},
              {"sessionColor", "#FFAA00"},
              {"weeklyColor", "#AA7700"},
              {"progressStyle", "segments"},
              {"borderRadius", 0},
              {"preserveArtwork", true}};
}

// The speed is fixed at 4 while Earlier uses 2, so a planned figure differs from its earlier self
// even at the same place and size.
Json Pet(std::string id, int x, int y, int size, bool reuse = false) {
  return Json{{"id", id},       {"x", x},         {"y", y},
              {"size", size},   {"fps", 4},       {"reuse", reuse},
              {"subject", "a cat"}, {"motion", "it naps"}};
}

// The defaults give a valid plan for a 128 pixel high picture with usage off. A case changes just
// the argument it is about.
std::string Direction(Json companions, bool full = false, bool show = false, bool omit = false,
                      std::string mode = "four_frame") {
  return Json{{"style", Style(mode)},
              {"companions", companions},
              {"fullScreen", full},
              {"showUsage", show},
              {"omitUsageByRequest", omit}}
      .dump();
}

// Holds one running fake service per test, with a real client pointed at it, so the requests are
// built, sent and parsed as usual.
class CompanionConceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake must run before its endpoint is read, and the client is built from that endpoint.
    ASSERT_TRUE(fake_.Start());
    endpoint_ = fake_.Endpoint();
    client_ = NewServiceClient(endpoint_);
    good_ = PoseSheet(true);
    bad_ = PoseSheet(false);
    // An image request without a scripted answer gets this picture, background requests included.
    // The tests therefore tell backgrounds from sheets by path and size, not by the picture
    // returned.
    fake_.SetCannedImage(good_);
    // 240x128 is the size of a picture that is not full-screen, so a plan of that kind can keep
    // it.
    background_ = FlatPNG(240, 128);
  }

  ImageService Service() const { return {*client_, endpoint_}; }

  // Answers are canned under the schema name, so this one reaches the plan request and leaves the
  // image requests alone.
  void Plan(std::string direction) { fake_.SetCannedText("glowdeck_companion_direction", std::move(direction)); }

  // Builds a refinement of an existing concept. The sheet argument fills the older single-sheet
  // field, and usage was off before, which the plan request has to repeat to the service.
  ConceptRequest Refining(std::vector<Companion> companions, std::string sheet = "") const {
    ConceptRequest r;
    r.Prompt = "make the cat orange";
    r.Target = "companions";
    PreviousConcept p;
    p.ImageBase64 = background_;
    p.ImageContentType = "image/png";
    p.AnimationSheetBase64 = std::move(sheet);
    p.Style = record::FromJson<ThemeStyle>(Style("four_frame")).value();
    p.Companions = std::move(companions);
    p.ShowsUsage = false;
    r.Previous = p;
    return r;
  }

  // With x at 10 this matches the place and size of the pet-1 planned in the fallback tests; the
  // speed of 2 is what differs.
  Companion Earlier(std::string id, int x) const {
    return Companion{id, x, 40, 48, 2, 8, "#FF00FF", earlier_sheet_, false};
  }

  // Hands over the decoded bytes of the previous picture, or an empty string for a new design, as
  // CreateCompanionConcept expects from its caller.
  Result<ThemeConcept> Run(const ConceptRequest& r) {
    std::string background = r.Previous ? *Base64Decode(r.Previous->ImageBase64) : "";
    return CreateCompanionConcept(Context::Background(), Service(), kKey, background, r);
  }

  // Goes through the record writer, so the checks see field names and left-out fields as they
  // stand in the JSON, not just the C++ values.
  static Json Answer(const ThemeConcept& c) { return Json::parse(record::Marshal(c).value()); }

  static constexpr std::string_view kKey = "sk-companion-key-0000000";
  // Declared before the client and therefore destroyed after it, so the client never outlives the
  // service it talks to.
  FakeAIService fake_;
  ServiceEndpoint endpoint_;
  httpclient::ClientPtr client_;
  std::string good_, bad_, background_;
  // Has the same pixels as good_, so comparing sheets alone cannot tell an earlier one from a new
  // one. Tests rely on the Reuse flag, or have the service return bad_.
  std::string earlier_sheet_ = PoseSheet(true);
};

TEST_F(CompanionConceptTest, NewDesignShowsUsageUnlessAScreensaver) {
  for (std::string usage : {"", "screensaver"}) {
    SCOPED_TRACE(usage);
    // The fake lives through both passes; without this the counts and positions below would
    // include the first pass.
    fake_.ClearLog();
    Plan(Direction(Json::array({Pet("pet-1", 10, 40, 48)})));
    ConceptRequest r;
    r.Prompt = "a cat";
    r.Usage = usage;
    auto c = Run(r);
    ASSERT_TRUE(c) << c.error().Message();
    const Json a = Answer(*c);
    // The plan says showUsage false both times, so the result here follows the request's usage:
    // shown for a live theme, hidden for a screensaver.
    const bool shows = usage.empty();
    EXPECT_EQ(128, a["artHeight"]);
    // Read with a fallback because a false flag may be left out of the JSON altogether.
    EXPECT_EQ(shows, a.value("showUsage", false));
    EXPECT_EQ(!shows, a.value("hideUsage", false));
    // The plan asked to preserve the artwork, but a new design has none to preserve.
    EXPECT_FALSE(a["style"].contains("preserveArtwork"));
    ASSERT_EQ(1u, a["companions"].size());
    // Compares the whole object. The frame count, key colour and sheet are not in the plan, so the
    // concept has to add them.
    EXPECT_EQ((Json{{"id", "pet-1"}, {"x", 10}, {"y", 40}, {"size", 48}, {"fps", 4}, {"frameCount", 8},
                    {"keyColor", "#FF00FF"}, {"sheetBase64", good_}, {"reuse", false}}),
              a["companions"][0]);
    EXPECT_FALSE(a.contains("animation"));
    const auto log = fake_.Requests();
    ASSERT_EQ(3u, log.size());
    const Json body = Json::parse(log[0].body);
    EXPECT_EQ("glowdeck_companion_direction", body["text"]["format"]["name"]);
    EXPECT_EQ((Json::array({{{"type", "input_text"}, {"text", "Customer request: a cat"}},
                            {{"type", "input_text"}, {"text", "Design usage: " + usage + " (empty means live theme)"}}})),
              body["input"][1]["content"]);
    EXPECT_EQ("/v1/images/generations", log[1].path);
    // Five times the 240x128 picture: 240 x 5 = 1200 and 128 x 5 = 640.
    EXPECT_EQ("1200x640", Json::parse(log[1].body)["size"]);
    EXPECT_EQ("/v1/images/generations", log[2].path);
    const Json sheet_request = Json::parse(log[2].body);
    // Four columns and two rows of square cells, 1536 / 4 = 768 / 2 = 384 pixels each.
    EXPECT_EQ("1536x768", sheet_request["size"]);
    EXPECT_TRUE(sheet_request["prompt"].get<std::string>().starts_with(
        "Draw only the subject, in the pixel-art style, palette and lighting of this setting, and none of the setting "
        "itself: a cosy room with a rug. Create ONE sprite sheet with EXACTLY EIGHT"));
  }
}

TEST_F(CompanionConceptTest, PlanChecksTable) {
  struct Case {
    const char* name;
    std::string direction;
    bool ok;
  };
  // A square covers x to x + size - 1. With size 40 at 0 it ends at 39, so a second one at 39
  // shares a line and fails, while one at 40 only touches and passes. At y 100 the square needs
  // 140 rows, too many for a 128 picture but not for a full-screen 240. The mirrored pairs catch
  // an overlap test that looks in one direction only.
  const Case cases[] = {
      {"pet-2 reused without an earlier pet-2", Direction(Json::array({Pet("pet-2", 0, 0, 40, true)})), false},
      {"squares sharing a pixel row", Direction(Json::array({Pet("pet-1", 0, 0, 40), Pet("pet-2", 30, 39, 40)})),
       false},
      {"squares touching edge to edge", Direction(Json::array({Pet("pet-1", 0, 0, 40), Pet("pet-2", 40, 0, 40)})),
       true},
      // The same pairs with the second square on the other side.
      {"squares sharing a pixel row, second above",
       Direction(Json::array({Pet("pet-1", 30, 39, 40), Pet("pet-2", 0, 0, 40)})), false},
      {"squares sharing a pixel column, second left",
       Direction(Json::array({Pet("pet-1", 39, 30, 40), Pet("pet-2", 0, 0, 40)})), false},
      {"squares touching edge to edge, second left",
       Direction(Json::array({Pet("pet-1", 40, 0, 40), Pet("pet-2", 0, 0, 40)})), true},
      {"squares touching top to bottom, second above",
       Direction(Json::array({Pet("pet-1", 0, 40, 40), Pet("pet-2", 0, 0, 40)})), true},
      {"below a 128 picture", Direction(Json::array({Pet("pet-1", 0, 100, 40)})), false},
      {"the same in a full-screen plan", Direction(Json::array({Pet("pet-1", 0, 100, 40)}), true), true},
      {"same id twice", Direction(Json::array({Pet("pet-1", 0, 0, 20), Pet("pet-1", 100, 0, 20)})), false},
      {"size 81", Direction(Json::array({Pet("pet-1", 0, 0, 81)})), false},
      {"static with a companion", Direction(Json::array({Pet("pet-1", 0, 0, 40)}), false, false, false, "static"),
       false},
      {"four_frame with none", Direction(Json::array()), false},
      {"static with none", Direction(Json::array(), false, false, false, "static"), true},
      {"scene_loop", Direction(Json::array({Pet("pet-1", 0, 0, 40)}), false, false, false, "scene_loop"), false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearLog();
    Plan(c.direction);
    ConceptRequest r;
    r.Prompt = "pets";
    auto got = Run(r);
    EXPECT_EQ(c.ok, got.has_value());
    if (!got) {
      const ErrorAnswer a = ConceptErrorAnswer(got.error());
      EXPECT_EQ(502, a.status);
      EXPECT_EQ("provider_invalid_response", Json::parse(a.json)["error"]["code"]);
      EXPECT_EQ("direction", Json::parse(a.json)["error"]["stage"]);
      // A refused plan stops the concept before any picture is asked for.
      EXPECT_EQ(1u, fake_.RequestCount());
    }
  }
}

TEST_F(CompanionConceptTest, RejectedSheetsFallBackOrLeaveTheFigureOut) {
  // pet-1 existed: it keeps its earlier sheet. pet-2 is new: it is left out.
  fake_.SetCannedImage(bad_);
  Plan(Direction(Json::array({Pet("pet-1", 10, 40, 48), Pet("pet-2", 100, 40, 48)})));
  auto c = Run(Refining({Earlier("pet-1", 10)}));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(1u, c->Companions.size());
  EXPECT_EQ("pet-1", c->Companions[0].ID);
  EXPECT_TRUE(c->Companions[0].Reuse);
  EXPECT_EQ(earlier_sheet_, c->Companions[0].SheetBase64);
  EXPECT_EQ(background_, c->ImageBase64);  // kept: no background request

  const auto log = fake_.Requests();
  // One plan, then two tries for each of the two figures.
  ASSERT_EQ(5u, log.size());
  const Json content = Json::parse(log[0].body)["input"][1]["content"];
  EXPECT_EQ("The current design shows the usage readouts: false. Keep showUsage at that value unless the customer "
            "asks to add or remove them.",
            content[2]["text"]);
  EXPECT_EQ("Current BACKGROUND layer, 240x128:", content[4]["text"]);
  // The label gives the earlier speed of 2, not the planned 4, because it is written before the
  // plan exists.
  EXPECT_EQ("Existing pet-1: x=10 y=40 size=48 fps=2; keep this ID for this subject. All eight poses:",
            content[6]["text"]);
  // pet-1 is an edit of its earlier sheet, pet-2 a generation; each repaired once.
  EXPECT_EQ("/v1/images/edits", log[1].path);
  EXPECT_EQ("/v1/images/edits", log[2].path);
  // The repair prompt quotes the sheet check's own message. An edit is sent as multipart, so the
  // text is searched for in the raw body instead of being parsed as JSON.
  EXPECT_NE(std::string::npos,
            log[2].body.find("REPAIR: The previous output was rejected: frame 1: background #ffffff is neither alpha "
                             "nor a magenta matte. Return ONLY an isolated sprite sheet"));
  EXPECT_EQ("/v1/images/generations", log[3].path);
  EXPECT_EQ("/v1/images/generations", log[4].path);
}

TEST_F(CompanionConceptTest, RepairedSheetIsKept) {
  // Meant for the first sheet only; the repair then gets the canned good picture. The answer needs
  // exactly one object in its data array to be read at all.
  FakeAIService::Answer first{.body = Json{{"data", {{{"b64_json", bad_}}}}}.dump()};
  fake_.Script("/v1/images/generations", first);
  Plan(Direction(Json::array({Pet("pet-2", 100, 40, 48)})));
  auto c = Run(Refining({}));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(1u, c->Companions.size());
  EXPECT_EQ(good_, c->Companions[0].SheetBase64);
  EXPECT_FALSE(c->Companions[0].Reuse);
  // The plan, the rejected sheet and its repair; the background is kept and costs no request.
  EXPECT_EQ(3u, fake_.RequestCount());
}

TEST_F(CompanionConceptTest, FullScreenRedrawsAndLegacyReferenceIsUsed) {
  // A full-screen plan over a 240x128 background cannot keep it; the legacy
  // sheet is pet-1's identity even though pet-1 asks for reuse.
  Plan(Direction(Json::array({Pet("pet-1", 10, 150, 48, true)}), true, true));
  // Far from a valid pose sheet in shape, which does not matter here: it is sent as a reference
  // and is not used as the result.
  const std::string legacy = FlatPNG(64, 16);
  auto c = Run(Refining({}, legacy));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(240, c->ArtHeight);
  EXPECT_FALSE(c->Style.PreserveArtwork);
  ASSERT_EQ(1u, c->Companions.size());
  EXPECT_FALSE(c->Companions[0].Reuse);
  const auto log = fake_.Requests();
  ASSERT_EQ(3u, log.size());
  // A generation, not an edit: the old 240x128 picture is not sent along.
  EXPECT_EQ("/v1/images/generations", log[1].path);
  const std::string prompt = Json::parse(log[1].body)["prompt"];
  EXPECT_EQ("1024x1024", Json::parse(log[1].body)["size"]);
  EXPECT_TRUE(prompt.starts_with("Create only ONE beautiful STATIC BACKGROUND illustration, front-on square 1:1 "
                                 "composition for a 240x240 pixel-art display."));
  EXPECT_TRUE(prompt.ends_with("Keep the lower half calm and fairly dark: light text is drawn over it."));
  EXPECT_EQ("/v1/images/edits", log[2].path);
  // Multipart carries the picture as raw bytes, so the decoded form is what must appear in the
  // body.
  EXPECT_NE(std::string::npos, log[2].body.find(*Base64Decode(legacy)));
  EXPECT_NE(std::string::npos, log[2].body.find("The supplied existing sprite sheet is the identity reference."));
}

TEST_F(CompanionConceptTest, DeadlineDuringSheetsKeepsTheConceptButCancellationEndsIt) {
  // The concept's own deadline passing while pet-1's sheet is drawn: pet-1
  // keeps its earlier sheet, pet-2 is never asked for and left out. The page
  // going away instead ends the concept.
  struct Case {
    const char* name;
    Error cause;
    bool ok;
  };
  // Both cases take the same path and differ in the cause given to the context, which alone
  // decides between falling back and failing.
  const Case cases[] = {{"deadline", DeadlineExceeded(), true}, {"cancelled", ContextCanceled(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearLog();
    Plan(Direction(Json::array({Pet("pet-1", 10, 40, 48), Pet("pet-2", 100, 40, 48)})));
    // Holds back the answer to the edit request, so the context ends while pet-1's sheet is still
    // being drawn.
    std::promise<void> release;
    fake_.Script("/v1/images/edits", {.release = release.get_future().share()});
    // Cancelling with a chosen cause stands in for a deadline passing, so the test need not wait
    // for the real limit.
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    const ConceptRequest r = Refining({Earlier("pet-1", 10)});
    auto running = std::async(std::launch::async, [&, ctx = ctx] {
      return CreateCompanionConcept(ctx, Service(), kKey, *Base64Decode(r.Previous->ImageBase64), r);
    });
    bool held = false;
    // Waits up to 600 x 50 ms, 30 seconds, for the second request. Cancelling earlier could hit
    // the plan step and test something else.
    for (int i = 0; i < 600 && !held; ++i) {
      held = fake_.RequestCount() >= 2;
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held);
    cancel(c.cause);
    // Taken before the answer is released, so the concept can only have ended through its context.
    auto got = running.get();
    release.set_value();
    // The plan and the held edit: neither a repair nor a request for pet-2 follows once the
    // context is done.
    EXPECT_EQ(2u, fake_.RequestCount());
    if (!c.ok) {
      ASSERT_FALSE(got);
      const Json j = Json::parse(ConceptErrorAnswer(got.error()).json);
      EXPECT_EQ("provider_timeout", j["error"]["code"]);
      EXPECT_EQ("frames", j["error"]["stage"]);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(1u, got->Companions.size());
    EXPECT_EQ("pet-1", got->Companions[0].ID);
    EXPECT_TRUE(got->Companions[0].Reuse);
    EXPECT_EQ(earlier_sheet_, got->Companions[0].SheetBase64);
  }
}

TEST(ValidatePreviousCompanionsTest, Table) {
  const std::string sheet = FlatPNG(8, 4);
  const Companion good{"pet-1", 0, 0, 80, 8, 8, "#FF00FF", sheet, false};
  // Changes one field of a copy, so a refused case can be refused for that field alone.
  auto with = [&](std::function<void(Companion&)> f) {
    Companion c = good;
    f(c);
    return std::vector<Companion>{c};
  };
  Companion second = good;
  second.ID = "pet-2";
  struct Case {
    const char* name;
    std::vector<Companion> list;
    bool ok;
  };
  // The corner case passes because 160 + 80 = 240 just reaches the edge, while 161 + 80 = 241 is
  // past it. The last case is well-formed base64, so it is the content that gets it refused.
  const Case cases[] = {
      {"none", {}, true},
      {"two", {good, second}, true},
      {"at the display's corner", with([](Companion& c) { c.X = 160; c.Y = 160; }), true},
      {"three", {good, second, good}, false},
      {"same id twice", {good, good}, false},
      {"pet-3", with([](Companion& c) { c.ID = "pet-3"; }), false},
      {"size 81", with([](Companion& c) { c.Size = 81; }), false},
      {"size 15", with([](Companion& c) { c.Size = 15; }), false},
      {"past the right edge", with([](Companion& c) { c.X = 161; }), false},
      {"fps 3", with([](Companion& c) { c.FPS = 3; }), false},
      {"frameCount 4", with([](Companion& c) { c.FrameCount = 4; }), false},
      {"lower-case key colour", with([](Companion& c) { c.KeyColor = "#ff00ff"; }), false},
      {"sheet not a png", with([](Companion& c) { c.SheetBase64 = Base64Encode("GIF89a"); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ok, ValidatePreviousCompanions(c.list).has_value());
  }
}

}  // namespace
}  // namespace glowdeck::aitheme
