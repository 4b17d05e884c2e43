// The theme spec: the JSON document that tells the display what to draw (text,
// rectangles, progress bars and arcs, inline bitmaps, sprites, GIFs). The
// firmware compiles and renders it; the companion only reads it, refuses
// stored values the firmware would read differently, and folds it into one
// canonical record. The document's own bytes travel beside the record and
// are what reaches the device: a Spec is never encoded back into JSON.
//
// Every key has a long and a short (compact) form. Each record keeps both
// twins as decoded; NormalizeSpec folds each pair into the long field, which
// is then the only one to read.
//
// Everything here is a pure function; safe from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace glowdeck::themespec {

using AssetMap = std::map<std::string, std::string>;

struct ColorStop {
  int64_t Gte = 0;     // "gte", percent 0..100
  std::string Color;   // "color"
  std::string C;       // "c", short form of the colour
  bool gteSet = false;  // "gte" was present and not null
};

struct Primitive {
  std::string Type, ShortType;  // "type" / "t"
  int64_t X = 0;                // "x"
  int64_t Y = 0;                // "y"
  int64_t Width = 0, ShortWidth = 0;          // "width" / "w"
  int64_t Height = 0, ShortHeight = 0;        // "height" / "h"
  int64_t Slot = 0, ShortSlot = 0;            // "slot" / "sl"
  int64_t ProviderSlot = 0, ShortProvSlot = 0;  // "providerSlot" / "pl"
  // "usageIndex" / "ui": absent means none; 0 is a real index.
  std::optional<int64_t> UsageIndex, ShortUsageIndex;
  std::string Text, ShortText;        // "text" / "v"
  std::string Binding, ShortBinding;  // "binding" / "b"
  int64_t FontSize = 0, ShortSize = 0;  // "fontSize" / "s"
  std::string Valign, ShortValign;      // "valign" / "va"
  std::string Color, ShortColor;        // "color" / "c"
  std::string BgColor, ShortBg;         // "bgColor" / "bg"
  std::string BorderColor, ShortBorder;  // "borderColor" / "bc"
  int64_t BorderRadius = 0, ShortRadius = 0;  // "borderRadius" / "br"
  std::string AssetPath, ShortAsset;          // "assetPath" / "a"
  // Absent (nullopt) differs from present and empty: an absent map takes
  // its short twin.
  std::optional<AssetMap> StateAssets, ShortStateAssets;        // "stateAssets" / "sa"
  std::optional<AssetMap> ProviderAssets, ShortProviderAssets;  // "providerAssets" / "pa"
  std::optional<std::vector<ColorStop>> ColorStops, ShortColorStops;  // "colorStops" / "cs"
  std::string ProgressStyle, ShortProgressStyle;  // "progressStyle" / "ps"
  int64_t ArcStart = 0, ShortArcStart = 0;          // "arcStart" / "as"
  int64_t ArcSweep = 0, ShortArcSweep = 0;          // "arcSweep" / "aw"
  int64_t ArcThickness = 0, ShortArcThickness = 0;  // "arcThickness" / "at"
  std::string Data, ShortData;                      // "data" / "d"
  std::vector<std::string> Palette;                 // "p"
  std::vector<std::string> Rows;                    // "r"
  // The primitive's share of the firmware's compiled string pool, fixed at
  // the first normalisation; never part of the document.
  std::optional<int64_t> wireStringBytes;
};

struct Spec {
  int64_t ThemeSpecVersion = 0, ShortVersion = 0;  // "themeSpecVersion" / "v"
  std::string ThemeID, ShortThemeID;                // "themeId" / "id"
  int64_t ThemeRev = 0, ShortThemeRev = 0;          // "themeRev" / "rev"
  std::string FallbackTheme, ShortFallback;         // "fallbackTheme" / "fb"
  std::vector<Primitive> Primitives, ShortPrimitives;  // "primitives" / "p"
};

// A parsed spec and the document's bytes, unchanged.
struct Parsed {
  Spec spec;
  std::string raw;
};

// Fixed texts; the unsupported-type one stays in the chain of the message
// that reports the type.
const Error& ErrPrimitiveTypeUnsupported();      // "primitive type unsupported"
const Error& ErrPrimitivesRequired();            // "at least one primitive is required"
const Error& ErrColorInvalid();                  // "color must be empty or #RRGGBB"
const Error& ErrDeviceCapabilitiesUnavailable();  // "device capabilities unavailable; connect device and retry"
const Error& ErrThemeIDInvalid();                // "themeId must match [a-z0-9-_]{3,64}"

// Reads the whole file; a read failure is returned unwrapped, anything
// else as Parse reports it.
[[nodiscard]] Result<Parsed> Load(const std::string& path);

// Decodes, refuses non-canonical stored values and normalises. Decoding is
// lenient the way the firmware's own tools are: a key matches its field
// exactly, else without regard to case; null leaves a field unset; keys
// without a field are ignored; integers must be JSON integers.
[[nodiscard]] Result<Parsed> Parse(std::string_view data);

// Decoding alone (no checks, no normalisation); a failure is the decoder's
// error without the "parse theme spec" context.
[[nodiscard]] Result<Spec> Decode(std::string_view data);

// Folds the twins into the long fields on a copy; idempotent on a spec that
// Parse returned.
[[nodiscard]] Spec NormalizeSpec(Spec spec);

// The stored-form checks (values exactly as the firmware reads them).
[[nodiscard]] Status RejectNonCanonicalInstalledValues(const Spec& spec);
[[nodiscard]] Status RejectMissingColorStopThresholds(const Spec& spec);

// The type name before normalisation: Type when not blank, else ShortType,
// through ExpandPrimitiveType.
[[nodiscard]] std::string PrimitiveTypeName(const Primitive& p);

// Size of the firmware's compiled string pool for the spec.
[[nodiscard]] int64_t CompiledThemeSpecStringBytes(const Spec& spec);

// The short-code tables: a code maps to its long name; anything else comes
// back exactly as written.
[[nodiscard]] std::string ExpandPrimitiveType(std::string_view name);
[[nodiscard]] std::string ExpandBinding(std::string_view name);

// The shared patterns.
[[nodiscard]] bool MatchesThemeID(std::string_view s);       // [a-z0-9][a-z0-9_-]{2,63}
[[nodiscard]] bool MatchesAssetKey(std::string_view s);      // [a-z0-9][a-z0-9_-]{0,31}
[[nodiscard]] bool MatchesColor(std::string_view s);         // #RRGGBB
[[nodiscard]] bool MatchesHexData(std::string_view s);       // one or more hex digits
// The window indexes of every "usage.<digits>." in s, left to right;
// digits that do not fit 64 bits are skipped.
[[nodiscard]] std::vector<int64_t> UsageBindingIndexes(std::string_view s);

}  // namespace glowdeck::themespec
