/*
 * Checks a spec against the fixed firmware limits. Validate looks at the stored values first, then
 * normalises a copy and checks the document's own fields, each primitive in order, and last the
 * totals that span primitives. ValidatePrimitive checks the slots and usage index, hands over to
 * the rule for the type, and then goes on to position, colours, stops and arcs. It expects folded
 * twins and expanded type codes. The order of the checks decides which message a spec with several
 * faults gets.
 */
#include "themespec/validate.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "theme/registry.hpp"

namespace glowdeck::themespec {
namespace {

// width × height, or nullopt when it does not fit: callers treat that as
// beyond any limit.
std::optional<int64_t> Area(int64_t w, int64_t h) {
  int64_t out = 0;
  // The builtin reports overflow, where a plain signed product would be undefined behaviour.
  if (__builtin_mul_overflow(w, h, &out)) return std::nullopt;
  return out;
}

bool Blank(std::string_view s) { return TrimSpaceView(s).empty(); }

// An absent map and an empty one both count as no assets.
bool HasEntries(const std::optional<AssetMap>& m) { return m && !m->empty(); }

Status ValidateSpriteAssetReferences(const Primitive& p) {
  if (!Blank(p.AssetPath) && !IsSafeThemeAssetPath(p.AssetPath)) return Fail(NewError("assetPath must be under /themes/"));
  if (!p.StateAssets) return Ok();
  // The map iterates by key, so of two bad states the one that sorts first is reported, whatever
  // their order in the document.
  for (const auto& [state, path] : *p.StateAssets) {
    if (!MatchesAssetKey(state)) {
      return Fail(Errorf("stateAssets state {} must match [a-z0-9][a-z0-9_-]{{0,31}}", Quote(state)));
    }
    if (state != "idle" && state != "coding") {
      return Fail(Errorf("stateAssets state {} is unsupported; use idle or coding", Quote(state)));
    }
    if (!IsSafeThemeAssetPath(path)) return Fail(Errorf("stateAssets[{}] must be under /themes/", state));
  }
  return Ok();
}

Status ValidateProviderAssetReferences(const Primitive& p) {
  if (!HasEntries(p.ProviderAssets)) return Ok();
  if (p.Type != "sprite" && p.Type != "image") {
    return Fail(NewError("providerAssets is only supported on sprite primitives"));
  }
  for (const auto& [provider, path] : *p.ProviderAssets) {
    if (!MatchesAssetKey(provider)) {
      return Fail(Errorf("providerAssets provider {} must match [a-z0-9][a-z0-9_-]{{0,31}}", Quote(provider)));
    }
    if (provider == "idle" || provider == "coding") {
      return Fail(Errorf("providerAssets provider {} is reserved; use stateAssets for idle and coding", Quote(provider)));
    }
    if (!IsSafeThemeAssetPath(path)) return Fail(Errorf("providerAssets[{}] must be under /themes/", provider));
  }
  return Ok();
}

// The length test must come first: with fewer than 4 characters the subtraction would wrap and
// substr would throw.
bool EndsWithGif(std::string_view path) { return path.size() >= 4 && EqualFold(path.substr(path.size() - 4), ".gif"); }

bool GifAssetReferencesHaveGifExtension(const Primitive& p) {
  // An empty path passes because the state assets alone may supply the files.
  if (!p.AssetPath.empty() && !EndsWithGif(p.AssetPath)) return false;
  if (p.StateAssets) {
    for (const auto& [state, path] : *p.StateAssets) {
      if (!EndsWithGif(path)) return false;
    }
  }
  return true;
}

Status ValidateColorStops(const Primitive& p) {
  if (!p.ColorStops || p.ColorStops->empty()) return Ok();
  if (p.Type != "progress") return Fail(NewError("colorStops is only supported on progress primitives"));
  const auto& stops = *p.ColorStops;
  if (static_cast<int64_t>(stops.size()) > kMaxColorStops) return Fail(NewError("colorStops supports at most 4 entries"));
  std::set<int64_t> seen;
  // NormalizeSpec sorts the stops highest first, so k counts in that order: thresholds 0, 50, 50
  // become 50, 50, 0 and the duplicate is reported at index 1.
  for (size_t k = 0; k < stops.size(); ++k) {
    const ColorStop& s = stops[k];
    if (s.Gte < 0 || s.Gte > 100) return Fail(Errorf("colorStops[{}].gte must be between 0 and 100", k));
    if (!seen.insert(s.Gte).second) return Fail(Errorf("colorStops[{}].gte {} is duplicated", k, s.Gte));
    std::string color = TrimSpace(s.Color);
    if (color.empty()) color = TrimSpace(s.C);
    if (!MatchesColor(color)) return Fail(Errorf("colorStops[{}] color must be #RRGGBB", k));
  }
  return Ok();
}

bool HasAnyAsset(const Primitive& p) {
  return !Blank(p.AssetPath) || HasEntries(p.StateAssets) || HasEntries(p.ProviderAssets);
}

Status ValidateGif(const Primitive& p) {
  if (p.Width <= 0 || p.Height <= 0) return Fail(NewError("gif primitive requires width/height > 0"));
  // The reference checks below accept a blank path and absent maps, so a primitive with nothing to
  // draw has to be caught here.
  if (!HasAnyAsset(p)) return Fail(NewError("gif primitive requires assetPath or stateAssets under /themes/"));
  if (auto st = ValidateSpriteAssetReferences(p); !st) return st;
  // The type is "gif" at this point, so a single provider entry is refused and an absent or empty
  // map passes. A gif with provider assets alone gets past HasAnyAsset and ends here.
  if (auto st = ValidateProviderAssetReferences(p); !st) return st;
  if (!GifAssetReferencesHaveGifExtension(p)) {
    return Fail(NewError("gif primitive assetPath/stateAssets must reference .gif files"));
  }
  return Ok();
}

Status ValidatePixels(const Primitive& p) {
  if (p.Width <= 0 || p.Height <= 0) return Fail(NewError("pixels primitive requires width/height > 0"));
  auto area = Area(p.Width, p.Height);
  // A product that overflowed counts as too large. 32 by 32 is exactly 1024 and passes; 32 by 33
  // is 1056 and fails.
  if (!area || *area > kMaxPixelsArea) return Fail(NewError("pixels primitive must be <= 1024 pixels"));
  if (p.Data.empty() && p.Palette.empty() && p.Rows.empty()) {
    return Fail(NewError("pixels primitive requires hex data or palette/RLE rows"));
  }
  if (!p.Data.empty() && !IsValidBitmapData(p.Data, p.Width, p.Height)) {
    return Fail(NewError("pixels primitive requires hex data sized for width/height"));
  }
  // Palette and rows need each other, so one without the other fails here. Where hex data is
  // present too, both forms must fit the size.
  if ((!p.Palette.empty() || !p.Rows.empty()) && !IsValidPaletteRows(p.Palette, p.Rows, p.Width, p.Height)) {
    return Fail(NewError("pixels primitive requires palette colors and RLE rows sized for width/height"));
  }
  return Ok();
}

Status ValidateSprite(const Primitive& p) {
  if (!HasAnyAsset(p)) return Fail(NewError("sprite primitive requires assetPath or stateAssets under /themes/"));
  if (auto st = ValidateSpriteAssetReferences(p); !st) return st;
  if (auto st = ValidateProviderAssetReferences(p); !st) return st;
  // Zero passes here, unlike in the gif, rect and pixels rules.
  if (p.Width < 0 || p.Height < 0) return Fail(NewError("sprite primitive width/height must be >= 0"));
  return Ok();
}

Status ValidateByType(const Primitive& p) {
  if (p.Type == "gif") return ValidateGif(p);
  if (p.Type == "rect" || p.Type == "progress") {
    if (p.Width <= 0 || p.Height <= 0) return Fail(NewError("rect/progress primitive requires width/height > 0"));
    return Ok();
  }
  if (p.Type == "text") {
    if (Blank(p.Text) && Blank(p.Binding)) return Fail(NewError("text primitive requires non-empty text or binding"));
    return Ok();
  }
  if (p.Type == "pixels") return ValidatePixels(p);
  if (p.Type == "sprite" || p.Type == "image") return ValidateSprite(p);
  // Short codes must have been expanded before this point: a "tx" written under the long key stays
  // "tx" and ends up here.
  return Fail(WrapWithMessage(fmt::format("{}: {}", ErrPrimitiveTypeUnsupported().Message(), p.Type),
                              ErrPrimitiveTypeUnsupported()));
}

Status ValidateArc(const Primitive& p) {
  if (p.ArcStart < 0 || p.ArcStart > 359) return Fail(NewError("arcStart must be between 0 and 359"));
  if (p.ArcSweep < 1 || p.ArcSweep > 360) return Fail(NewError("arcSweep must be between 1 and 360"));
  int64_t twice = 0;
  // Doubling avoids the rounding of a halved side, and the overflow test keeps a huge thickness
  // from wrapping past the limit. In a 100 by 60 box 30 passes (60) and 31 fails (62).
  if (p.ArcThickness < 1 || __builtin_mul_overflow(p.ArcThickness, 2, &twice) ||
      twice > std::min(p.Width, p.Height)) {
    return Fail(NewError("arcThickness must be between 1 and half the smaller of width and height"));
  }
  return Ok();
}

}  // namespace

bool IsSafeThemeAssetPath(std::string_view raw) {
  std::string_view path = TrimSpaceView(raw);
  // The prefix is 8 characters long, and the bare folder "/themes/" falls to the final slash test.
  // Two dots are refused anywhere, so "/themes/a..b.gif" fails as well.
  return path.size() >= 8 && path.starts_with("/themes/") && path.find("..") == std::string_view::npos &&
         path.find('\\') == std::string_view::npos && path.find("//") == std::string_view::npos && !path.ends_with('/');
}

bool IsValidBitmapData(std::string_view data, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || !MatchesHexData(data)) return false;
  auto area = Area(width, height);
  // Leaves room for the 7 added below.
  if (!area || *area > INT64_MAX - 7) return false;
  // The area is rounded up as a whole, with no padding per row: 10 by 3 is 30 bits, so 4 bytes and
  // 8 digits.
  int64_t bytes = (*area + 7) / 8;
  return bytes <= INT64_MAX / 2 && static_cast<int64_t>(data.size()) == bytes * 2;
}

