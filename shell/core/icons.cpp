/*
 * Hands out the built-in icon pictures and puts the tray's one on disk, where it is shown by name;
 * the file is written only when its bytes differ.
 */
#include "shell/core/icons.hpp"

#include "base/filepath.hpp"
#include "base/files.hpp"

namespace glowdeck::shell {

std::span<const IconPicture> AppIconPictures() {
  return {detail::kAppIconPictures, detail::kAppIconPictureCount};
}

const IconPicture& TrayIconPicture() {
  for (const IconPicture& picture : AppIconPictures()) {
    if (picture.size == kTrayPictureSize) return picture;
  }
  // The build embeds every size; a missing one is a broken build.
  std::abort();
}

Status WriteTrayPicture(const std::string& folder) {
  const std::string path = filepath::Join({folder, std::string(kIconName) + ".png"});
  const std::string_view png = TrayIconPicture().png;
  // An unreadable or absent file counts as different, so the folder is made just when a write
  // follows.
  if (auto current = ReadFile(path); current && *current == png) return {};
  if (auto made = MakeDirs(folder, 0700); !made) return Fail(made.error());
  return WriteFileAtomic(path, png);
}

}  // namespace glowdeck::shell
