/*
 * Asks the image service for pictures and reads, checks, scales and writes PNG through libspng,
 * which is loaded at run time. Incoming pictures take one path: the cheap checks on type, size and
 * signature, then a copy without text chunks, then a full decode. An answer from the service goes
 * through that path before its base64 is handed on, so callers get a picture that has been decoded
 * once. The only shared state is the table of library functions; Spng() must have succeeded before
 * S() is used. Pictures travel between functions as base64 and go into an upload as raw bytes.
 */
#include "aitheme/concept_image.hpp"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "aitheme/prompts.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/shared_library.hpp"
#include "base/text.hpp"

namespace glowdeck::aitheme {
namespace {

constexpr unsigned char kPNGSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Covers a picture refused by its type, base64, size or signature. ImageMalformed covers an answer
// whose envelope around the picture is wrong.
Error ImageInvalid() { return NewError("image_invalid"); }
Error ImageMalformed() { return NewError("provider_malformed_response"); }

// libspng, opened with the first picture: only the AI theme builder reads
// or writes PNG, and no other command should map it (and its zlib) at start.
struct SpngLibrary {
  // Each slot takes its type from spng.h, so calls through the table are checked by the compiler
  // like direct ones.
  decltype(&spng_ctx_new) ctx_new;
  decltype(&spng_ctx_free) ctx_free;
  decltype(&spng_set_image_limits) set_image_limits;
  decltype(&spng_set_chunk_limits) set_chunk_limits;
  decltype(&spng_set_png_buffer) set_png_buffer;
  decltype(&spng_get_ihdr) get_ihdr;
  decltype(&spng_decoded_image_size) decoded_image_size;
  decltype(&spng_decode_image) decode_image;
  decltype(&spng_decode_row) decode_row;
  decltype(&spng_decode_chunks) decode_chunks;
  decltype(&spng_set_option) set_option;
  decltype(&spng_set_ihdr) set_ihdr;
  decltype(&spng_encode_image) encode_image;
  decltype(&spng_get_png_buffer) get_png_buffer;
  decltype(&spng_strerror) strerror;
};

// Fills a static table and returns its address, which stays valid for the life of the process.
// Spng() is the one caller and runs it once.
Result<const SpngLibrary*> LoadSpngLibrary() {
  static SpngLibrary lib;
  auto opened = OpenSharedLibrary("libspng.so.0", "png: load libspng");
  if (!opened) return Fail(opened.error());
  void* h = *opened;
  auto bind = [h](const char* name, auto& slot) { return BindSymbol(h, name, slot); };
  // Stops at the first symbol that cannot be bound, so no later lookup replaces the dlerror text
  // reported below.
  const bool bound =
      bind("spng_ctx_new", lib.ctx_new) && bind("spng_ctx_free", lib.ctx_free) &&
      bind("spng_set_image_limits", lib.set_image_limits) && bind("spng_set_chunk_limits", lib.set_chunk_limits) &&
      bind("spng_set_png_buffer", lib.set_png_buffer) && bind("spng_get_ihdr", lib.get_ihdr) &&
      bind("spng_decoded_image_size", lib.decoded_image_size) && bind("spng_decode_image", lib.decode_image) &&
      bind("spng_decode_row", lib.decode_row) && bind("spng_decode_chunks", lib.decode_chunks) &&
      bind("spng_set_option", lib.set_option) && bind("spng_set_ihdr", lib.set_ihdr) &&
      bind("spng_encode_image", lib.encode_image) && bind("spng_get_png_buffer", lib.get_png_buffer) &&
      bind("spng_strerror", lib.strerror);
  if (!bound) return Fail(Errorf("png: load libspng: {}", dlerror()));
  return &lib;
}

// The static is set up once even when several threads arrive together. A failure is remembered as
// well: later calls return the same error and do not try to load again.
Result<const SpngLibrary*> Spng() {
  static const Result<const SpngLibrary*> loaded = LoadSpngLibrary();
  return loaded;
}

// The table, for the steps that run after an entry point loaded it.
const SpngLibrary& S() { return **Spng(); }

// Frees through the table, so a context may exist only after the library is loaded. unique_ptr
// skips the call for null, which covers a context that could not be made.
struct SpngFree {
  void operator()(spng_ctx* c) const { S().ctx_free(c); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

// Cuts off parameters and ignores case: "Application/JSON; charset=utf-8" becomes
// "application/json". Without a semicolon the whole text is used.
std::string ImageMediaType(std::string_view content_type) {
  return ToLower(TrimSpaceView(content_type.substr(0, content_type.find(';'))));
}

// Reads four bytes, highest first, so 0, 0, 1, 0 gives 256. The caller makes sure that at + 4 lies
// within s. Unsigned bytes keep values from 128 up from turning negative.
uint32_t PNGBE32(std::string_view s, size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

bool PNGChunkTypeValid(std::string_view type) {
  return std::all_of(type.begin(), type.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Takes its text from the library, so it may be called only once that is loaded.
Error SpngFailure(int rc) { return Errorf("png: {}", S().strerror(rc)); }

// The content type, the base64, the byte count and the signature: what is
// checked before anything is read.
Result<std::string> ConceptPNGBytes(std::string_view base64, std::string_view content_type) {
  if (content_type != "image/png" || base64.empty()) return Fail(ImageInvalid());
  auto bytes = Base64Decode(base64);
  // The limit applies to the decoded bytes, and the lower bound ensures there is a whole signature
  // to compare.
  if (!bytes || bytes->size() < 8 || bytes->size() > kConceptImageBytes) return Fail(ImageInvalid());
  if (bytes->compare(0, 8, std::string_view(reinterpret_cast<const char*>(kPNGSignature), 8)) != 0) {
    return Fail(ImageInvalid());
  }
  return std::move(*bytes);
}

// The chunks libspng gets to see: every chunk whole, none but image data
// over the chunk limit, text chunks left out (their compressed text is
// never inflated), ending with the end chunk; anything after it is dropped.
Result<std::string> PNGWithoutText(std::string_view png) {
  // Relies on the eight signature bytes that ConceptPNGBytes has checked; with a shorter input the
  // subtraction in the loop would wrap.
  std::string out(png.substr(0, 8));
  for (size_t at = 8;;) {
    // A chunk takes at least 12 bytes: four each for length, type and checksum. Running out here
    // means that no end chunk was found.
    if (png.size() - at < 12) return Fail(NewError("png ends before its end chunk"));
    const uint32_t length = PNGBE32(png, at);
    const std::string_view type = png.substr(at + 4, 4);
    if (!PNGChunkTypeValid(type)) return Fail(NewError("png chunk type invalid"));
    if (at == 8 && type != "IHDR") return Fail(NewError("png does not begin with its header chunk"));
    // Compares with what is left instead of adding to the length, so a huge length cannot wrap. In
    // a file of 100 bytes with a chunk at 33, at most 100 - 33 - 12 = 55 data bytes fit. This also
    // keeps the position from passing the end.
    if (length > png.size() - at - 12) return Fail(Errorf("png chunk {} cut short", type));
    // Image data is exempt because a picture may hold it in one large chunk; the byte limit on the
    // whole file still bounds it.
    if (type != "IDAT" && length > kConceptChunkBytes) {
      return Fail(Errorf("png chunk {} over {} bytes", type, kConceptChunkBytes));
    }
    // A header chunk of 13 data bytes takes 25 in all, which puts the next chunk at 8 + 25 = 33.
    const size_t whole = size_t{length} + 12;
    if (type != "tEXt" && type != "zTXt" && type != "iTXt") out.append(png.substr(at, whole));
    at += whole;
    // Tested after the copy, so the end chunk itself is part of the result.
    if (type == "IEND") return out;
  }
}

// Reads the PNG whole: every chunk through the end chunk and every row.
// With pixels null each row is decoded into one row buffer and dropped;
// otherwise pixels receives the RGBA picture. The output is exactly the
// header's width x height x 4 bytes, never more than the largest picture
// allowed, and is sized before anything is decoded into it.
Result<std::pair<int, int>> ReadConceptPNG(std::string_view png, std::vector<uint8_t>* pixels) {
  // libspng reads from this buffer without copying it. It is declared before the context, so it is
  // still there when the context is freed.
  auto stream = PNGWithoutText(png);
  if (!stream) return Fail(stream.error());
  if (auto lib = Spng(); !lib) return Fail(lib.error());
  SpngCtx ctx(S().ctx_new(0));
  if (!ctx) return Fail(NewError("png: out of memory"));
  spng_ihdr ihdr{};
  size_t size = 0;
  // The limits go in before the header is read, so that they apply to it. Each step runs only if
  // the one before succeeded, which leaves the first error in rc.
  int rc = S().set_image_limits(ctx.get(), kConceptImageSide, kConceptImageSide);
  if (rc == 0) rc = S().set_chunk_limits(ctx.get(), kConceptChunkBytes, kConceptChunkCacheBytes);
  if (rc == 0) rc = S().set_png_buffer(ctx.get(), stream->data(), stream->size());
  if (rc == 0) rc = S().get_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = S().decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  if (rc != 0) return Fail(SpngFailure(rc));
  // The sides were limited one at a time; this limits their product, worked out in 64 bits so that
  // it cannot wrap.
  const int64_t area = int64_t{ihdr.width} * ihdr.height;
  if (area > kConceptImagePixels) return Fail(Errorf("png of {}x{} pixels", ihdr.width, ihdr.height));
  // Four bytes a pixel: 100x50 must give 20000. The buffer and the row length below both rest on
  // this.
  if (size != static_cast<size_t>(area) * 4) return Fail(Errorf("png decodes to {} bytes", size));
  if (pixels != nullptr) {
    pixels->assign(size, 0);
    // A transparency chunk of a palette or grey picture becomes its alpha.
    rc = S().decode_image(ctx.get(), pixels->data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  } else {
    // Without an output buffer this only prepares the decoder; the rows are then fetched one at a
    // time.
    rc = S().decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE);
    // One row of RGBA, 20000 / 50 = 400 bytes for a 100x50 picture. libspng has already refused a
    // height of zero.
    std::vector<uint8_t> row(size / ihdr.height);
    while (rc == 0) rc = S().decode_row(ctx.get(), row.data(), row.size());
    // The decoder reports the end of the image with this code when the last row is done, so it
    // counts as success.
    if (rc == SPNG_EOI) rc = 0;
  }
  // The chunks after the image data, through the end chunk.
  if (rc == 0) rc = S().decode_chunks(ctx.get());
  if (rc != 0) return Fail(SpngFailure(rc));
  return std::pair<int, int>{static_cast<int>(ihdr.width), static_cast<int>(ihdr.height)};
}

// Turns the service's answer into checked base64. The content type is tested before the status, so
// an error page that is not JSON counts as malformed and does not report its status code.
Result<std::string> ReadImageAnswer(Result<httpclient::Response> res) {
  if (!res) return Fail(res.error());
  if (ImageMediaType(res->headers.Get("Content-Type").value_or("")) != "application/json") {
    return Fail(ImageMalformed());
  }
  // Covers both a body cut off by the client and one that arrived whole but is over the limit.
  if (res->body_truncated || res->body.size() > kConceptImageBytes) return Fail(NewError("image_response_too_large"));
  if (!res->Success()) return Fail(Errorf("image_provider_status_{}", res->status));
  auto j = ParseJSON(res->body, kMaxServiceAnswerValues);
  if (!j || !j->is_object()) return Fail(ImageMalformed());
  auto data = j->find("data");
  // One picture was asked for, so an empty list or a second entry is refused instead of guessing
  // which to take.
  if (data == j->end() || !data->is_array() || data->size() != 1 || !(*data)[0].is_object()) {
    return Fail(ImageMalformed());
  }
  auto b64 = (*data)[0].find("b64_json");
  if (b64 == (*data)[0].end() || !b64->is_string()) return Fail(ImageMalformed());
  std::string text = b64->get<std::string>();
  // The decoded bytes are dropped here; what is returned is the text, in the form the callers
  // store and pass on.
  if (auto ok = ValidateConceptImage(text, "image/png"); !ok) return Fail(ok.error());
  return text;
}

}  // namespace

// Decodes every row but keeps none, so checking a large picture needs only one row of pixel
// memory. The bytes returned are those received, text chunks included; the reduced copy is just
// for the decoder.
Result<std::string> ValidateConceptImage(std::string_view base64, std::string_view content_type) {
  auto bytes = ConceptPNGBytes(base64, content_type);
  if (!bytes) return Fail(bytes.error());
  if (auto read = ReadConceptPNG(*bytes, nullptr); !read) return Fail(WrapWithMessage("image_invalid", read.error()));
  return std::move(*bytes);
}

// Reads the size from its fixed place without loading libspng. The 24 bytes are the signature, the
// header's length and type, and both sides. It tells what the header claims, not that the picture
// can be decoded.
std::optional<std::pair<int, int>> PNGHeaderSize(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, std::string_view(reinterpret_cast<const char*>(kPNGSignature), 8)) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  auto be32 = [&](size_t at) {
    return (uint32_t{u[at]} << 24) | (uint32_t{u[at + 1]} << 16) | (uint32_t{u[at + 2]} << 8) | u[at + 3];
  };
  const uint32_t w = be32(16);
  const uint32_t h = be32(20);
  // Larger values would not fit the int returned.
  if (w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(w), static_cast<int>(h)};
}

// Does the same checks as ValidateConceptImage but keeps the pixels, as tightly packed RGBA rows
// from the top.
Result<RGBAImage> DecodePNG(std::string_view base64) {
  auto bytes = ConceptPNGBytes(base64, "image/png");
  if (!bytes) return Fail(bytes.error());
  RGBAImage out;
  auto size = ReadConceptPNG(*bytes, &out.pixels);
  if (!size) return Fail(WrapWithMessage("image_invalid", size.error()));
  out.width = size->first;
  out.height = size->second;
  return out;
}

// Takes the nearest source pixel, rounding down, and never blends. A flat key colour therefore
// stays exact and no mixed shades appear along a figure's edge.
Result<RGBAImage> DecodeResizePNG(std::string_view base64, int width, int height) {
  if (width < 1 || height < 1) return Fail(NewError("decode png: bad target size"));
  auto src = DecodePNG(base64);
  if (!src) return Fail(src.error());
  RGBAImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  const uint64_t sw = static_cast<uint64_t>(src->width);
  const uint64_t sh = static_cast<uint64_t>(src->height);
  for (int y = 0; y < height; ++y) {
    // From 768 rows to 240, row 1 reads source row 3 and row 239 reads 764. As y is below height,
    // the result stays below the source height; 64 bits hold the product.
    const uint64_t sy = sh * static_cast<uint64_t>(y) / static_cast<uint64_t>(height);
    for (int x = 0; x < width; ++x) {
      const uint64_t sx = sw * static_cast<uint64_t>(x) / static_cast<uint64_t>(width);
      const uint8_t* p = &src->pixels[(sy * sw + sx) * 4];
      uint8_t* q = &out.pixels[(static_cast<size_t>(y) * width + x) * 4];
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = p[3];
    }
  }
  return out;
}

Result<std::string> EncodePNG(const RGBAImage& image) {
  // The encoder reads as many bytes as the size calls for, so the vector must match exactly: a 2x1
  // picture needs 8.
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return Fail(NewError("encode png: bad picture"));
  }
  if (auto lib = Spng(); !lib) return Fail(lib.error());
  SpngCtx ctx(S().ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Fail(NewError("encode png: out of memory"));
  // Zeroed first: the compression, filter and interlace fields not set below then hold the
  // standard methods without interlacing.
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(image.width);
  ihdr.height = static_cast<uint32_t>(image.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  // Must be set before encoding starts, as no output stream or file is given.
  int rc = S().set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = S().set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) {
    // The format flag says that the pixels already have the header's layout, 8-bit RGBA.
    // Finalizing writes the end chunk, without which the buffer would be incomplete.
    rc = S().encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  if (rc != 0) return Fail(Errorf("encode png: {}", S().strerror(rc)));
  size_t len = 0;
  int err = 0;
  // Hands the buffer over to the caller, so freeing the context does not release it.
  void* buf = S().get_png_buffer(ctx.get(), &len, &err);
  if (buf == nullptr || err != 0) return Fail(Errorf("encode png: {}", S().strerror(err)));
  std::string png(static_cast<const char*>(buf), len);
  // The context uses the default allocator, so the buffer goes back through free once its bytes
  // are copied.
  std::free(buf);
  return Base64Encode(png);
}

// With a picture the request is a multipart edit, without one a JSON generation. A mask counts
// only beside a picture. Both kinds of answer are read and checked by the same function.
Result<std::string> CreateConceptImageMasked(const Context& ctx, const ImageService& service, std::string_view key,
                                             std::string_view prompt, std::string_view size,
                                             const std::optional<std::string>& picture,
                                             const std::optional<std::string>& mask) {
  httpclient::Request req;
  req.method = "POST";
  req.ctx = ctx;
  req.headers.Set("Authorization", "Bearer " + std::string(key));
  // One byte over the limit, so that a body that is too long can be told from one that just fits.
  req.max_body_bytes = static_cast<int64_t>(kConceptImageBytes) + 1;
  if (picture) {
    std::vector<httpclient::MultipartPart> parts = {
        {.field_name = "model", .data = "gpt-image-2"},
        {.field_name = "prompt", .data = std::string(prompt)},
        {.field_name = "size", .data = std::string(size)},
        {.field_name = "quality", .data = "low"},
        {.field_name = "output_format", .data = "png"},
        {.field_name = "image", .file_name = "previous.png", .content_type = "image/png", .data = *picture},
    };
    if (mask) {
      parts.push_back({.field_name = "mask", .file_name = "mask.png", .content_type = "image/png", .data = *mask});
    }
    auto body = httpclient::BuildMultipart(parts);
    req.url = service.endpoint.URL(kPathImageEdits);
    // The type names the boundary used in this very body, so the two must come from the same
    // build.
    req.headers.Set("Content-Type", body.content_type);
    req.body = std::move(body.body);
  } else {
    JsonWriter w;
    w.BeginObject()
        .Field("model", "gpt-image-2")
        .Field("prompt", prompt)
        .Field("size", size)
        .Field("quality", "low")
        .Field("output_format", "png")
        .Field("n", 1)
        .EndObject();
    req.url = service.endpoint.URL(kPathImageGenerations);
    req.headers.Set("Content-Type", "application/json");
    req.body = w.text();
  }
  return ReadImageAnswer(service.client.Do(std::move(req)));
}

Result<std::string> CreateConceptImage(const Context& ctx, const ImageService& service, std::string_view key,
                                       std::string_view prompt, const std::optional<std::string>& picture) {
  return CreateConceptImageMasked(ctx, service, key, prompt, kArtworkSize, picture, std::nullopt);
}

// Puts setting and subject into one prompt, for a picture that has to show both by itself.
std::string StillArtworkPrompt(const ThemeStyle& style) {
  return std::string(prompts::kStillArtwork) + style.EnvironmentPrompt + std::string(prompts::kArtworkSubject) +
         style.ArtPrompt;
}

// Leaves the subject text out, because in an animated concept the sprite sheet draws the subject
// over this picture.
std::string BackgroundPrompt(const ThemeStyle& style) {
  return std::string(prompts::kBackgroundArtwork) + style.EnvironmentPrompt;
}

// The flag has to match the picture sent with the prompt, since the opening words tell the service
// whether it sees an earlier sheet or the background.
std::string SpriteSheetPrompt(const ThemeStyle& style, bool from_previous_sheet) {
  std::string p(from_previous_sheet ? prompts::kSpriteFromPreviousSheet : prompts::kSpriteFromBackground);
  p += prompts::kSpriteSheetMiddle;
  p += kSpriteKeyColor;
  p += prompts::kSpriteSheetClosing;
  p += style.EnvironmentPrompt + std::string(prompts::kArtworkSubject) + style.ArtPrompt +
       std::string(prompts::kSpriteMotion) + style.AnimationPrompt;
  return p;
}

// Makes either one still picture or a background with its sprite sheet. The second case runs in
// order, because the sheet may need the finished background as its reference. An error at any step
// fails the whole call, and no half-finished pair is returned.
Result<ConceptImages> CreateConceptImages(const Context& ctx, const ImageService& service, std::string_view key,
                                          const std::optional<std::string>& previous, bool sprite_only,
                                          const ThemeStyle& style,
                                          const std::optional<std::string>& previous_sheet) {
  // One time limit covers both requests, so the sheet gets whatever time the background left over.
  auto [bounded, cancel] = WithTimeout(ctx, kArtworkStepLimit);
  // Cancels on every way out, early error returns included, so that the timeout does not linger
  // after the call.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // Every mode but four_frame ends here with an empty sheet.
  if (style.AnimationMode != "four_frame") {
    auto art = CreateConceptImage(bounded, service, key, StillArtworkPrompt(style), previous);
    if (!art) return Fail(art.error());
    return ConceptImages{std::move(*art), ""};
  }
  std::string background;
  // Keeping the background needs one to keep; without it a new one is drawn even when only the
  // sprite was asked for.
  if (sprite_only && previous) {
    background = Base64Encode(*previous);
  } else {
    auto art = CreateConceptImage(bounded, service, key, BackgroundPrompt(style), previous);
    if (!art) return Fail(art.error());
    background = std::move(*art);
  }
  // Gives a kept picture the check that a drawn one has already passed, and yields the raw bytes
  // for the upload.
  auto background_bytes = ValidateConceptImage(background, "image/png");
  if (!background_bytes) return Fail(background_bytes.error());
  // An earlier sheet takes precedence, so the figure keeps its look; otherwise the sheet is drawn
  // to suit the background.
  const std::optional<std::string> input = previous_sheet ? *previous_sheet : *background_bytes;
  auto sheet = CreateConceptImage(bounded, service, key, SpriteSheetPrompt(style, previous_sheet.has_value()), input);
  if (!sheet) return Fail(sheet.error());
  if (background.empty() || sheet->empty()) return Fail(ImageMalformed());
  return ConceptImages{std::move(background), std::move(*sheet)};
}

}  // namespace glowdeck::aitheme
