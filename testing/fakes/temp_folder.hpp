// The one way tests make a temporary folder: a fresh folder under the
// system's temporary directory, removed with everything in it when the
// object goes, so a test run leaves nothing behind.
#pragma once

#include <string>
#include <string_view>

namespace glowdeck {

class TempFolder {
 public:
  // prefix names the folder ("<prefix>-XXXXXX") so a leftover is traceable.
  explicit TempFolder(std::string_view prefix = "glowdeck-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace glowdeck
