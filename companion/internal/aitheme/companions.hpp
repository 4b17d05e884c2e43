// Companions: up to two small animated figures ("pet-1", "pet-2") drawn by
// the display over a static background, each from its own eight-pose sheet
// on the magenta key colour. The service plans them; the plan is checked
// strictly, a new background is drawn unless the old one is kept, and every
// new or changed figure gets a pose sheet that must pass the sheet check (one
// repair, then the earlier sheet or no figure at all).
//
// Safe from any thread; the requests run one after the other on the
// caller's task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "aitheme/concept_image.hpp"
#include "aitheme/concept_records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck::aitheme {

inline constexpr std::string_view kCompanionSchemaName = "glowdeck_companion_direction";
inline constexpr std::string_view kCompanionSheetSize = "1536x768";
inline constexpr Duration kCompanionConceptLimit = std::chrono::seconds(240);

// A companion as the service plans it.
struct CompanionPlan {
  std::string ID;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Size = 0;
  int64_t FPS = 0;
  bool Reuse = false;
  std::string Subject;
  std::string Motion;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("id", &CompanionPlan::ID),         F("x", &CompanionPlan::X),
                      F("y", &CompanionPlan::Y),           F("size", &CompanionPlan::Size),
                      F("fps", &CompanionPlan::FPS),       F("reuse", &CompanionPlan::Reuse),
                      F("subject", &CompanionPlan::Subject), F("motion", &CompanionPlan::Motion)};
  }
};

// The reply of the plan request.
struct CompanionDirection {
  ThemeStyle Style;
  std::vector<CompanionPlan> Companions;
  bool FullScreen = false;
  bool ShowUsage = false;
  bool OmitUsageByRequest = false;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("style", &CompanionDirection::Style), F("companions", &CompanionDirection::Companions),
                      F("fullScreen", &CompanionDirection::FullScreen),
                      F("showUsage", &CompanionDirection::ShowUsage),
                      F("omitUsageByRequest", &CompanionDirection::OmitUsageByRequest)};
  }
};

[[nodiscard]] Json CompanionPlanSchema();

// The companions a page sends back with its previous concept: at most two,
// distinct known ids, inside the 240x240 display, a known speed, eight
// frames on "#FF00FF", and a PNG sheet.
[[nodiscard]] Status ValidatePreviousCompanions(const std::vector<Companion>& companions);

// The background prompt of a plan whose picture is height pixels high.
[[nodiscard]] std::string CompanionBackgroundPrompt(const CompanionDirection& plan);

// background: the previous concept's picture bytes (empty without one).
// Every error is a diagnostic at "direction", "artwork" or "frames"; a pose
// sheet that cannot be had in time or in shape never fails the concept.
[[nodiscard]] Result<ThemeConcept> CreateCompanionConcept(const Context& ctx, const ImageService& service,
                                                          std::string_view key, const std::string& background,
                                                          const ConceptRequest& request);

}  // namespace glowdeck::aitheme
