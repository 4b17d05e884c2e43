// Whether a theme spec is well formed on its own (Validate) and whether one
// device can show it (ValidateAgainstCapabilities). Both normalise their own
// copy, stop at the first broken rule and return its message; neither
// changes its arguments. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/hello.hpp"
#include "themespec/spec.hpp"

namespace glowdeck::themespec {

// Firmware limits that hold for every device.
inline constexpr int64_t kMaxPixelsArea = 1024;
inline constexpr int64_t kMaxPaletteColors = 26;
inline constexpr int64_t kMaxColorStops = 4;
inline constexpr int64_t kMaxProviderAssetEntries = 16;
inline constexpr int64_t kMaxStringPoolBytes = 1024;

[[nodiscard]] Status Validate(const Spec& spec);

// The rules for one normalised primitive (without the index prefix).
[[nodiscard]] Status ValidatePrimitive(const Primitive& p);

// A device path under "/themes/" that cannot climb or name a folder.
[[nodiscard]] bool IsSafeThemeAssetPath(std::string_view path);
// One bit per pixel, whole bytes, two hex digits a byte.
[[nodiscard]] bool IsValidBitmapData(std::string_view data, int64_t width, int64_t height);
[[nodiscard]] bool IsValidPaletteRows(const std::vector<std::string>& palette, const std::vector<std::string>& rows,
                                      int64_t width, int64_t height);
// A run-length row ("2a3b", "a.b") covering exactly width pixels.
[[nodiscard]] bool IsValidPaletteRow(std::string_view row, int64_t width, int64_t palette_size);

// raw is the document as stored and sent; byte_limit <= 0 means none.
[[nodiscard]] Status ValidateAgainstCapabilities(const Spec& spec, const protocol::DeviceCapabilities& caps,
                                                 std::string_view raw, int64_t byte_limit);

// The highest usage window index the spec refers to; -1 for none.
[[nodiscard]] int64_t MaxUsageWindowIndex(const Spec& spec);

}  // namespace glowdeck::themespec
