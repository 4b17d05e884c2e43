// Blueprint planning for the picture targets of a concept request: one text
// request for a style blueprint (or, for a procedural scene region, the
// previous blueprint plus the region), checked, and repaired once when a
// reply arrived but was not a usable blueprint.
//
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aitheme/concept_image.hpp"
#include "aitheme/concept_records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck::aitheme {

inline constexpr std::string_view kBlueprintSchemaName = "glowdeck_theme_blueprint";
inline constexpr Duration kPlanConceptLimit = std::chrono::seconds(120);
inline constexpr size_t kRepairErrorBytes = 160;
inline constexpr size_t kRepairReplyBytes = 8192;

// The user text of a planning request.
[[nodiscard]] std::string BuildPlanningPrompt(std::string_view repair, const ConceptRequest& request);

// One planning request. reply is the model's text whenever one arrived, also
// when it did not decode as a blueprint (error set).
struct PlannedBlueprint {
  std::string reply;
  ThemeStyle style;
  std::optional<Error> error;
};
[[nodiscard]] PlannedBlueprint PlanConcept(const Context& ctx, const ImageService& service, std::string_view key,
                                           std::string_view repair, const ConceptRequest& request);

// Planning with its checks and at most one repair round.
[[nodiscard]] Result<ThemeStyle> PlanBlueprint(const Context& ctx, const ImageService& service,
                                               std::string_view key, const ConceptRequest& request);

// Whether a planned procedural region fits the 240x128 picture with a
// supported effect.
[[nodiscard]] bool SceneMotionSupported(const std::optional<SceneMotion>& motion);

}  // namespace glowdeck::aitheme
