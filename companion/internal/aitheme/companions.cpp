/*
 * Plans and draws a theme picture with up to two small animated figures on top.
 * CreateCompanionConcept sends the request together with the previous design, checks the returned
 * layout as a whole, and only then spends image requests on the background and on one sheet per
 * new figure. Errors in planning or in the background end the concept, whereas a sheet that runs
 * out of time or stays unusable falls back to the figure's earlier sheet or drops the figure.
 * ValidatePreviousCompanions checks figures from an earlier concept under its own limits.
 */
#include "aitheme/companions.hpp"

#include <fmt/format.h>

#include "aitheme/errors.hpp"
#include "aitheme/prompts.hpp"
#include "aitheme/service_client.hpp"
#include "aitheme/sheet_check.hpp"
#include "base/encoding.hpp"

namespace glowdeck::aitheme {
namespace {

// Zero is an accepted speed, next to 1, 2, 4 and 8.
bool CompanionFPSAllowed(int64_t fps) { return fps == 0 || fps == 1 || fps == 2 || fps == 4 || fps == 8; }
bool CompanionIDKnown(std::string_view id) { return id == "pet-1" || id == "pet-2"; }

}  // namespace

// Stops at the first broken rule. The cheap field checks come first for each figure and the check
// of its sheet image comes last.
Status ValidatePreviousCompanions(const std::vector<Companion>& companions) {
  if (companions.size() > 2) return Fail(NewError("too many companions"));
  for (size_t i = 0; i < companions.size(); ++i) {
    const Companion& c = companions[i];
    // Compares with earlier entries only, which covers each pair once.
    for (size_t j = 0; j < i; ++j) {
      if (companions[j].ID == c.ID) return Fail(NewError("companion id repeated"));
    }
    if (!CompanionIDKnown(c.ID)) return Fail(NewError("companion id unknown"));
    if (c.Size < 16 || c.Size > 80) return Fail(NewError("companion size out of range"));
    // Position and size count together: a figure of size 80 fits at x=160, where it ends at 240,
    // but not at x=161.
    if (c.X < 0 || c.Y < 0 || c.X + c.Size > 240 || c.Y + c.Size > 240) {
      return Fail(NewError("companion outside the display"));
    }
    if (!CompanionFPSAllowed(c.FPS)) return Fail(NewError("companion speed unsupported"));
    if (c.FrameCount != kCompanionFrames) return Fail(NewError("companion frame count unsupported"));
    if (c.KeyColor != kCompanionKeyColor) return Fail(NewError("companion key colour unsupported"));
    if (auto ok = ValidateConceptImage(c.SheetBase64, "image/png"); !ok) return Fail(ok.error());
  }
  return Ok();
}

}  // namespace glowdeck::aitheme

