/*
 * Turns theme JSON, whose keys may be long or short, into a Spec whose long fields hold the
 * effective values. Parse is the main path: Decode keeps both spellings side by side, two checks
 * look at the values as written, and NormalizeSpec then merges the twins, trims and sorts. The
 * checks have to run before normalisation, which would hide stray spaces and change the order of
 * color stops. The byte cost of the strings is likewise recorded before short binding names are
 * expanded, and CompiledThemeSpecStringBytes later adds up those figures.
 */
#include "themespec/spec.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace glowdeck::themespec {
namespace {

// ---- Decoding ----------------------------------------------------------------
// Hand-written rather than declared with the record codec: the twin keys
// decide presence per key (an explicit long key clears its short twin), and
// the same short key means different things at the two levels.

Error TypeError(const Json& v, std::string_view name, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(v), name, want);
}

// Tells a missing key from one that is set to zero or to an empty value, which the decoded field
// alone can't show.
bool Present(const Json& obj, std::string_view key) { return FindMember(obj, key) != nullptr; }

// Leaves the optional empty for a missing key, so that an explicit 0 stays distinct from no value.
Status ReadOptionalInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  if (!Present(obj, key)) return Ok();
  int64_t v = 0;
  if (auto st = ReadField(obj, key, v); !st) return st;
  out = v;
  return Ok();
}

// Fills a local map and hands it over at the end, so a bad entry leaves the output untouched.
Status ReadAssetMap(const Json& obj, std::string_view key, std::optional<AssetMap>& out) {
  const Json* v = FindMember(obj, key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(TypeError(*v, key, "map[string]string"));
  AssetMap m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null entry keeps its key with an empty path instead of failing the document.
    if (it->is_null()) {
      m[it.key()] = "";
      continue;
    }
    if (!it->is_string()) return Fail(TypeError(*it, key, "string"));
    m[it.key()] = it->get<std::string>();
  }
  out = std::move(m);
  return Ok();
}

Result<ColorStop> DecodeColorStop(const Json& v) {
  ColorStop s;
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail(TypeError(v, "colorStops", "ColorStop"));
  // A threshold of 0 is legal, so its presence is recorded separately for
  // RejectMissingColorStopThresholds.
  if (Present(v, "gte")) {
    if (auto st = ReadField(v, "gte", s.Gte); !st) return Fail(st.error());
    s.gteSet = true;
  }
  if (auto st = ReadField(v, "color", s.Color); !st) return Fail(st.error());
  if (auto st = ReadField(v, "c", s.C); !st) return Fail(st.error());
  return s;
}

Status ReadColorStops(const Json& obj, std::string_view key, std::optional<std::vector<ColorStop>>& out) {
  const Json* v = FindMember(obj, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]ColorStop"));
  std::vector<ColorStop> stops;
  for (const auto& item : *v) {
    auto stop = DecodeColorStop(item);
    if (!stop) return Fail(stop.error());
    stops.push_back(std::move(*stop));
  }
  out = std::move(stops);
  return Ok();
}

// A string twin whose explicit long key wins even when empty.
Status ReadStringTwin(const Json& obj, std::string_view long_key, std::string& long_field, std::string_view short_key,
                      std::string& short_field) {
  if (auto st = ReadField(obj, long_key, long_field); !st) return st;
  if (auto st = ReadField(obj, short_key, short_field); !st) return st;
  // Clearing the short value stops the later merge from using it: with "text":"" and "v":"abc" the
  // text stays empty.
  if (Present(obj, long_key)) short_field.clear();
  return Ok();
}

// With long_key_wins an explicit long 0 is final: arcStart 0 beside as 90 stays 0. Without it a
// long 0 counts as unset, so width 0 beside w 90 becomes 90 when the spec is normalised.
Status ReadIntTwin(const Json& obj, std::string_view long_key, int64_t& long_field, std::string_view short_key,
                   int64_t& short_field, bool long_key_wins) {
  if (auto st = ReadField(obj, long_key, long_field); !st) return st;
  if (auto st = ReadField(obj, short_key, short_field); !st) return st;
  if (long_key_wins && Present(obj, long_key)) short_field = 0;
  return Ok();
}

