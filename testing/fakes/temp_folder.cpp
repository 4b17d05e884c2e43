/*
 * Creates a unique folder through mkdtemp, which replaces the X's inside tmpl, so path_ takes the
 * final name; destruction deletes the tree, and the error_code overload keeps a failed removal
 * from throwing.
 */
#include "testing/fakes/temp_folder.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace glowdeck {

TempFolder::TempFolder(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace glowdeck
