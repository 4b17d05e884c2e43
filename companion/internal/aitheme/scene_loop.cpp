/*
 * Turns one rectangle proposed by the AI service into a four-cell animation sheet. PlanSceneRegion
 * passes each proposal to JudgeSceneRegion and returns the accepted one after WidenSceneRegion has
 * added room and edit bounds. CreateGeneratedScene needs that window, because it carries the
 * motion text as well as the position. SceneEditable decides both the mask sent out and the pixels
 * copied back, so the two agree on what may change. The functions share no mutable state.
 */
#include "aitheme/scene_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "aitheme/concept_records.hpp"
#include "aitheme/errors.hpp"
#include "aitheme/prompts.hpp"
#include "aitheme/service_client.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"

namespace glowdeck::aitheme {
namespace {

constexpr int64_t kScenePictureWidth = 240;
constexpr int64_t kScenePictureHeight = 128;
constexpr int64_t kSceneRegionMin = 8;
constexpr int64_t kSceneRegionMax = 64;
constexpr int64_t kSceneWidenBy = 24;
constexpr int kSceneEditMargin = 2;
constexpr int64_t kSceneTemplateArea = 655360;

Json SceneIntegerSchema(int64_t min, int64_t max) {
  return Json{{"type", "integer"}, {"minimum", min}, {"maximum", max}};
}

// Callers keep both positions inside their images; nothing here tests them.
void CopyScenePixel(const RGBAImage& from, int fx, int fy, RGBAImage& to, int tx, int ty) {
  std::memcpy(&to.pixels[(static_cast<size_t>(ty) * to.width + tx) * 4],
              &from.pixels[(static_cast<size_t>(fy) * from.width + fx) * 4], 4);
}

Error SceneContextError(const Context& ctx) { return ctx.Err().value_or(ContextCanceled()); }

}  // namespace

// The schema limits each number but not a sum: x=200 with width=41 satisfies it yet ends at 241,
// so JudgeSceneRegion checks the edges again.
Json SceneRegionSchema() {
  Json props = Json::object();
  props["x"] = SceneIntegerSchema(0, kScenePictureWidth - kSceneRegionMin);
  props["y"] = SceneIntegerSchema(0, kScenePictureHeight - kSceneRegionMin);
  props["width"] = SceneIntegerSchema(kSceneRegionMin, kSceneRegionMax);
  props["height"] = SceneIntegerSchema(kSceneRegionMin, kSceneRegionMax);
  props["motion"] = Json{{"type", "string"}, {"maxLength", 600}};
  props["feasible"] = Json{{"type", "boolean"}};
  props["reason"] = Json{{"type", "string"},
                         {"maxLength", 300},
                         {"description", std::string(prompts::kSceneRegionReasonDescription)}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", props},
              {"required", {"x", "y", "width", "height", "motion", "feasible", "reason"}}};
}

SceneRegionVerdict JudgeSceneRegion(const SceneRegion& p) {
  // Feasibility comes first, so a refusal keeps the model's own reason even when its numbers are
  // meaningless.
  if (!p.Feasible) return {false, p.Reason, true};
  // The single limits stand before the sums and && stops at the first failure, so X + Width and Y
  // + Height are added for small values and cannot overflow.
  const bool inside = p.X >= 0 && p.Y >= 0 && p.X <= kScenePictureWidth - kSceneRegionMin &&
                      p.Y <= kScenePictureHeight - kSceneRegionMin && p.Width >= kSceneRegionMin &&
                      p.Height >= kSceneRegionMin && p.Width <= kSceneRegionMax && p.Height <= kSceneRegionMax &&
                      p.X + p.Width <= kScenePictureWidth && p.Y + p.Height <= kScenePictureHeight;
  if (!inside || TrimSpaceView(p.Motion).empty()) {
    return {false, std::string(prompts::kSceneRegionOutOfBounds), false};
  }
  // Multiplying avoids the rounding of a division: 30x10 passes because 30 is not above 30, while
  // 31x10 fails.
  if (p.Width > 3 * p.Height || p.Height > 3 * p.Width) {
    return {false, std::string(prompts::kSceneRegionTooNarrow), false};
  }
  return {true, "", false};
}

// Expects a proposal that JudgeSceneRegion accepted, so the casts to int below lose nothing.
SceneRegion WidenSceneRegion(const SceneRegion& p) {
  SceneRegion w = p;
  w.Width = std::min(p.Width + kSceneWidenBy, kSceneRegionMax);
  // Centres the window on the proposal, then pushes it back inside the picture. For x=232 and
  // width 8 the new width is 32, and 232 - 12 = 220 is cut to 240 - 32 = 208. Near the left edge
  // the outer max turns a negative start into 0.
  w.X = std::max<int64_t>(std::min(p.X - (w.Width - p.Width) / 2, kScenePictureWidth - w.Width), 0);
  w.Height = std::min(p.Height + kSceneWidenBy, kSceneRegionMax);
  w.Y = std::max<int64_t>(std::min(p.Y - (w.Height - p.Height) / 2, kScenePictureHeight - w.Height), 0);
  const int wx = static_cast<int>(w.X);
  const int wy = static_cast<int>(w.Y);
  const int ww = static_cast<int>(w.Width);
  const int wh = static_cast<int>(w.Height);
  // The proposal plus its margin, in window coordinates and cut at the border. With x=100, width
  // 20 and a 44-pixel window at 88, the columns run from 100 - 2 - 88 = 10 up to 120 + 2 - 88 =
  // 34, exclusive. A proposal at the picture's edge loses its outermost pixels to the border.
  w.EditBounds = {
      std::max(static_cast<int>(p.X) - kSceneEditMargin - wx, kSceneBorder),
      std::max(static_cast<int>(p.Y) - kSceneEditMargin - wy, kSceneBorder),
      std::min(static_cast<int>(p.X + p.Width) + kSceneEditMargin - wx, ww - kSceneBorder),
      std::min(static_cast<int>(p.Y + p.Height) + kSceneEditMargin - wy, wh - kSceneBorder),
  };
  return w;
}

bool SceneEditable(int x, int y, const SceneRegion& window) {
  const int ww = static_cast<int>(window.Width);
  const int wh = static_cast<int>(window.Height);
  SceneRect b = window.EditBounds;
  // Without edit bounds, everything inside the border may change. In a window narrower than two
  // borders, the border test below rejects every pixel.
  if (b.Empty()) {
    b = {std::min(ww - kSceneBorder, kSceneBorder), std::min(wh - kSceneBorder, kSceneBorder),
         std::max(ww - kSceneBorder, kSceneBorder), std::max(wh - kSceneBorder, kSceneBorder)};
  }
  return x >= kSceneBorder && x < ww - kSceneBorder && y >= kSceneBorder && y < wh - kSceneBorder &&
         x >= b.min_x && x < b.max_x && y >= b.min_y && y < b.max_y;
}

// Motion and reason are the model's text, so both pass through SafeReason with the key.
// fmt::runtime leaves the format unchecked until the call, so these six arguments must stay in
// step with its placeholders.
std::string SceneRegionFeedback(const SceneRegion& p, std::string_view key) {
  return fmt::format(fmt::runtime(prompts::kSceneRegionFeedbackFormat), p.X, p.Y, p.Width, p.Height,
                     SafeReason(p.Motion, key), SafeReason(p.Reason, key));
}

Result<SceneTemplate> SceneFrameTemplate(const RGBAImage& picture) {
  const int64_t w = picture.width;
  const int64_t h = picture.height;
  // Without this test the search for k would not end, because the area of an empty picture stays
  // 0.
  if (w < 1 || h < 1) return Fail(NewError("scene template: empty picture"));
  // For 240x128 both sides are already multiples of 16, so the area decides: 16 * 30720 = 491520
  // is too small and 25 * 30720 = 768000 is enough, giving k=5.
  int64_t k = 1;
  while ((k * w) % 16 != 0 || (k * h) % 16 != 0 || k * k * w * h < kSceneTemplateArea) ++k;
  RGBAImage t{static_cast<int>(k * w), static_cast<int>(k * h), {}};
  t.pixels.resize(static_cast<size_t>(t.width) * t.height * 4);
  for (int y = 0; y < t.height; ++y) {
    for (int x = 0; x < t.width; ++x) {
      CopyScenePixel(picture, static_cast<int>(x / k), static_cast<int>(y / k), t, x, y);
    }
  }
  auto png = EncodePNG(t);
  if (!png) return Fail(png.error());
  return SceneTemplate{std::move(*png), fmt::format("{}x{}", t.width, t.height), t.width, t.height};
}

RGBAImage SceneEditMask(int picture_width, int picture_height, int template_width, int template_height,
                        const SceneRegion& window) {
  RGBAImage mask{template_width, template_height,
                 std::vector<uint8_t>(static_cast<size_t>(template_width) * template_height * 4, 0)};
  const int wx = static_cast<int>(window.X);
  const int wy = static_cast<int>(window.Y);
  for (int y = 0; y < template_height; ++y) {
    // Maps a template row back to the picture row beneath it: at 640 over 128, rows 490 to 494 all
    // give 98.
    const int py = static_cast<int>(int64_t{y} * picture_height / template_height);
    for (int x = 0; x < template_width; ++x) {
      const int px = static_cast<int>(int64_t{x} * picture_width / template_width);
      if (!SceneEditable(px - wx, py - wy, window)) {
        mask.pixels[(static_cast<size_t>(y) * template_width + x) * 4 + 3] = 255;
      }
    }
  }
  return mask;
}

Result<SceneRegion> PlanSceneRegion(const Context& ctx, const ImageService& service, std::string_view key,
                                    std::string_view prompt, const ThemeStyle& style, std::string_view picture) {
  const Json schema = SceneRegionSchema();
  const std::string url = service.endpoint.URL(kPathResponses);
  // Overwritten after each rejection, so a request carries the latest one and not the history.
  std::string feedback;
  for (int n = 0; n < kSceneProposals; ++n) {
    if (ctx.Done()) return Fail(SceneContextError(ctx));
    Json content = Json::array();
    content.push_back(InputText(std::string(prompts::kSceneCustomerRequest) + std::string(prompt)));
    content.push_back(InputText(std::string(prompts::kSceneSuggestedAction) + style.AnimationPrompt));
    content.push_back(InputImage(picture));
    if (!feedback.empty()) content.push_back(InputText(feedback));
    auto reply = StructuredAIReply(ctx, service.client, url, key, prompts::kSceneRegionSystem, schema, content,
                                   kSceneRegionSchemaName);
    if (!reply) return Fail(reply.error());
    auto proposal = record::Unmarshal<SceneRegion>(*reply);
    if (!proposal) return Fail(NewError("provider_malformed_response"));
    const SceneRegionVerdict verdict = JudgeSceneRegion(*proposal);
    if (verdict.accepted) return WidenSceneRegion(*proposal);
    if (n == kSceneProposals - 1) {
      return Fail(NewDiagnosticError(NewError("animation_quality_failed"), "region", SafeReason(verdict.reason, key),
                                     verdict.assessment));
    }
    feedback = SceneRegionFeedback(*proposal, key);
  }
  return Fail(NewError("animation_quality_failed"));
}

Result<std::string> CreateGeneratedScene(const Context& ctx, const ImageService& service, std::string_view key,
                                         const RGBAImage& picture, std::string_view prompt,
                                         const SceneRegion& window) {
  if (ctx.Done()) return Fail(SceneContextError(ctx));
  const int w = picture.width;
  const int h = picture.height;
  const int wx = static_cast<int>(window.X);
  const int wy = static_cast<int>(window.Y);
  const int ww = static_cast<int>(window.Width);
  const int wh = static_cast<int>(window.Height);
  // Checked before any request is sent, because the copies below index the picture with these
  // offsets.
  if (ww < 1 || wh < 1 || wx < 0 || wy < 0 || wx + ww > w || wy + wh > h) {
    return Fail(ErrorAtStage(NewError("scene window outside the picture"), "frames"));
  }
  auto tmpl = SceneFrameTemplate(picture);
  if (!tmpl) return Fail(ErrorAtStage(tmpl.error(), "frames"));
  // The template and mask arrive as base64 text, but the edit takes raw bytes; both edits share
  // the same decoded pair.
  auto tmpl_bytes = Base64Decode(tmpl->png);
  if (!tmpl_bytes) return Fail(ErrorAtStage(NewError("scene template: bad base64"), "frames"));
  auto mask_png = EncodePNG(SceneEditMask(w, h, tmpl->width, tmpl->height, window));
  if (!mask_png) return Fail(ErrorAtStage(mask_png.error(), "frames"));
  auto mask_bytes = Base64Decode(*mask_png);
  if (!mask_bytes) return Fail(ErrorAtStage(NewError("scene mask: bad base64"), "frames"));

  RGBAImage sheet{2 * ww, 2 * wh, std::vector<uint8_t>(static_cast<size_t>(4) * ww * wh * 4)};
  for (int r = 0; r < wh; ++r) {
    for (int c = 0; c < ww; ++c) CopyScenePixel(picture, wx + c, wy + r, sheet, c, r);
  }
  const std::string_view poses[2] = {prompts::kScenePoseBegin, prompts::kScenePosePeak};
  for (int pose = 0; pose < 2; ++pose) {
    if (ctx.Done()) return Fail(SceneContextError(ctx));
    // Poses are numbered by sheet cell, where 1 is the original, so the two edits are 2 and 3.
    std::string text = std::string(prompts::kSceneFramePrompt) +
                       fmt::format(fmt::runtime(prompts::kSceneFramePoseFormat), pose + 2, poses[pose], prompt,
                                   window.Motion);
    auto answer = CreateConceptImageMasked(ctx, service, key, text, tmpl->size, *tmpl_bytes, *mask_bytes);
    if (!answer) return Fail(ErrorAtStage(answer.error(), "frames"));
    if (ctx.Done()) return Fail(SceneContextError(ctx));
    // Brought back to picture size so that one coordinate pair addresses the same spot in the
    // answer and the picture.
    auto reduced = DecodeResizePNG(*answer, w, h);
    if (!reduced) return Fail(ErrorAtStage(reduced.error(), "frames"));
    for (int r = 0; r < wh; ++r) {
      for (int c = 0; c < ww; ++c) {
        // The service may alter pixels outside the mask, so those are taken from the picture and
        // stay identical in every cell.
        const RGBAImage& from = SceneEditable(c, r, window) ? *reduced : picture;
        // The beginning fills the right column in both rows and the peak the lower left, which
        // gives the playing order when the cells are read row by row.
        if (pose == 0) {
          CopyScenePixel(from, wx + c, wy + r, sheet, ww + c, r);
          CopyScenePixel(from, wx + c, wy + r, sheet, ww + c, wh + r);
        } else {
          CopyScenePixel(from, wx + c, wy + r, sheet, c, wh + r);
        }
      }
    }
  }
  return EncodePNG(sheet);
}

}  // namespace glowdeck::aitheme
