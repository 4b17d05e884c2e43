/*
 * Asks a language model for changes to a theme's elements and lets only a fully checked plan
 * through. LayoutUserContent turns the request into text and picture items, LayoutPlanSchema fixes
 * the shape of the reply, and CheckLayoutPlan tests the reply against the same element list. An
 * element's position in request.Layout is the shared key: it orders the JSON array, numbers the
 * preview captions and is the index of an edit, so the list must keep its order from request to
 * check.
 */
#include "aitheme/layout_plan.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <set>

#include "aitheme/errors.hpp"
#include "aitheme/prompts.hpp"
#include "aitheme/service_client.hpp"

namespace glowdeck::aitheme {
namespace {

// The schema requires each of these names and CheckLayoutPlan refuses others, so a new edit field
// belongs both here and in the schema's properties. A name added here is also barred from artwork
// edits unless that check exempts it.
constexpr std::array<std::string_view, 16> kLayoutEditKeys = {
    "action", "index", "kind", "x", "y", "width", "height", "fontSize", "color", "text", "reading", "fps", "bgColor",
    "borderColor", "borderRadius", "progressStyle"};

constexpr std::array<std::string_view, 23> kLayoutReadings = {
    "session",           "weekly",             "usageMode",           "usageSlot1Percent",  "usageSlot2Percent",
    "usageSlot1Label",   "usageSlot2Label",    "usageSlot1Reset",     "usageSlot2Reset",    "providerSlot1Label",
    "providerSlot2Label", "providerSlot1Percent", "providerSlot2Percent", "providerSlot1Reset", "providerSlot2Reset",
    "time",              "date",               "provider",            "label",              "activity",
    "sessionTokens",     "weekTokens",         "totalTokens"};

Error LayoutMalformed() { return NewError("provider_malformed_response"); }

Json LayoutNullable(std::string_view type) { return Json::array({type, "null"}); }

// In JSON Schema, minimum and maximum apply to numbers only, so null passes them without a case of
// its own.
Json LayoutIntegerOrNull(int min, int max) {
  return Json{{"type", LayoutNullable("integer")}, {"minimum", min}, {"maximum", max}};
}

Json LayoutColorOrNull() { return Json{{"type", LayoutNullable("string")}, {"pattern", "^#[A-Fa-f0-9]{6}$"}}; }

// Unlike a range or a pattern, enum also applies to null, so null must be a listed value as well
// as an allowed type.
Json LayoutEnumOrNull(std::string_view type, Json values) {
  Json e = Json::array({nullptr});
  for (auto& v : values) e.push_back(v);
  return Json{{"type", LayoutNullable(type)}, {"enum", e}};
}

// A member's value, null when absent.
const Json& LayoutMember(const Json& object, std::string_view name) {
  // The function returns a reference, so the null must outlive the call; a plain local would
  // dangle.
  static const Json kNull;
  auto it = object.find(std::string(name));
  return it == object.end() ? kNull : *it;
}

// A missing or non-string value reads as empty, so an action of 5 fails the same comparisons as an
// unknown action name.
std::string LayoutString(const Json& object, std::string_view name) {
  const Json& v = LayoutMember(object, name);
  return v.is_string() ? v.get<std::string>() : "";
}

double LayoutNumber(const Json& v) { return v.is_number() ? v.get<double>() : 0; }

bool LayoutIsArtwork(const Json& element) {
  return LayoutString(element, "role") == "artwork" && LayoutString(element, "type") == "sprite";
}

bool LayoutIsCompanion(const Json& element) {
  return LayoutString(element, "role") == "companion" && LayoutString(element, "type") == "sprite";
}

}  // namespace

Json LayoutPlanSchema() {
  Json readings = Json::array();
  for (auto r : kLayoutReadings) readings.push_back(r);
  Json props = Json::object();
  props["action"] = Json{{"type", "string"}, {"enum", {"add", "update", "remove"}}};
  // -1 stands for an addition. The upper bound is a fixed ceiling; the real limit is the element
  // count, so with six elements index 6 fits the schema but CheckLayoutPlan refuses it.
  props["index"] = Json{{"type", "integer"}, {"minimum", -1}, {"maximum", 127}};
  props["kind"] = LayoutEnumOrNull("string", {"text", "rect", "progress", "sprite"});
  props["x"] = LayoutIntegerOrNull(0, 239);
  props["y"] = LayoutIntegerOrNull(0, 239);
  props["width"] = LayoutIntegerOrNull(1, 240);
  props["height"] = LayoutIntegerOrNull(1, 240);
  props["fontSize"] = LayoutIntegerOrNull(1, 8);
  props["color"] = LayoutColorOrNull();
  props["text"] = Json{{"type", LayoutNullable("string")}, {"maxLength", 160}};
  props["reading"] = LayoutEnumOrNull("string", readings);
  props["fps"] = LayoutEnumOrNull("integer", {0, 1, 2, 4, 8});
  props["bgColor"] = LayoutColorOrNull();
  props["borderColor"] = LayoutColorOrNull();
  props["borderRadius"] = LayoutIntegerOrNull(0, 120);
  props["progressStyle"] = LayoutEnumOrNull("string", {"solid", "segments"});
  Json required = Json::array();
  for (auto k : kLayoutEditKeys) required.push_back(k);
  const Json edit{{"type", "object"}, {"additionalProperties", false}, {"required", required}, {"properties", props}};
  // The notes limit counts characters here but bytes in CheckLayoutPlan: 1200 ASCII characters
  // pass both, while 667 euro signs take 2001 bytes and pass only the schema.
  return Json{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"mode", "notes", "edits"}},
      {"properties",
       {{"mode", {{"type", "string"}, {"enum", {"layout", "scene", "answer", "unsupported"}}}},
        {"notes", {{"type", "string"}, {"minLength", 1}, {"maxLength", 1200}}},
        {"edits", {{"type", "array"}, {"maxItems", kLayoutEdits}, {"items", edit}}}}}};
}

