/*
 * Asks the text service for a theme blueprint and gives the model one chance to correct an
 * unusable answer. PlanConcept builds the prompt and schema, sends a single request and records
 * the raw reply next to the decoded style or the error. PlanBlueprint adds the validation and uses
 * that raw reply to decide whether a second, repairing request makes sense. SceneMotionSupported
 * is a separate check for the region that a scene-motion request asks for.
 */
#include "aitheme/blueprint.hpp"

#include "aitheme/errors.hpp"
#include "aitheme/prompts.hpp"
#include "aitheme/service_client.hpp"
#include "base/text.hpp"

namespace glowdeck::aitheme {
namespace {

// Drops parameters and case, so "Application/JSON; charset=utf-8" becomes "application/json".
// Without a semicolon, find gives npos and the whole value is kept.
std::string PlanMediaType(std::string_view content_type) {
  return ToLower(TrimSpaceView(content_type.substr(0, content_type.find(';'))));
}

bool PlansSceneMotion(const ConceptRequest& request) {
  return request.Target == "scene_motion" && request.Previous.has_value();
}

}  // namespace

// A repair text is returned alone and replaces the request, the previous blueprint and the
// conversation. PlanConcept still attaches the pictures in that case.
std::string BuildPlanningPrompt(std::string_view repair, const ConceptRequest& request) {
  if (!repair.empty()) return std::string(repair);
  std::string text;
  if (request.Previous) {
    text += prompts::kPlanRefine;
    text += "\n";
    text += prompts::kPlanPreviousBlueprint;
    text += record::Marshal(request.Previous->Style).value_or("{}");
    text += "\n";
  } else {
    text += prompts::kPlanNewConcept;
    text += "\n";
  }
  if (request.Target == "animation") {
    text += prompts::kPlanAnimationOnly;
    text += "\n";
  }
  text += prompts::kPlanRequest;
  text += request.Prompt;
  if (!request.History.empty()) {
    text += "\n";
    text += prompts::kPlanRecentConversation;
    for (const auto& turn : request.History) text += "\n" + turn.Role + ": " + turn.Content;
  }
  return text;
}

// Failures before any text could be extracted leave reply empty, and PlanBlueprint relies on that
// to tell them from a bad blueprint.
PlannedBlueprint PlanConcept(const Context& ctx, const ImageService& service, std::string_view key,
                             std::string_view repair, const ConceptRequest& request) {
  auto [bounded, cancel] = WithTimeout(ctx, kPlanConceptLimit);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  PlannedBlueprint out;

  Json content = Json::array();
  content.push_back(InputText(BuildPlanningPrompt(repair, request)));
  for (const auto& picture : request.ReferenceImages) {
    content.push_back(InputText(std::string(prompts::kCustomerAttachment)));
    content.push_back(InputImage(picture));
  }
  const bool scene_motion = PlansSceneMotion(request);
  Json schema = ThemeStyleSchema();
  if (scene_motion) {
    // Previous can be read without a check here because scene_motion is true only when it is set.
    content.push_back(InputImage(request.Previous->ImageBase64));
    schema["properties"]["sceneMotion"] = SceneMotionSchema();
    schema["required"].push_back("sceneMotion");
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = service.endpoint.URL(kPathResponses);
  req.ctx = bounded;
  req.headers.Set("Authorization", "Bearer " + std::string(key));
  req.headers.Set("Content-Type", "application/json");
  req.body = TextRequestBody(scene_motion ? prompts::kSceneMotionSystem : prompts::kDesignerSystem, content, schema,
                             kBlueprintSchemaName, kTextOutputTokens);
  // One byte above the limit lets a reply of exactly kTextAnswerBytes pass while a longer one is
  // still noticed.
  req.max_body_bytes = static_cast<int64_t>(kTextAnswerBytes) + 1;
  auto res = service.client.Do(std::move(req));
  if (!res) {
    out.error = res.error();
    return out;
  }
  // Checked before the status, so an HTML error page with status 502 counts as malformed and not
  // as provider_status_502.
  if (PlanMediaType(res->headers.Get("Content-Type").value_or("")) != "application/json") {
    out.error = NewError("provider_malformed_response");
    return out;
  }
  if (res->body_truncated || res->body.size() > kTextAnswerBytes) {
    out.error = NewError("provider_response_too_large");
    return out;
  }
  if (!res->Success()) {
    out.error = Errorf("provider_status_{}", res->status);
    return out;
  }
  auto text = ExtractOpenAIText(res->body);
  if (!text) {
    out.error = text.error();
    return out;
  }
  // Stored before decoding, so that text which is not a blueprint is still there to quote in the
  // repair prompt.
  out.reply = std::move(*text);
  auto style = record::Unmarshal<ThemeStyle>(out.reply);
  if (!style) {
    out.error = NewError("provider_malformed_response");
    return out;
  }
  out.style = std::move(*style);
  return out;
}

Result<ThemeStyle> PlanBlueprint(const Context& ctx, const ImageService& service, std::string_view key,
                                 const ConceptRequest& request) {
  PlannedBlueprint plan = PlanConcept(ctx, service, key, "", request);
  if (!plan.error) {
    if (auto st = ValidateThemeStyle(plan.style); !st) plan.error = st.error();
  }
  // Without a reply there is nothing to correct, so transport and status errors are not tried
  // again.
  if (plan.error && !plan.reply.empty()) {
    const std::string repair = std::string(prompts::kPlanRepair) +
                               TruncateUTF8Bytes(plan.error->Message(), kRepairErrorBytes) + "\n" +
                               std::string(prompts::kPlanRepairBlueprint) +
                               TruncateUTF8Bytes(plan.reply, kRepairReplyBytes);
    // Replaces the whole plan, the old error included. This attempt gets its own time limit under
    // ctx, and its failure is final.
    plan = PlanConcept(ctx, service, key, repair, request);
    if (!plan.error) {
      if (auto st = ValidateThemeStyle(plan.style); !st) plan.error = st.error();
    }
  }
  if (plan.error) return Fail(*plan.error);
  return std::move(plan.style);
}

// Both ends must fit: x=200 with width 40 ends at 240 and passes, while width 41 does not. Each
// side has to be 8 to 64 pixels.
bool SceneMotionSupported(const std::optional<SceneMotion>& m) {
  if (!m) return false;
  const bool effect = m->Effect == "breathe" || m->Effect == "sway" || m->Effect == "flicker" || m->Effect == "scroll";
  return effect && m->X >= 0 && m->Y >= 0 && m->Width >= 8 && m->Width <= 64 && m->Height >= 8 &&
         m->Height <= 64 && m->X + m->Width <= 240 && m->Y + m->Height <= 128;
}

}  // namespace glowdeck::aitheme
