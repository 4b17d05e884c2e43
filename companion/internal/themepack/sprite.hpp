// Pictures inside a theme pack. Text sprites are this system's own bitmap
// format: a few header lines, a palette of up to 26 colours and one
// run-length row per pixel row, still ("TMI1", .tmi) or animated ("TMA1",
// .tma, up to 64 frames). GIFs are decoded by the firmware; before one goes
// to a device its structure is walked and the widest LZW code it uses is
// measured, since small boards cannot hold the larger dictionaries.
//
// Pure functions of their inputs; safe from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "themespec/spec.hpp"

namespace glowdeck::themepack {

inline constexpr int64_t kMaxSpriteLineBytes = 512;
inline constexpr int64_t kMaxSpriteHeaderLineBytes = 63;
inline constexpr int64_t kMaxSpriteSide = 480;
inline constexpr int64_t kMaxSpriteFrames = 64;
inline constexpr int64_t kMaxSpriteFps = 30;
inline constexpr int64_t kMaxSpritePalette = 26;
// Largest side a sprite primitive may draw an animated sprite at.
inline constexpr int64_t kMaxAnimatedSpriteDrawn = 80;

// One pack file as the sprite checks see it.
struct SpriteAsset {
  std::string device_path;
  std::string_view data;
};

// Checks every asset that is a text sprite (by extension, or because a
// sprite or image primitive draws it), then the drawn size of animated ones.
[[nodiscard]] Status ValidateSpriteAssets(const std::vector<SpriteAsset>& assets, const themespec::Spec& spec);

// One text sprite; messages name it by its device path.
[[nodiscard]] Status ValidateSpriteAsset(std::string_view device_path, std::string_view data);

[[nodiscard]] bool HasSpriteExtension(std::string_view device_path);

// The text's lines: CR LF and LF end lines, other CRs dropped, blanks at
// both ends of each line and at the end of the text dropped.
[[nodiscard]] std::vector<std::string> SpriteAssetLines(std::string_view data);

// The widest LZW code, in bits, over every image of a GIF file; fails on
// any structural fault.
[[nodiscard]] Result<int> MaxGIFLZWCodeWidth(std::string_view gif);

// One image's LZW stream followed code by code, counting pixels without
// producing them; returns the widest code width.
[[nodiscard]] Result<int> ValidateGIFLZW(std::string_view data, int min_code_size, int64_t pixels);

}  // namespace glowdeck::themepack
