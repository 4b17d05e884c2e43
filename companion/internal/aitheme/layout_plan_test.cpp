/*
 * Covers the plan checks, the request content and one full exchange with a fake service. Edit and
 * Plan build replies, and Elements supplies the fixed list whose positions the edits name, so
 * reordering that list changes the meaning of many cases. The content test builds one valid
 * request and then spoils a fresh copy of it for each refusal. The last test sends a request
 * through PlanLayout and compares the schema that went out with LayoutPlanSchema.
 */
#include "aitheme/layout_plan.hpp"

#include <gtest/gtest.h>

#include "aitheme/errors.hpp"
#include "base/encoding.hpp"
#include "testing/fake_ai_service/fake_ai_service.hpp"
#include "testing/png_builder/png_builder.hpp"

namespace glowdeck::aitheme {
namespace {

using glowdeck::testing::FakeAIService;

// An edit with every key, null unless given.
Json Edit(std::string action, Json index, Json set = Json::object()) {
  // The index is a Json value rather than an integer, so cases can pass 1.5, 2.0 or a string.
  Json e{{"action", action}, {"index", index}};
  for (auto k : {"kind", "x", "y", "width", "height", "fontSize", "color", "text", "reading", "fps", "bgColor",
                 "borderColor", "borderRadius", "progressStyle"}) {
    e[k] = nullptr;
  }
  // Applied after the nulls, so given values win. A key outside the list would be added as well.
  for (auto& [k, v] : set.items()) e[k] = v;
  return e;
}

std::string Plan(std::string mode, std::vector<Json> edits, std::string notes = "Done.") {
  return Json{{"mode", mode}, {"notes", notes}, {"edits", edits}}.dump();
}

// 0 artwork 240x128, 1 companion, 2 text, 3 protected text, 4 rect, 5 progress.
std::vector<Json> Elements() {
  // The artwork is protected on purpose: moving it must still pass, while the protected text at
  // index 3 must not change.
  return {
      Json{{"type", "sprite"}, {"role", "artwork"}, {"x", 0}, {"y", 0}, {"width", 240}, {"height", 128},
           {"protected", true}},
      Json{{"type", "sprite"}, {"role", "companion"}, {"x", 20}, {"y", 60}, {"width", 40}, {"height", 40}},
      Json{{"type", "text"}, {"x", 4}, {"y", 140}},
      Json{{"type", "text"}, {"protected", true}},
      Json{{"type", "rect"}},
      Json{{"type", "progress"}},
  };
}

TEST(CheckLayoutPlanTest, Table) {
  // Three bytes each make 1998, just under the 2000 byte limit; one more sign makes 2001. A check
  // that counted characters would accept both.
  const std::string multibyte_666 = [] {
    std::string s;
    for (int i = 0; i < 666; ++i) s += "\xe2\x82\xac";  // U+20AC, three bytes
    return s;
  }();
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  };
  // Limits are tested in pairs where possible, such as artwork at y 112 and 113. An edit with only
  // nulls is used to show that naming the artwork already counts as a move.
  const Case cases[] = {
      {"answer without edits", Plan("answer", {}), true},
      {"answer with an edit", Plan("answer", {Edit("update", 2, {{"x", 5}})}), false},
      {"layout without edits", Plan("layout", {}), true},
      {"unknown mode", Plan("paint", {}), false},
      {"add text", Plan("layout", {Edit("add", -1, {{"kind", "text"}, {"reading", "usageSlot1Reset"}})}), true},
      {"add at index 3", Plan("layout", {Edit("add", 3, {{"kind", "text"}})}), false},
      {"add a sprite", Plan("layout", {Edit("add", -1, {{"kind", "sprite"}})}), false},
      {"add without kind", Plan("layout", {Edit("add", -1)}), false},
      {"two edits of index 2", Plan("layout", {Edit("update", 2, {{"x", 1}}), Edit("remove", 2)}), false},
      {"update past the end", Plan("layout", {Edit("update", 6, {{"x", 1}})}), false},
      {"negative update", Plan("layout", {Edit("update", -1, {{"x", 1}})}), false},
      {"unknown action", Plan("layout", {Edit("move", 2)}), false},
      {"artwork to y 112", Plan("layout", {Edit("update", 0, {{"y", 112}})}), true},
      {"artwork to y 113", Plan("layout", {Edit("update", 0, {{"y", 113}})}), false},
      {"artwork with kind sprite", Plan("layout", {Edit("update", 0, {{"kind", "sprite"}, {"x", 0}})}), true},
      {"artwork width", Plan("layout", {Edit("update", 0, {{"y", 10}, {"width", 120}})}), false},
      {"artwork removed", Plan("layout", {Edit("remove", 0)}), false},
      {"artwork moved and companion paused",
       Plan("layout", {Edit("update", 0, {{"y", 112}}), Edit("update", 1, {{"fps", 0}})}), false},
      {"artwork with null x and y still counts as a move",
       Plan("layout", {Edit("update", 0), Edit("remove", 1)}), false},
      {"companion paused", Plan("layout", {Edit("update", 1, {{"fps", 0}, {"kind", "sprite"}})}), true},
      {"companion resized", Plan("layout", {Edit("update", 1, {{"width", 50}, {"height", 50}})}), true},
      {"companion removed", Plan("layout", {Edit("remove", 1)}), true},
      {"companion coloured", Plan("layout", {Edit("update", 1, {{"color", "#FFFFFF"}})}), false},
      {"text with fps", Plan("layout", {Edit("update", 2, {{"fps", 2}})}), false},
      {"text recoloured", Plan("layout", {Edit("update", 2, {{"color", "#AABBCC"}})}), true},
      {"protected text", Plan("layout", {Edit("update", 3, {{"x", 1}})}), false},
      {"rect and progress", Plan("layout", {Edit("update", 4, {{"bgColor", "#000000"}}), Edit("remove", 5)}), true},
      {"extra key", Plan("layout", {[] { Json e = Edit("update", 2); e["z"] = 1; return e; }()}), false},
      {"index 1.5", Plan("layout", {Edit("update", 1.5, {{"x", 1}})}), false},
      {"index 2.0", Plan("layout", {Edit("update", 2.0, {{"x", 1}})}), true},
      {"index as text", Plan("layout", {Edit("update", "2", {{"x", 1}})}), false},
      {"1998 bytes of notes", Plan("answer", {}, multibyte_666), true},
      {"2001 bytes of notes", Plan("answer", {}, multibyte_666 + "\xe2\x82\xac"), false},
      {"empty notes", Plan("answer", {}, ""), false},
      {"25 edits", Plan("layout", std::vector<Json>(25, Edit("add", -1, {{"kind", "rect"}}))), false},
      {"not json", "layout please", false},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto plan = CheckLayoutPlan(c.reply, Elements());
    EXPECT_EQ(c.ok, plan.has_value());
    if (!plan) {
      EXPECT_EQ("provider_malformed_response", plan.error().Message());
    }
  }
  auto empty = CheckLayoutPlan(Plan("layout", {}), Elements());
  ASSERT_TRUE(empty);
  // An empty edit list must be written as [] and not as null or a missing key.
  EXPECT_EQ(R"({"mode":"layout","notes":"Done.","edits":[]})", record::Marshal(*empty).value());
}

// Fills all four channels with 200, so the picture is uniform and only its size matters. The cast
// makes the product size_t from the first factor on.
std::string ReferencePNG(int w, int h) {
  RGBAImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 200)};
  return EncodePNG(img).value();
}

