// The text side of the AI service shared by every generator: the one format
// of a text request, taking the model's text out of an answer, the
// structured reply (JSON of a given schema, with one retry at a larger
// output budget when the first answer was cut short), and the style
// blueprint with its JSON schema and its checks.
//
// Everything here is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::aitheme {

inline constexpr int kTextOutputTokens = 2048;
inline constexpr int kTextRetryOutputTokens = 4096;
inline constexpr size_t kTextAnswerBytes = 131072;
inline constexpr Duration kStructuredReplyLimit = std::chrono::seconds(120);

// A procedural effect region in the 240x128 artwork.
struct SceneMotion {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Effect;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("x", &SceneMotion::X), F("y", &SceneMotion::Y), F("width", &SceneMotion::Width),
                      F("height", &SceneMotion::Height), F("effect", &SceneMotion::Effect)};
  }
};

// The style blueprint of a concept.
struct ThemeStyle {
  bool PreserveArtwork = false;
  std::optional<SceneMotion> Motion;
  std::string PackName;
  std::string Title;
  std::string Notes;
  std::string ArtPrompt;
  std::string EnvironmentPrompt;
  std::string AnimationMode;
  std::string AnimationPrompt;
  std::string BackgroundColor;
  std::string PanelColor;
  std::string TextColor;
  std::string SessionColor;
  std::string WeeklyColor;
  std::string ProgressStyle;
  int64_t BorderRadius = 0;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("preserveArtwork", &ThemeStyle::PreserveArtwork, kOmitEmpty),
                      F("sceneMotion", &ThemeStyle::Motion, kOmitEmpty),
                      F("packName", &ThemeStyle::PackName),
                      F("title", &ThemeStyle::Title),
                      F("notes", &ThemeStyle::Notes),
                      F("artPrompt", &ThemeStyle::ArtPrompt),
                      F("environmentPrompt", &ThemeStyle::EnvironmentPrompt),
                      F("animationMode", &ThemeStyle::AnimationMode),
                      F("animationPrompt", &ThemeStyle::AnimationPrompt),
                      F("backgroundColor", &ThemeStyle::BackgroundColor),
                      F("panelColor", &ThemeStyle::PanelColor),
                      F("textColor", &ThemeStyle::TextColor),
                      F("sessionColor", &ThemeStyle::SessionColor),
                      F("weeklyColor", &ThemeStyle::WeeklyColor),
                      F("progressStyle", &ThemeStyle::ProgressStyle),
                      F("borderRadius", &ThemeStyle::BorderRadius)};
  }
};

// The first "output_text" part of the answer's output items, in order;
// "provider_malformed_response" when the answer does not decode or has none.
[[nodiscard]] Result<std::string> ExtractOpenAIText(std::string_view body);

// The body of a text request: model, store false, the output budget, the
// system message and the user content list, and the strict JSON-schema
// format. Outside text is written with invalid bytes replaced.
[[nodiscard]] std::string TextRequestBody(std::string_view system, const Json& user_content, const Json& schema,
                                          std::string_view schema_name, int max_output_tokens);

// One text request that must answer JSON of schema; the reply text, not
// yet decoded. Bounded to 120 s on top of ctx; asked a second time, with
// twice the output budget, only when the first answer was cut short at
// its budget. url is the text endpoint's.
[[nodiscard]] Result<std::string> StructuredAIReply(const Context& ctx, const httpclient::Client& client,
                                                    std::string_view url, std::string_view key,
                                                    std::string_view system, const Json& schema,
                                                    const Json& user_content, std::string_view schema_name);

// The blueprint's schema, and the scene-region extension.
[[nodiscard]] Json ThemeStyleSchema();
[[nodiscard]] Json SceneMotionSchema();

// The blueprint checks in order; the first failing one names the error
// ("blueprint_missing_fields", ..., "blueprint_invalid_radius").
[[nodiscard]] Status ValidateThemeStyle(const ThemeStyle& style);

}  // namespace glowdeck::aitheme
