// Pictures of the AI theme builder: the check every PNG crossing the
// builder passes, the service's generation and edit requests, the artwork
// step of a concept (a still artwork, or a background and a four-frame
// sprite sheet on the magenta key colour), and PNG decoding with a
// nearest-neighbour reduction and encoding (libspng).
//
// Pictures travel as standard padded base64 of PNG bytes. Everything here
// is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aitheme/service_client.hpp"
#include "aitheme/text_request.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::aitheme {

inline constexpr size_t kConceptImageBytes = 8388608;
inline constexpr int kConceptImageSide = 4096;
inline constexpr int64_t kConceptImagePixels = 8000000;
inline constexpr std::string_view kArtworkSize = "1200x640";
inline constexpr std::string_view kSpriteKeyColor = "#FF00FF";
inline constexpr Duration kArtworkStepLimit = std::chrono::seconds(120);
// What a PNG may carry besides its pixels. No chunk but image data may be
// larger than kConceptChunkBytes, and reading keeps at most
// kConceptChunkCacheBytes of ancillary data (a colour profile inflates into
// it); text chunks are left out unread. Beyond either limit the picture is
// refused, so a few compressed megabytes can never inflate into gigabytes.
inline constexpr size_t kConceptChunkBytes = size_t{1} << 20;
inline constexpr size_t kConceptChunkCacheBytes = size_t{4} << 20;

// The decoded bytes of a base64 PNG of content type "image/png", from 8
// bytes to 8 MiB, whose header says 1..4096 pixels a side and at most
// 8,000,000 pixels, and which reads whole within the chunk limits: every
// chunk through the end chunk and every row of pixels (one row in memory at
// a time). Else "image_invalid", wrapping what was wrong.
[[nodiscard]] Result<std::string> ValidateConceptImage(std::string_view base64, std::string_view content_type);

// Width and height from a PNG's header chunk; nothing when the bytes do not
// begin with a PNG signature and header chunk.
[[nodiscard]] std::optional<std::pair<int, int>> PNGHeaderSize(std::string_view bytes);

struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// The picture decoded whole, at its own size; a picture that fails the
// check above is "image_invalid" here too.
[[nodiscard]] Result<RGBAImage> DecodePNG(std::string_view base64);
// The picture decoded and reduced to width x height by taking, for each
// output pixel, the source pixel at (srcW*x/width, srcH*y/height).
[[nodiscard]] Result<RGBAImage> DecodeResizePNG(std::string_view base64, int width, int height);
// The picture as PNG, base64.
[[nodiscard]] Result<std::string> EncodePNG(const RGBAImage& image);

// Where image requests go: the client and the endpoint naming the URLs.
struct ImageService {
  const httpclient::Client& client;
  const ServiceEndpoint& endpoint;
};

// One picture: an edit of picture (limited to mask, when given) or, without
// a picture, a generation. The base64 PNG the service sent, checked.
[[nodiscard]] Result<std::string> CreateConceptImageMasked(const Context& ctx, const ImageService& service,
                                                           std::string_view key, std::string_view prompt,
                                                           std::string_view size,
                                                           const std::optional<std::string>& picture,
                                                           const std::optional<std::string>& mask);
// The same at the artwork size without a mask.
[[nodiscard]] Result<std::string> CreateConceptImage(const Context& ctx, const ImageService& service,
                                                     std::string_view key, std::string_view prompt,
                                                     const std::optional<std::string>& picture);

struct ConceptImages {
  std::string artwork;  // base64 PNG
  std::string sheet;    // base64 PNG; empty for a still concept
};

// The artwork step of a concept, bounded to 120 s in all. previous and
// previous_sheet are the page's pictures (PNG bytes) when refining;
// sprite_only keeps the previous picture as the background.
[[nodiscard]] Result<ConceptImages> CreateConceptImages(const Context& ctx, const ImageService& service,
                                                        std::string_view key,
                                                        const std::optional<std::string>& previous, bool sprite_only,
                                                        const ThemeStyle& style,
                                                        const std::optional<std::string>& previous_sheet);

// The prompts of the artwork step.
std::string StillArtworkPrompt(const ThemeStyle& style);
std::string BackgroundPrompt(const ThemeStyle& style);
std::string SpriteSheetPrompt(const ThemeStyle& style, bool from_previous_sheet);

}  // namespace glowdeck::aitheme
