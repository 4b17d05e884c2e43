// POST /v1/ai-theme/concepts: the AI theme studio's one create button.
#include <tuple>

#include "aitheme/auto_concept.hpp"
#include "aitheme/blueprint.hpp"
#include "aitheme/companions.hpp"
#include "aitheme/concept_records.hpp"
#include "aitheme/errors.hpp"
#include "aitheme/layout_plan.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "companionapi/aitheme/aitheme_routes.hpp"
#include "companionapi/reply.hpp"

namespace glowdeck::companionapi {
namespace {

// Collects the names in the order JsonFields lists them, by folding over its tuple. The views own
// no text, so each name must outlive the temporary tuple.
template <class T>
std::vector<std::string_view> ConceptFieldNames() {
  std::vector<std::string_view> names;
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, T::JsonFields());
  return names;
}

// Members of an object that its record does not declare; anything not an
// object is left to the typed read.
bool ConceptObjectKnown(const Json& v, const std::vector<std::string_view>& names) {
  if (!v.is_object()) return true;
  for (const auto& [name, member] : v.items()) {
    bool known = false;
    // Compared with EqualFold rather than ==, so a name that differs in letter case alone still
    // counts as declared.
    for (auto n : names) known = known || EqualFold(name, n);
    if (!known) return false;
  }
  return true;
}

// Null covers both a value that is not an object and a member that is absent, so callers need one
// test for either.
const Json* ConceptMember(const Json& v, std::string_view name) {
  return v.is_object() ? FindMember(v, name) : nullptr;
}

// Unknown fields are refused at every depth of the request, as at its top.
bool ConceptMembersKnown(const Json& body) {
  using aitheme::Companion;
  using aitheme::PreviousConcept;
  using aitheme::SceneMotion;
  using aitheme::ThemeMessage;
  using aitheme::ThemeStyle;
  // A history that is not an array is passed over here; the typed read in HandleConcept then
  // refuses it as request_invalid. Layout elements are not walked at all, so their members may
  // have any name.
  if (const Json* history = ConceptMember(body, "history"); history && history->is_array()) {
    for (const auto& turn : *history) {
      if (!ConceptObjectKnown(turn, ConceptFieldNames<ThemeMessage>())) return false;
    }
  }
  const Json* previous = ConceptMember(body, "previous");
  if (!previous) return true;
  if (!ConceptObjectKnown(*previous, ConceptFieldNames<PreviousConcept>())) return false;
  if (const Json* companions = ConceptMember(*previous, "companions"); companions && companions->is_array()) {
    for (const auto& c : *companions) {
      if (!ConceptObjectKnown(c, ConceptFieldNames<Companion>())) return false;
    }
  }
  const Json* style = ConceptMember(*previous, "style");
  if (!style) return true;
  if (!ConceptObjectKnown(*style, ConceptFieldNames<ThemeStyle>())) return false;
  const Json* motion = ConceptMember(*style, "sceneMotion");
  return !motion || ConceptObjectKnown(*motion, ConceptFieldNames<SceneMotion>());
}

// Counts characters, not bytes: DecodeRune's second value is the width to step over, so the two
// bytes C3 BC add one to the count.
int64_t ConceptRunes(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

// An exact, case-sensitive match. An empty value passes where the caller lists "" itself, which is
// how an omitted field is let through.
bool ConceptOneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

void WriteConceptAnswer(Response& res, const aitheme::ErrorAnswer& answer) {
  WriteJSONText(res, answer.status, answer.json);
}

// A planning or artwork failure: status and code from its text, no stage.
void WritePlainConceptFailure(Response& res, const Error& err) {
  WriteConceptAnswer(res, aitheme::PlainErrorAnswer(aitheme::ProviderStatusFromError(err),
                                                    aitheme::ProviderErrorCode(err, 0)));
}

// The value is turned into text before anything is written, so a failure can still be answered
// with a clean 500 instead of half a reply.
template <class T>
void WriteConceptRecord(Response& res, const T& value) {
  auto text = record::Marshal(value);
  if (!text) {
    WriteAIThemeError(res, 500, "internal_error");
    return;
  }
  WriteJSONText(res, 200, *text);
}

}  // namespace

// The order of checks is part of the contract: method, gate, body, key, then the AI service. Body
// errors are therefore reported even when no key is stored, and a request refused by its own
// content costs no AI call.
void AIThemeServer::HandleConcept(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  // Refused before a byte of the body is read.
  const GenerationTurn turn(*this);
  // The turn is held in a local until the handler returns, so the gate stays closed through the AI
  // calls and opens again on each early return.
  if (!turn) {
    WriteAIThemeError(res, 409, "generation_busy");
    return;
  }

  auto object = ReadStrictObject(req, res, kAIThemeConceptBodyBytes, ConceptFieldNames<aitheme::ConceptRequest>());
  // ReadStrictObject has already written its refusal, such as 413 for a body over the limit, so
  // nothing may be added here.
  if (!object) return;
  aitheme::ConceptRequest body;
  // A JSON null skips the typed read and leaves the defaults in place; its empty prompt is then
  // refused below.
  if (!ConceptMembersKnown(*object) || (!object->is_null() && !record::Read(*object, body))) {
    WriteAIThemeError(res, 400, "request_invalid");
    return;
  }
  for (const auto& element : body.Layout) {
    if (!element.is_object()) {
      WriteAIThemeError(res, 400, "request_invalid");
      return;
    }
  }
  // Trimmed before it is measured, so 2000 letters with spaces around them pass, while a prompt of
  // white space alone becomes empty and is refused.
  body.Prompt = TrimSpace(body.Prompt);

  // An empty target is not given a default: it matches no branch below and falls through to the
  // plan-and-draw path that "scene" also takes.
  if (!ConceptOneOf(body.Usage, {"", "live", "screensaver"}) ||
      !ConceptOneOf(body.Target, {"", "scene", "animation", "scene_motion", "auto", "companions", "layout"})) {
    WriteAIThemeError(res, 400, "request_invalid");
    return;
  }
  bool valid = !body.Prompt.empty() && ConceptRunes(body.Prompt) <= kAIThemePromptCharacters &&
               body.History.size() <= static_cast<size_t>(kAIThemeHistoryTurns);
  // The conversation has a limit on its total besides the one on each turn. Ten turns of 2000
  // characters add up to 20000 here.
  int64_t history_runes = 0;
  for (const auto& turn : body.History) {
    const int64_t n = ConceptRunes(turn.Content);
    history_runes += n;
    valid = valid && ConceptOneOf(turn.Role, {"user", "assistant"}) && n <= kAIThemePromptCharacters;
  }
  if (!valid || history_runes > kAIThemeHistoryCharacters || body.ReferenceImages.size() > kAIThemeReferenceImages) {
    WriteAIThemeError(res, 400, "request_invalid");
    return;
  }
  // The size limit applies to the decoded bytes, not to the base64 text, which is about a third
  // longer.
  for (const auto& picture : body.ReferenceImages) {
    auto bytes = aitheme::ValidateConceptImage(picture, "image/png");
    if (!bytes || bytes->size() > kAIThemeReferenceImageBytes) {
      WriteAIThemeError(res, 400, "image_invalid");
      return;
    }
  }

  // Decoded bytes of the earlier picture and sprite sheet. Empty means there is none, and the code
  // below relies on that.
  std::string previous_image;
  std::string previous_sheet;
  if (body.Previous) {
    aitheme::PreviousConcept& p = *body.Previous;
    if (!aitheme::ValidatePreviousCompanions(p.Companions)) {
      WriteAIThemeError(res, 400, "previous_concept_invalid");
      return;
    }
    // Filled in the request itself and before validation, so the planners and the scene_motion
    // answer see the same completed style.
    if (TrimSpaceView(p.Style.EnvironmentPrompt).empty()) p.Style.EnvironmentPrompt = p.Style.ArtPrompt;
    auto image = aitheme::ValidateConceptImage(p.ImageBase64, p.ImageContentType);
    if (!image || !aitheme::ValidateThemeStyle(p.Style)) {
      WriteAIThemeError(res, 400, "previous_concept_invalid");
      return;
    }
    previous_image = std::move(*image);
    if (!p.AnimationSheetBase64.empty()) {
      auto sheet = aitheme::ValidateConceptImage(p.AnimationSheetBase64, "image/png");
      if (!sheet) {
        WriteAIThemeError(res, 400, "previous_concept_invalid");
        return;
      }
      previous_sheet = std::move(*sheet);
    }
  }

  std::string key;
  {
    // The lock covers the key store and the verification flag. The key is taken out into a local
    // so that the slow AI calls below run without holding it.
    std::lock_guard lock(mu_);
    auto stored = store_->Get(aitheme::kProviderOpenAI);
    if (!stored) {
      WriteAIThemeError(res, 400, "credential_missing");
      return;
    }
    if (verification_required_) {
      WriteAIThemeError(res, 400, "credential_verification_required");
      return;
    }
    key = std::move(*stored);
  }

  // A page that goes away cancels the AI calls and frees the gate; each
  // generator also bounds itself.
  const Context& ctx = req.context();
  const aitheme::ImageService service{*client_, endpoint_};
  const std::string& target = body.Target;
  if (target == "auto") {
    auto made = aitheme::CreateAutoConcept(ctx, service, key, previous_image, body, previous_sheet);
    if (!made) return WriteConceptAnswer(res, aitheme::ConceptErrorAnswer(made.error()));
    return WriteConceptRecord(res, *made);
  }
  if (target == "companions") {
    auto made = aitheme::CreateCompanionConcept(ctx, service, key, previous_image, body);
    if (!made) return WriteConceptAnswer(res, aitheme::ConceptErrorAnswer(made.error()));
    return WriteConceptRecord(res, *made);
  }
  if (target == "layout") {
    // Refused before planning. The element count is checked for this target alone.
    if (body.Previous || body.Layout.size() > kAIThemeLayoutElements) {
      WriteAIThemeError(res, 400, "request_invalid");
      return;
    }
    auto plan = aitheme::PlanLayout(ctx, service, key, body);
    if (!plan) {
      // PlanLayout's error carries no stage of its own, so it is wrapped with "direction" to give
      // the page the same kind of answer as the other generators.
      return WriteConceptAnswer(res, aitheme::ConceptErrorAnswer(aitheme::NewDiagnosticError(plan.error(), "direction")));
    }
    return WriteConceptRecord(res, *plan);
  }

  if (target == "scene_motion") {
    // Scene motion needs an earlier picture of exactly 240 by 128 pixels; checking its header here
    // avoids paying for a plan that could not be used.
    const auto size = aitheme::PNGHeaderSize(previous_image);
    if (!body.Previous || !size || *size != std::pair<int, int>{240, 128}) {
      WriteAIThemeError(res, 400, "request_invalid");
      return;
    }
  }
  auto style = aitheme::PlanBlueprint(ctx, service, key, body);
  if (!style) return WritePlainConceptFailure(res, style.error());
  // The service chooses the mode in its plan. A still planned for an animation request is refused
  // before a picture is drawn.
  if (target == "animation" && style->AnimationMode != "four_frame") {
    WriteAIThemeError(res, 502, "provider_invalid_response");
    return;
  }
  aitheme::ThemeConcept answer;
  answer.ImageContentType = "image/png";
  if (target == "scene_motion") {
    if (!aitheme::SceneMotionSupported(style->Motion)) {
      WriteAIThemeError(res, 502, "scene_motion_unsupported");
      return;
    }
    // Only the motion is taken from the new plan. Picture and style are the previous ones, so
    // anything else the plan changed is dropped and no image is generated.
    answer.ImageBase64 = body.Previous->ImageBase64;
    answer.Style = body.Previous->Style;
    answer.Motion = style->Motion;
    return WriteConceptRecord(res, answer);
  }
  // Empty strings become nullopt here, so a missing picture or sheet is not passed on as a picture
  // of zero bytes.
  auto images = aitheme::CreateConceptImages(
      ctx, service, key, previous_image.empty() ? std::nullopt : std::optional<std::string>(previous_image),
      target == "animation", *style,
      previous_sheet.empty() ? std::nullopt : std::optional<std::string>(previous_sheet));
  if (!images) return WritePlainConceptFailure(res, images.error());
  answer.ImageBase64 = std::move(images->artwork);
  // Without a sheet the animation member stays unset and is left out of the answer.
  if (!images->sheet.empty()) {
    answer.Animation = aitheme::ThemeAnimation{std::move(images->sheet), aitheme::kSpriteFPS,
                                               std::string(aitheme::kSpriteKeyColor)};
  }
  answer.Style = std::move(*style);
  WriteConceptRecord(res, answer);
}

}  // namespace glowdeck::companionapi