namespace glowdeck::aitheme {
namespace {

Error CompanionMalformed() { return NewError("provider_malformed_response"); }

// The result points into the request, so it is valid only as long as the request's companion list
// is unchanged. Null means there is no previous concept or no figure with this id.
const Companion* PreviousCompanion(const ConceptRequest& request, std::string_view id) {
  if (!request.Previous) return nullptr;
  for (const auto& c : request.Previous->Companions) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

// Tells an expired deadline from a cancellation, because the drawing loop falls back to earlier
// figures for the first and fails for the second.
bool CompanionDeadlinePassed(const Context& ctx) {
  auto err = ctx.Err();
  return err && Is(*err, DeadlineExceeded());
}

// The plan's companions checked in order, reuse flags settled.
Status CheckCompanionPlans(std::vector<CompanionPlan>& plans, int64_t height, const ConceptRequest& request,
                           bool legacy_sheet) {
  for (size_t i = 0; i < plans.size(); ++i) {
    CompanionPlan& p = plans[i];
    // The lower edge depends on the chosen layout. With height 128, a figure of size 48 can start
    // no lower than y=80; with 240 it can go down to 192.
    if (!CompanionIDKnown(p.ID) || p.Size < 16 || p.Size > 80 || p.X < 0 || p.Y < 0 || p.X + p.Size > 240 ||
        p.Y + p.Size > height || !CompanionFPSAllowed(p.FPS) || p.Subject.empty() || p.Motion.empty()) {
      return Fail(CompanionMalformed());
    }
    // Reuse needs an earlier figure with the same id. The exception is pet-1 with a legacy sheet:
    // its flag is cleared, so the figure is drawn anew with that sheet as its identity picture.
    if (p.Reuse && !PreviousCompanion(request, p.ID)) {
      if (p.ID != "pet-1" || !legacy_sheet) return Fail(CompanionMalformed());
      p.Reuse = false;
    }
    for (size_t j = 0; j < i; ++j) {
      const CompanionPlan& q = plans[j];
      if (q.ID == p.ID) return Fail(CompanionMalformed());
      // Two squares are apart when one ends at or before the start of the other on either axis.
      // Touching is allowed: x=0 with size 40 next to x=40 passes, while x=39 at the same y is
      // refused.
      const bool apart = p.X + p.Size <= q.X || q.X + q.Size <= p.X || p.Y + p.Size <= q.Y || q.Y + q.Size <= p.Y;
      if (!apart) return Fail(CompanionMalformed());
    }
  }
  return Ok();
}

}  // namespace

Json CompanionPlanSchema() {
  Json style = ThemeStyleSchema();
  style["properties"]["preserveArtwork"] = Json{{"type", "boolean"}};
  style["required"].push_back("preserveArtwork");
  // The maximum of 224 is 240 minus the smallest size, 16. The schema cannot tie position to size,
  // so a figure at x=224 with size 80 passes here and is caught by CheckCompanionPlans.
  const Json companion{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"id", "x", "y", "size", "fps", "reuse", "subject", "motion"}},
      {"properties",
       {{"id", {{"type", "string"}, {"enum", {"pet-1", "pet-2"}}}},
        {"x", {{"type", "integer"}, {"minimum", 0}, {"maximum", 224}}},
        {"y", {{"type", "integer"}, {"minimum", 0}, {"maximum", 224}}},
        {"size", {{"type", "integer"}, {"minimum", 16}, {"maximum", 80}}},
        {"fps", {{"type", "integer"}, {"enum", {0, 1, 2, 4, 8}}}},
        {"reuse", {{"type", "boolean"}}},
        {"subject", {{"type", "string"}, {"minLength", 1}, {"maxLength", 700}}},
        {"motion", {{"type", "string"}, {"minLength", 1}, {"maxLength", 300}}}}}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", {"style", "companions", "fullScreen", "showUsage", "omitUsageByRequest"}},
              {"properties",
               {{"style", style},
                {"companions", {{"type", "array"}, {"maxItems", 2}, {"items", companion}}},
                {"fullScreen", {{"type", "boolean"}}},
                {"showUsage", {{"type", "boolean"}}},
                {"omitUsageByRequest", {{"type", "boolean"}}}}}};
}

// With figures, the prompt carries their plans as JSON so the background can be drawn around their
// places. Without figures, the subject goes into the picture itself through ArtPrompt.
std::string CompanionBackgroundPrompt(const CompanionDirection& plan) {
  const std::string_view format = plan.FullScreen ? prompts::kCompanionFormatFull : prompts::kCompanionFormatTop;
  std::string p;
  if (!plan.Companions.empty()) {
    JsonWriter w;
    w.BeginArray();
    for (const auto& c : plan.Companions) record::Write(w, c);
    w.EndArray();
    p = std::string(prompts::kCompanionBackgroundOpening) + std::string(format) +
        std::string(prompts::kCompanionBackgroundFixed) + w.text() + std::string(prompts::kCompanionEnvironment) +
        plan.Style.EnvironmentPrompt;
  } else {
    p = std::string(prompts::kCompanionSceneOpening) + std::string(format) +
        std::string(prompts::kCompanionSceneMiddle) + plan.Style.ArtPrompt +
        std::string(prompts::kCompanionEnvironment) + plan.Style.EnvironmentPrompt;
  }
  p += prompts::kCompanionNoLiveText;
  if (plan.FullScreen && plan.ShowUsage) p += prompts::kCompanionCalmLowerHalf;
  return p;
}

