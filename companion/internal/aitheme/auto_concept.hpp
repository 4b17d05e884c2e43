// The automatic concept: the AI service itself decides, together with a
// complete style blueprint, whether the user's words call for a still
// picture, one separately animated four-frame figure or a scene loop, and
// the decided pictures are drawn. Every failure leaves as a diagnostic with
// the step it happened in ("direction", "character", "artwork", "region",
// "frames").
//
// Safe from any thread; the requests run one after the other on the
// caller's task.
#pragma once

#include <string>
#include <string_view>

#include "aitheme/concept_image.hpp"
#include "aitheme/concept_records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck::aitheme {

inline constexpr std::string_view kAutoDirectionSchemaName = "glowdeck_auto_direction";
inline constexpr Duration kAutoConceptLimit = std::chrono::seconds(210);

// The blueprint schema with the scene-loop mode and preserveArtwork added.
[[nodiscard]] Json AutoDirectionSchema();

// The prompt of a still artwork (also the resting picture of a scene loop).
[[nodiscard]] std::string AutoStillPrompt(const ThemeStyle& style);

// background: the previous concept's picture bytes (empty without one);
// previous_sheet: its animation sheet bytes (empty when none). The request's
// previous blueprint has its environment prompt filled in already.
[[nodiscard]] Result<ThemeConcept> CreateAutoConcept(const Context& ctx, const ImageService& service,
                                                     std::string_view key, const std::string& background,
                                                     const ConceptRequest& request,
                                                     const std::string& previous_sheet);

}  // namespace glowdeck::aitheme
