/*
 * Builds PNG bytes in memory and checks that the picture check, the decoder and the reducer accept
 * or refuse them alike, then drives the service calls against a local fake server. Chunk-level
 * helpers make pictures that break one rule, while a position-coded gradient makes it possible to
 * see which source pixel was taken. The service tests share a fixture whose canned picture is the
 * default answer; they script an answer where a failure is wanted, then read the fake's request
 * log. That log accumulates, so tests that send several batches clear it between them.
 */
#include "aitheme/concept_image.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "aitheme/errors.hpp"
#include "base/encoding.hpp"
#include "testing/fake_ai_service/fake_ai_service.hpp"
#include "testing/png_builder/png_builder.hpp"

namespace glowdeck::aitheme {
namespace {

using glowdeck::testing::BlankPNG;
using glowdeck::testing::FakeAIService;
using glowdeck::testing::InterlacedPNG;
using glowdeck::testing::PaddedPNG;
using glowdeck::testing::PNGChunk;
using glowdeck::testing::ShortPNG;
using glowdeck::testing::WithChunkAfterHeader;
using glowdeck::testing::ZeroProfileChunk;
using glowdeck::testing::ZeroTextChunk;

// PNG stores lengths, dimensions and checksums with the most significant byte first, so the shift
// runs down from 24. For 13 the bytes appended are 0, 0, 0, 13.
void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The signature and an IHDR chunk only: enough for the header check.
std::string PNGHeader(uint32_t w, uint32_t h, bool damage_crc = false) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // The type and data are gathered apart from the output because the checksum covers these two but
  // not the length field before them.
  std::string chunk = "IHDR";
  PutBE32(chunk, w);
  PutBE32(chunk, h);
  // The explicit length 5 keeps the zero bytes; built from the bare literal, the string would end
  // after two bytes and the header would be short.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  // The length counts the data alone: 4 bytes of width, 4 of height and the 5 above, without the
  // four-letter type.
  PutBE32(out, 13);
  out += chunk;
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
  // Flipping one bit is enough to make the stored checksum disagree while the dimensions stay
  // readable.
  if (damage_crc) crc ^= 1;
  PutBE32(out, crc);
  return out;
}

// A picture whose every pixel names its own position.
RGBAImage Gradient(int w, int h) {
  RGBAImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x & 0xff);
      p[1] = static_cast<uint8_t>(y & 0xff);
      // Packs the bits above the low bytes: x's in the lower half, y's in the upper. At (1199,
      // 639) the first three bytes are 175, 127 and 4 + 2 * 16 = 36. Positions stay distinct while
      // both sides are at most 4096; beyond that the halves would overlap or lose bits.
      p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
      p[3] = 255;
    }
  }
  return img;
}

std::string SmallPNG(int w = 4, int h = 2) {
  auto b64 = EncodePNG(Gradient(w, h));
  // EXPECT, not ASSERT, because a fatal assertion can only be used in a function returning void. A
  // failed encoding is recorded and the caller goes on with an empty string.
  EXPECT_TRUE(b64);
  return b64 ? *b64 : "";
}

// A real picture with its end chunk and the last bytes of its image data
// cut off.
std::string CutShort(const std::string& b64) {
  const std::string png = *Base64Decode(b64);
  // The end chunk is 12 bytes: length, type and checksum, with no data. The 5 further bytes take
  // the checksum of the chunk before it and one byte of that chunk's data.
  return Base64Encode(png.substr(0, png.size() - 12 - 5));
}

