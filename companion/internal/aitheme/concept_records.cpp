/*
 * Wraps prompt text and base64 PNG data as typed JSON items, without checking or decoding the
 * image data.
 */
#include "aitheme/concept_records.hpp"

namespace glowdeck::aitheme {

Json InputText(std::string text) { return Json{{"type", "input_text"}, {"text", std::move(text)}}; }

Json InputImage(std::string_view base64) {
  return Json{{"type", "input_image"}, {"image_url", "data:image/png;base64," + std::string(base64)}, {"detail", "high"}};
}

}  // namespace glowdeck::aitheme
