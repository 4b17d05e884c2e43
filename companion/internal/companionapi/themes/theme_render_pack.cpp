/*
 * Turns an installed theme archive into one JSON record and caches it on disk. The build step
 * loads the archive, checks the theme id and encodes the assets; the persist step marshals that
 * record once and writes the same bytes to two files, the revision first and the latest last.
 * Pruning runs between the two writes, so it needs the folder that the first write creates. Errors
 * return at once, and steps already done are not rolled back.
 */
#include "companionapi/themes/theme_render_pack.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/encoding.hpp"
#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "companionapi/control_center.hpp"
#include "themepack/themepack.hpp"
#include "themespec/spec.hpp"

namespace glowdeck::companionapi {
namespace {

namespace fs = std::filesystem;

// Go's path.Base over "/"-separated paths.
std::string SpecFileName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // The loop above stops at one character, so "//" also ends up here, while "a/b//" becomes "a/b"
  // and yields "b".
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Sprites and text/* files stay readable in the pack; everything else is
// base64.
bool TextAsset(const themepack::File& file) {
  // The declared type is tested first, without regard to case or outer blanks, so " Text/Plain "
  // counts as text whatever the file is called.
  if (ToLower(TrimSpace(file.Entry.ContentType)).starts_with("text/")) return true;
  std::string_view name = file.Entry.File;
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "x.tmi/data" has no extension and goes to
  // base64.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  const std::string ext = ToLower(name.substr(dot));
  return ext == ".tmi" || ext == ".tma";
}

// One candidate for pruning; isPreserve marks the file that must sort ahead of the others whatever
// its age.
struct CachedRevision {
  std::string name;
  fs::file_time_type modTime;
  bool isPreserve = false;
};

}  // namespace

Result<ThemeRenderPackFile> BuildThemeRenderPack(std::string_view pack_bytes) {
  auto pack = themepack::LoadZipBytes("memory", pack_bytes);
  if (!pack) return Fail(pack.error());
  ThemeRenderPackFile out;
  out.ThemeID = TrimSpace(pack->ThemeSpec.ThemeID);
  // The id becomes part of the paths that PersistThemeRenderPack writes, so it has to pass before
  // a path is built from it.
  if (!themespec::MatchesThemeID(out.ThemeID)) {
    return Fail(Errorf("invalid render pack theme id {}", Quote(out.ThemeID)));
  }
  for (const auto& file : pack->Assets) {
    ThemeRenderPackAsset asset;
    asset.ContentType = TrimSpace(file.Entry.ContentType);
    if (asset.ContentType.empty()) asset.ContentType = "application/octet-stream";
    if (TextAsset(file)) {
      asset.Data = file.Data;
      asset.Encoding = "text";
    } else {
      asset.Data = Base64Encode(file.Data);
      asset.Encoding = "base64";
    }
    // If two entries share a device path, the later one replaces the earlier.
    out.Assets.insert_or_assign(file.Entry.Path, std::move(asset));
  }
  out.SpecPath = TrimSpace(pack->ThemeSpecFile.Entry.Path);
  out.SpecHash = ThemeRenderPackSpecHash(pack->ThemeSpecRaw);
  out.Name = TrimSpace(pack->manifest.Name);
  out.Spec = RawJson{pack->ThemeSpecRaw};
  return out;
}

Status PersistThemeRenderPack(std::string_view home, std::string_view pack_bytes) {
  auto pack = BuildThemeRenderPack(pack_bytes);
  if (!pack) return Fail(pack.error());
  // Encoding comes before the first write, so a spec that cannot be encoded leaves the disk
  // untouched.
  auto data = record::Marshal(*pack);
  if (!data) return Fail(data.error());
  // Packs of one theme whose spec paths end in the same file name share a revision file, and the
  // newer install replaces it.
  const std::string revision = ThemeRenderPackRevisionPath(home, pack->ThemeID, pack->SpecPath);
  if (auto st = WriteThemeRenderPackFile(revision, *data); !st) return st;
  if (auto st = PruneThemeRenderPackRevisions(home, pack->ThemeID, revision); !st) return st;
  // The latest file moves only once its revision is safely in place.
  return WriteThemeRenderPackFile(ThemeRenderPackPath(home, pack->ThemeID), *data);
}

std::string ThemeRenderPackRevisionPath(std::string_view home, std::string_view theme_id,
                                        std::string_view spec_path) {
  return filepath::Join({ThemeRenderPackRevisionDir(home, theme_id), SpecFileName(spec_path)});
}

Status PruneThemeRenderPackRevisions(std::string_view home, std::string_view theme_id, const std::string& keep) {
  const std::string dir = ThemeRenderPackRevisionDir(home, theme_id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(PathError("open", dir, ec.value()));
  std::vector<CachedRevision> revisions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(PathError("readdirent", dir, ec.value()));
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) || !name.ends_with(".json")) continue;
    auto mtime = it->last_write_time(ec);
    if (ec) return Fail(PathError("lstat", it->path().string(), ec.value()));
    // Both sides must be spelled alike for the match; ThemeRenderPackRevisionPath builds its
    // result with the same folder and Join.
    revisions.push_back({name, mtime, filepath::Join({dir, name}) == keep});
  }
  // A failed increment turns the iterator into the end iterator, so the loop exits and the error
  // is seen here.
  if (ec) return Fail(PathError("readdirent", dir, ec.value()));
  std::sort(revisions.begin(), revisions.end(), [](const CachedRevision& a, const CachedRevision& b) {
    if (a.isPreserve != b.isPreserve) return a.isPreserve;
    if (a.modTime != b.modTime) return a.modTime > b.modTime;
    return a.name > b.name;
  });
  // With 13 files sorted, only index 12 is removed; with 12 or fewer the loop does not run.
  for (size_t i = kThemeRenderPackRevisions; i < revisions.size(); ++i) {
    const std::string path = filepath::Join({dir, revisions[i].name});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  }
  return Ok();
}

Status WriteThemeRenderPackFile(const std::string& path, std::string_view data) {
  if (auto st = MakeDirs(filepath::Dir(path), 0700); !st) return st;
  return WriteFileAtomic(path, data, WriteOptions{.mode = 0600});
}

}  // namespace glowdeck::companionapi