// Stops at the first broken rule. Indexes refer to the list as it was sent, so a removal does not
// shift the edits after it.
Result<LayoutPlan> CheckLayoutPlan(std::string_view reply, const std::vector<Json>& elements) {
  auto plan = record::Unmarshal<LayoutPlan>(reply);
  if (!plan) return Fail(LayoutMalformed());
  if (plan->Notes.empty() || plan->Notes.size() > kLayoutNotesBytes || plan->Edits.size() > kLayoutEdits) {
    return Fail(LayoutMalformed());
  }
  const std::string& mode = plan->Mode;
  if (mode != "layout" && mode != "scene" && mode != "answer" && mode != "unsupported") return Fail(LayoutMalformed());
  // A layout plan may be empty, which is how the model says that nothing needs changing; the other
  // modes must be.
  if (mode != "layout" && !plan->Edits.empty()) return Fail(LayoutMalformed());

  std::set<int64_t> used;
  // Both flags are gathered over the whole loop and compared after it, because the two edits may
  // come in either order.
  bool moves_artwork = false;
  bool changes_companion = false;
  for (const Json& edit : plan->Edits) {
    if (!edit.is_object()) return Fail(LayoutMalformed());
    // Only names are checked here. An absent key later reads as null, that is, as unchanged.
    for (const auto& [name, value] : edit.items()) {
      bool known = false;
      for (auto k : kLayoutEditKeys) known = known || name == k;
      if (!known) return Fail(LayoutMalformed());
    }
    const Json& index_value = LayoutMember(edit, "index");
    if (!index_value.is_number()) return Fail(LayoutMalformed());
    const double index_number = index_value.get<double>();
    // Whole numbers written as 2.0 pass and 1.5 does not. The magnitude bound comes before the
    // cast, since converting a double outside the int64_t range is undefined.
    if (std::trunc(index_number) != index_number || std::abs(index_number) > 1e9) return Fail(LayoutMalformed());
    const auto index = static_cast<int64_t>(index_number);
    const std::string action = LayoutString(edit, "action");
    auto null = [&](std::string_view k) { return LayoutMember(edit, k).is_null(); };

    if (action == "add") {
      const std::string kind = LayoutString(edit, "kind");
      // Additions skip the duplicate check below, so several of them can share index -1.
      if (index != -1 || (kind != "text" && kind != "rect" && kind != "progress")) return Fail(LayoutMalformed());
      continue;
    }
    if (action != "update" && action != "remove") return Fail(LayoutMalformed());
    // The range test runs first and makes the lookup below valid; insert then reports false for an
    // index already used, so an update and a removal of element 2 cannot share a plan.
    if (index < 0 || index >= static_cast<int64_t>(elements.size()) || !used.insert(index).second) {
      return Fail(LayoutMalformed());
    }
    const Json& element = elements[static_cast<size_t>(index)];
    // Tested before the protected flag, because artwork may carry that flag and still be moved.
    if (LayoutIsArtwork(element)) {
      if (action != "update") return Fail(LayoutMalformed());
      for (auto k : kLayoutEditKeys) {
        if (k != "action" && k != "index" && k != "kind" && k != "x" && k != "y" && !null(k)) {
          return Fail(LayoutMalformed());
        }
      }
      const Json& ex = LayoutMember(edit, "x");
      const Json& ey = LayoutMember(edit, "y");
      // A null coordinate keeps the current one. Artwork 128 high may go to y 112, since 112 + 128
      // = 240, but not to 113.
      const double x = ex.is_number() ? ex.get<double>() : LayoutNumber(LayoutMember(element, "x"));
      const double y = ey.is_number() ? ey.get<double>() : LayoutNumber(LayoutMember(element, "y"));
      if (x + LayoutNumber(LayoutMember(element, "width")) > 240 ||
          y + LayoutNumber(LayoutMember(element, "height")) > 240) {
        return Fail(LayoutMalformed());
      }
      // Set even when x and y are both null, so such an edit still rules out companion changes.
      moves_artwork = true;
      continue;
    }
    // Only the JSON boolean true protects; an absent flag reads as null and does not.
    if (LayoutMember(element, "protected") == Json(true)) return Fail(LayoutMalformed());
    const std::string type = LayoutString(element, "type");
    if (LayoutIsCompanion(element)) {
      for (auto k : {"fontSize", "color", "text", "reading", "bgColor", "borderColor", "borderRadius", "progressStyle"}) {
        if (!null(k)) return Fail(LayoutMalformed());
      }
      changes_companion = true;
    } else if (type == "text" || type == "rect" || type == "progress") {
      if (!null("fps")) return Fail(LayoutMalformed());
    } else {
      return Fail(LayoutMalformed());
    }
  }
  // A moved artwork carries its animated subjects along.
  if (moves_artwork && changes_companion) return Fail(LayoutMalformed());
  return std::move(*plan);
}