// Adds up the runs and requires exactly width: "2a3b" gives 2 + 3 = 5, and a symbol without a
// count is a run of one. A symbol is '.' or a letter within the palette, so two colours allow 'a'
// and 'b'.
bool IsValidPaletteRow(std::string_view row, int64_t width, int64_t palette_size) {
  if (row.empty()) return false;
  int64_t total = 0;
  size_t i = 0;
  while (i < row.size()) {
    int64_t count = 0;
    bool has_count = false;
    // Refuses a zero count and also a leading zero, as in "02a".
    if (row[i] == '0') return false;
    while (i < row.size() && row[i] >= '0' && row[i] <= '9') {
      count = count * 10 + (row[i] - '0');
      // Tested after each digit, so a long run of digits stops as soon as it passes width.
      if (count > width) return false;
      has_count = true;
      ++i;
    }
    // A count at the end of the row has no symbol to repeat, as in "3a2".
    if (i >= row.size()) return false;
    const char sym = row[i++];
    const bool letter = sym >= 'a' && sym <= 'z' && (sym - 'a') < palette_size;
    if (sym != '.' && !letter) return false;
    total += has_count ? count : 1;
    if (total > width) return false;
  }
  return total == width;
}

bool IsValidPaletteRows(const std::vector<std::string>& palette, const std::vector<std::string>& rows, int64_t width,
                        int64_t height) {
  if (width <= 0 || height <= 0) return false;
  // Rows name colours by one letter from 'a' to 'z', so 26 is all they can address.
  if (palette.empty() || static_cast<int64_t>(palette.size()) > kMaxPaletteColors) return false;
  if (static_cast<int64_t>(rows.size()) != height) return false;
  for (const auto& c : palette) {
    if (!MatchesColor(c)) return false;
  }
  for (const auto& r : rows) {
    if (!IsValidPaletteRow(r, width, static_cast<int64_t>(palette.size()))) return false;
  }
  return true;
}

