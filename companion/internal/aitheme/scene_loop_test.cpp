/*
 * Checks scene planning and sheet building in two layers. The plain tests run tables of
 * rectangles, masks and template sizes through the pure functions and compare them with fixed
 * values. The SceneServiceTest fixture starts a fake service, scripts its answers per path and
 * then reads its request log, so the tests see both what comes back and what was sent. Proposals
 * and pictures come from shared helpers, and answers must be scripted before the call that uses
 * them.
 */
#include "aitheme/scene_loop.hpp"

#include <gtest/gtest.h>

#include "aitheme/errors.hpp"
#include "base/encoding.hpp"
#include "testing/fake_ai_service/fake_ai_service.hpp"

namespace glowdeck::aitheme {
namespace {

using glowdeck::testing::FakeAIService;

// The defaults make a proposal that passes on motion and feasibility, so a table row that gives
// four numbers tests the geometry alone.
SceneRegion Proposal(int64_t x, int64_t y, int64_t w, int64_t h, std::string motion = "the cat turns its head",
                     bool feasible = true, std::string reason = "The cat looks around.") {
  SceneRegion r;
  r.X = x;
  r.Y = y;
  r.Width = w;
  r.Height = h;
  r.Motion = std::move(motion);
  r.Feasible = feasible;
  r.Reason = std::move(reason);
  return r;
}

std::string ProposalJSON(const SceneRegion& r) { return record::Marshal(r).value(); }

// Every pixel names its own position, so a copy from the wrong place shows.
RGBAImage ScenePicture(int w = 240, int h = 128) {
  RGBAImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      // The casts wrap at 256: positions are unique in the 240x128 picture but repeat in the
      // 1024x1024 one.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  return img;
}

const uint8_t* PixelAt(const RGBAImage& img, int x, int y) {
  return &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
}

TEST(SceneRegionTest, WideningTable) {
  struct Case {
    SceneRegion proposal;
    int64_t x, y, w, h;
    SceneRect bounds;
  };
  // In the last row the height grows from 28 to 52 and y would be 100 - 12 = 88, which is cut to
  // 128 - 52 = 76. The edit rows then run from 100 - 2 - 76 = 22 to 128 + 2 - 76 = 54, cut at the
  // border to 49.
  const Case cases[] = {
      {Proposal(100, 50, 20, 20), 88, 38, 44, 44, {10, 10, 34, 34}},
      {Proposal(0, 0, 8, 8), 0, 0, 32, 32, {3, 3, 10, 10}},
      {Proposal(232, 120, 8, 8), 208, 96, 32, 32, {22, 22, 29, 29}},
      {Proposal(10, 20, 64, 64), 10, 20, 64, 64, {3, 3, 61, 61}},
      {Proposal(176, 64, 64, 64), 176, 64, 64, 64, {3, 3, 61, 61}},
      // 23 wider is 63: the odd half rounds down to 11 on the left.
      {Proposal(50, 50, 41, 14), 39, 38, 64, 38, {9, 10, 54, 28}},
      {Proposal(0, 100, 30, 28), 0, 76, 54, 52, {3, 22, 32, 49}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ProposalJSON(c.proposal));
    ASSERT_TRUE(JudgeSceneRegion(c.proposal).accepted);
    const SceneRegion w = WidenSceneRegion(c.proposal);
    EXPECT_EQ(c.x, w.X);
    EXPECT_EQ(c.y, w.Y);
    EXPECT_EQ(c.w, w.Width);
    EXPECT_EQ(c.h, w.Height);
    EXPECT_EQ(c.bounds, w.EditBounds);
    // The window must keep the motion, because the frame prompt reads it from there.
    EXPECT_EQ(c.proposal.Motion, w.Motion);
    // The whole proposal lies inside the window and the picture.
    EXPECT_LE(w.X, c.proposal.X);
    EXPECT_LE(w.Y, c.proposal.Y);
    EXPECT_GE(w.X + w.Width, c.proposal.X + c.proposal.Width);
    EXPECT_GE(w.Y + w.Height, c.proposal.Y + c.proposal.Height);
    EXPECT_LE(w.X + w.Width, 240);
    EXPECT_LE(w.Y + w.Height, 128);
  }
}

TEST(SceneRegionTest, JudgementTable) {
  const std::string bounds = "The selected region is outside the supported image bounds or has no motion description.";
  const std::string narrow =
      "The selected region is too narrow for proportional animation frames; the longer edge must be at most three "
      "times the shorter edge.";
  struct Case {
    const char* name;
    SceneRegion proposal;
    bool accepted;
    std::string reason;
    bool assessment;
  };
  // The out-of-bounds rows miss a limit by one: 200 + 41 is 241 and 100 + 29 is 129. The
  // infeasible row also breaks the bounds and has no motion, which shows that feasibility is
  // judged first. 10x31 fails because 31 is above 3 * 10.
  const Case cases[] = {
      {"20x20", Proposal(100, 50, 20, 20), true, "", false},
      {"exactly 3:1", Proposal(0, 0, 30, 10), true, "", false},
      {"64x64 in the corner", Proposal(176, 64, 64, 64), true, "", false},
      {"not feasible, even when out of bounds", Proposal(300, 0, 1, 1, "", false, "Nothing can move safely."), false,
       "Nothing can move safely.", true},
      {"x 233", Proposal(233, 0, 8, 8), false, bounds, false},
      {"y 121", Proposal(0, 121, 8, 8), false, bounds, false},
      {"x -1", Proposal(-1, 0, 8, 8), false, bounds, false},
      {"width 7", Proposal(0, 0, 7, 8), false, bounds, false},
      {"height 65", Proposal(0, 0, 30, 65), false, bounds, false},
      {"right edge past 240", Proposal(200, 0, 41, 20), false, bounds, false},
      {"bottom edge past 128", Proposal(0, 100, 20, 29), false, bounds, false},
      {"motion of spaces", Proposal(0, 0, 20, 20, " \t "), false, bounds, false},
      {"40x10", Proposal(0, 0, 40, 10), false, narrow, false},
      {"10x31", Proposal(0, 0, 10, 31), false, narrow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = JudgeSceneRegion(c.proposal);
    EXPECT_EQ(c.accepted, v.accepted);
    EXPECT_EQ(c.reason, v.reason);
    EXPECT_EQ(c.assessment, v.assessment);
  }
}

TEST(SceneRegionTest, EditableAreaAndMask) {
  const SceneRegion window = WidenSceneRegion(Proposal(100, 50, 20, 20));
  int editable = 0;
  // Starts before the window and ends past its 44 pixels, so positions outside it are covered as
  // well.
  for (int y = -2; y < 50; ++y) {
    for (int x = -2; x < 50; ++x) {
      const bool e = SceneEditable(x, y, window);
      editable += e ? 1 : 0;
      EXPECT_EQ(x >= 10 && x < 34 && y >= 10 && y < 34, e) << x << "," << y;
    }
  }
  // The proposal's 20 pixels and a margin of 2 at both ends make 24 a side.
  EXPECT_EQ(24 * 24, editable);

  // Empty bounds fall back to everything inside the 3-pixel border.
  SceneRegion bare = window;
  bare.EditBounds = {};
  // With a 44-pixel window the border leaves 3 to 40, so 2 and 41 are the first values outside on
  // either end.
  for (auto [x, y, want] : std::initializer_list<std::tuple<int, int, bool>>{
           {3, 3, true}, {40, 40, true}, {2, 20, false}, {41, 20, false}, {20, 41, false}, {20, 2, false}}) {
    EXPECT_EQ(want, SceneEditable(x, y, bare)) << x << "," << y;
  }

  // The factor is 5, so each of the 24 * 24 editable picture pixels clears 25 mask pixels, 14400
  // in all.
  const RGBAImage mask = SceneEditMask(240, 128, 1200, 640, window);
  ASSERT_EQ(1200, mask.width);
  ASSERT_EQ(640, mask.height);
  size_t clear = 0;
  for (size_t i = 0; i < mask.pixels.size(); i += 4) {
    const bool transparent = mask.pixels[i + 3] == 0;
    clear += transparent ? 1 : 0;
    EXPECT_EQ(0, mask.pixels[i] | mask.pixels[i + 1] | mask.pixels[i + 2]);
    EXPECT_TRUE(transparent || mask.pixels[i + 3] == 255);
  }
  EXPECT_EQ(size_t{24 * 24 * 25}, clear);
  // The editable columns are 88 + 10 = 98 up to 121 and the rows 38 + 10 = 48 up to 71. These four
  // points are the first and last clear pixels and the neighbours just past the left and right
  // edges.
  EXPECT_EQ(0, PixelAt(mask, 5 * 98, 5 * 48)[3]);
  EXPECT_EQ(0, PixelAt(mask, 5 * 122 - 1, 5 * 72 - 1)[3]);
  EXPECT_EQ(255, PixelAt(mask, 5 * 98 - 1, 5 * 48)[3]);
  EXPECT_EQ(255, PixelAt(mask, 5 * 122, 5 * 60)[3]);
}

TEST(SceneRegionTest, TemplateTable) {
  struct Case {
    int w, h;
    std::string size;
  };
  // A 10x10 picture needs a multiple of 8 for sides divisible by 16, and 80 gives 640000 pixels,
  // just short of the area, so the factor is 88. 24x8 needs an even factor and takes 60; 1024x1024
  // stays as it is.
  const Case cases[] = {{240, 128, "1200x640"}, {10, 10, "880x880"}, {1024, 1024, "1024x1024"}, {24, 8, "1440x480"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const RGBAImage picture = ScenePicture(c.w, c.h);
    auto t = SceneFrameTemplate(picture);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(c.size, t->size);
    EXPECT_EQ(c.size, fmt::format("{}x{}", t->width, t->height));
    auto decoded = DecodePNG(t->png);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(t->width, decoded->width);
    const int k = t->width / c.w;
    for (int y = 0; y < t->height; y += 3) {
      for (int x = 0; x < t->width; x += 7) {
        ASSERT_TRUE(std::equal(PixelAt(*decoded, x, y), PixelAt(*decoded, x, y) + 4, PixelAt(picture, x / k, y / k)))
            << x << "," << y;
      }
    }
  }
}

class SceneServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works with a service that
  // did not start.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    endpoint_ = fake_.Endpoint();
    client_ = NewServiceClient(endpoint_);
    style_.AnimationPrompt = "the cat blinks";
    picture_ = ScenePicture();
    picture_png_ = EncodePNG(picture_).value();
  }

  ImageService Service() const { return {*client_, endpoint_}; }

  Result<SceneRegion> Plan(const Context& ctx = Context::Background()) {
    return PlanSceneRegion(ctx, Service(), kKey, "a cat on a windowsill", style_, picture_png_);
  }

  // Answers are used in the order they were scripted, one per proposal round.
  void ScriptProposals(std::initializer_list<SceneRegion> proposals) {
    for (const auto& p : proposals) fake_.Script("/v1/responses", {.text = ProposalJSON(p)});
  }

  static Json UserContent(const FakeAIService::Logged& req) {
    return Json::parse(req.body)["input"][1]["content"];
  }

  // Tests place this key inside model text to show that it is redacted on the way out.
  static constexpr std::string_view kKey = "sk-scene-user-key-0000000000";
  FakeAIService fake_;
  ServiceEndpoint endpoint_;
  httpclient::ClientPtr client_;
  ThemeStyle style_;
  RGBAImage picture_;
  std::string picture_png_;
};

TEST_F(SceneServiceTest, RejectedProposalIsSentBackOnce) {
  // 40x10 is inside the picture but wider than 3:1, so the first round is rejected and the second,
  // widened, is the result.
  ScriptProposals({Proposal(10, 10, 40, 10, "the tail sways"),
                   Proposal(100, 50, 20, 20, std::string("ears twitch ") + std::string(kKey))});
  auto window = Plan();
  ASSERT_TRUE(window) << window.error().Message();
  EXPECT_EQ(88, window->X);
  EXPECT_EQ(44, window->Width);
  EXPECT_EQ((SceneRect{10, 10, 34, 34}), window->EditBounds);

  const auto log = fake_.Requests();
  ASSERT_EQ(2u, log.size());
  const Json body = Json::parse(log[0].body);
  EXPECT_EQ("glowdeck_scene_region", body["text"]["format"]["name"]);
  EXPECT_EQ(SceneRegionSchema(), body["text"]["format"]["schema"]);
  const Json first = UserContent(log[0]);
  // No feedback part exists before the first rejection: request, suggestion and picture make
  // three.
  ASSERT_EQ(3u, first.size());
  EXPECT_EQ("Customer request: a cat on a windowsill", first[0]["text"]);
  EXPECT_EQ("Suggested action: the cat blinks", first[1]["text"]);
  EXPECT_EQ((Json{{"type", "input_image"}, {"image_url", "data:image/png;base64," + picture_png_}, {"detail", "high"}}),
            first[2]);
  const Json second = UserContent(log[1]);
  ASSERT_EQ(4u, second.size());
  EXPECT_EQ("input_text", second[3]["type"]);
  // The two full stops after the assessment are the reason's own and the one in the format.
  EXPECT_EQ(
      "Previous proposal: x=10 y=10 width=40 height=10; motion=the tail sways; assessment=The cat looks around.. It "
      "was rejected. Choose a meaningful alternative fully inside the image, with dimensions 8..64, an aspect ratio "
      "no more extreme than 3:1 or 1:3, a stationary 3-pixel border, and a nonempty action.",
      second[3]["text"]);
}

TEST_F(SceneServiceTest, ThreeRejectionsEndAtStageRegion) {
  // The third reason carries the key because that one reaches the error; the earlier two serve as
  // feedback.
  ScriptProposals({Proposal(0, 0, 20, 20, "a", false, "first"), Proposal(0, 0, 20, 20, "b", false, "second"),
                   Proposal(0, 0, 20, 20, "c", false, std::string("third ") + std::string(kKey))});
  auto window = Plan();
  ASSERT_FALSE(window);
  const ErrorAnswer a = ConceptErrorAnswer(window.error());
  EXPECT_EQ(502, a.status);
  const Json j = Json::parse(a.json);
  EXPECT_EQ("animation_quality_failed", j["error"]["code"]);
  EXPECT_EQ("region", j["error"]["stage"]);
  EXPECT_EQ("third [redacted]", j["error"]["reason"]);
  // True because the model called its own proposal infeasible; a bounds rejection would give
  // false.
  EXPECT_EQ(true, j["error"]["assessment"]);
  const auto log = fake_.Requests();
  ASSERT_EQ(3u, log.size());
  // Only the latest rejection goes back.
  const Json third = UserContent(log[2]);
  ASSERT_EQ(4u, third.size());
  EXPECT_TRUE(third[3]["text"].get<std::string>().starts_with("Previous proposal: x=0 y=0 width=20 height=20; motion=b;"));
}

TEST_F(SceneServiceTest, ReplyFailuresEndPlanningAtOnce) {
  struct Case {
    const char* name;
    FakeAIService::Answer answer;
    int status;
    const char* code;
  };
  // Each row scripts a single answer, and the request count of 1 below proves that a failed reply
  // is neither retried nor treated as a rejected proposal.
  const Case cases[] = {
      {"not json", {.text = "a cat, probably"}, 502, "provider_invalid_response"},
      {"wrong type", {.text = R"({"x":"ten"})"}, 502, "provider_invalid_response"},
      {"service 500", {.status = 500, .body = R"({"error":{}})"}, 502, "provider_unavailable"},
      {"service 401", {.status = 401, .body = R"({"error":{}})"}, 401, "provider_auth_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearLog();
    fake_.Script("/v1/responses", c.answer);
    auto window = Plan();
    ASSERT_FALSE(window);
    // Planning returns request errors without a stage, so the test adds it in the caller's place.
    const ErrorAnswer a = ConceptErrorAnswer(ErrorAtStage(window.error(), "region"));
    EXPECT_EQ(c.status, a.status);
    const Json j = Json::parse(a.json);
    EXPECT_EQ(c.code, j["error"]["code"]);
    EXPECT_EQ("region", j["error"]["stage"]);
    EXPECT_EQ(1u, fake_.RequestCount());
  }

  // The context is cancelled before planning starts, so the check at the top of the first round
  // returns and no request goes out.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  fake_.ClearLog();
  auto canceled = Plan(ctx);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ContextCanceled()));
  EXPECT_EQ(0u, fake_.RequestCount());
}

TEST_F(SceneServiceTest, FramesChangeOnlyTheEditableWindow) {
  // The service answers one flat colour at the template size.
  RGBAImage flat{1200, 640, std::vector<uint8_t>(1200 * 640 * 4)};
  // Red 250 cannot occur in the copied window, whose red values are its columns 88 to 131, so it
  // marks pixels taken from the answer.
  for (size_t i = 0; i < flat.pixels.size(); i += 4) {
    flat.pixels[i] = 250;
    flat.pixels[i + 3] = 255;
  }
  fake_.SetCannedImage(EncodePNG(flat).value());
  const SceneRegion window = WidenSceneRegion(Proposal(100, 50, 20, 20));

  auto sheet_b64 = CreateGeneratedScene(Context::Background(), Service(), kKey, picture_, "a cat", window);
  ASSERT_TRUE(sheet_b64) << sheet_b64.error().Message();
  auto sheet = DecodePNG(*sheet_b64);
  ASSERT_TRUE(sheet);
  ASSERT_EQ(88, sheet->width);
  ASSERT_EQ(88, sheet->height);
  int changed = 0;
  for (int r = 0; r < 44; ++r) {
    for (int c = 0; c < 44; ++c) {
      const uint8_t* original = PixelAt(picture_, 88 + c, 38 + r);
      const bool editable = SceneEditable(c, r, window);
      ASSERT_TRUE(std::equal(original, original + 4, PixelAt(*sheet, c, r))) << "cell 1 " << c << "," << r;
      ASSERT_TRUE(std::equal(PixelAt(*sheet, 44 + c, r), PixelAt(*sheet, 44 + c, r) + 4, PixelAt(*sheet, 44 + c, 44 + r)))
          << "cells 2 and 4 " << c << "," << r;
      // Cells 2 and 3 are compared here with the picture or the answer; cell 4 is covered by its
      // equality with cell 2.
      for (auto [x, y] : {std::pair{44 + c, r}, std::pair{c, 44 + r}}) {
        const uint8_t* got = PixelAt(*sheet, x, y);
        if (editable) {
          ASSERT_EQ(250, got[0]) << x << "," << y;
          ++changed;
        } else {
          ASSERT_TRUE(std::equal(original, original + 4, got)) << "protected " << x << "," << y;
        }
      }
    }
  }
  // Two edited cells with 24 * 24 editable pixels each, 1152 in all.
  EXPECT_EQ(2 * 24 * 24, changed);

  const auto log = fake_.Requests();
  ASSERT_EQ(2u, log.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ("/v1/images/edits", log[i].path);
    EXPECT_NE(std::string::npos, log[i].body.find("1200x640"));
    EXPECT_NE(std::string::npos, log[i].body.find("name=\"mask\"; filename=\"mask.png\""));
  }
  EXPECT_NE(std::string::npos, log[0].body.find("This is pose 2: the loop plays original, intermediate, peak, SAME "
                                                "intermediate, original. Begin the action:"));
  EXPECT_NE(std::string::npos, log[1].body.find("This is pose 3: the loop plays original, intermediate, peak, SAME "
                                                "intermediate, original. The peak of the SAME action:"));
  EXPECT_NE(std::string::npos,
            log[1].body.find("Customer request: a cat. The same reversible action for both poses: the cat turns its head."));
}

TEST_F(SceneServiceTest, FrameFailureIsStagedAndLeavesNoSheet) {
  // This image is 240x128 rather than the template size; either works, since answers are resized
  // to the picture.
  fake_.SetCannedImage(EncodePNG(picture_).value());
  // The empty answer lets the first edit succeed with the canned image, so the failure hits the
  // second; two logged requests confirm it.
  fake_.Script("/v1/images/edits", {});
  fake_.Script("/v1/images/edits", {.status = 500, .body = R"({"error":{}})"});
  auto sheet = CreateGeneratedScene(Context::Background(), Service(), kKey, picture_, "a cat",
                                    WidenSceneRegion(Proposal(0, 0, 8, 8)));
  ASSERT_FALSE(sheet);
  const Json j = Json::parse(ConceptErrorAnswer(sheet.error()).json);
  EXPECT_EQ("frames", j["error"]["stage"]);
  EXPECT_EQ("provider_unavailable", j["error"]["code"]);
  EXPECT_EQ(2u, fake_.RequestCount());
}

}  // namespace
}  // namespace glowdeck::aitheme
