/*
 * Validates the sprite files of a theme pack, which are text: a TMI1 (static) or TMA1 (animated)
 * header, a dimensions line, a palette size, that many colors, then run-length coded rows. For a
 * whole pack, the paths drawn by the spec's primitives are collected, each asset that is drawn or
 * has a sprite extension is validated, and the drawn sizes of animated sprites are checked last. A
 * single asset is split into normalized lines, held to length limits and passed to the static or
 * animated branch, which share the dimension, palette and row checks. Counts are checked before
 * they are used as indexes, and the first failure is returned.
 */
#include "themepack/sprite.hpp"

#include <re2/re2.h>

#include <charconv>
#include <map>
#include <set>

#include "base/text.hpp"

namespace glowdeck::themepack {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into s, so the caller's text must outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks never yield empty fields: " 16   8 " gives "16" and "8". The fields are views
// into s.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Lets header lengths be measured without padding: "16", several tabs and "8" count as 4 bytes.
std::string CollapseHeaderSeparators(std::string_view line) {
  std::string out;
  for (auto field : SplitBlanks(line)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

// Digits only, no sign, within 64 bits.
std::optional<int64_t> ParseSpriteNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars would accept a leading minus, so the digits are checked first; what it can still
  // report is a value too large for 64 bits.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal integer with an optional sign, as the header-line rule reads
// the palette size.
std::optional<int64_t> ParseSignedInt(std::string_view s) {
  // from_chars accepts '-' but not '+', so the plus is removed by hand, and "+-5" has to be
  // refused explicitly.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only s is lowered, so the suffix must be passed in lower case.
bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ToLower(s.substr(s.size() - suffix.size())) == suffix;
}

// A byte as a quoted character literal: 'a', '\t', '\x01'.
std::string QuoteByte(unsigned char b) {
  if (b == '\'') return R"('\'')";
  if (b == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as a code point, so values from 0x80 up become valid UTF-8 before quoting.
  // The double quotes that Quote adds are then swapped for single ones.
  AppendRune(utf8, static_cast<char32_t>(b));
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Measures the data as delivered, so blanks that SpriteAssetLines trims away still count; only CR
// and LF don't. Lines are numbered from 0, and a line of exactly the maximum length passes.
Status CheckRawLineLengths(std::string_view path, std::string_view data) {
  int64_t line = 0, len = 0;
  for (char c : data) {
    if (c == '\n') {
      ++line;
      len = 0;
      continue;
    }
    if (c == '\r') continue;
    if (++len > kMaxSpriteLineBytes) {
      return Fail(Errorf("sprite asset {} line {} exceeds {} bytes", path, line, kMaxSpriteLineBytes));
    }
  }
  return Ok();
}

Status CheckHeaderLineLengths(std::string_view path, const std::vector<std::string>& lines) {
  const auto n = static_cast<int64_t>(lines.size());
  int64_t header_lines = n;
  if (n >= 3) {
    if (auto p = ParseSignedInt(lines[2]); p && *p < n - 3) header_lines = std::max<int64_t>(*p + 3, 0);
  }
  for (int64_t i = 0; i < header_lines; ++i) {
    const auto len = static_cast<int64_t>(CollapseHeaderSeparators(lines[i]).size());
    if (len > kMaxSpriteHeaderLineBytes) {
      return Fail(Errorf("sprite asset {} line {} is {} bytes, max {} for a header line", path, i, len,
                         kMaxSpriteHeaderLineBytes));
    }
  }
  return Ok();
}

// The defaults describe a static sprite: one frame and no frame rate.
struct Dimensions {
  int64_t width = 0, height = 0, frames = 1, fps = 0;
};

Result<Dimensions> ParseSpriteDimensions(const std::vector<std::string>& lines, bool animated) {
  if (lines.size() < 2) return Fail(NewError("missing dimensions"));
  const auto fields = SplitBlanks(lines[1]);
  const size_t want = animated ? 4 : 2;
  if (fields.size() != want) return Fail(Errorf("dimensions must have {} fields", want));
  Dimensions d;
  auto w = ParseSpriteNumber(fields[0]);
  if (!w) return Fail(NewError("width must be numeric"));
  auto h = ParseSpriteNumber(fields[1]);
  if (!h) return Fail(NewError("height must be numeric"));
  if (*w < 1 || *h < 1) return Fail(NewError("width/height must be > 0"));
  if (*w > kMaxSpriteSide || *h > kMaxSpriteSide) return Fail(Errorf("width/height must be <= {}", kMaxSpriteSide));
  d.width = *w;
  d.height = *h;
  if (animated) {
    auto f = ParseSpriteNumber(fields[2]);
    if (!f) return Fail(NewError("frame count must be numeric"));
    auto s = ParseSpriteNumber(fields[3]);
    if (!s) return Fail(NewError("fps must be numeric"));
    d.frames = *f;
    d.fps = *s;
  }
  return d;
}

const RE2& PaletteColorPattern() {
  // Built once on first use and never freed, so no destructor runs at exit while other code might
  // still match with it.
  static const RE2* re = new RE2("#[0-9a-fA-F]{6}");
  return *re;
}

// Returns the palette size; the rows start at line 3 + size.
Result<int64_t> ParseSpritePalette(std::string_view path, const std::vector<std::string>& lines) {
  if (lines.size() < 4) return Fail(Errorf("sprite asset {} missing palette size", path));
  auto p = ParseSpriteNumber(lines[2]);
  // The range check must come before 3 + *p is computed; it keeps that sum small and the loop
  // short.
  if (!p || *p < 1 || *p > kMaxSpritePalette) return Fail(Errorf("sprite asset {} palette size must be 1..26", path));
  if (static_cast<int64_t>(lines.size()) < 3 + *p) return Fail(Errorf("sprite asset {} missing palette colors", path));
  for (int64_t i = 3; i < 3 + *p; ++i) {
    if (!RE2::FullMatch(lines[i], PaletteColorPattern())) {
      return Fail(Errorf("sprite asset {} has invalid palette color {}", path, Quote(lines[i])));
    }
  }
  return *p;
}

// A row is a series of runs, each an optional count and a token: '.' or a letter selecting a
// palette entry, 'a' being the first. With width 8 and palette 2, "3a.4b" adds up as 3, 4, 8 and
// passes, while "8c" fails because 'c' would need a third entry.
Status ValidateSpriteRow(std::string_view path, size_t row_no, std::string_view row, int64_t width, int64_t palette) {
  const auto bad_run = [&] { return Fail(Errorf("sprite asset {} row {} has invalid RLE run", path, row_no)); };
  int64_t total = 0;
  size_t i = 0;
  while (i < row.size()) {
    int64_t count = 0;
    bool digits = false;
    while (i < row.size() && row[i] >= '0' && row[i] <= '9') {
      const int64_t next = count * 10 + (row[i] - '0');
      // Tested digit by digit before count is stored, so a long string of digits can't overflow
      // it.
      if (next > kMaxSpriteSide) return bad_run();
      count = next;
      digits = true;
      ++i;
    }
    if (!digits) count = 1;
    // Refuses a zero count such as "0a" and a count with no token after it, such as a final "3".
    if (count == 0 || i >= row.size()) return bad_run();
    total += count;
    if (total > width) return bad_run();
    // Unsigned, so bytes from 0x80 up don't turn negative in the comparisons or in the quoted
    // message.
    const auto token = static_cast<unsigned char>(row[i++]);
    if (token == '.') continue;
    if (token >= 'a' && token <= 'z') {
      if (token - 'a' < palette) continue;
      return Fail(Errorf("sprite asset {} row {} uses token {} outside palette", path, row_no, QuoteByte(token)));
    }
    return Fail(Errorf("sprite asset {} row {} has invalid token {}", path, row_no, QuoteByte(token)));
  }
  // Rows that are too wide were refused inside the loop, so only short ones fail here, including
  // an empty row, whose total is 0.
  if (total != width) return Fail(Errorf("sprite asset {} row {} has width {}, want {}", path, row_no, total, width));
  return Ok();
}

Status ValidateSpriteRows(std::string_view path, const std::vector<std::string>& lines, size_t first, int64_t width,
                          int64_t palette) {
  // Rows are numbered from 0 after the palette and run on across frames: at height 8, row 16 is
  // the top row of the third frame.
  for (size_t i = first; i < lines.size(); ++i) {
    if (auto st = ValidateSpriteRow(path, i - first, lines[i], width, palette); !st) return st;
  }
  return Ok();
}

Status ValidateStaticSprite(std::string_view path, const std::vector<std::string>& lines) {
  auto dims = ParseSpriteDimensions(lines, false);
  if (!dims) return Fail(Wrapf(dims.error(), "sprite asset {}", path));
  auto palette = ParseSpritePalette(path, lines);
  if (!palette) return Fail(palette.error());
  const size_t first = static_cast<size_t>(3 + *palette);
  // ParseSpritePalette has made sure that the lines reach at least to first, so this unsigned
  // subtraction can't wrap.
  const auto rows = static_cast<int64_t>(lines.size() - first);
  if (rows != dims->height) return Fail(Errorf("sprite asset {} has {} rows, want {}", path, rows, dims->height));
  return ValidateSpriteRows(path, lines, first, dims->width, *palette);
}

Status ValidateAnimatedSprite(std::string_view path, const std::vector<std::string>& lines) {
  auto dims = ParseSpriteDimensions(lines, true);
  if (!dims) return Fail(Wrapf(dims.error(), "sprite asset {}", path));
  if (dims->frames < 1 || dims->frames > kMaxSpriteFrames) {
    return Fail(Errorf("sprite asset {} frame count must be 1..64", path));
  }
  // No lower bound is needed, since ParseSpriteNumber refuses signs; 0 is accepted.
  if (dims->fps > kMaxSpriteFps) return Fail(Errorf("sprite asset {} fps must be 0..30", path));
  auto palette = ParseSpritePalette(path, lines);
  if (!palette) return Fail(palette.error());
  const size_t first = static_cast<size_t>(3 + *palette);
  const auto rows = static_cast<int64_t>(lines.size() - first);
  // All frames are stacked in one list, so 4 frames of height 8 need 32 rows. Both factors are
  // already bounded, which keeps the product small.
  const int64_t want = dims->frames * dims->height;
  if (rows != want) return Fail(Errorf("sprite asset {} has {} frame rows, want {}", path, rows, want));
  return ValidateSpriteRows(path, lines, first, dims->width, *palette);
}

bool IsSpriteDrawer(const themespec::Primitive& p) { return p.Type == "sprite" || p.Type == "image"; }

// The paths a primitive names: asset path, then state, then provider assets.
std::vector<std::string> NamedPaths(const themespec::Primitive& p) {
  std::vector<std::string> out;
  if (!p.AssetPath.empty()) out.push_back(p.AssetPath);
  for (const auto* m : {&p.StateAssets, &p.ProviderAssets}) {
    // Each map is optional, so its presence is tested before it is dereferenced. A path named
    // twice appears twice in the result.
    if (!*m) continue;
    for (const auto& [key, path] : **m) out.push_back(path);
  }
  return out;
}

// Limits the size at which animated sprites are drawn, in two passes: first note each .tma asset
// and its own dimensions, then compare every sprite or image primitive naming one of them.
Status ValidateAnimatedSpriteRenderSizes(const std::vector<SpriteAsset>& assets, const themespec::Spec& spec) {
  std::set<std::string> animated;
  std::map<std::string, Dimensions> sizes;
  for (const auto& a : assets) {
    if (!EndsWithFold(a.device_path, ".tma")) continue;
    // Recorded before the content is parsed, so an explicit size on the primitive is checked even
    // if the asset's own dimensions can't be read.
    animated.insert(a.device_path);
    const auto lines = SpriteAssetLines(a.data);
    if (lines.empty() || lines[0] != "TMA1") continue;
    if (auto d = ParseSpriteDimensions(lines, true)) sizes[a.device_path] = *d;
  }
  if (animated.empty()) return Ok();
  for (size_t i = 0; i < spec.Primitives.size(); ++i) {
    const auto& p = spec.Primitives[i];
    if (!IsSpriteDrawer(p)) continue;
    for (const auto& path : NamedPaths(p)) {
      if (!animated.contains(path)) continue;
      const auto it = sizes.find(path);
      int64_t w = p.Width, h = p.Height;
      // Each side falls back to the asset's own on its own: a primitive with width 0 and height 40
      // that names a 32x16 sprite is checked as 32x40.
      if (w <= 0 && it != sizes.end()) w = it->second.width;
      if (h <= 0 && it != sizes.end()) h = it->second.height;
      if (w > kMaxAnimatedSpriteDrawn || h > kMaxAnimatedSpriteDrawn) {
        return Fail(Errorf("primitives[{}] renders animated sprite {} at {}x{}, max {}x{}", i, path, w, h,
                           kMaxAnimatedSpriteDrawn, kMaxAnimatedSpriteDrawn));
      }
    }
  }
  return Ok();
}

}  // namespace

bool HasSpriteExtension(std::string_view device_path) {
  return EndsWithFold(device_path, ".tmi") || EndsWithFold(device_path, ".tma");
}

// Blank lines are dropped at the end only. One in the middle stays as an empty string and keeps
// its position, so it later fails as a color or as a row of width 0.
std::vector<std::string> SpriteAssetLines(std::string_view data) {
  std::string text;
  text.reserve(data.size());
  for (char c : data) {
    if (c != '\r') text += c;  // CR LF becomes LF; a lone CR is dropped
  }
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n')) text.pop_back();
  std::vector<std::string> lines;
  // Without this return the loop would add one empty line, and callers rely on an empty list to
  // recognize a file with no content.
  if (text.empty()) return lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    lines.emplace_back(TrimBlanks(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The extension and the first line must agree, so a TMA1 payload can't pass under a .tmi name or
// the reverse. The header is compared exactly, in upper case, after blanks around it are trimmed.
Status ValidateSpriteAsset(std::string_view path, std::string_view data) {
  const bool tmi = EndsWithFold(path, ".tmi");
  const bool tma = EndsWithFold(path, ".tma");
  if (!tmi && !tma) return Fail(Errorf("sprite asset {} must be .tmi or .tma", path));
  const auto lines = SpriteAssetLines(data);
  if (lines.empty()) return Fail(Errorf("sprite asset {} is empty", path));
  if (auto st = CheckRawLineLengths(path, data); !st) return st;
  if (auto st = CheckHeaderLineLengths(path, lines); !st) return st;
  if (lines[0] == "TMA1") {
    if (tmi) return Fail(Errorf("sprite asset {} is .tmi but contains a TMA1 payload", path));
    return ValidateAnimatedSprite(path, lines);
  }
  if (lines[0] == "TMI1") {
    if (tma) return Fail(Errorf("sprite asset {} is .tma but contains a TMI1 payload", path));
    return ValidateStaticSprite(path, lines);
  }
  return Fail(Errorf("sprite asset {} has unsupported header {}", path, Quote(lines[0])));
}

Status ValidateSpriteAssets(const std::vector<SpriteAsset>& assets, const themespec::Spec& spec) {
  // Collects what the primitives draw, so that an asset drawn under some other extension also
  // reaches ValidateSpriteAsset and is refused there. Assets with a sprite extension are checked
  // even if nothing draws them.
  std::set<std::string> refs;
  for (const auto& p : spec.Primitives) {
    if (!IsSpriteDrawer(p)) continue;
    for (auto& path : NamedPaths(p)) refs.insert(std::move(path));
  }
  for (const auto& a : assets) {
    if (!refs.contains(a.device_path) && !HasSpriteExtension(a.device_path)) continue;
    if (auto st = ValidateSpriteAsset(a.device_path, a.data); !st) return st;
  }
  // Runs last, when each .tma asset has passed its format check, so the sizes it falls back on
  // come from valid files.
  return ValidateAnimatedSpriteRenderSizes(assets, spec);
}

}  // namespace glowdeck::themepack
