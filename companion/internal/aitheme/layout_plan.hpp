// Layout edits: a wish that needs no new picture (a reset timer, an amber
// bar, the picture moved to the bottom, a smaller cat) becomes a checked
// plan of at most 24 edits of the theme's current elements. The plan is
// accepted as a whole or not at all and never applied here: the page applies
// it to its own document.
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "aitheme/concept_image.hpp"
#include "aitheme/concept_records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace glowdeck::aitheme {

inline constexpr std::string_view kLayoutSchemaName = "glowdeck_layout_edit";
inline constexpr size_t kLayoutEdits = 24;
inline constexpr size_t kLayoutNotesBytes = 2000;
inline constexpr size_t kLayoutArtworkPreviewChars = 524288;
inline constexpr size_t kLayoutCompanionPreviewChars = 65536;

// The plan and the answer.
struct LayoutPlan {
  std::string Mode;
  std::string Notes;
  std::vector<Json> Edits;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("mode", &LayoutPlan::Mode), F("notes", &LayoutPlan::Notes), F("edits", &LayoutPlan::Edits)};
  }
};

[[nodiscard]] Json LayoutPlanSchema();

// The plan checks over a reply, given the current elements;
// "provider_malformed_response" for any failure.
[[nodiscard]] Result<LayoutPlan> CheckLayoutPlan(std::string_view reply, const std::vector<Json>& elements);

// The user content list of a layout request: element copies without their
// previews, history, the prompt, the checked previews, the attachments.
[[nodiscard]] Result<Json> LayoutUserContent(const ConceptRequest& request);

// One text request and its checks.
[[nodiscard]] Result<LayoutPlan> PlanLayout(const Context& ctx, const ImageService& service, std::string_view key,
                                            const ConceptRequest& request);

}  // namespace glowdeck::aitheme