TEST(ValidateConceptImageTest, Table) {
  std::string big = PNGHeader(16, 16);
  // One byte over the limit. The dimensions in the header are within range, so they are not what
  // puts this picture out of bounds.
  big.resize(kConceptImageBytes + 1, '\0');
  // The base for the damaged variants. Its header chunk's checksum ends at index 32 (8 signature +
  // 4 length + 4 type + 13 data + 4 checksum = 33 bytes), which is the byte the damaged IHDR row
  // flips.
  const std::string small = *Base64Decode(SmallPNG(32, 16));
  struct Case {
    const char* name;
    std::string base64;
    std::string content_type;
    bool ok;
  };
  // The sizes sit on both sides of the pixel limit: 4000 * 2000 is exactly 8,000,000 and 4096 *
  // 1953 is 7,999,488, while 4096 * 1954 is 8,003,584. The 4097x1 row has few pixels and fails on
  // its side alone. The 64 MiB colour profile compresses far below the 1 MiB chunk limit, so it is
  // the 4 MiB cache limit that refuses it; the two private chunks differ by one byte around the
  // chunk limit.
  const Case cases[] = {
      {"4096x1953", Base64Encode(BlankPNG(4096, 1953)), "image/png", true},
      {"4000x2000", Base64Encode(BlankPNG(4000, 2000)), "image/png", true},
      {"1x1", Base64Encode(BlankPNG(1, 1)), "image/png", true},
      {"a real picture", SmallPNG(), "image/png", true},
      {"interlaced", Base64Encode(InterlacedPNG(37, 21)), "image/png", true},
      {"exactly 8 MiB", Base64Encode(PaddedPNG(BlankPNG(16, 16), kConceptImageBytes)), "image/png", true},
      {"4096x1954", Base64Encode(BlankPNG(4096, 1954)), "image/png", false},
      {"4097x1", Base64Encode(BlankPNG(4097, 1)), "image/png", false},
      {"0x10", Base64Encode(BlankPNG(0, 10)), "image/png", false},
      {"over 8 MiB", Base64Encode(big), "image/png", false},
      {"damaged IHDR", Base64Encode(small.substr(0, 32) + static_cast<char>(small[32] ^ 1) + small.substr(33)),
       "image/png", false},
      {"signature only", Base64Encode(PNGHeader(16, 16).substr(0, 8)), "image/png", false},
      {"seven bytes", Base64Encode(PNGHeader(16, 16).substr(0, 7)), "image/png", false},
      {"jpeg labelled png", Base64Encode(std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01", 13)), "image/png", false},
      {"other content type", SmallPNG(), "image/jpeg", false},
      {"content type with parameters", SmallPNG(), "image/png; q=1", false},
      {"not base64", "!!!!", "image/png", false},
      {"url-safe alphabet", "iVBORw0KGgo_-", "image/png", false},
      {"empty", "", "image/png", false},
      // The pixels are read, not just the header.
      {"header only", Base64Encode(PNGHeader(16, 16)), "image/png", false},
      {"end and image data cut short", CutShort(SmallPNG(32, 16)), "image/png", false},
      {"no end chunk", Base64Encode(small.substr(0, small.size() - 12)), "image/png", false},
      {"a row of pixels missing", Base64Encode(ShortPNG(16, 16)), "image/png", false},
      {"end chunk damaged", Base64Encode(small.substr(0, small.size() - 1) + "!"), "image/png", false},
      {"text before the header",
       Base64Encode(small.substr(0, 8) + PNGChunk("tEXt", std::string("k\0v", 3)) + small.substr(8)), "image/png",
       false},
      // What a picture carries besides its pixels is bounded.
      {"a private chunk of 1 MiB",
       Base64Encode(WithChunkAfterHeader(small, PNGChunk("prIv", std::string(1 << 20, 'x')))), "image/png", true},
      {"a private chunk over 1 MiB",
       Base64Encode(WithChunkAfterHeader(small, PNGChunk("prIv", std::string((1 << 20) + 1, 'x')))), "image/png",
       false},
      {"compressed text of 2 GiB in 2 MB", Base64Encode(WithChunkAfterHeader(small, ZeroTextChunk(2048))), "image/png",
       false},
      {"a colour profile of 64 MiB", Base64Encode(WithChunkAfterHeader(small, ZeroProfileChunk(64))), "image/png",
       false},
      // Text is skipped unread: within the chunk limit, even a bomb costs
      // nothing.
      {"compressed text of 1000 MiB in 1 MB", Base64Encode(WithChunkAfterHeader(small, ZeroTextChunk(1000))),
       "image/png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateConceptImage(c.base64, c.content_type);
    EXPECT_EQ(c.ok, r.has_value());
    if (!r) {
      // All refusals share one message, whatever the cause; the causes are checked in the next
      // test.
      EXPECT_EQ("image_invalid", r.error().Message());
    }
  }
}

// A few megabytes that inflate into gigabytes: every way a picture is read
// refuses them at once, and says why.
TEST(ConceptImageBombTest, RefusedOnEveryPathWithTheReason) {
  const std::string small = *Base64Decode(SmallPNG(240, 128));
  struct Bomb {
    const char* name;
    std::string base64;
    const char* reason;
  };
  // One picture for each limit. The text chunk is too large even compressed and is named in the
  // reason; the profile fits the chunk limit when compressed and is stopped only as it inflates
  // into the cache.
  const Bomb bombs[] = {
      {"2 GiB of compressed text", Base64Encode(WithChunkAfterHeader(small, ZeroTextChunk(2048))),
       "png chunk zTXt over 1048576 bytes"},
      {"1 GiB colour profile in one chunk", Base64Encode(WithChunkAfterHeader(small, ZeroProfileChunk(1000))),
       "png: reached chunk/cache limits"},
  };
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.name);
    const Result<std::string> checked = ValidateConceptImage(b.base64, "image/png");
    // Fatal, because the loop below reads error() from all three results, which is valid only when
    // they failed.
    ASSERT_FALSE(checked);
    const Result<RGBAImage> decoded = DecodePNG(b.base64);
    ASSERT_FALSE(decoded);
    const Result<RGBAImage> reduced = DecodeResizePNG(b.base64, 240, 128);
    ASSERT_FALSE(reduced);
    for (const Error& err : {checked.error(), decoded.error(), reduced.error()}) {
      EXPECT_EQ("image_invalid", err.Message());
      const auto causes = err.node().Causes();
      // The outer message stays a stable code and the detail is its single cause. The count must
      // hold before causes[0] is read.
      ASSERT_EQ(1u, causes.size());
      EXPECT_EQ(b.reason, causes[0].Message());
    }
  }
}

TEST(DecodeResizePNGTest, TakesEveryFifthPixelFromTheTopLeft) {
  auto b64 = EncodePNG(Gradient(1200, 640));
  // Both sides shrink by exactly 5 (1200 / 240 and 640 / 128), so the sampling rule gives whole
  // steps without rounding.
  ASSERT_TRUE(b64);
  auto small = DecodeResizePNG(*b64, 240, 128);
  ASSERT_TRUE(small) << small.error().Message();
  ASSERT_EQ(240, small->width);
  ASSERT_EQ(128, small->height);
  const RGBAImage src = Gradient(1200, 640);
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 240; ++x) {
      const uint8_t* q = &small->pixels[(static_cast<size_t>(y) * 240 + x) * 4];
      // Output pixel (3, 2) must equal source pixel (15, 10), which starts at byte (10 * 1200 +
      // 15) * 4 = 48060. Exact equality holds because a pixel is copied, not blended with its
      // neighbours.
      const uint8_t* p = &src.pixels[(static_cast<size_t>(y * 5) * 1200 + x * 5) * 4];
      ASSERT_TRUE(std::equal(p, p + 4, q)) << x << "," << y;
    }
  }
  // Encoding and decoding at the same size gives the picture back.
  auto same = DecodeResizePNG(SmallPNG(4, 2), 4, 2);
  ASSERT_TRUE(same);
  // At equal size the sampling rule maps each position to itself, so a difference here would come
  // from encoding or decoding.
  EXPECT_EQ(Gradient(4, 2).pixels, same->pixels);
  EXPECT_FALSE(DecodeResizePNG(Base64Encode(PNGHeader(16, 16, true)), 4, 4));
  // Interlaced pictures come out whole: black grey pixels, opaque.
  auto interlaced = DecodePNG(Base64Encode(InterlacedPNG(37, 21)));
  ASSERT_TRUE(interlaced) << interlaced.error().Message();
  EXPECT_EQ(37, interlaced->width);
  EXPECT_EQ(21, interlaced->height);
  std::vector<uint8_t> black(static_cast<size_t>(37) * 21 * 4, 0);
  // Alpha is the fourth byte of each pixel, so starting at 3 and stepping by 4 makes the black
  // pixels opaque.
  for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  EXPECT_EQ(black, interlaced->pixels);
}