// Settles the complete plan before the first picture is drawn, so a bad layout costs no image
// request. The answer can hold fewer figures than were planned.
Result<ThemeConcept> CreateCompanionConcept(const Context& ctx, const ImageService& service, std::string_view key,
                                            const std::string& background, const ConceptRequest& request) {
  auto [bounded, cancel] = WithTimeout(ctx, kCompanionConceptLimit);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  std::string stage = "direction";
  auto fail = [&](const Error& err) -> Result<ThemeConcept> { return Fail(ErrorAtStage(err, stage)); };

  const PreviousConcept* previous = request.Previous ? &*request.Previous : nullptr;
  const auto background_size = PNGHeaderSize(background);
  // Zero stands for a background that is absent or has no readable PNG header; it then counts as
  // not full screen below.
  const int background_height = background_size ? background_size->second : 0;
  std::string legacy_sheet;

  Json content = Json::array();
  content.push_back(InputText(std::string(prompts::kCompanionCustomerRequest) + request.Prompt));
  content.push_back(InputText(std::string(prompts::kCompanionDesignUsage) + request.Usage +
                              std::string(prompts::kCompanionDesignUsageEnd)));
  for (const auto& turn : request.History) content.push_back(InputText(turn.Role + ": " + turn.Content));
  if (previous) {
    // ShowsUsage is optional: an unset value sends nothing, while an explicit false is told to the
    // model.
    if (previous->ShowsUsage) {
      content.push_back(InputText(
          fmt::format(fmt::runtime(prompts::kCompanionShowsUsageFormat), *previous->ShowsUsage ? "true" : "false")));
    }
    auto style_json = record::Marshal(previous->Style);
    if (!style_json) return fail(style_json.error());
    content.push_back(InputText(std::string(prompts::kCompanionCurrentStyle) + *style_json));
    content.push_back(InputText(fmt::format(fmt::runtime(prompts::kCompanionBackgroundFormat), background_height)));
    content.push_back(InputImage(previous->ImageBase64));
    if (!previous->ReferenceImageBase64.empty()) {
      if (auto ok = ValidateConceptImage(previous->ReferenceImageBase64, "image/png"); !ok) return fail(ok.error());
      content.push_back(InputText(std::string(prompts::kCompanionComposedScene)));
      content.push_back(InputImage(previous->ReferenceImageBase64));
    }
    // The single sheet of an older design matters only when the previous concept has no
    // companions. Its decoded bytes are kept because pet-1 may need them as an identity picture.
    if (previous->Companions.empty() && !previous->AnimationSheetBase64.empty()) {
      auto sheet = ValidateConceptImage(previous->AnimationSheetBase64, "image/png");
      if (!sheet) return fail(sheet.error());
      legacy_sheet = std::move(*sheet);
      content.push_back(InputText(std::string(prompts::kCompanionLegacySheet)));
      content.push_back(InputImage(previous->AnimationSheetBase64));
    }
    for (const auto& c : previous->Companions) {
      content.push_back(InputText(
          fmt::format(fmt::runtime(prompts::kCompanionExistingFormat), c.ID, c.X, c.Y, c.Size, c.FPS)));
      content.push_back(InputImage(c.SheetBase64));
    }
  }
  for (const auto& picture : request.ReferenceImages) {
    content.push_back(InputText(std::string(prompts::kCustomerAttachment)));
    content.push_back(InputImage(picture));
  }

  auto reply = StructuredAIReply(bounded, service.client, service.endpoint.URL(kPathResponses), key,
                                 prompts::kCompanionSystem, CompanionPlanSchema(), content, kCompanionSchemaName);
  if (!reply) return fail(reply.error());
  auto plan = record::Unmarshal<CompanionDirection>(*reply);
  // The mode and the list have to agree: "static" with one figure is refused, and so is
  // "four_frame" with none. A scene loop is refused in any case.
  if (!plan || !ValidateThemeStyle(plan->Style) || plan->Companions.size() > 2 ||
      (plan->Style.AnimationMode == "static") != plan->Companions.empty() ||
      plan->Style.AnimationMode == "scene_loop") {
    return fail(CompanionMalformed());
  }
  ThemeStyle& style = plan->Style;
  // A new design shows usage by default, even if the plan said no, unless it is a screensaver or
  // the customer asked to leave usage out. A plan that already shows usage is left as it is.
  if (background.empty() && request.Usage != "screensaver" && !plan->OmitUsageByRequest) plan->ShowUsage = true;
  if (background.empty()) style.PreserveArtwork = false;
  const bool background_full = background_height == 240;
  // A change between the 240-high and the shorter layout forces a new background, since the old
  // one has the wrong shape.
  if (background_full != plan->FullScreen) style.PreserveArtwork = false;
  const int64_t height = plan->FullScreen ? 240 : 128;
  // Has to follow the choice of height and come before the drawing, which relies on the settled
  // reuse flags.
  if (auto st = CheckCompanionPlans(plan->Companions, height, request, !legacy_sheet.empty()); !st) {
    return fail(st.error());
  }

  ThemeConcept answer;
  answer.ArtHeight = height;
  answer.ShowUsage = plan->ShowUsage;
  answer.HideUsage = !plan->ShowUsage;
  // Copied after PreserveArtwork is settled, and not moved, because the prompts below still read
  // the plan's style.
  answer.Style = style;
  answer.ImageContentType = "image/png";
  answer.ImageBase64 = Base64Encode(background);
  if (!style.PreserveArtwork) {
    stage = "artwork";
    // The old background serves as the starting picture only if its layout matches; otherwise the
    // new one is drawn from the prompt alone.
    const bool fits = !background.empty() && background_full == plan->FullScreen;
    auto art = CreateConceptImageMasked(bounded, service, key, CompanionBackgroundPrompt(*plan),
                                        plan->FullScreen ? "1024x1024" : "1200x640",
                                        fits ? std::optional<std::string>(background) : std::nullopt, std::nullopt);
    if (!art) return fail(art.error());
    answer.ImageBase64 = std::move(*art);
  }
  // Covers both routes, the kept background and the newly drawn one, before any time goes into the
  // figures.
  if (auto ok = ValidateConceptImage(answer.ImageBase64, "image/png"); !ok) return fail(ok.error());

  for (const CompanionPlan& p : plan->Companions) {
    stage = "frames";
    Companion c{p.ID, p.X, p.Y, p.Size, p.FPS, kCompanionFrames, std::string(kCompanionKeyColor), "", p.Reuse};
    const Companion* earlier = PreviousCompanion(request, p.ID);
    // CheckCompanionPlans leaves this flag set only when an earlier figure exists, so earlier is
    // not null in this branch.
    if (p.Reuse) {
      c.SheetBase64 = earlier->SheetBase64;
      answer.Companions.push_back(std::move(c));
      continue;
    }
    // The figure's own earlier sheet takes precedence over the legacy one, which is used for pet-1
    // alone. With neither, the prompt describes the surroundings instead.
    std::optional<std::string> identity;
    if (earlier) {
      identity = Base64Decode(earlier->SheetBase64).value_or("");
    } else if (p.ID == "pet-1" && !legacy_sheet.empty()) {
      identity = legacy_sheet;
    }
    const std::string lead = identity ? std::string(prompts::kCompanionIdentityLead)
                                      : std::string(prompts::kCompanionSubjectOnlyLead) + style.EnvironmentPrompt + ".";
    const std::string sheet_prompt =
        fmt::format(fmt::runtime(prompts::kCompanionSheetFormat), lead, p.Size, p.Size, p.Subject, p.Motion) +
        std::string(prompts::kCompanionChangeRequest) + request.Prompt;

    std::string sheet;
    // If time is already up, no request is sent and the figure goes straight to the fallback.
    bool failed = CompanionDeadlinePassed(bounded);
    if (!failed) {
      auto first = CreateConceptImageMasked(bounded, service, key, sheet_prompt, kCompanionSheetSize, identity,
                                            std::nullopt);
      // Looked at before the request's own error, because an expired deadline can also surface as
      // a failed request. In the other order a late figure would fail the whole concept.
      failed = CompanionDeadlinePassed(bounded);
      if (!failed) {
        if (!first) return fail(first.error());
        // The deadline is ruled out at this point, so a finished context means the caller
        // cancelled.
        if (bounded.Done()) return fail(bounded.Err().value_or(ContextCanceled()));
        sheet = std::move(*first);
        std::string issue = CompanionSheetIssue(sheet);
        if (!issue.empty()) {
          // The issue that was found is put into the prompt with the full original instructions,
          // and the sheet gets this one second try.
          const std::string repair = std::string(prompts::kCompanionRepairOpening) + issue +
                                     std::string(prompts::kCompanionRepairMiddle) + sheet_prompt +
                                     std::string(prompts::kCompanionRepairClosing);
          auto again = CreateConceptImageMasked(bounded, service, key, repair, kCompanionSheetSize, identity,
                                                std::nullopt);
          // A cancellation ends the concept. Any other failure of the second try leaves the first
          // issue standing, which leads to the fallback.
          if (auto err = bounded.Err(); err && Is(*err, ContextCanceled())) return fail(*err);
          if (again && !bounded.Done()) {
            sheet = std::move(*again);
            issue = CompanionSheetIssue(sheet);
          }
        }
        // An empty issue means the sheet is usable, whether it came from the first or the second
        // try.
        failed = !issue.empty();
      }
    }
    if (failed) {
      // The earlier figure stays, or this one is left out.
      if (!earlier) continue;
      c.SheetBase64 = earlier->SheetBase64;
      // Marks the figure as reused although the plan wanted a new one, because the sheet it now
      // carries is the earlier one.
      c.Reuse = true;
    } else {
      c.SheetBase64 = std::move(sheet);
    }
    answer.Companions.push_back(std::move(c));
  }
  return answer;
}

}  // namespace glowdeck::aitheme
