// Helpers shared by this module's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace glowdeck::companionapi::testsupport {

// A temporary folder standing in for the user's home; removed with
// everything in it.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gd-companionapi-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace glowdeck::companionapi::testsupport