// Gives each test its own fake service, a client built for its endpoint, and a known picture to
// compare answers with.
class ConceptImageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(fake_.Start());
    endpoint_ = fake_.Endpoint();
    client_ = NewServiceClient(endpoint_);
    canned_ = SmallPNG(8, 4);
    fake_.SetCannedImage(canned_);
  }

  // The returned struct holds references to the fixture's client and endpoint, so it must not
  // outlive the fixture and needs SetUp to have filled client_.
  ImageService Service() const { return {*client_, endpoint_}; }

  static ThemeStyle Style(std::string mode) {
    ThemeStyle s;
    s.EnvironmentPrompt = "moonlit forest";
    s.ArtPrompt = "an owl";
    s.AnimationMode = std::move(mode);
    // Tests the member and not the parameter, whose value has just been moved away.
    s.AnimationPrompt = s.AnimationMode == "static" ? "" : "blinks";
    return s;
  }

  // Members are destroyed in reverse order, so the client goes before the endpoint it was made
  // from and before the fake server.
  FakeAIService fake_;
  ServiceEndpoint endpoint_;
  httpclient::ClientPtr client_;
  std::string canned_;
};

TEST_F(ConceptImageServiceTest, GenerationAndEditRequests) {
  auto gen = CreateConceptImage(Context::Background(), Service(), "sk-user-key-000000", "draw", std::nullopt);
  ASSERT_TRUE(gen) << gen.error().Message();
  EXPECT_EQ(canned_, *gen);
  // Input pictures are passed as raw PNG bytes, while results come back as base64. Picture and
  // mask differ in size, so their bytes differ and a swap would show.
  const std::string picture = *Base64Decode(SmallPNG(2, 2));
  const std::string mask = *Base64Decode(SmallPNG(3, 3));
  auto edit = CreateConceptImageMasked(Context::Background(), Service(), "sk-user-key-000000", "edit", "1024x1024",
                                       picture, mask);
  ASSERT_TRUE(edit) << edit.error().Message();

  auto log = fake_.Requests();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("/v1/images/generations", log[0].path);
  EXPECT_EQ(Json({{"model", "gpt-image-2"}, {"prompt", "draw"}, {"size", "1200x640"}, {"quality", "low"},
                  {"output_format", "png"}, {"n", 1}}),
            Json::parse(log[0].body));
  EXPECT_EQ("/v1/images/edits", log[1].path);
  EXPECT_TRUE(log[1].content_type.starts_with("multipart/form-data; boundary="));
  const std::string& body = log[1].body;
  // Each search starts where the last match ended, so the loop checks the order of the form parts
  // as well as their presence. The pictures are compared as string views, which keep zero bytes
  // inside the PNG data.
  size_t at = 0;
  for (std::string_view part : std::initializer_list<std::string_view>{"name=\"model\"", "gpt-image-2", "name=\"prompt\"", "name=\"size\"", "1024x1024",
                                "name=\"quality\"", "name=\"output_format\"",
                                "name=\"image\"; filename=\"previous.png\"", "Content-Type: image/png",
                                std::string_view(picture), "name=\"mask\"; filename=\"mask.png\"",
                                std::string_view(mask)}) {
    size_t found = body.find(part, at);
    ASSERT_NE(std::string::npos, found) << part;
    at = found + part.size();
  }
  // The picture count belongs to generation requests only; an edit leaves it out.
  EXPECT_EQ(std::string::npos, body.find("name=\"n\""));
  for (const auto& r : log) EXPECT_EQ("Bearer sk-user-key-000000", r.authorization);
}

