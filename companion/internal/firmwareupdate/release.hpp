// Firmware releases: the release manifest and the two ways of choosing an
// artifact from it, the code host's latest release and file addresses, and
// the downloads the firmware commands share (to a temporary name, then
// renamed; an image's SHA-256, and its decompression when it is gzip, are
// proven on the temporary file, so a bad download never replaces the image
// a half-written board is rescued from).
//
// Every request goes through one HTTP client (300 s per request, redirects
// followed, http and https only on the first request and on every redirect).
// Remote bodies are bounded: the code host's JSON answers to 1 MiB, the
// install-update manifest to 128 KiB, images to 64 MiB, so a fast host cannot
// fill the disk within the time limit. File names taken from a manifest are
// single path elements or refused.
//
// The code host's addresses and the maker's repository are settings, blank
// by default (nothing is fetched from a host nobody configured).
//
// Threading: ReleaseClient is immutable once made and may be shared;
// downloads of the same file each write their own temporary file and the
// last rename wins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr Duration kReleaseHTTPTimeout = std::chrono::seconds(300);
inline constexpr int64_t kMaxReleaseJSONBytes = 1 << 20;
inline constexpr int64_t kMaxFirmwareManifestBytes = 128 * 1024;
inline constexpr int64_t kMaxFirmwareImageBytes = 64 << 20;
inline constexpr size_t kMaxManifestErrorBodyBytes = 512;

// Device and manifest requests; the code host's answers and file downloads.
inline constexpr char kUpdateUserAgent[] = "tallymeter-display-update";
inline constexpr char kUpgradeUserAgent[] = "tallymeter-display-upgrade";

// Settings of the code host (environment; blank leaves the feature off).
inline constexpr char kReleaseDownloadBaseEnv[] = "TALLYMETER_DISPLAY_RELEASE_DOWNLOAD_BASE";
inline constexpr char kReleaseAPIBaseEnv[] = "TALLYMETER_DISPLAY_RELEASE_API_BASE";
inline constexpr char kReleaseRepoEnv[] = "TALLYMETER_DISPLAY_RELEASE_REPO";

struct ReleaseFirmwareArtifact {
  std::string FirmwareEnv;
  std::string Board;
  std::string FirmwareVersion;  // with or without a leading "v"
  std::string Severity;
  std::string Message;
  std::string Asset;        // a file of the release, or (install-update) an http(s) address
  std::string FirmwareURL;  // preferred over Asset when not blank
  std::string FilesystemURL;
  std::string SHA256;  // of the file as downloaded (the compressed one for ".gz")

  bool operator==(const ReleaseFirmwareArtifact&) const = default;

  static constexpr auto JsonFields() {
    using record::F;
    using A = ReleaseFirmwareArtifact;
    return std::tuple{F("firmwareEnv", &A::FirmwareEnv),     F("board", &A::Board),
                      F("firmwareVersion", &A::FirmwareVersion), F("severity", &A::Severity),
                      F("message", &A::Message),             F("asset", &A::Asset),
                      F("firmwareUrl", &A::FirmwareURL),     F("filesystemUrl", &A::FilesystemURL),
                      F("sha256", &A::SHA256)};
  }
};

struct ReleaseFirmwareManifest {
  int64_t SchemaVersion = 0;
  std::string Release;  // the release tag; names files when an artifact has no address
  int64_t ProtocolVersion = 0;
  std::vector<ReleaseFirmwareArtifact> Artifacts;

  static constexpr auto JsonFields() {
    using record::F;
    using M = ReleaseFirmwareManifest;
    return std::tuple{F("schemaVersion", &M::SchemaVersion), F("release", &M::Release),
                      F("protocolVersion", &M::ProtocolVersion), F("artifacts", &M::Artifacts)};
  }
};

struct ReleaseSettings {
  std::string web_base;    // "https://host" the release files live under
  std::string api_base;    // the code host's API
  std::string maker_repo;  // owner/name of the firmware's releases
};
[[nodiscard]] ReleaseSettings ReleaseSettingsFromEnvironment();

// owner/name from "owner/name", "owner/name.git", "/owner/name/" or the
// repository's web address; else "invalid repository %q".
[[nodiscard]] Result<std::string> NormalizeReleaseRepo(std::string_view text);
// Trimmed, one leading lower-case "v" removed.
[[nodiscard]] std::string NormalizeReleaseVersion(std::string_view text);
// "<web base>/<repo>/releases/download/<tag>/<file>", tag and file trimmed
// and escaped as one path segment each.
[[nodiscard]] std::string GithubReleaseAssetURL(std::string_view web_base, std::string_view repo,
                                                std::string_view tag, std::string_view file);

// upgrade's choice: the first artifact built for env (exact), checked alone.
[[nodiscard]] Result<ReleaseFirmwareArtifact> SelectReleaseFirmwareArtifact(const ReleaseFirmwareManifest& manifest,
                                                                            std::string_view env,
                                                                            std::string_view version);
