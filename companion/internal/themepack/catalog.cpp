/*
 * Reads a theme catalog, checks it as a whole and works out where a chosen theme's pack is to be
 * fetched. LoadCatalog trims the source, gets the text from a file or over HTTPS, parses it and
 * returns it only if every entry passes. ResolveThemeDownload must be given that same source
 * again, since it decides both how relative assets are resolved and which rules the result has to
 * meet. Nothing is kept between calls.
 */
#include "themepack/catalog.hpp"

#include <sys/stat.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "httpclient/url.hpp"
#include "themepack/themepack.hpp"
#include "themespec/spec.hpp"

namespace glowdeck::themepack {
namespace {

// 33554432 bytes, or 32 MiB, the largest size an entry may declare for its pack.
inline constexpr int64_t kMaxCatalogPackBytes = 32 << 20;

// Upper case is refused here, yet a catalog may use it, because ValidateCatalog passes in
// Digest(), which has already lowered it.
bool ValidDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be read or
// does not exist gives false.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> ResolveAgainstURL(const std::string& catalog_source, const std::string& asset) {
  auto base = httpclient::ParseURL(catalog_source);
  if (!base) return Fail(Wrap("parse catalog URL", base.error()));
  auto ref = httpclient::ParseURL(asset);
  if (!ref) return Fail(Wrap("parse theme download asset", ref.error()));
  return httpclient::ResolveReference(*base, *ref).String();
}

// The location as the catalog names it, before the rules on where it may
// point.
Result<std::string> NamedDownload(const std::string& source, const CatalogTheme& entry) {
  // The order sets the precedence: a download URL wins, then an asset that is itself a URL, then
  // one joined to the catalog's folder or resolved against its address.
  if (std::string url = TrimSpace(entry.DownloadURL); !url.empty()) return url;
  const std::string asset = TrimSpace(entry.DownloadAsset);
  if (asset.empty()) return Fail(Errorf("theme {} has no download URL or asset", Quote(TrimSpace(entry.ID))));
  if (IsHTTPURL(asset)) return asset;
  if (!IsHTTPURL(source)) return filepath::Join({filepath::Dir(source), asset});
  return ResolveAgainstURL(source, asset);
}

}  // namespace

std::string CatalogTheme::Digest() const { return ToLower(TrimSpace(SHA256)); }

Result<CatalogTheme> Catalog::FindTheme(std::string_view raw_id) const {
  const std::string id = TrimSpace(raw_id);
  if (id.empty()) return Fail(NewError("missing theme id"));
  for (const auto& t : Themes) {
    if (EqualFold(TrimSpace(t.ID), id)) return t;
  }
  return Fail(Errorf("theme {} not found in catalog", Quote(id)));
}

Result<Catalog> LoadCatalog(std::string_view raw_source, const AddressPolicy& policy) {
  const std::string source = TrimSpace(raw_source);
  if (source.empty()) return Fail(NewError("missing theme catalog"));
  auto data = ReadCatalog(source, policy);
  if (!data) return Fail(data.error());
  auto catalog = record::Unmarshal<Catalog>(*data);
  if (!catalog) return Fail(Wrap("parse theme catalog", catalog.error()));
  // One bad entry refuses the whole catalog, so FindTheme on a loaded catalog only meets checked
  // entries.
  if (auto st = ValidateCatalog(catalog->SchemaVersion, catalog->Themes); !st) return Fail(st.error());
  return catalog;
}

Result<std::string> ReadCatalog(std::string_view raw_source, const AddressPolicy& policy) {
  const std::string source = TrimSpace(raw_source);
  if (!IsHTTPURL(source)) return ReadFile(source);
  // The address is checked before a client is created, so a refused source causes no request.
  if (auto st = ValidatePublicHTTPSReference(source, policy); !st) {
    return Fail(Wrap("download theme catalog", st.error()));
  }
  auto client = SecureRemoteClient(kCatalogDownloadLimit, policy);
  return ReadRemoteCatalog(*client, source);
}

Result<std::string> ReadRemoteCatalog(const httpclient::Client& client, const std::string& location) {
  // Asks for one byte more than allowed, since otherwise a body cut at the limit would look like
  // one that just fits. 1048576 bytes pass and 1048577 are too large.
  auto res = DownloadBody(client, location, kMaxCatalogBytes + 1, "download theme catalog");
  if (!res) return Fail(res.error());
  if (static_cast<int64_t>(res->body.size()) > kMaxCatalogBytes || res->body_truncated) {
    return Fail(Errorf("theme catalog too large: got>{} limit={}", kMaxCatalogBytes, kMaxCatalogBytes));
  }
  return std::move(res->body);
}

Status ValidateCatalog(int64_t schema_version, const std::vector<CatalogTheme>& themes) {
  if (schema_version != kCatalogSchemaVersion) {
    return Fail(Errorf("catalog schemaVersion={} unsupported (expected {})", schema_version, kCatalogSchemaVersion));
  }
  if (themes.empty()) return Fail(NewError("theme catalog is empty"));
  std::vector<std::string> seen;
  for (size_t i = 0; i < themes.size(); ++i) {
    const CatalogTheme& t = themes[i];
    const std::string id = TrimSpace(t.ID);
    // The doubled braces are format escapes, so the message shows {3,64}.
    if (!themespec::MatchesThemeID(id)) return Fail(Errorf("themes[{}].id must match [a-z0-9-_]{{3,64}}", i));
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      return Fail(Errorf("themes[{}].id duplicates {}", i, id));
    }
    seen.push_back(id);
    if (TrimSpaceView(t.DownloadURL).empty() && TrimSpaceView(t.DownloadAsset).empty()) {
      return Fail(Errorf("themes[{}] needs downloadUrl or downloadAsset", i));
    }
    if (!ValidDigest(t.Digest())) return Fail(Errorf("themes[{}].sha256 must contain a SHA-256 digest", i));
    if (t.Bytes < 1 || t.Bytes > kMaxCatalogPackBytes) {
      return Fail(Errorf("themes[{}].bytes must be between 1 and {}", i, kMaxCatalogPackBytes));
    }
    if (auto st = ValidateUsage(t.Usage); !st) {
      // Puts the entry's index in front of the message and keeps the original error as the cause.
      return Fail(WrapWithMessage(fmt::format("themes[{}].{}", i, st.error().Message()), st.error()));
    }
  }
  return Ok();
}

Result<std::string> ResolveThemeDownload(std::string_view raw_source, const CatalogTheme& entry,
                                         const AddressPolicy& policy) {
  const std::string source = TrimSpace(raw_source);
  // The location is worked out first and judged afterwards, so a full URL in an entry meets the
  // same checks as a resolved asset.
  auto location = NamedDownload(source, entry);
  if (!location) return location;
  const std::string id = Quote(TrimSpace(entry.ID));
  if (IsHTTPURL(source)) {
    // What an outside catalog names is held to the rules the catalog's own
    // download passed: no local files, no private hosts, no plain http.
    if (auto st = ValidatePublicHTTPSReference(*location, policy); !st) {
      return Fail(Wrapf(st.error(), "theme {} download from a remote catalog refused", id));
    }
    return location;
  }
  // Reached only for a catalog read from a file. The folder test is limited to local paths, and a
  // path that does not exist passes it.
  if (!IsHTTPURL(*location) && IsFolder(*location)) {
    return Fail(Errorf("theme {} download {} is a folder; a catalog's digest and size need a pack archive", id,
                       *location));
  }
  return location;
}

}  // namespace glowdeck::themepack
