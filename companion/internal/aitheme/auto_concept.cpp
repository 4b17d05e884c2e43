/*
 * Turns a customer request into a theme concept by asking the text service for a direction and
 * then drawing what that direction calls for. The request text, the previous blueprint and the
 * previous pictures go into one structured question, and the validated answer picks the route. A
 * four-frame answer gets its artwork and sprite sheet from one call, a still ends after one
 * picture, and a scene loop carries that picture on to a planned window and its frames. One
 * deadline spans all of these requests.
 */
#include "aitheme/auto_concept.hpp"

#include "aitheme/errors.hpp"
#include "aitheme/prompts.hpp"
#include "aitheme/scene_loop.hpp"
#include "aitheme/service_client.hpp"
#include "base/encoding.hpp"

namespace glowdeck::aitheme {

Json AutoDirectionSchema() {
  Json schema = ThemeStyleSchema();
  // Assigning to the key replaces the mode list of the base schema, so these three values are the
  // whole choice offered.
  schema["properties"]["animationMode"] = Json{{"type", "string"}, {"enum", {"static", "four_frame", "scene_loop"}}};
  schema["properties"]["preserveArtwork"] = Json{{"type", "boolean"}};
  schema["required"].push_back("preserveArtwork");
  return schema;
}

// A static style may carry an empty AnimationPrompt; the text then simply ends after the
// resting-pose lead-in.
std::string AutoStillPrompt(const ThemeStyle& style) {
  return std::string(prompts::kAutoStillPrompt) + style.EnvironmentPrompt + std::string(prompts::kAutoStillSubject) +
         style.ArtPrompt + std::string(prompts::kAutoStillResting) + style.AnimationPrompt;
}

Result<ThemeConcept> CreateAutoConcept(const Context& ctx, const ImageService& service, std::string_view key,
                                       const std::string& background, const ConceptRequest& request,
                                       const std::string& previous_sheet) {
  auto [bounded, cancel] = WithTimeout(ctx, kAutoConceptLimit);
  // The destructor calls cancel on each way out of the function, including the many early returns
  // below.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  std::string stage = "direction";
  // stage is captured by reference, so it has to be updated before the call whose failure it
  // should name.
  auto fail = [&](const Error& err) -> Result<ThemeConcept> { return Fail(FinishConceptError(err, stage, key)); };

  const PreviousConcept* previous = request.Previous ? &*request.Previous : nullptr;
  // The composed picture stands in for the background when one was supplied. The two stay separate
  // because the four-frame route needs the background without the figure.
  std::string composed = background;
  if (previous && !previous->ReferenceImageBase64.empty()) {
    auto bytes = ValidateConceptImage(previous->ReferenceImageBase64, "image/png");
    if (!bytes) return fail(NewError("provider_malformed_response"));
    composed = std::move(*bytes);
  }

  Json content = Json::array();
  content.push_back(InputText(std::string(prompts::kAutoCustomerRequest) + request.Prompt));
  if (previous) {
    auto style_json = record::Marshal(previous->Style);
    if (!style_json) return fail(style_json.error());
    content.push_back(InputText(std::string(prompts::kAutoDesignContext) + *style_json));
  }
  if (!background.empty()) {
    content.push_back(InputText(std::string(prompts::kAutoComposedArtwork)));
    content.push_back(InputImage(Base64Encode(composed)));
  }
  if (!previous_sheet.empty() && previous) {
    content.push_back(InputText(std::string(prompts::kAutoAnimationReference)));
    content.push_back(InputImage(previous->AnimationSheetBase64));
  }
  auto reply = StructuredAIReply(bounded, service.client, service.endpoint.URL(kPathResponses), key,
                                 prompts::kAutoDirectionSystem, AutoDirectionSchema(), content,
                                 kAutoDirectionSchemaName);
  if (!reply) return fail(reply.error());
  auto style = record::Unmarshal<ThemeStyle>(*reply);
  if (!style || !ValidateThemeStyle(*style)) return fail(NewError("provider_malformed_response"));
  // With no previous picture there is nothing to keep. Without this reset, a new concept whose
  // answer asks for preservation would return an empty picture.
  if (background.empty()) style->PreserveArtwork = false;

  ThemeConcept concept_answer;
  concept_answer.ImageContentType = "image/png";
  if (style->AnimationMode == "four_frame") {
    stage = "character";
    auto images = CreateConceptImages(bounded, service, key,
                                      background.empty() ? std::nullopt : std::optional<std::string>(background),
                                      style->PreserveArtwork, *style,
                                      previous_sheet.empty() ? std::nullopt : std::optional<std::string>(previous_sheet));
    if (!images) return fail(images.error());
    concept_answer.ImageBase64 = std::move(images->artwork);
    concept_answer.Animation = ThemeAnimation{std::move(images->sheet), kSpriteFPS, std::string(kSpriteKeyColor)};
    concept_answer.Style = std::move(*style);
    return concept_answer;
  }

  stage = "artwork";
  std::string artwork;
  if (style->PreserveArtwork) {
    artwork = Base64Encode(composed);
  } else {
    auto art = CreateConceptImage(bounded, service, key, AutoStillPrompt(*style),
                                  composed.empty() ? std::nullopt : std::optional<std::string>(composed));
    if (!art) return fail(art.error());
    artwork = std::move(*art);
  }
  if (style->AnimationMode != "scene_loop") {
    concept_answer.ImageBase64 = std::move(artwork);
    concept_answer.Style = std::move(*style);
    return concept_answer;
  }

  // The region is planned on the 240x128 picture and the frames are made from the same pixels, so
  // the window coordinates match the image that is returned.
  auto picture = DecodeResizePNG(artwork, 240, 128);
  if (!picture) return fail(picture.error());
  auto small = EncodePNG(*picture);
  if (!small) return fail(small.error());
  stage = "region";
  auto window = PlanSceneRegion(bounded, service, key, request.Prompt, *style, *small);
  if (!window) return fail(window.error());
  stage = "frames";
  auto sheet = CreateGeneratedScene(bounded, service, key, *picture, request.Prompt, *window);
  if (!sheet) return fail(sheet.error());
  concept_answer.ImageBase64 = std::move(*small);
  concept_answer.Scene = SceneAnimation{window->X, window->Y, window->Width, window->Height, std::move(*sheet),
                                        kSceneFPS, kSceneFrameCount};
  // The planned window's motion replaces the blueprint's, so the stored style describes what was
  // animated. The notes take the planner's reason, or the motion when that reason comes out empty.
  style->AnimationPrompt = window->Motion;
  style->Notes = SafeReason(window->Reason, key);
  if (style->Notes.empty()) style->Notes = SafeReason(window->Motion, key);
  concept_answer.Style = std::move(*style);
  return concept_answer;
}

}  // namespace glowdeck::aitheme
