// The program's own icon: the desk display on its stand, drawn in
// shell/icons/glowdeck-control-center.svg and carried inside the program as
// PNG pictures at the sizes the desktop asks for, so the window and the
// tray show it whether or not the icon is installed in the icon theme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::shell {

// The icon's name in the icon theme (and the desktop entry's Icon=).
inline constexpr char kIconName[] = "glowdeck-control-center";
// The tray's picture is the largest one; the panel scales it down.
inline constexpr uint32_t kTrayPictureSize = 256;

struct IconPicture {
  uint32_t size = 0;  // width and height in pixels
  std::string_view png;
};

// Every built-in picture, smallest first: 16, 24, 32, 48, 64, 128, 256.
[[nodiscard]] std::span<const IconPicture> AppIconPictures();
// The tray's picture (kTrayPictureSize).
[[nodiscard]] const IconPicture& TrayIconPicture();

// The tray icon is shown by name, from the theme or from a folder the tray
// names: writes the tray picture as "<folder>/glowdeck-control-center.png"
// (creating the folder) unless that file already holds it.
[[nodiscard]] Status WriteTrayPicture(const std::string& folder);

namespace detail {
extern const IconPicture kAppIconPictures[];
extern const size_t kAppIconPictureCount;
}  // namespace detail

}  // namespace glowdeck::shell
