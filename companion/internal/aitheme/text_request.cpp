/*
 * Builds text requests for the AI service, sends them and takes the reply text out of the answer;
 * it also holds the style blueprint's schema and checks. StructuredAIReply drives the exchange: it
 * writes the body with TextRequestBody, tests the answer step by step and passes a finished one to
 * ExtractOpenAIText. The schemas tell the model what shape to answer in, while ValidateThemeStyle
 * applies its rules to a ThemeStyle already filled in. Decoding the reply text into that struct is
 * left to the caller. Failures come back as named errors, and their order decides which name a
 * caller sees.
 */
#include "aitheme/text_request.hpp"

#include <array>

#include "aitheme/errors.hpp"
#include "aitheme/service_client.hpp"
#include "base/text.hpp"

namespace glowdeck::aitheme {
namespace {

Error MalformedTextAnswer() { return NewError("provider_malformed_response"); }

// Drops parameters and case, so "Application/JSON; charset=utf-8" becomes "application/json".
// Without a semicolon find gives npos and substr keeps the whole string.
std::string TextMediaType(std::string_view content_type) {
  return ToLower(TrimSpaceView(content_type.substr(0, content_type.find(';'))));
}

// Counts decoded characters, not bytes, stepping by the byte length DecodeRune reports: nine "é"
// are 18 bytes but count as 9. JSON Schema's maxLength counts characters too, so the limits agree.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++n;
  return n;
}

bool Blank(std::string_view s) { return TrimSpaceView(s).empty(); }

bool StyleColor(std::string_view c) {
  // The length test comes first, so c[0] is not read from an empty string.
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

Json StringMax(int max) { return Json{{"type", "string"}, {"maxLength", max}}; }

}  // namespace

// Items without a content list and parts of another type, such as a refusal, are passed over
// instead of failing the answer. An output_text part with an empty string still counts as found.
Result<std::string> ExtractOpenAIText(std::string_view body) {
  auto j = ParseJSON(body, kMaxServiceAnswerValues);
  if (!j || !j->is_object()) return Fail(MalformedTextAnswer());
  auto output = j->find("output");
  if (output == j->end() || !output->is_array()) return Fail(MalformedTextAnswer());
  for (const auto& item : *output) {
    if (!item.is_object()) continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      auto text = part.find("text");
      // Both types are tested before get, which throws in nlohmann when the value is not a string.
      if (type != part.end() && type->is_string() && *type == "output_text" && text != part.end() &&
          text->is_string()) {
        return text->get<std::string>();
      }
    }
  }
  return Fail(MalformedTextAnswer());
}

// The writer emits fields in call order, so each Begin needs its End at the right depth.
// user_content goes in as the whole content value and must already be a list of parts.
std::string TextRequestBody(std::string_view system, const Json& user_content, const Json& schema,
                            std::string_view schema_name, int max_output_tokens) {
  JsonWriter w;
  w.BeginObject()
      .Field("model", "gpt-5.6-terra")
      .Field("store", false)
      .Field("max_output_tokens", max_output_tokens)
      .Key("input")
      .BeginArray();
  w.BeginObject().Field("role", "system").Key("content").BeginArray();
  w.BeginObject().Field("type", "input_text").Field("text", system).EndObject();
  w.EndArray().EndObject();
  w.BeginObject().Field("role", "user").Key("content").Value(user_content).EndObject();
  w.EndArray();
  w.Key("text").BeginObject().Key("format").BeginObject();
  w.Field("type", "json_schema").Field("name", schema_name).Field("strict", true).Key("schema").Value(schema);
  w.EndObject().EndObject().EndObject();
  return w.text();
}

Result<std::string> StructuredAIReply(const Context& ctx, const httpclient::Client& client, std::string_view url,
                                      std::string_view key, std::string_view system, const Json& schema,
                                      const Json& user_content, std::string_view schema_name) {
  // One deadline for both attempts together: a retry gets only what the first attempt left of the
  // 120 seconds.
  auto [bounded, cancel] = WithTimeout(ctx, kStructuredReplyLimit);
  // Runs the cancel function on each way out of the function, early returns included. It holds a
  // reference, so it has to be declared after cancel in order to be destroyed before it.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  for (int attempt = 0; attempt < 2; ++attempt) {
    // Matters most before the retry, when the first attempt may have used up the time or the
    // caller may have cancelled.
    if (bounded.Done()) return Fail(*bounded.Err());
    httpclient::Request req;
    req.method = "POST";
    req.url = std::string(url);
    req.ctx = bounded;
    req.headers.Set("Authorization", "Bearer " + std::string(key));
    req.headers.Set("Content-Type", "application/json");
    req.body = TextRequestBody(system, user_content, schema, schema_name,
                               attempt == 0 ? kTextOutputTokens : kTextRetryOutputTokens);
    // One byte above the limit, so that a body of exactly 131072 bytes still fits and a longer one
    // can be told from it.
    req.max_body_bytes = static_cast<int64_t>(kTextAnswerBytes) + 1;
    auto res = client.Do(std::move(req));
    if (!res) return Fail(res.error());
    // Tested before size and status, so an HTML page sent with status 500 is reported as malformed
    // and not as provider_status_500.
    if (TextMediaType(res->headers.Get("Content-Type").value_or("")) != "application/json") {
      return Fail(MalformedTextAnswer());
    }
    if (res->body_truncated || res->body.size() > kTextAnswerBytes) {
      return Fail(NewError("provider_response_too_large"));
    }
    if (!res->Success()) return Fail(Errorf("provider_status_{}", res->status));
    auto j = ParseJSON(res->body, kMaxServiceAnswerValues);
    if (!j || !j->is_object()) return Fail(MalformedTextAnswer());
    // Both stay empty when absent or of another type; an answer without a status is then treated
    // as finished.
    std::string status;
    std::string reason;
    if (auto s = j->find("status"); s != j->end() && s->is_string()) status = s->get<std::string>();
    if (auto d = j->find("incomplete_details"); d != j->end() && d->is_object()) {
      if (auto r = d->find("reason"); r != d->end() && r->is_string()) reason = r->get<std::string>();
    }
    if (status == "incomplete") {
      // Only running out of output budget is worth a second request. On the second attempt, or for
      // another reason such as content_filter, the answer becomes an error that carries the
      // reason.
      if (attempt == 0 && reason == "max_output_tokens") continue;
      return Fail(NewDiagnosticError(MalformedTextAnswer(), "",
                                     SafeReason("OpenAI returned an incomplete response: " + reason, key)));
    }
    return ExtractOpenAIText(res->body);
  }
  // Not reached: the second attempt always returns.
  return Fail(MalformedTextAnswer());
}

