// Whether one device can show a spec: every theme feature the spec uses must
// be advertised and every limit the device gives must hold.
#include <set>

#include "base/text.hpp"
#include "theme/registry.hpp"
#include "themespec/validate.hpp"

namespace glowdeck::themespec {
namespace {

bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (Contains(s, n)) return true;
  }
  return false;
}

// The predicates expect a primitive that went through NormalizeSpec. By then ExpandBinding has
// turned a binding such as "us1p" into "usageSlot1Percent", so the long name is enough for
// Binding. Text is not expanded, so both the long and the short placeholder prefixes are looked
// for there.
bool UsesLegacyUsageSlots(const Primitive& p) {
  return p.Slot > 0 || Contains(p.Binding, "usageSlot") || ContainsAny(p.Text, {"{usageSlot", "{us1", "{us2"});
}
// Presence counts here, not the value: usageIndex 0 is a real window and still needs the feature.
bool UsesUsageWindows(const Primitive& p) {
  return p.UsageIndex.has_value() || Contains(p.Binding, "usage.") || Contains(p.Text, "{usage.");
}
bool UsesProviderSlots(const Primitive& p) {
  return p.ProviderSlot > 0 || Contains(p.Binding, "providerSlot") ||
         ContainsAny(p.Text, {"{providerSlot", "{pv1", "{pv2"});
}
bool UsesProviderAssets(const Primitive& p) { return p.ProviderAssets && !p.ProviderAssets->empty(); }
bool UsesColorStops(const Primitive& p) { return p.ColorStops && !p.ColorStops->empty(); }
// After normalisation "center" has become "middle" and an unset value is empty. "top" is left out
// on purpose, so a spec that asks for it needs no flag.
bool UsesTextValign(const Primitive& p) {
  const std::string& v = p.Valign.empty() ? p.ShortValign : p.Valign;
  return v == "bottom" || v == "center" || v == "middle";
}
bool UsesProgressArc(const Primitive& p) { return p.Type == "progress" && p.ProgressStyle == "arc"; }

// Ties a predicate to the capability flag that permits it, through a member pointer, and to the
// name shown in the error.
struct Feature {
  bool (*uses)(const Primitive&);
  bool protocol::DeviceCapabilities::*flag;
  const char* name;
};

constexpr Feature kFeatures[] = {
    {UsesLegacyUsageSlots, &protocol::DeviceCapabilities::SupportsUsageSlotsV1, "usage-slots-v1"},
    {UsesUsageWindows, &protocol::DeviceCapabilities::SupportsUsageWindowsV1, "usage-windows-v1"},
    {UsesProviderSlots, &protocol::DeviceCapabilities::SupportsProviderSlotsV1, "provider-slots-v1"},
    {UsesProviderAssets, &protocol::DeviceCapabilities::SupportsProviderAssetsV1, "provider-assets-v1"},
    {UsesColorStops, &protocol::DeviceCapabilities::SupportsColorStopsV1, "color-stops-v1"},
    {UsesTextValign, &protocol::DeviceCapabilities::SupportsTextValignV1, "text-valign-v1"},
    {UsesProgressArc, &protocol::DeviceCapabilities::SupportsProgressArcV1, "progress-arc-v1"},
};

// Features form the outer loop, so an earlier row wins over an earlier primitive. The scan of the
// primitives is skipped for a flag the device sets.
Status CheckFeatures(const Spec& spec, const protocol::DeviceCapabilities& caps) {
  for (const Feature& f : kFeatures) {
    if (caps.*f.flag) continue;
    for (const auto& p : spec.Primitives) {
      if (f.uses(p)) return Fail(Errorf("device does not advertise {} support", f.name));
    }
  }
  return Ok();
}

// Checks the number of distinct GIF files first, then the size of each GIF primitive. A limit of 0
// or less means the device set none.
Status CheckGifLimits(const Spec& spec, const protocol::DeviceCapabilities& caps) {
  // A set, because a file shared by several primitives or states counts once: a.gif used twice
  // plus a state with b.gif gives 2.
  std::set<std::string> paths;
  for (const auto& p : spec.Primitives) {
    if (p.Type != "gif") continue;
    if (!p.AssetPath.empty()) paths.insert(p.AssetPath);
    if (p.StateAssets) {
      for (const auto& [state, path] : *p.StateAssets) paths.insert(path);
    }
  }
  const auto count = static_cast<int64_t>(paths.size());
  if (caps.MaxThemeGifAssets > 0 && count > caps.MaxThemeGifAssets) {
    return Fail(Errorf("theme spec GIF asset count exceeds device limit: count={} limit={}", count,
                       caps.MaxThemeGifAssets));
  }
  for (size_t i = 0; i < spec.Primitives.size(); ++i) {
    const Primitive& p = spec.Primitives[i];
    // The index still runs over all primitives, so the number in a message is the position in the
    // whole list, not among the GIFs.
    if (p.Type != "gif") continue;
    if (caps.MaxThemeGifWidth > 0 && p.Width > caps.MaxThemeGifWidth) {
      return Fail(Errorf("primitives[{}] GIF width exceeds device limit: width={} limit={}", i, p.Width,
                         caps.MaxThemeGifWidth));
    }
    if (caps.MaxThemeGifHeight > 0 && p.Height > caps.MaxThemeGifHeight) {
      return Fail(Errorf("primitives[{}] GIF height exceeds device limit: height={} limit={}", i, p.Height,
                         caps.MaxThemeGifHeight));
    }
    if (caps.MaxThemeGifPixels > 0) {
      int64_t area = 0;
      // Both sides are 64-bit values from the document and their product may not fit. The builtin
      // reports that instead of running into undefined signed overflow.
      const bool overflow = __builtin_mul_overflow(p.Width, p.Height, &area);
      if (overflow || area > caps.MaxThemeGifPixels) {
        // An area too large to count is reported at the largest value.
        return Fail(Errorf("primitives[{}] GIF area exceeds device limit: pixels={} limit={}", i,
                           overflow ? INT64_MAX : area, caps.MaxThemeGifPixels));
      }
    }
  }
  return Ok();
}