// Reads both spellings of each field without merging them, apart from dropping a short twin where
// the long key has to win. A null item gives a default primitive.
Result<Primitive> DecodePrimitive(const Json& v) {
  Primitive p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Fail(TypeError(v, "primitives", "Primitive"));
  std::optional<Error> err;
  // Keeps the first error. The later reads still run, since their arguments are evaluated before
  // the call, but their errors are dropped. The order of the lines therefore decides which error
  // is reported.
  auto run = [&](Status st) {
    if (!err && !st) err = st.error();
  };
  run(ReadField(v, "type", p.Type));
  run(ReadField(v, "t", p.ShortType));
  run(ReadField(v, "x", p.X));
  run(ReadField(v, "y", p.Y));
  run(ReadIntTwin(v, "width", p.Width, "w", p.ShortWidth, false));
  run(ReadIntTwin(v, "height", p.Height, "h", p.ShortHeight, false));
  run(ReadIntTwin(v, "slot", p.Slot, "sl", p.ShortSlot, false));
  run(ReadIntTwin(v, "providerSlot", p.ProviderSlot, "pl", p.ShortProvSlot, false));
  run(ReadOptionalInt(v, "usageIndex", p.UsageIndex));
  run(ReadOptionalInt(v, "ui", p.ShortUsageIndex));
  run(ReadStringTwin(v, "text", p.Text, "v", p.ShortText));
  run(ReadStringTwin(v, "binding", p.Binding, "b", p.ShortBinding));
  run(ReadIntTwin(v, "fontSize", p.FontSize, "s", p.ShortSize, false));
  run(ReadStringTwin(v, "valign", p.Valign, "va", p.ShortValign));
  run(ReadField(v, "color", p.Color));
  run(ReadField(v, "c", p.ShortColor));
  run(ReadField(v, "bgColor", p.BgColor));
  run(ReadField(v, "bg", p.ShortBg));
  run(ReadField(v, "borderColor", p.BorderColor));
  run(ReadField(v, "bc", p.ShortBorder));
  run(ReadIntTwin(v, "borderRadius", p.BorderRadius, "br", p.ShortRadius, false));
  run(ReadStringTwin(v, "assetPath", p.AssetPath, "a", p.ShortAsset));
  run(ReadAssetMap(v, "stateAssets", p.StateAssets));
  run(ReadAssetMap(v, "sa", p.ShortStateAssets));
  run(ReadAssetMap(v, "providerAssets", p.ProviderAssets));
  run(ReadAssetMap(v, "pa", p.ShortProviderAssets));
  run(ReadColorStops(v, "colorStops", p.ColorStops));
  run(ReadColorStops(v, "cs", p.ShortColorStops));
  run(ReadStringTwin(v, "progressStyle", p.ProgressStyle, "ps", p.ShortProgressStyle));
  // An arc value of 0 can be meant literally, so these three pass true.
  run(ReadIntTwin(v, "arcStart", p.ArcStart, "as", p.ShortArcStart, true));
  run(ReadIntTwin(v, "arcSweep", p.ArcSweep, "aw", p.ShortArcSweep, true));
  run(ReadIntTwin(v, "arcThickness", p.ArcThickness, "at", p.ShortArcThickness, true));
  run(ReadStringTwin(v, "data", p.Data, "d", p.ShortData));
  // Inside a primitive "p" is the palette, while at the top level it is the list of primitives. In
  // the same way "v" is text here and the version there.
  run(ReadField(v, "p", p.Palette));
  run(ReadField(v, "r", p.Rows));
  if (err) return Fail(*err);
  // A present long map or list (even empty) hides its short twin.
  if (Present(v, "colorStops")) p.ShortColorStops.reset();
  if (Present(v, "providerAssets")) p.ShortProviderAssets.reset();
  if (Present(v, "stateAssets")) p.ShortStateAssets.reset();
  return p;
}

