// The Control Center web application's files and the theme render packs,
// served by the local API. The application is a read-only tree of static
// files (a folder named by the API's options, or a tree packed into the
// program when the build found one); without one, its pages answer 503.
//
// Every path is decoded by the HTTP layer, then cleaned and confined here:
// "..", absolute paths and NUL bytes never reach outside the tree.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "companionapi/route_table.hpp"

namespace glowdeck::companionapi {

// A read-only tree of files by relative, "/"-separated path.
class StaticFiles {
 public:
  virtual ~StaticFiles() = default;
  // The file's bytes; nullopt when it is absent or not a regular file.
  [[nodiscard]] virtual std::optional<std::string> Read(const std::string& path) const = 0;
};
using StaticFilesPtr = std::shared_ptr<const StaticFiles>;

// The files below root; reads never leave it (symbolic links included).
[[nodiscard]] StaticFilesPtr FolderFiles(std::string root);
[[nodiscard]] StaticFilesPtr MemoryFiles(std::map<std::string, std::string> files);
// The tree packed into the program at build time; null when there was none.
[[nodiscard]] StaticFilesPtr EmbeddedControlCenterFiles();

// "/" + path cleaned, without its leading "/"; nullopt when that is "." or
// not a valid relative file path (an empty, "." or ".." element, a NUL).
[[nodiscard]] std::optional<std::string> NormalizeControlCenterAssetPath(std::string_view path);

// ---- Routes ---------------------------------------------------------------------

// GET /control-center[/...]: a page of the web app (its .html, its folder's
// index.html, else the app's index.html). app_owns_runtime: browsers other
// than the desktop shell are sent to the app (410).
void ServeControlCenterPage(const StaticFiles* files, bool app_owns_runtime, Request& req, Response& res);
// One asset of the web app by its cleaned path.
void ServeControlCenterAsset(const StaticFiles* files, Request& req, Response& res);
// GET /theme-packs/render/<id>.json[?specFile=&specHash=]: the stored pack
// under home that matches, else the web app's asset of that path.
void ServeThemeRenderPack(const StaticFiles* files, std::string_view home, Request& req, Response& res);

// ---- Theme render packs -----------------------------------------------------------

// A render pack as stored; only these members are read here.
struct ThemeRenderPack {
  bool OK = false;
  RawJson Spec;
  std::string SpecPath;
  std::string SpecHash;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &ThemeRenderPack::OK), F("spec", &ThemeRenderPack::Spec),
                      F("specPath", &ThemeRenderPack::SpecPath), F("specHash", &ThemeRenderPack::SpecHash)};
  }
};

// <runtime root>/theme-render-packs/<theme id>.json and its revisions folder.
[[nodiscard]] std::string ThemeRenderPackPath(std::string_view home, std::string_view theme_id);
[[nodiscard]] std::string ThemeRenderPackRevisionDir(std::string_view home, std::string_view theme_id);
// The theme id of "/theme-packs/render/<id>.json"; "" for anything else.
[[nodiscard]] std::string ThemeRenderPackID(std::string_view url_path);
// FNV-1a 32 of the trimmed spec, 8 lower-case hex digits.
[[nodiscard]] std::string ThemeRenderPackSpecHash(std::string_view spec);

struct RenderPackRequest {
  std::string themeID;   // "" when the path names no pack
  std::string specFile;  // "" when no spec file was named
};
[[nodiscard]] RenderPackRequest ThemeRenderPackRequest(std::string_view url_path);
// The pack decodes with ok, its specPath ends in spec_file, and (when a hash
// is asked for) its hash, or the spec's, is spec_hash.
[[nodiscard]] bool ThemeRenderPackMatches(std::string_view pack, std::string_view spec_file,
                                          std::string_view spec_hash);

}  // namespace glowdeck::companionapi