Status ValidatePrimitive(const Primitive& p) {
  // Zero means not set and passes. usageIndex is optional instead, because there 0 is a real
  // index.
  if (p.Slot < 0 || p.Slot > 2) return Fail(NewError("slot must be 1 or 2 when set"));
  if (p.ProviderSlot < 0 || p.ProviderSlot > 2) return Fail(NewError("providerSlot must be 1 or 2 when set"));
  if (p.UsageIndex && *p.UsageIndex < 0) return Fail(NewError("usageIndex must be >= 0 when set"));
  // Runs before the arc rule, which relies on width and height already being positive for a
  // progress primitive.
  if (auto st = ValidateByType(p); !st) return st;
  if (p.X < 0 || p.Y < 0) return Fail(NewError("primitive coordinates must be >= 0"));
  if (p.FontSize < 0) return Fail(NewError("fontSize must be >= 0"));
  if (p.BorderRadius < 0 || p.BorderRadius > 120) return Fail(NewError("borderRadius must be between 0 and 120"));
  for (const std::string* c : {&p.Color, &p.BgColor, &p.BorderColor}) {
    if (!c->empty() && !MatchesColor(*c)) return Fail(ErrColorInvalid());
  }
  if (auto st = ValidateColorStops(p); !st) return st;
  if (p.Type == "progress" && p.ProgressStyle == "arc") return ValidateArc(p);
  return Ok();
}