// One bad primitive fails the whole list, and the output is assigned after all of them decode.
Status ReadPrimitives(const Json& obj, std::string_view key, std::vector<Primitive>& out) {
  const Json* v = FindMember(obj, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]Primitive"));
  std::vector<Primitive> list;
  for (const auto& item : *v) {
    auto p = DecodePrimitive(item);
    if (!p) return Fail(p.error());
    list.push_back(std::move(*p));
  }
  out = std::move(list);
  return Ok();
}

// ---- Normalisation -------------------------------------------------------------

std::string NormalizeValign(std::string_view v) {
  std::string s = TrimLower(v);
  if (s == "top" || s == "bottom") return s;
  if (s == "center" || s == "middle") return "middle";
  // Any other word becomes unset. Parse has refused such values by then, so this matters for specs
  // built in another way.
  return "";
}

// Writes the chosen color into both fields, so a reader of either one gets the same value. The
// long field wins unless it is blank.
std::vector<ColorStop> NormalizeColorStops(const std::vector<ColorStop>& stops) {
  std::vector<ColorStop> out;
  out.reserve(stops.size());
  for (const auto& s : stops) {
    std::string color = TrimSpace(s.Color);
    if (color.empty()) color = TrimSpace(s.C);
    out.push_back(ColorStop{s.Gte, color, color, s.gteSet});
  }
  // Highest threshold first: 10, 80, 50 becomes 80, 50, 10. The stable sort keeps stops with equal
  // thresholds in document order.
  std::stable_sort(out.begin(), out.end(), [](const ColorStop& a, const ColorStop& b) { return a.Gte > b.Gte; });
  return out;
}

// Keys that become equal after trimming or lowercasing share one entry, and the one visited last
// stays. A missing or empty map is returned as it is.
std::optional<AssetMap> NormalizeAssetMap(const std::optional<AssetMap>& m, bool lower_keys) {
  if (!m || m->empty()) return m;
  AssetMap out;
  for (const auto& [k, v] : *m) out[lower_keys ? TrimLower(k) : TrimSpace(k)] = TrimSpace(v);
  return out;
}

// A non-empty string costs one byte more than its length, so "abc" costs 4. An empty one costs
// nothing.
int64_t StringCost(std::string_view s) { return s.empty() ? 0 : static_cast<int64_t>(s.size()) + 1; }

// The pool bytes of one primitive as it stands.
int64_t PrimitiveStringBytes(const Primitive& p) {
  const std::string type = PrimitiveTypeName(p);
  // For example, binding "us1p" costs 5 and text "Hi" costs 3, so the primitive needs 8 bytes.
  if (type == "text") return StringCost(p.Binding) + StringCost(p.Text);
  if (type == "progress") return StringCost(p.Binding);
  if (type == "pixels") return StringCost(p.Data);
  if (type != "gif" && type != "sprite" && type != "image") return 0;
  int64_t n = StringCost(p.AssetPath);
  if (p.StateAssets) {
    // Just these two states count towards the total; paths under other state names add nothing.
    for (const char* state : {"idle", "coding"}) {
      if (auto it = p.StateAssets->find(state); it != p.StateAssets->end()) n += StringCost(it->second);
    }
  }
  if (p.Type != "gif" && p.ProviderAssets) {
    // Both key and path are counted: "codex" with "/a" costs 6 + 3 = 9.
    for (const auto& [k, v] : *p.ProviderAssets) n += StringCost(k) + StringCost(v);
  }
  return n;
}

// Zero stands for unset here. Where an explicit zero must survive, the decoder has already zeroed
// the short twin.
void TakeIfZero(int64_t& v, int64_t twin) {
  if (v == 0) v = twin;
}
void TakeIfEmpty(std::string& v, const std::string& twin) {
  if (v.empty()) v = twin;
}