// Previews are collected aside while the elements are copied, because they follow the history and
// the prompt in the finished list.
Result<Json> LayoutUserContent(const ConceptRequest& request) {
  Json copies = Json::array();
  Json previews = Json::array();
  int artwork_previews = 0;
  int companion_previews = 0;
  for (size_t i = 0; i < request.Layout.size(); ++i) {
    Json copy = request.Layout[i];
    auto preview = copy.find("referenceImageBase64");
    if (preview != copy.end()) {
      // Copied before the erase, which invalidates the iterator. Erasing keeps the long base64
      // text out of the element JSON.
      const Json picture = *preview;
      copy.erase(preview);
      const Json& element = request.Layout[i];
      const bool artwork = LayoutString(element, "role") == "artwork";
      const size_t limit = artwork ? kLayoutArtworkPreviewChars : kLayoutCompanionPreviewChars;
      // The length is tested before the picture is decoded, so an oversized string costs no
      // decoding.
      if (!picture.is_string() || picture.get_ref<const std::string&>().size() > limit) return Fail(LayoutMalformed());
      if (LayoutString(element, "type") != "sprite" || (!artwork && LayoutString(element, "role") != "companion")) {
        return Fail(LayoutMalformed());
      }
      // The conditional yields the counter itself, so the increment lands on the right one: a
      // third companion preview makes 3 > 2 and fails.
      if (++(artwork ? artwork_previews : companion_previews) > (artwork ? 1 : 2)) return Fail(LayoutMalformed());
      const std::string& b64 = picture.get_ref<const std::string&>();
      auto bytes = ValidateConceptImage(b64, "image/png");
      if (!bytes) return Fail(LayoutMalformed());
      const auto size = PNGHeaderSize(*bytes);
      const int side = artwork ? 240 : 64;
      if (!size || size->first > side || size->second > side) return Fail(LayoutMalformed());
      // The caption carries the element's own index, not a count of previews, so the model can use
      // it in an edit.
      previews.push_back(InputText(fmt::format(
          fmt::runtime(prompts::kLayoutPreviewFormat), i,
          artwork ? prompts::kLayoutPreviewArtwork : prompts::kLayoutPreviewCompanion)));
      previews.push_back(InputImage(b64));
    }
    copies.push_back(std::move(copy));
  }
  Json content = Json::array();
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw.
  content.push_back(InputText(std::string(prompts::kLayoutCurrentElements) +
                              copies.dump(-1, ' ', false, Json::error_handler_t::replace)));
  for (const auto& turn : request.History) {
    content.push_back(InputText(std::string(prompts::kLayoutEarlier) + turn.Role + ": " + turn.Content));
  }
  content.push_back(InputText(std::string(prompts::kLayoutCustomerRequest) + request.Prompt));
  for (auto& p : previews) content.push_back(std::move(p));
  for (const auto& picture : request.ReferenceImages) {
    content.push_back(InputText(std::string(prompts::kCustomerAttachment)));
    content.push_back(InputImage(picture));
  }
  return content;
}

// The content is built first, so a bad preview fails before a request is made.
Result<LayoutPlan> PlanLayout(const Context& ctx, const ImageService& service, std::string_view key,
                              const ConceptRequest& request) {
  auto content = LayoutUserContent(request);
  if (!content) return Fail(content.error());
  auto reply = StructuredAIReply(ctx, service.client, service.endpoint.URL(kPathResponses), key,
                                 prompts::kLayoutSystem, LayoutPlanSchema(), *content, kLayoutSchemaName);
  if (!reply) return Fail(reply.error());
  return CheckLayoutPlan(*reply, request.Layout);
}

}  // namespace glowdeck::aitheme