TEST(LayoutUserContentTest, CopiesAndPreviews) {
  ConceptRequest r;
  r.Prompt = "add a reset timer";
  r.History = {{"user", "hello"}, {"assistant", "hi"}};
  r.ReferenceImages = {ReferencePNG(4, 4)};
  r.Layout = Elements();
  r.Layout[0]["referenceImageBase64"] = ReferencePNG(240, 128);
  r.Layout[1]["referenceImageBase64"] = ReferencePNG(64, 64);
  // An extra field on an element has to survive the copy unchanged; only the preview is taken out.
  r.Layout[2]["scene"] = "Cafe <night>";
  auto content = LayoutUserContent(r);
  ASSERT_TRUE(content) << content.error().Message();
  // One item for the elements, two for the history, one for the request, two previews with a
  // caption each, and one attachment with its caption: 1 + 2 + 1 + 4 + 2 = 10.
  ASSERT_EQ(10u, content->size());
  const std::string elements = (*content)[0]["text"];
  ASSERT_TRUE(elements.starts_with("Current elements: "));
  EXPECT_EQ(std::string::npos, elements.find("referenceImageBase64"));
  // 18 is the length of the lead text checked above; the rest must parse as JSON by itself.
  Json copies = Json::parse(elements.substr(18));
  Json want = Elements();
  want[2]["scene"] = "Cafe <night>";
  EXPECT_EQ(want, copies);
  EXPECT_EQ("Earlier in this conversation, user: hello", (*content)[1]["text"]);
  EXPECT_EQ("Earlier in this conversation, assistant: hi", (*content)[2]["text"]);
  EXPECT_EQ("Customer request: add a reset timer", (*content)[3]["text"]);
  EXPECT_EQ("Current element 0 preview (artwork style reference: match palette and free space; do not redraw it):",
            (*content)[4]["text"]);
  EXPECT_EQ("input_image", (*content)[5]["type"]);
  EXPECT_EQ("Current element 1 preview (identify this companion, do not redraw it):", (*content)[6]["text"]);
  // The attachment's picture is the last of the ten items, after both previews.
  EXPECT_EQ("data:image/png;base64," + r.ReferenceImages[0], (*content)[9]["image_url"]);

  struct Case {
    const char* name;
    std::function<void(std::vector<Json>&)> change;
  };
  // Each change breaks a request that was accepted above. The two overlong strings are four
  // characters past their limits, 65536 + 4 and 524288 + 4, so their lengths remain multiples of
  // four as base64 needs.
  const Case refused[] = {
      {"companion preview 64x65", [](auto& l) { l[1]["referenceImageBase64"] = ReferencePNG(64, 65); }},
      {"artwork preview 241 wide", [](auto& l) { l[0]["referenceImageBase64"] = ReferencePNG(241, 10); }},
      {"preview on a text", [](auto& l) { l[2]["referenceImageBase64"] = ReferencePNG(8, 8); }},
      {"third companion preview",
       [](auto& l) {
         // Two copies of the companion, preview included, bring the count to three, one over the
         // limit.
         for (int i = 0; i < 2; ++i) {
           Json c = l[1];
           l.push_back(c);
         }
       }},
      {"second artwork preview", [](auto& l) { l.push_back(l[0]); }},
      {"preview not a png", [](auto& l) { l[1]["referenceImageBase64"] = Base64Encode("GIF89a"); }},
      {"companion preview over 65536 characters",
       [](auto& l) { l[1]["referenceImageBase64"] = std::string(65540, 'A'); }},
      {"artwork preview over 524288 characters",
       [](auto& l) { l[0]["referenceImageBase64"] = std::string(524292, 'A'); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one change cannot cause the next refusal.
    ConceptRequest bad = r;
    c.change(bad.Layout);
    auto got = LayoutUserContent(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ("provider_malformed_response", got.error().Message());
  }

  // The companions' 65536 is not the artwork's limit.
  ConceptRequest large = r;
  // Base64 writes four characters for three bytes, so 300000 bytes become 400000 characters: far
  // over the companion limit and still under the artwork's 524288.
  large.Layout[0]["referenceImageBase64"] =
      Base64Encode(glowdeck::testing::PaddedPNG(glowdeck::testing::BlankPNG(240, 128), 300000));
  ASSERT_GT(large.Layout[0]["referenceImageBase64"].get<std::string>().size(), 65536u * 6);
  auto got = LayoutUserContent(large);
  ASSERT_TRUE(got) << got.error().Message();
  // Item 5 is the artwork picture, and 22 is the length of the prefix data:image/png;base64, that
  // comes before its data.
  EXPECT_EQ(large.Layout[0]["referenceImageBase64"], (*got)[5]["image_url"].get<std::string>().substr(22));
}

TEST(PlanLayoutTest, OneRequestOfTheLayoutSchema) {
  FakeAIService fake;
  ASSERT_TRUE(fake.Start());
  const ServiceEndpoint endpoint = fake.Endpoint();
  auto client = NewServiceClient(endpoint);
  // The canned reply is stored under the schema name, so the name in the request has to match for
  // the plan to come back.
  fake.SetCannedText("glowdeck_layout_edit", Plan("layout", {Edit("update", 2, {{"y", 228}})}));
  ConceptRequest r;
  r.Prompt = "move the label down";
  r.Layout = Elements();
  auto plan = PlanLayout(Context::Background(), {*client, endpoint}, "sk-layout-key-000000", r);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(1u, plan->Edits.size());
  const auto log = fake.Requests();
  // A good reply must take exactly one request.
  ASSERT_EQ(1u, log.size());
  const Json body = Json::parse(log[0].body);
  EXPECT_EQ("glowdeck_layout_edit", body["text"]["format"]["name"]);
  // Compares the whole schema as sent, so a change made to it on the way to the service would show
  // up here.
  EXPECT_EQ(LayoutPlanSchema(), body["text"]["format"]["schema"]);
  const Json schema = LayoutPlanSchema();
  const Json& edit = schema["properties"]["edits"]["items"];
  EXPECT_EQ(16u, edit["required"].size());
  EXPECT_EQ(nullptr, edit["properties"]["reading"]["enum"][0]);
  // The 23 reading names plus the null that comes first.
  EXPECT_EQ(24u, edit["properties"]["reading"]["enum"].size());
}

}  // namespace
}  // namespace glowdeck::aitheme