// Copies each short value into its long field where that is unset, then tidies alignment and color
// stops. The short fields keep their values, so code that runs later should read the long ones.
Primitive NormalizePrimitive(Primitive p) {
  if (p.Type.empty()) p.Type = ExpandPrimitiveType(p.ShortType);
  TakeIfZero(p.Width, p.ShortWidth);
  TakeIfZero(p.Height, p.ShortHeight);
  TakeIfZero(p.Slot, p.ShortSlot);
  TakeIfZero(p.ProviderSlot, p.ShortProvSlot);
  TakeIfZero(p.FontSize, p.ShortSize);
  TakeIfZero(p.BorderRadius, p.ShortRadius);
  TakeIfZero(p.ArcStart, p.ShortArcStart);
  TakeIfZero(p.ArcSweep, p.ShortArcSweep);
  TakeIfZero(p.ArcThickness, p.ShortArcThickness);
  // Tests presence rather than zero, so usageIndex 0 is not replaced by ui.
  if (!p.UsageIndex) p.UsageIndex = p.ShortUsageIndex;
  TakeIfEmpty(p.Text, p.ShortText);
  TakeIfEmpty(p.Binding, p.ShortBinding);
  TakeIfEmpty(p.Valign, p.ShortValign);
  p.Valign = NormalizeValign(p.Valign);
  TakeIfEmpty(p.Color, p.ShortColor);
  TakeIfEmpty(p.BgColor, p.ShortBg);
  TakeIfEmpty(p.BorderColor, p.ShortBorder);
  TakeIfEmpty(p.AssetPath, p.ShortAsset);
  TakeIfEmpty(p.ProgressStyle, p.ShortProgressStyle);
  TakeIfEmpty(p.Data, p.ShortData);
  // An empty long map or list counts as given and is kept, which lets a document switch off the
  // short one.
  if (!p.StateAssets) p.StateAssets = p.ShortStateAssets;
  if (!p.ProviderAssets) p.ProviderAssets = p.ShortProviderAssets;
  if (!p.ColorStops) p.ColorStops = p.ShortColorStops;
  if (p.ColorStops) p.ColorStops = NormalizeColorStops(*p.ColorStops);
  // Fixed once, on the strings as the document wrote them.
  if (!p.wireStringBytes) p.wireStringBytes = PrimitiveStringBytes(p);
  // Must follow the byte count: "us1p" costs 5 as written, but "usageSlot1Percent" would cost 18.
  // ValidateAgainstCapabilities normalises a second time, and the recorded figure survives because
  // it is set just once.
  p.Binding = ExpandBinding(p.Binding);
  return p;
}

// Makes the same choice as NormalizeSpec, so the checks look at the list that will be used. The
// reference points into the spec and must not outlive it.
const std::vector<Primitive>& EffectivePrimitives(const Spec& spec) {
  return spec.Primitives.empty() ? spec.ShortPrimitives : spec.Primitives;
}

// Compares exactly, without trimming or lowercasing, because it judges the value as written.
bool ValidValign(std::string_view v) { return v == "top" || v == "middle" || v == "center" || v == "bottom"; }

// Parse keeps the raw text next to the normalised spec, so a color that becomes valid only after
// trimming is refused. An empty color means none was given.
Status CheckStoredColor(size_t i, std::string_view key, const std::string& value) {
  if (value.empty() || MatchesColor(value)) return Ok();
  return Fail(Errorf("primitives[{}]: {} {} must be #RRGGBB as uploaded", i, key, Quote(value)));
}

Status CheckProviderAssetKeys(size_t i, const std::optional<AssetMap>& m) {
  if (!m) return Ok();
  for (const auto& [key, path] : *m) {
    // One comparison catches capitals and outer spaces alike: "Codex" and "codex " both fail,
    // "codex" passes.
    if (TrimLower(key) != key) {
      return Fail(Errorf("primitives[{}]: providerAssets key {} must be the lowercase wire provider id", i, Quote(key)));
    }
    if (TrimSpace(path) != path) {
      return Fail(
          Errorf("primitives[{}]: providerAssets[{}] path {} must not have surrounding whitespace", i, key, Quote(path)));
    }
  }
  return Ok();
}