// Each property is also listed as required and extras are forbidden, as OpenAI's strict mode
// demands, so a new property has to be added in both places. The model is not asked for
// preserveArtwork or sceneMotion, nor offered "scene_loop", which ValidateThemeStyle does accept.
Json ThemeStyleSchema() {
  const Json color = {{"type", "string"}, {"pattern", "^#[A-Fa-f0-9]{6}$"}};
  Json props = Json::object();
  // nlohmann keeps objects sorted; the order of "required" is the one that
  // names the blueprint's field order.
  props["packName"] = StringMax(48);
  props["title"] = StringMax(18);
  props["notes"] = StringMax(300);
  props["artPrompt"] = StringMax(1000);
  props["environmentPrompt"] = StringMax(1000);
  props["animationMode"] = {{"type", "string"}, {"enum", {"static", "four_frame"}}};
  props["animationPrompt"] = StringMax(300);
  for (const char* c : {"backgroundColor", "panelColor", "textColor", "sessionColor", "weeklyColor"}) props[c] = color;
  props["progressStyle"] = {{"type", "string"}, {"enum", {"solid", "segments"}}};
  props["borderRadius"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", 7}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required",
               {"packName", "title", "notes", "artPrompt", "environmentPrompt", "animationMode", "animationPrompt",
                "backgroundColor", "panelColor", "textColor", "sessionColor", "weeklyColor", "progressStyle",
                "borderRadius"}},
              {"properties", props}};
}

// The largest x and y leave room for the smallest region in the 240 x 128 artwork: 232 + 8 and 120
// + 8. Each number is bounded alone; the schema does not tie x to width or y to height.
Json SceneMotionSchema() {
  auto range = [](int lo, int hi) { return Json{{"type", "integer"}, {"minimum", lo}, {"maximum", hi}}; };
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", {"x", "y", "width", "height", "effect"}},
              {"properties",
               {{"x", range(0, 232)},
                {"y", range(0, 120)},
                {"width", range(8, 64)},
                {"height", range(8, 64)},
                {"effect", {{"type", "string"}, {"enum", {"breathe", "sway", "flicker", "scroll", "none"}}}}}}};
}

// The order is part of the result: a style with empty notes and a pack name of 49 characters
// reports missing fields, not size. PreserveArtwork and Motion are not looked at. The length,
// colour and radius limits repeat those in ThemeStyleSchema, so the two have to change together.
Status ValidateThemeStyle(const ThemeStyle& s) {
  // AnimationPrompt is left out here because whether it must be filled depends on the mode, which
  // is checked further down.
  if (Blank(s.PackName) || Blank(s.Title) || Blank(s.Notes) || Blank(s.ArtPrompt) || Blank(s.EnvironmentPrompt)) {
    return Fail(NewError("blueprint_missing_fields"));
  }
  if (RuneCount(s.PackName) > 48 || RuneCount(s.Title) > 18 || RuneCount(s.Notes) > 300 ||
      RuneCount(s.ArtPrompt) > 1000 || RuneCount(s.EnvironmentPrompt) > 1000) {
    return Fail(NewError("blueprint_fields_too_large"));
  }
  for (const std::string* c : {&s.BackgroundColor, &s.PanelColor, &s.TextColor, &s.SessionColor, &s.WeeklyColor}) {
    if (!StyleColor(*c)) return Fail(NewError("blueprint_invalid_color"));
  }
  if (s.ProgressStyle != "solid" && s.ProgressStyle != "segments") {
    return Fail(NewError("blueprint_invalid_progress_style"));
  }
  if (s.AnimationMode != "static" && s.AnimationMode != "four_frame" && s.AnimationMode != "scene_loop") {
    return Fail(NewError("blueprint_invalid_animation_mode"));
  }
  if (s.AnimationMode != "static" && Blank(s.AnimationPrompt)) {
    return Fail(NewError("blueprint_missing_animation_prompt"));
  }
  // Uses empty and not Blank: with "static", even a single space is refused.
  if (s.AnimationMode == "static" && !s.AnimationPrompt.empty()) {
    return Fail(NewError("blueprint_static_animation_prompt"));
  }
  if (RuneCount(s.AnimationPrompt) > 300) return Fail(NewError("blueprint_animation_prompt_too_large"));
  if (s.BorderRadius < 0 || s.BorderRadius > 7) return Fail(NewError("blueprint_invalid_radius"));
  return Ok();
}

}  // namespace glowdeck::aitheme