// install-update's choice: the highest valid version for the board (letter
// case ignored); the earlier of equal versions; non-versions skipped.
[[nodiscard]] Result<ReleaseFirmwareArtifact> SelectLatestFirmwareArtifactForBoard(
    const ReleaseFirmwareManifest& manifest, std::string_view board);

// The last path element of an asset (of the URL's path, without query or
// fragment, for an http(s) address), percent-decoded for an address; an
// empty name, ".", "..", or one holding "/", "\" or NUL is refused.
[[nodiscard]] Result<std::string> DownloadFileName(std::string_view asset);

// Decompresses source into destination through "%s.tmp-%d" (mode, folder
// 0755), at most max_bytes of output; the source stays.
[[nodiscard]] Status GunzipFile(const std::string& source, const std::string& destination, mode_t mode,
                                int64_t max_bytes = kMaxFirmwareImageBytes, Clock& clock = SystemClock());

// "404 Not Found"; the code alone when unknown.
[[nodiscard]] std::string HTTPStatusText(int status);

// The shared release client: 300 s per request, redirects followed, the
// environment's proxy honoured.
[[nodiscard]] httpclient::ClientPtr ReleaseHTTPClient();

// Where an upgrade download put its files.
struct ReleaseDownload {
  std::string image_path;  // decompressed when the asset was ".gz"
  std::string manifest_path;
  ReleaseFirmwareArtifact artifact;
};

struct ReleaseClient {
  // ReleaseHTTPClient, ReleaseSettingsFromEnvironment and the system clock.
  ReleaseClient();

  httpclient::ClientPtr http;
  ReleaseSettings settings;
  // Names temporary files.
  Clock* clock;
  int64_t max_json_bytes = kMaxReleaseJSONBytes;
  int64_t max_manifest_bytes = kMaxFirmwareManifestBytes;
  int64_t max_image_bytes = kMaxFirmwareImageBytes;

  // GET with the code host's API headers; a status outside 2xx fails
  // "GET %s returned %s" without reading the body.
  [[nodiscard]] Result<Json> FetchJSON(const Context& ctx, const std::string& url) const;
  // The latest release's tag and its version (tag without a leading "v").
  [[nodiscard]] Result<std::pair<std::string, std::string>> FetchLatestReleaseVersion(const Context& ctx,
                                                                                       std::string_view repo) const;
  // install-update's manifest: at most 128 KiB are read; a longer one fails
  // "firmware manifest %s is larger than %d bytes".
  [[nodiscard]] Result<ReleaseFirmwareManifest> FetchReleaseFirmwareManifestURL(const Context& ctx,
                                                                                std::string_view url) const;
  // Streams the body to "%s.tmp-%d" beside path and renames it over path;
  // on any failure the temporary file is removed and path keeps what it
  // held. At most max_bytes are taken.
  [[nodiscard]] Status DownloadURLToFile(const Context& ctx, const std::string& url, const std::string& path,
                                         mode_t mode, int64_t max_bytes) const;
  // upgrade: the release's manifest and the env's image under
  // releases/firmware/<tag>; a tag of "." or ".." is refused. The image
  // replaces the folder's only once its digest matched and, for ".gz", it
  // was decompressed beside it.
  [[nodiscard]] Result<ReleaseDownload> DownloadReleaseFirmware(const Context& ctx, std::string_view home,
                                                                std::string_view repo, std::string_view tag,
                                                                std::string_view version,
                                                                std::string_view env) const;
  // install-update: the artifact's image under updates/firmware/<version>,
  // proven as for upgrade before it replaces anything.
  [[nodiscard]] Result<std::string> DownloadManifestFirmwareArtifact(const Context& ctx, std::string_view home,
                                                                     const ReleaseFirmwareManifest& manifest,
                                                                     const ReleaseFirmwareArtifact& artifact) const;
};

// Paces a body: reads at most 4096 bytes at a time and, after each read,
// waits on the clock until the bytes passed on so far fit the rate since the
// first read began. Errors of the source pass unchanged. Usable as an
// httpclient::BodyReader.
class RateLimitedReader {
 public:
  using Source = std::function<Result<size_t>(const Context& ctx, std::span<char> buf)>;
  static constexpr size_t kPieceBytes = 4096;

  // bytes_per_second must be positive; the clock is borrowed.
  RateLimitedReader(Source source, int64_t bytes_per_second, Clock& clock);

  [[nodiscard]] Result<size_t> Read(const Context& ctx, std::span<char> buf);
  int64_t sent() const { return sent_; }

 private:
  Source source_;
  int64_t bytes_per_second_;
  Clock* clock_;
  Time started_;
  int64_t sent_ = 0;
};

}  // namespace glowdeck::firmwareupdate