// Runs before normalisation, so it has to look at both spellings. Alignment is tested against the
// resolved type, which lets "tx" pass as text.
Status CheckStoredPrimitive(size_t i, const Primitive& p) {
  if ((!p.Valign.empty() || !p.ShortValign.empty()) && PrimitiveTypeName(p) != "text") {
    return Fail(Errorf("primitives[{}]: valign is only supported on text primitives", i));
  }
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"valign", &p.Valign}, {"va", &p.ShortValign}}) {
    if (!value->empty() && !ValidValign(*value)) {
      return Fail(
          Errorf("primitives[{}]: {} {} must be top, middle, center, or bottom as uploaded", i, key, Quote(*value)));
    }
  }
  const std::pair<const char*, const std::string*> colors[] = {
      {"color", &p.Color},         {"c", &p.ShortColor},       {"bgColor", &p.BgColor},
      {"bg", &p.ShortBg},          {"borderColor", &p.BorderColor}, {"bc", &p.ShortBorder}};
  for (auto [key, value] : colors) {
    if (auto st = CheckStoredColor(i, key, *value); !st) return st;
  }
  // The long list hides the short one, as it does in NormalizePrimitive.
  const auto& stops = p.ColorStops ? p.ColorStops : p.ShortColorStops;
  if (stops) {
    for (size_t k = 0; k < stops->size(); ++k) {
      const ColorStop& s = (*stops)[k];
      // The message says "color" even when the value came from the short key "c".
      const std::string& color = s.Color.empty() ? s.C : s.Color;
      if (auto st = CheckStoredColor(i, fmt::format("colorStops[{}].color", k), color); !st) return st;
    }
  }
  return Ok();
}

// Each call compiles a new expression, so call it just to initialise a function-local static, as
// the functions below do.
const RE2& Pattern(const char* expr) {
  // Leaked on purpose: shared read-only for the life of the process.
  return *new RE2(expr);
}

// One leading character plus 2 to 63 more gives a length of 3 to 64. The expressions carry no
// anchors and rely on FullMatch to cover the whole string.
const RE2& ThemeIDPattern() {
  static const RE2& re = Pattern("[a-z0-9][a-z0-9_-]{2,63}");
  return re;
}
const RE2& AssetKeyPattern() {
  static const RE2& re = Pattern("[a-z0-9][a-z0-9_-]{0,31}");
  return re;
}
const RE2& ColorPattern() {
  static const RE2& re = Pattern("#[0-9a-fA-F]{6}");
  return re;
}
const RE2& HexPattern() {
  static const RE2& re = Pattern("[0-9a-fA-F]+");
  return re;
}
// The dot after the digits is required: "usage.2.percent" matches, "usage.2" does not.
const RE2& UsageRefPattern() {
  static const RE2& re = Pattern(R"(usage\.([0-9]+)\.)");
  return re;
}

}  // namespace

// These shared errors are built on first use, which avoids depending on the order in which static
// objects of different source files are set up.
const Error& ErrPrimitiveTypeUnsupported() {
  static const Error e = NewError("primitive type unsupported");
  return e;
}
const Error& ErrPrimitivesRequired() {
  static const Error e = NewError("at least one primitive is required");
  return e;
}
const Error& ErrColorInvalid() {
  static const Error e = NewError("color must be empty or #RRGGBB");
  return e;
}
const Error& ErrDeviceCapabilitiesUnavailable() {
  static const Error e = NewError("device capabilities unavailable; connect device and retry");
  return e;
}
const Error& ErrThemeIDInvalid() {
  static const Error e = NewError("themeId must match [a-z0-9-_]{3,64}");
  return e;
}

bool MatchesThemeID(std::string_view s) { return RE2::FullMatch(s, ThemeIDPattern()); }
bool MatchesAssetKey(std::string_view s) { return RE2::FullMatch(s, AssetKeyPattern()); }
bool MatchesColor(std::string_view s) { return RE2::FullMatch(s, ColorPattern()); }
// At least one digit is needed, so empty data does not match.
bool MatchesHexData(std::string_view s) { return RE2::FullMatch(s, HexPattern()); }

