/*
 * Creates a uniquely named folder with mkdtemp and deletes its tree on destruction, where the
 * error_code overload reports a failed removal without throwing.
 */
#include "testing/fakes/temp_dir.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace glowdeck::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace glowdeck::testing