TEST_F(ConceptImageServiceTest, AnswerTable) {
  // With the picture's members, past the values an answer may hold.
  std::string wide = "[{}";
  // One element is already there, so the array ends with exactly kMaxServiceAnswerValues empty
  // objects. With a limit of 3 it would be [{},{},{}], and the surrounding members take the answer
  // past the limit.
  for (size_t i = 1; i < kMaxServiceAnswerValues; ++i) wide += ",{}";
  wide += "]";
  // Makes one entry per picture, so two arguments give a well-formed answer that is still refused
  // for holding more than one.
  auto data = [](std::vector<std::string> pictures) {
    Json arr = Json::array();
    for (auto& p : pictures) arr.push_back({{"b64_json", p}});
    return Json{{"data", arr}}.dump();
  };
  // want is the error's own message; code is what ConceptErrorAnswer turns it into for the caller.
  // Several messages share a code.
  struct Case {
    const char* name;
    FakeAIService::Answer answer;
    const char* want;
    const char* code;
  };
  // A status is reported only when the body is JSON: the HTML 500 counts as malformed, while the
  // 400, 403 and 429 rows keep their numbers. The nested row has 1000 arrays inside the outer
  // object, 1001 levels in all, and carries a good picture, so depth alone refuses it.
  const Case cases[] = {
      {"two pictures", {.body = data({canned_, canned_})}, "provider_malformed_response", "provider_invalid_response"},
      {"no data", {.body = R"({"created":1})"}, "provider_malformed_response", "provider_invalid_response"},
      {"not a png", {.body = data({Base64Encode("GIF89a....")})}, "image_invalid", "provider_invalid_response"},
      {"text type", {.body = data({canned_}), .content_type = "text/plain"}, "provider_malformed_response",
       "provider_invalid_response"},
      {"html 500", {.status = 500, .body = "<html/>", .content_type = "text/html"}, "provider_malformed_response",
       "provider_invalid_response"},
      {"400", {.status = 400, .body = R"({"error":{"code":"bad"}})"}, "image_provider_status_400",
       "provider_unavailable"},
      {"403", {.status = 403, .body = R"({"error":{}})"}, "image_provider_status_403", "image_generation_unavailable"},
      {"429", {.status = 429, .body = R"({"error":{}})"}, "image_provider_status_429", "provider_rate_limited"},
      {"over 8 MiB", {.body = data({canned_}), .oversized = kConceptImageBytes}, "image_response_too_large",
       "provider_response_too_large"},
      {"a picture cut short", {.body = data({CutShort(canned_)})}, "image_invalid", "provider_invalid_response"},
      {"nested deeper than 1000 levels",
       {.body = R"({"data":[{"b64_json":")" + canned_ + R"("}],"x":)" + std::string(1000, '[') +
                std::string(1000, ']') + "}"},
       "provider_malformed_response", "provider_invalid_response"},
      {"wider than any answer", {.body = R"({"data":[{"b64_json":")" + canned_ + R"("}],"x":)" + wide + "}"},
       "provider_malformed_response", "provider_invalid_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Script("/v1/images/generations", c.answer);
    auto r = CreateConceptImage(Context::Background(), Service(), "sk-user-key-000000", "draw", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(c.want, r.error().Message());
    EXPECT_NE(std::string::npos, ConceptErrorAnswer(r.error()).json.find(c.code));
  }
}

TEST_F(ConceptImageServiceTest, ArtworkStepRequests) {
  // These sizes differ from each other and from the canned 8x4 picture, so the bytes found in a
  // request tell which picture was sent.
  const std::string previous = *Base64Decode(SmallPNG(6, 6));
  const std::string sheet = *Base64Decode(SmallPNG(16, 4));
  struct Case {
    const char* name;
    std::string mode;
    std::optional<std::string> previous;
    bool sprite_only;
    std::optional<std::string> previous_sheet;
    std::vector<std::string> paths;
    bool has_sheet;
  };
  // A previous picture turns the first request from a generation into an edit. Mode four_frame
  // adds a second edit for the sheet, and sprite_only drops the background request, leaving that
  // one. The scene_loop row shows that a mode other than static can also yield a still.
  const Case cases[] = {
      {"still", "static", std::nullopt, false, std::nullopt, {"/v1/images/generations"}, false},
      {"still refined", "scene_loop", previous, false, std::nullopt, {"/v1/images/edits"}, false},
      {"four frames", "four_frame", std::nullopt, false, std::nullopt,
       {"/v1/images/generations", "/v1/images/edits"}, true},
      {"four frames refined", "four_frame", previous, false, std::nullopt, {"/v1/images/edits", "/v1/images/edits"},
       true},
      {"sprite only with sheet", "four_frame", previous, true, sheet, {"/v1/images/edits"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the paths of earlier rows would be counted in this one.
    fake_.ClearLog();
    auto r = CreateConceptImages(Context::Background(), Service(), "sk-user-key-000000", c.previous, c.sprite_only,
                                 Style(c.mode), c.previous_sheet);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> paths;
    for (const auto& l : fake_.Requests()) paths.push_back(l.path);
    EXPECT_EQ(c.paths, paths);
    EXPECT_EQ(c.has_sheet, !r->sheet.empty());
    EXPECT_FALSE(r->artwork.empty());
  }
  // The sheet is drawn over the background just made, or over the
  // previous sheet; a kept background is the previous picture itself.
  fake_.ClearLog();
  ASSERT_TRUE(CreateConceptImages(Context::Background(), Service(), "k", std::nullopt, false, Style("four_frame"),
                                  std::nullopt));
  auto log = fake_.Requests();
  ASSERT_EQ(2u, log.size());
  // The fake answered the first request with the canned picture, so finding its raw bytes in the
  // second shows that the new background was passed on.
  EXPECT_NE(std::string::npos, log[1].body.find(*Base64Decode(canned_)));
  EXPECT_NE(std::string::npos, log[1].body.find("authoritative style reference"));
  EXPECT_NE(std::string::npos, log[1].body.find("#FF00FF"));
  EXPECT_NE(std::string::npos, log[1].body.find("Motion: blinks"));

  fake_.ClearLog();
  auto kept = CreateConceptImages(Context::Background(), Service(), "k", previous, true, Style("four_frame"), sheet);
  ASSERT_TRUE(kept);
  // The kept background is the input encoded again, byte for byte, and costs no request; the
  // single logged one is for the sheet.
  EXPECT_EQ(Base64Encode(previous), kept->artwork);
  log = fake_.Requests();
  ASSERT_EQ(1u, log.size());
  EXPECT_NE(std::string::npos, log[0].body.find(sheet));
  // The prompt changes with the reference: a previous sheet fixes the subject's identity, where a
  // background above fixed only the style.
  EXPECT_NE(std::string::npos, log[0].body.find("authoritative subject identity reference"));

  // A failing request ends the step.
  fake_.ClearLog();
  // The body is valid JSON so that the failure is reported by its status and not as a malformed
  // answer.
  fake_.Script("/v1/images/generations", {.status = 500, .body = "{}"});
  auto failed = CreateConceptImages(Context::Background(), Service(), "k", std::nullopt, false, Style("four_frame"),
                                    std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ("image_provider_status_500", failed.error().Message());
  // A count of one shows both that the sheet was not requested after the background failed and
  // that the failed request was not repeated.
  EXPECT_EQ(1u, fake_.RequestCount());
}

}  // namespace
}  // namespace glowdeck::aitheme