// Lists the window indexes in the order they appear, duplicates included: "{usage.0.label}
// {usage.12.percent}" gives 0 and 12.
std::vector<int64_t> UsageBindingIndexes(std::string_view s) {
  std::vector<int64_t> out;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece digits;
  // Each match moves the input past itself, which ends the loop. The digits point into the
  // caller's string, so nothing is copied.
  while (RE2::FindAndConsume(&input, UsageRefPattern(), &digits)) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && end == digits.data() + digits.size()) out.push_back(v);
  }
  return out;
}

// Codes match in any case and with outer spaces, so " TX " gives "text". Other names come back
// exactly as passed, which makes it harmless to expand a long name again.
std::string ExpandPrimitiveType(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> codes = {
      {"g", "gif"}, {"p", "progress"}, {"r", "rect"}, {"px", "pixels"}, {"sp", "sprite"}, {"img", "sprite"},
      {"tx", "text"}};
  if (auto it = codes.find(TrimLower(name)); it != codes.end()) return it->second;
  return std::string(name);
}

// Unlike type codes, binding codes are case-sensitive; just outer spaces are ignored. The two
// tables are separate, so "r" is "reset" here but "rect" as a type. Unknown names come back
// unchanged.
std::string ExpandBinding(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> codes = {
      {"s", "session"},
      {"w", "weekly"},
      {"r", "reset"},
      {"l", "label"},
      {"u", "usageMode"},
      {"pr", "provider"},
      {"st", "sessionTokens"},
      {"wt", "weekTokens"},
      {"tt", "totalTokens"},
      {"act", "activity"},
      {"us1p", "usageSlot1Percent"},
      {"us1r", "usageSlot1Reset"},
      {"us1a", "usageSlot1Available"},
      {"us1l", "usageSlot1Label"},
      {"us2p", "usageSlot2Percent"},
      {"us2r", "usageSlot2Reset"},
      {"us2a", "usageSlot2Available"},
      {"us2l", "usageSlot2Label"},
      {"pv1p", "providerSlot1Percent"},
      {"pv1r", "providerSlot1Reset"},
      {"pv1a", "providerSlot1Available"},
      {"pv1l", "providerSlot1Label"},
      {"pv2p", "providerSlot2Percent"},
      {"pv2r", "providerSlot2Reset"},
      {"pv2a", "providerSlot2Available"},
      {"pv2l", "providerSlot2Label"}};
  if (auto it = codes.find(TrimSpaceView(name)); it != codes.end()) return it->second;
  return std::string(name);
}

// Falls back to the short type when the long one is blank, so it also works before normalisation.
std::string PrimitiveTypeName(const Primitive& p) {
  return ExpandPrimitiveType(TrimSpaceView(p.Type).empty() ? p.ShortType : p.Type);
}

// Prefers the figure recorded during normalisation and computes one for a primitive without it. It
// looks at the long list alone, so a spec that used "p" must be normalised first.
int64_t CompiledThemeSpecStringBytes(const Spec& spec) {
  int64_t total = 0;
  for (const auto& p : spec.Primitives) total += p.wireStringBytes ? *p.wireStringBytes : PrimitiveStringBytes(p);
  return total;
}

// Decodes without judging values: both spellings are kept, and as in DecodePrimitive the first
// error wins. A null document gives an empty Spec.
Result<Spec> Decode(std::string_view data) {
  auto doc = ParseJSON(data);
  if (!doc) return Fail(doc.error());
  Spec s;
  const Json& v = *doc;
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal {} into Go value of type Spec", JSONTypeName(v)));
  std::optional<Error> err;
  auto run = [&](Status st) {
    if (!err && !st) err = st.error();
  };
  run(ReadField(v, "themeSpecVersion", s.ThemeSpecVersion));
  run(ReadField(v, "v", s.ShortVersion));
  run(ReadField(v, "themeId", s.ThemeID));
  run(ReadField(v, "id", s.ShortThemeID));
  run(ReadField(v, "themeRev", s.ThemeRev));
  run(ReadField(v, "rev", s.ShortThemeRev));
  run(ReadField(v, "fallbackTheme", s.FallbackTheme));
  run(ReadField(v, "fb", s.ShortFallback));
  run(ReadPrimitives(v, "primitives", s.Primitives));
  run(ReadPrimitives(v, "p", s.ShortPrimitives));
  if (err) return Fail(*err);
  return s;
}