// Passes when the spec names no fallback or the device lists no built-in themes, since there is
// then nothing to compare.
Status CheckFallback(const Spec& spec, const protocol::DeviceCapabilities& caps) {
  if (spec.FallbackTheme.empty() || caps.BuiltinThemes.empty()) return Ok();
  // An alias is resolved before the lookup: "standard" is accepted by a device that lists
  // "classic". An empty result means the name is unknown, and the message then quotes the original
  // spelling.
  const std::string id = theme::Normalize(spec.FallbackTheme);
  if (id.empty()) return Fail(Errorf("fallback theme unsupported: {}", spec.FallbackTheme));
  if (!ListContainsFold(caps.BuiltinThemes, id)) return Fail(Errorf("fallback theme {} not advertised by device", Quote(id)));
  return Ok();
}

}  // namespace

// Returns the highest window index used by the usageIndex field, the binding or the text, or -1
// when there is none. It reads the long fields, so the spec should be normalised first. A text
// with {usage.0.label} and {usage.2.percent} gives 2.
int64_t MaxUsageWindowIndex(const Spec& spec) {
  int64_t max = -1;
  for (const auto& p : spec.Primitives) {
    if (p.UsageIndex) max = std::max(max, *p.UsageIndex);
    for (const std::string* s : {&p.Binding, &p.Text}) {
      for (int64_t i : UsageBindingIndexes(*s)) max = std::max(max, i);
    }
  }
  return max;
}

// Works on a normalised copy and leaves the caller's spec alone. The raw text is needed only for
// its byte count. The first failing check decides the message, so the order below is part of the
// behaviour.
Status ValidateAgainstCapabilities(const Spec& input, const protocol::DeviceCapabilities& caps, std::string_view raw,
                                   int64_t byte_limit) {
  const Spec spec = NormalizeSpec(input);
  // Must come first: without known capabilities, unset flags would be reported as missing
  // features.
  if (!caps.Known) return Fail(ErrDeviceCapabilitiesUnavailable());
  if (!caps.SupportsThemeSpecV1) return Fail(NewError("device does not advertise theme-spec-v1 support"));
  if (auto st = CheckFeatures(spec, caps); !st) return st;
  const int64_t index = MaxUsageWindowIndex(spec);
  // Indexes start at 0, so a limit of 3 allows 0 to 2 and index 3 already fails. The sizes and
  // counts below may equal their limit.
  if (index >= 0 && caps.MaxUsageWindows > 0 && index >= caps.MaxUsageWindows) {
    return Fail(Errorf("theme usage window index exceeds device limit: index={} limit={}", index, caps.MaxUsageWindows));
  }
  const auto size = static_cast<int64_t>(raw.size());
  if (byte_limit > 0 && size > byte_limit) {
    return Fail(Errorf("theme spec payload exceeds device limit: size={} limit={}", size, byte_limit));
  }
  const auto count = static_cast<int64_t>(spec.Primitives.size());
  if (caps.MaxThemePrimitives > 0 && count > caps.MaxThemePrimitives) {
    return Fail(
        Errorf("theme spec primitive count exceeds device limit: count={} limit={}", count, caps.MaxThemePrimitives));
  }
  // An empty list means the device did not restrict the types, not that it supports none.
  if (!caps.SupportedPrimitiveTypes.empty()) {
    for (size_t i = 0; i < spec.Primitives.size(); ++i) {
      const std::string& type = spec.Primitives[i].Type;
      if (!ListContainsFold(caps.SupportedPrimitiveTypes, type)) {
        return Fail(Errorf("primitives[{}] type {} not advertised by device", i, Quote(type)));
      }
    }
  }
  if (auto st = CheckGifLimits(spec, caps); !st) return st;
  return CheckFallback(spec, caps);
}

}  // namespace glowdeck::themespec
