// The records a concept request and its answer are made of: what the page
// sends (its prompt, target, history, reference pictures, current layout and
// the concept being refined) and the concept answer every picture generator
// fills. Declared once; the route and the generators share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aitheme/scene_loop.hpp"
#include "aitheme/text_request.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace glowdeck::aitheme {

inline constexpr std::string_view kCompanionKeyColor = "#FF00FF";
inline constexpr int64_t kCompanionFrames = 8;
inline constexpr int64_t kSpriteFPS = 4;

// A companion figure of a concept: where it sits, how big and fast it is,
// and its eight-pose sheet.
struct Companion {
  std::string ID;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Size = 0;
  int64_t FPS = 0;
  int64_t FrameCount = 0;
  std::string KeyColor;
  std::string SheetBase64;
  bool Reuse = false;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("id", &Companion::ID),           F("x", &Companion::X),
                      F("y", &Companion::Y),             F("size", &Companion::Size),
                      F("fps", &Companion::FPS),         F("frameCount", &Companion::FrameCount),
                      F("keyColor", &Companion::KeyColor), F("sheetBase64", &Companion::SheetBase64),
                      F("reuse", &Companion::Reuse)};
  }
};

// A four-frame sprite animation.
struct ThemeAnimation {
  std::string SpriteSheetBase64;
  int64_t FPS = 0;
  std::string KeyColor;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("spriteSheetBase64", &ThemeAnimation::SpriteSheetBase64), F("fps", &ThemeAnimation::FPS),
                      F("keyColor", &ThemeAnimation::KeyColor)};
  }
};

// The concept answer; the page sends it back as the previous concept.
struct ThemeConcept {
  int64_t ArtHeight = 0;
  bool HideUsage = false;
  bool ShowUsage = false;
  std::vector<Companion> Companions;
  std::optional<SceneAnimation> Scene;
  std::optional<SceneMotion> Motion;
  std::string ImageBase64;
  std::string ImageContentType;
  ThemeStyle Style;
  std::optional<ThemeAnimation> Animation;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("artHeight", &ThemeConcept::ArtHeight, kOmitEmpty),
                      F("hideUsage", &ThemeConcept::HideUsage, kOmitEmpty),
                      F("showUsage", &ThemeConcept::ShowUsage, kOmitEmpty),
                      F("companions", &ThemeConcept::Companions, kOmitEmpty),
                      F("sceneAnimation", &ThemeConcept::Scene, kOmitEmpty),
                      F("sceneMotion", &ThemeConcept::Motion, kOmitEmpty),
                      F("imageBase64", &ThemeConcept::ImageBase64),
                      F("imageContentType", &ThemeConcept::ImageContentType),
                      F("style", &ThemeConcept::Style),
                      F("animation", &ThemeConcept::Animation, kOmitEmpty)};
  }
};

// One turn of the studio's conversation.
struct ThemeMessage {
  std::string Role;
  std::string Content;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("role", &ThemeMessage::Role), F("content", &ThemeMessage::Content)};
  }
};

// What the page sends back of an earlier answer.
struct PreviousConcept {
  std::vector<Companion> Companions;
  std::string ReferenceImageBase64;
  std::string ImageBase64;
  std::string ImageContentType;
  std::string AnimationSheetBase64;
  ThemeStyle Style;
  std::optional<bool> ShowsUsage;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("companions", &PreviousConcept::Companions, kOmitEmpty),
                      F("referenceImageBase64", &PreviousConcept::ReferenceImageBase64, kOmitEmpty),
                      F("imageBase64", &PreviousConcept::ImageBase64),
                      F("imageContentType", &PreviousConcept::ImageContentType),
                      F("animationSheetBase64", &PreviousConcept::AnimationSheetBase64, kOmitEmpty),
                      F("style", &PreviousConcept::Style),
                      F("showsUsage", &PreviousConcept::ShowsUsage, kOmitEmpty)};
  }
};

// The body of a concept request.
struct ConceptRequest {
  std::string Usage;
  std::vector<std::string> ReferenceImages;
  std::vector<Json> Layout;
  std::string Prompt;
  std::string Target;
  std::vector<ThemeMessage> History;
  std::optional<PreviousConcept> Previous;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("usage", &ConceptRequest::Usage, kOmitEmpty),
                      F("referenceImages", &ConceptRequest::ReferenceImages, kOmitEmpty),
                      F("layout", &ConceptRequest::Layout, kOmitEmpty),
                      F("prompt", &ConceptRequest::Prompt),
                      F("target", &ConceptRequest::Target, kOmitEmpty),
                      F("history", &ConceptRequest::History, kOmitEmpty),
                      F("previous", &ConceptRequest::Previous, kOmitEmpty)};
  }
};

// A user content item of a text request.
[[nodiscard]] Json InputText(std::string text);
// An image item: the base64 PNG as a data URL, high detail.
[[nodiscard]] Json InputImage(std::string_view base64);

}  // namespace glowdeck::aitheme
