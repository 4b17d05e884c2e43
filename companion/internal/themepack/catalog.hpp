// Pack catalogs: a JSON list of installable themes, each with where its
// pack is downloaded and the digest and size the download must have. A
// catalog is read from a file or from a public HTTPS location (at most
// 1 MiB), validated as a whole, and then asked for one theme and for that
// theme's download location.
//
// A catalog that came from outside the machine can only send the installer
// to public https locations: a download it names is held to the same rules
// as the catalog itself. A download that resolves to a local folder is
// refused for every catalog, because a folder is loaded without the
// catalog's digest and size.
//
// No state; every function may run in several tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "httpclient/client.hpp"
#include "themepack/remote.hpp"

namespace glowdeck::themepack {

inline constexpr int64_t kMaxCatalogBytes = 1 << 20;
inline constexpr int64_t kCatalogSchemaVersion = 1;

struct CatalogTheme {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Usage;  // "", "live" or "screensaver"
  std::vector<std::string> Tags;
  int64_t ThemeRev = 0;
  std::string DownloadURL;    // wins over DownloadAsset
  std::string DownloadAsset;  // relative to the catalog, or an http(s) URL
  std::string SHA256;
  int64_t Bytes = 0;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("id", &CatalogTheme::ID),
                      F("title", &CatalogTheme::Title),
                      F("description", &CatalogTheme::Description),
                      F("usage", &CatalogTheme::Usage),
                      F("tags", &CatalogTheme::Tags),
                      F("themeRev", &CatalogTheme::ThemeRev),
                      F("downloadUrl", &CatalogTheme::DownloadURL),
                      F("downloadAsset", &CatalogTheme::DownloadAsset),
                      F("sha256", &CatalogTheme::SHA256),
                      F("bytes", &CatalogTheme::Bytes)};
  }

  // The digest as downloads are checked against it: trimmed, lower case.
  [[nodiscard]] std::string Digest() const;
};

struct Catalog {
  int64_t SchemaVersion = 0;
  std::vector<CatalogTheme> Themes;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("schemaVersion", &Catalog::SchemaVersion), F("themes", &Catalog::Themes)};
  }

  // The first entry whose trimmed id equals the trimmed id, ignoring case.
  [[nodiscard]] Result<CatalogTheme> FindTheme(std::string_view id) const;
};

// source: a file path or an http(s) location. policy decides which
// addresses a remote read may reach; only tests pass another than the
// default.
[[nodiscard]] Result<Catalog> LoadCatalog(std::string_view source,
                                          const AddressPolicy& policy = DefaultAddressPolicy());
[[nodiscard]] Result<std::string> ReadCatalog(std::string_view source,
                                              const AddressPolicy& policy = DefaultAddressPolicy());
// GET location with client, whose rules the caller chose.
[[nodiscard]] Result<std::string> ReadRemoteCatalog(const httpclient::Client& client, const std::string& location);
[[nodiscard]] Status ValidateCatalog(int64_t schema_version, const std::vector<CatalogTheme>& themes);

// Where the entry's pack is downloaded from, given the catalog's source as
// the caller had it: downloadUrl, else downloadAsset resolved against the
// catalog (folder join for a file, RFC 3986 for a URL). For a remote
// catalog the result must pass the public HTTPS rules of policy; a result
// naming a local folder is refused.
[[nodiscard]] Result<std::string> ResolveThemeDownload(std::string_view catalog_source, const CatalogTheme& entry,
                                                       const AddressPolicy& policy = DefaultAddressPolicy());

}  // namespace glowdeck::themepack