Status Validate(const Spec& input) {
  // Has to see the input before NormalizeSpec rewrites the values it judges.
  if (auto st = RejectNonCanonicalInstalledValues(input); !st) return st;
  const Spec spec = NormalizeSpec(input);
  if (spec.ThemeSpecVersion != 1) {
    return Fail(Errorf("themeSpecVersion={} unsupported (expected {})", spec.ThemeSpecVersion, 1));
  }
  if (!MatchesThemeID(spec.ThemeID)) return Fail(ErrThemeIDInvalid());
  if (spec.ThemeRev < 1) return Fail(NewError("themeRev must be >= 1"));
  // An empty result from theme::Normalize is taken as an unknown theme; leaving the fallback out
  // is allowed.
  if (!spec.FallbackTheme.empty() && theme::Normalize(spec.FallbackTheme).empty()) {
    return Fail(Errorf("fallbackTheme unsupported: {}", spec.FallbackTheme));
  }
  if (spec.Primitives.empty()) return Fail(ErrPrimitivesRequired());
  int64_t provider_assets = 0;
  for (size_t i = 0; i < spec.Primitives.size(); ++i) {
    const Primitive& p = spec.Primitives[i];
    if (auto st = ValidatePrimitive(p); !st) return Fail(Wrapf(st.error(), "primitives[{}]", i));
    // The limit covers the whole document, and a provider named in two primitives counts twice:
    // two sprites with 9 entries each make 18 and are refused.
    if (p.ProviderAssets) provider_assets += static_cast<int64_t>(p.ProviderAssets->size());
  }
  if (provider_assets > kMaxProviderAssetEntries) {
    return Fail(Errorf("providerAssets total entries exceed firmware limit: count={} limit={}", provider_assets,
                       kMaxProviderAssetEntries));
  }
  // A spec from Parse carries the counts fixed at its first normalisation, so the pass above does
  // not change the total. Exactly 1024 bytes still pass.
  const int64_t pool = CompiledThemeSpecStringBytes(spec);
  if (pool > kMaxStringPoolBytes) {
    return Fail(Errorf("theme spec compiled string pool exceeds firmware limit: bytes={} limit={}", pool,
                       kMaxStringPoolBytes));
  }
  return Ok();
}

}  // namespace glowdeck::themespec
