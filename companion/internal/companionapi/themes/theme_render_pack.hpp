// The preview cache of installed themes: each install of a pack the
// companion holds in memory leaves a render pack (the spec, its device path
// and every asset's bytes) under <runtime root>/theme-render-packs, which
// the Control Center draws without the device. The latest pack of a theme
// is "<id>.json"; every spec revision also keeps a file of its own in the
// theme's folder, of which the 12 newest stay.
//
// The reader of these files (control_center.hpp) shares the path and hash
// functions. Folders are created 0700 and files written 0600, atomically.
// Two installs never write the same theme at once (one install at a time).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace glowdeck::companionapi {

inline constexpr size_t kThemeRenderPackRevisions = 12;

struct ThemeRenderPackAsset {
  std::string ContentType;
  std::string Data;      // the bytes as text, or their padded base64
  std::string Encoding;  // "text" or "base64"

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("contentType", &ThemeRenderPackAsset::ContentType), F("data", &ThemeRenderPackAsset::Data),
                      F("encoding", &ThemeRenderPackAsset::Encoding)};
  }
};

// A render pack as written; assets are keyed by device path in byte order.
struct ThemeRenderPackFile {
  bool OK = true;
  std::string ThemeID;
  std::string Name;
  RawJson Spec;
  std::string SpecPath;
  std::string SpecHash;
  std::map<std::string, ThemeRenderPackAsset> Assets;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("ok", &ThemeRenderPackFile::OK),           F("themeId", &ThemeRenderPackFile::ThemeID),
                      F("name", &ThemeRenderPackFile::Name),       F("spec", &ThemeRenderPackFile::Spec),
                      F("specPath", &ThemeRenderPackFile::SpecPath), F("specHash", &ThemeRenderPackFile::SpecHash),
                      F("assets", &ThemeRenderPackFile::Assets)};
  }
};

// The render pack of a pack archive (opened without a digest check).
// Fails with the loader's error, "invalid render pack theme id %q", or the
// encoder's error for a spec that is not JSON.
[[nodiscard]] Result<ThemeRenderPackFile> BuildThemeRenderPack(std::string_view pack_bytes);

// Writes the pack's revision file, prunes the theme's folder keeping it,
// then replaces the theme's latest file.
[[nodiscard]] Status PersistThemeRenderPack(std::string_view home, std::string_view pack_bytes);

// The revision file of a spec path: the theme's folder and the last
// "/"-separated element of spec_path ("/" for "/", "." for "").
[[nodiscard]] std::string ThemeRenderPackRevisionPath(std::string_view home, std::string_view theme_id,
                                                      std::string_view spec_path);

// Keeps the 12 first of the theme folder's ".json" files: keep first, then
// newest modification time, then the greater name. A missing folder is an
// error; a file already gone is not.
[[nodiscard]] Status PruneThemeRenderPackRevisions(std::string_view home, std::string_view theme_id,
                                                   const std::string& keep);

// Creates the folder (0700) and replaces path with data (0600) atomically.
[[nodiscard]] Status WriteThemeRenderPackFile(const std::string& path, std::string_view data);

}  // namespace glowdeck::companionapi
