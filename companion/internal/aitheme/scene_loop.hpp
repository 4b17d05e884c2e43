// Scene loops: one small part of a still 240x128 picture moves, without a
// separate sprite. The AI service proposes the rectangle around the moving
// detail (three proposals at most, each rejected one sent back with the
// reason); the accepted rectangle is widened into the animation window; the
// whole picture is then edited twice through a mask that allows changes only
// inside the window, and the window of each edit is laid into a 2x2 sheet
// with the untouched window: original, beginning, peak, beginning.
//
// Everything here is safe from any thread; the requests run one after the
// other on the caller's task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "aitheme/concept_image.hpp"
#include "aitheme/text_request.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace glowdeck::aitheme {

inline constexpr std::string_view kSceneRegionSchemaName = "glowdeck_scene_region";
inline constexpr int kSceneProposals = 3;
inline constexpr int kSceneBorder = 3;
inline constexpr int64_t kSceneFPS = 4;
inline constexpr int64_t kSceneFrameCount = 4;

// A rectangle, minimum included, maximum excluded.
struct SceneRect {
  int min_x = 0;
  int min_y = 0;
  int max_x = 0;
  int max_y = 0;
  bool Empty() const { return min_x >= max_x || min_y >= max_y; }
  bool operator==(const SceneRect&) const = default;
};

// A region proposal and, once widened, the animation window.
struct SceneRegion {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Motion;
  bool Feasible = false;
  std::string Reason;
  // Relative to the window: the pixels a frame may change. Not sent.
  SceneRect EditBounds;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("x", &SceneRegion::X),          F("y", &SceneRegion::Y),
                      F("width", &SceneRegion::Width),  F("height", &SceneRegion::Height),
                      F("motion", &SceneRegion::Motion), F("feasible", &SceneRegion::Feasible),
                      F("reason", &SceneRegion::Reason)};
  }
};

// The concept answer's scene animation.
struct SceneAnimation {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string SheetBase64;
  int64_t FPS = 0;
  int64_t FrameCount = 0;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("x", &SceneAnimation::X),
                      F("y", &SceneAnimation::Y),
                      F("width", &SceneAnimation::Width),
                      F("height", &SceneAnimation::Height),
                      F("sheetBase64", &SceneAnimation::SheetBase64),
                      F("fps", &SceneAnimation::FPS),
                      F("frameCount", &SceneAnimation::FrameCount, kOmitEmpty)};
  }
};

[[nodiscard]] Json SceneRegionSchema();

// Our judgement of a proposal; a rejection carries its reason and whether
// that reason is the model's own.
struct SceneRegionVerdict {
  bool accepted = false;
  std::string reason;
  bool assessment = false;
};
[[nodiscard]] SceneRegionVerdict JudgeSceneRegion(const SceneRegion& proposal);

// The accepted proposal widened into the animation window, with its edit
// bounds; the window always holds the whole proposal.
[[nodiscard]] SceneRegion WidenSceneRegion(const SceneRegion& proposal);

// Whether the window-relative pixel (x, y) may change; the outer 3 pixels
// of the window never do.
[[nodiscard]] bool SceneEditable(int x, int y, const SceneRegion& window);

// The feedback sent with the next proposal after one was rejected.
[[nodiscard]] std::string SceneRegionFeedback(const SceneRegion& proposal, std::string_view key);

// The picture enlarged by the smallest whole factor that makes both sides
// multiples of 16 and the area at least 655360 pixels (240x128 → 1200x640).
struct SceneTemplate {
  std::string png;  // base64
  std::string size;  // "1200x640"
  int width = 0;
  int height = 0;
};
[[nodiscard]] Result<SceneTemplate> SceneFrameTemplate(const RGBAImage& picture);

// The edit mask at the template size: transparent where the picture pixel
// under it may change, opaque black elsewhere.
[[nodiscard]] RGBAImage SceneEditMask(int picture_width, int picture_height, int template_width,
                                      int template_height, const SceneRegion& window);

// Region planning: up to three proposals; the accepted one widened. Errors
// of the requests come back as they are (the caller stages them); the third
// rejection is "animation_quality_failed" at stage "region" with the reason
// made safe. picture is the base64 PNG of the 240x128 picture.
[[nodiscard]] Result<SceneRegion> PlanSceneRegion(const Context& ctx, const ImageService& service,
                                                  std::string_view key, std::string_view prompt,
                                                  const ThemeStyle& style, std::string_view picture);

// The two masked frame edits and the 2x2 sheet (base64 PNG). Failures of an
// edit are at stage "frames"; the context's own error is returned as it is.
[[nodiscard]] Result<std::string> CreateGeneratedScene(const Context& ctx, const ImageService& service,
                                                       std::string_view key, const RGBAImage& picture,
                                                       std::string_view prompt, const SceneRegion& window);

}  // namespace glowdeck::aitheme