// Checks both spellings of the list. As the stops are not sorted yet, the index in the message is
// the position in the document.
Status RejectMissingColorStopThresholds(const Spec& spec) {
  const auto& prims = EffectivePrimitives(spec);
  for (size_t i = 0; i < prims.size(); ++i) {
    for (const auto* list : {&prims[i].ColorStops, &prims[i].ShortColorStops}) {
      if (!*list) continue;
      for (size_t k = 0; k < (*list)->size(); ++k) {
        if (!(**list)[k].gteSet) return Fail(Errorf("primitives[{}]: colorStops[{}].gte is required", i, k));
      }
    }
  }
  return Ok();
}

// Two passes, so a bad provider key in a later primitive is reported before a bad color in an
// earlier one.
Status RejectNonCanonicalInstalledValues(const Spec& spec) {
  const auto& prims = EffectivePrimitives(spec);
  for (size_t i = 0; i < prims.size(); ++i) {
    if (auto st = CheckProviderAssetKeys(i, prims[i].ProviderAssets); !st) return st;
    if (auto st = CheckProviderAssetKeys(i, prims[i].ShortProviderAssets); !st) return st;
  }
  for (size_t i = 0; i < prims.size(); ++i) {
    if (auto st = CheckStoredPrimitive(i, prims[i]); !st) return st;
  }
  return Ok();
}

// Takes the spec by value and returns the changed copy. The top-level twins are merged before
// trimming, so the ID and the fallback are cleaned whichever key they came from.
Spec NormalizeSpec(Spec s) {
  TakeIfZero(s.ThemeSpecVersion, s.ShortVersion);
  TakeIfEmpty(s.ThemeID, s.ShortThemeID);
  TakeIfZero(s.ThemeRev, s.ShortThemeRev);
  TakeIfEmpty(s.FallbackTheme, s.ShortFallback);
  // The short list is used only if the long one is empty; the two are not joined.
  if (s.Primitives.empty() && !s.ShortPrimitives.empty()) s.Primitives = s.ShortPrimitives;
  s.ThemeID = TrimSpace(ToLower(s.ThemeID));
  s.FallbackTheme = TrimSpace(ToLower(s.FallbackTheme));
  for (auto& prim : s.Primitives) {
    Primitive p = NormalizePrimitive(std::move(prim));
    p.Type = TrimSpace(ToLower(p.Type));
    p.Binding = TrimSpace(p.Binding);
    p.Color = TrimSpace(p.Color);
    p.BgColor = TrimSpace(p.BgColor);
    p.BorderColor = TrimSpace(p.BorderColor);
    p.AssetPath = TrimSpace(p.AssetPath);
    // State names keep their case and are just trimmed, while provider ids are lowercased.
    p.StateAssets = NormalizeAssetMap(p.StateAssets, false);
    p.ProviderAssets = NormalizeAssetMap(p.ProviderAssets, true);
    p.Data = TrimSpace(p.Data);
    for (auto& e : p.Palette) e = TrimSpace(e);
    for (auto& r : p.Rows) r = TrimSpace(r);
    prim = std::move(p);
  }
  return s;
}

// Besides the normalised spec, it returns a copy of the original bytes, which
// ValidateAgainstCapabilities can measure against a size limit.
Result<Parsed> Parse(std::string_view data) {
  auto spec = Decode(data);
  if (!spec) return Fail(Wrap("parse theme spec", spec.error()));
  if (auto st = RejectMissingColorStopThresholds(*spec); !st) return Fail(st.error());
  if (auto st = RejectNonCanonicalInstalledValues(*spec); !st) return Fail(st.error());
  return Parsed{NormalizeSpec(std::move(*spec)), std::string(data)};
}

// A read error is passed on unchanged; the "parse theme spec" prefix marks decoding errors alone.
Result<Parsed> Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return Parse(*data);
}

}  // namespace glowdeck::themespec
