/*
 * Picks a firmware image out of a release manifest, downloads it and puts it under the companion's
 * state folder. A manifest arrives either as a file of a release or from a given address, one of
 * two selection rules picks the artifact, and the download functions work out its address, folder
 * and file name. File bodies stream through FetchInto into a PendingFile, which holds them under a
 * temporary name until Commit renames them. For an image the order is finish, check the digest,
 * decompress if needed, then commit, and a failure at an earlier step returns before the later
 * ones run. JSON answers are held in memory instead, with their own size limits.
 */
#include "firmwareupdate/release.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "firmwareupdate/release_state.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "httpclient/url.hpp"
#include "httpserver/wire.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "versioning/versioning.hpp"

namespace glowdeck::firmwareupdate {
namespace {

std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// An unset variable and one holding just spaces both come back empty, so callers need a single
// blank test to see that a setting is missing.
std::string ReleaseEnvOrEmpty(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : TrimSpace(v);
}

Error ReleaseNotConfigured(std::string_view what, const char* env) {
  return Errorf("{} is not configured (set {})", what, env);
}

Error ReleaseStatusError(const std::string& url, int status) {
  return Errorf("GET {} returned {}", url, HTTPStatusText(status));
}

Error ReleaseOverLimitError(const std::string& url, int64_t limit) {
  return Errorf("GET {} returned more than {} bytes", url, limit);
}

// Percent-decoding of one path segment; nullopt for a bad escape.
std::optional<std::string> UnescapeReleasePathSegment(std::string_view s) {
  // Works on a single segment: a decoded "/" lands in the result like any other character, so the
  // caller has to check the decoded text, not the raw one.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist and be hexadecimal before std::stoi sees them, since it throws on
    // text it cannot convert. For "%4", i is 0 and the size 2, so 0 + 2 >= 2 refuses it; "%41" has
    // size 3 and passes. The casts matter because std::isxdigit is undefined for negative char
    // values.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    // "%41" gives the digits "41", read in base 16 as 65, which is "A".
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

// The size test comes first because size() - 3 would wrap around on a shorter path and make substr
// throw.
bool EndsWithGz(std::string_view path) { return path.size() >= 3 && EqualFold(path.substr(path.size() - 3), ".gz"); }

// A file being written under a temporary name beside its final path: removed
// on every way out unless committed.
class PendingFile {
 public:
  // Touches nothing on disk. The folder and the temporary file appear with the first Write, so a
  // request that fails before sending a body leaves no trace.
  PendingFile(std::string final_path, std::string temp_path, mode_t mode)
      : final_(std::move(final_path)), temp_(std::move(temp_path)), mode_(mode) {}
  ~PendingFile() { Discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Opens the file on first use and again after a Discard, which is how one object can take
  // several response bodies in turn. An empty chunk still opens the file, and Finish relies on
  // that.
  Status Write(std::string_view data) {
    if (fd_ < 0) {
      if (auto st = MakeDirs(filepath::Dir(final_), 0755); !st) return st;
      // O_TRUNC empties a leftover file of the same name. The mode given here is still reduced by
      // the process's umask, so Finish sets it again.
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_);
      if (fd_ < 0) return Fail(PathError("open", temp_, errno));
      // Set after open has succeeded, so Discard never unlinks a name this object did not open.
      created_ = true;
    }
    // Counted before the write, so the total includes a chunk whose write then fails. GunzipFile
    // measures its size limit against this total.
    written_ += static_cast<int64_t>(data.size());
    return WriteAll(fd_, data, temp_);
  }
  int64_t written() const { return written_; }
  const std::string& temp_path() const { return temp_; }

  // Starts over: a new response replaces what an earlier one wrote.
  void Discard() {
    // Finish leaves fd_ at -1, so a finished file is not closed a second time here but is still
    // unlinked through created_.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (created_) ::unlink(temp_.c_str());
    created_ = finished_ = false;
    written_ = 0;
  }

  // Synced, closed and given its mode, still under the temporary name, where
  // it can be checked before it replaces anything.
  Status Finish() {
    // Must come before the empty Write below. DownloadCheckedImage calls Finish and later Commit,
    // which calls Finish again; with fd_ already -1, that Write would reopen the checked file with
    // O_TRUNC and the rename would publish an empty image.
    if (finished_) return Ok();
    if (auto st = Write({}); !st) return st;  // an empty body still makes a file
    Status st = Ok();
    // The data is forced to disk before the rename, so that a power cut cannot leave the final
    // name pointing at contents that were never stored.
    if (::fsync(fd_) != 0) st = Fail(PathError("sync", temp_, errno));
    // close stands first in the condition so that it runs even when fsync failed; its error is
    // kept only if there is no earlier one.
    if (::close(fd_) != 0 && st) st = Fail(PathError("close", temp_, errno));
    // Cleared whether or not close succeeded, because the descriptor must not be closed again: its
    // number may already belong to another open file.
    fd_ = -1;
    // Gives the exact mode asked for. With a umask of 077, for example, open turns 0644 into 0600,
    // and chmod restores 0644.
    if (st && ::chmod(temp_.c_str(), mode_) != 0) st = Fail(PathError("chmod", temp_, errno));
    if (!st) {
      Discard();
      return st;
    }
    finished_ = true;
    return Ok();
  }

  // Finished and renamed over the final path.
  Status Commit() {
    if (auto st = Finish(); !st) return st;
    // rename swaps the name in one step, so a reader of the final path sees either the old file or
    // the complete new one.
    if (::rename(temp_.c_str(), final_.c_str()) != 0) {
      Status st = Fail(PathError("rename", temp_ + " " + final_, errno));
      Discard();
      return st;
    }
    // The temporary name no longer exists, so the destructor must have nothing left to unlink.
    created_ = finished_ = false;
    return Ok();
  }

 private:
  std::string final_;
  std::string temp_;
  mode_t mode_;
  int fd_ = -1;
  bool created_ = false;
  bool finished_ = false;
  int64_t written_ = 0;
};

// Streams the body of url into file, at most max_bytes. Each response of a
// redirect chain starts the file over, so only the final body is kept; the
// file is neither finished nor committed here.
Status FetchInto(const httpclient::ClientPtr& http, const Context& ctx, const std::string& url, PendingFile& file,
                 int64_t max_bytes) {
  // A copy, because round_trip is replaced below. Changing the client behind the pointer would
  // make other downloads discard this call's file.
  httpclient::Client client = *http;
  // Held by value inside the wrapper, which therefore calls the former function and not itself. A
  // client with none set falls back to the curl one.
  const httpclient::RoundTripFunc inner =
      client.round_trip ? client.round_trip : httpclient::RoundTripFunc(httpclient::CurlRoundTrip);
  client.round_trip = [&file, inner](const httpclient::Request& r) {
    // Runs before each round trip, so the body of a redirect answer is gone, and written() is back
    // at 0, before the next answer arrives.
    file.Discard();
    return inner(r);
  };
  httpclient::Request req;
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("User-Agent", kUpgradeUserAgent);
  req.max_body_bytes = max_bytes;
  req.body_sink = [&file](std::string_view chunk) { return file.Write(chunk); };
  auto res = client.Do(std::move(req));
  if (!res) return Fail(res.error());
  // The sink may already hold the body of an error page by now. Nothing is cleaned up here: the
  // caller returns without committing, and its PendingFile removes the file.
  if (!res->Success()) return Fail(ReleaseStatusError(url, res->status));
  // A body cut at the limit counts as a failure, so a partial file never reaches Commit in the
  // callers.
  if (res->body_truncated) return Fail(ReleaseOverLimitError(url, max_bytes));
  return Ok();
}

// The expected digest is trimmed and lower-cased before a plain text comparison, so a manifest may
// write it in capitals or with spaces around it. The name in shown serves the message alone, which
// keeps the temporary path out of it.
Status CheckDownloadedDigest(const std::string& path, std::string_view expected_raw, std::string_view shown) {
  auto actual = SHA256File(path);
  if (!actual) return Fail(actual.error());
  const std::string expected = ToLower(TrimSpaceView(expected_raw));
  if (*actual != expected) {
    return Fail(Errorf("sha256 mismatch for {}: expected {} actual {}", shown, expected, *actual));
  }
  return Ok();
}

// Downloads a firmware image to path and proves it before it replaces
// anything: the digest is checked on the temporary file, and a ".gz" image
// is decompressed from it (beside path, without the extension) before the
// download is renamed into place. A host serving other bytes, or a gzip
// bomb, leaves the folder's cached image as it was and no temporary behind,
// so a cable rescue that resumes from the cached image still finds it.
// Failures of the transfer itself are wrapped with transfer_context when it
// is not empty. The answer is the usable image (the decompressed one).
Result<std::string> DownloadCheckedImage(const ReleaseClient& client, const Context& ctx, const std::string& url,
                                         const std::string& path, std::string_view expected_sha256,
                                         std::string_view shown, std::string_view transfer_context) {
  auto transfer_error = [&](const Error& e) { return transfer_context.empty() ? e : Wrap(transfer_context, e); };
  // Declared before anything can fail, so each return below removes the temporary file through its
  // destructor.
  PendingFile file(path, TemporaryPathFor(path, client.clock->Now()), 0644);
  if (auto st = FetchInto(client.http, ctx, url, file, client.max_image_bytes); !st) {
    return Fail(transfer_error(st.error()));
  }
  // The file has to be synced and closed before it is read back by name for the digest.
  if (auto st = file.Finish(); !st) return Fail(transfer_error(st.error()));
  // Compares the bytes as downloaded, so for a ".gz" image the manifest's digest must be that of
  // the compressed file. It comes before GunzipFile so that unproven data is not decompressed.
  if (auto st = CheckDownloadedDigest(file.temp_path(), expected_sha256, shown); !st) return Fail(st.error());
  std::string image = path;
  if (EndsWithGz(path)) {
    // "fw.bin.gz" is decompressed to "fw.bin" in the same folder, and that is the path returned.
    image = path.substr(0, path.size() - 3);
    // The same limit bounds the download and, separately, the decompressed output. GunzipFile
    // commits its own result, so its destination is replaced before the compressed file gets its
    // final name.
    if (auto st = GunzipFile(file.temp_path(), image, 0644, client.max_image_bytes, *client.clock); !st) {
      return Fail(Wrap("decompress firmware image", st.error()));
    }
  }
  if (auto st = file.Commit(); !st) return Fail(transfer_error(st.error()));
  return image;
}

}  // namespace

// Read when a ReleaseClient is constructed; a later change of the environment does not reach
// clients that already exist.
ReleaseSettings ReleaseSettingsFromEnvironment() {
  return ReleaseSettings{ReleaseEnvOrEmpty(kReleaseDownloadBaseEnv), ReleaseEnvOrEmpty(kReleaseAPIBaseEnv),
                         ReleaseEnvOrEmpty(kReleaseRepoEnv)};
}

Result<std::string> NormalizeReleaseRepo(std::string_view text) {
  std::string_view s = TrimSpaceView(text);
  // A web address: drop the scheme, the host and the slash after it.
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = s.substr(scheme + 3);
    size_t slash = rest.find('/');
    // An address without a path leaves an empty string, which the test for two parts refuses.
    s = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (s.ends_with(".git")) s.remove_suffix(4);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const size_t slash = s.find('/');
  // Exactly one slash may remain: "fw" and "acme/fw/tree" are both refused.
  if (slash != std::string_view::npos && s.find('/', slash + 1) == std::string_view::npos) {
    std::string_view owner = s.substr(0, slash);
    std::string_view name = s.substr(slash + 1);
    if (!TrimSpaceView(owner).empty() && !TrimSpaceView(name).empty()) {
      return fmt::format("{}/{}", owner, name);
    }
  }
  return Fail(Errorf("invalid repository {}", Quote(text)));
}

// Makes versions comparable as plain text: " v1.4.0" and "1.4.0" both become "1.4.0". Nothing else
// is evened out, so "1.4" and "1.4.0" stay different.
std::string NormalizeReleaseVersion(std::string_view text) {
  std::string_view s = TrimSpaceView(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

std::string GithubReleaseAssetURL(std::string_view web_base, std::string_view repo, std::string_view tag,
                                  std::string_view file) {
  return fmt::format("{}/{}/releases/download/{}/{}", WithoutTrailingSlashes(web_base), repo,
                     httpclient::PathEscape(TrimSpaceView(tag)), httpclient::PathEscape(TrimSpaceView(file)));
}

// The first artifact whose env matches decides the outcome. If its version, asset or digest fails
// a check, the function fails instead of trying a later artifact for the same env.
Result<ReleaseFirmwareArtifact> SelectReleaseFirmwareArtifact(const ReleaseFirmwareManifest& manifest,
                                                              std::string_view env_raw, std::string_view version_raw) {
  const std::string_view env = TrimSpaceView(env_raw);
  const std::string version = NormalizeReleaseVersion(version_raw);
  for (const ReleaseFirmwareArtifact& a : manifest.Artifacts) {
    if (TrimSpaceView(a.FirmwareEnv) != env) continue;
    // A blank requested version accepts whatever version the artifact carries.
    if (!version.empty() && NormalizeReleaseVersion(a.FirmwareVersion) != version) {
      return Fail(Errorf("manifest artifact for {} has firmware version {}, expected {}", env,
                         Quote(a.FirmwareVersion), Quote(version)));
    }
    // Needed even when the artifact has its own address, because DownloadReleaseFirmware takes the
    // local file name from the asset.
    if (TrimSpaceView(a.Asset).empty()) return Fail(Errorf("manifest artifact for {} has empty asset", env));
    if (TrimSpaceView(a.SHA256).empty()) return Fail(Errorf("manifest artifact for {} has empty sha256", env));
    return a;
  }
  return Fail(Errorf("no firmware artifact for env {} in release manifest", Quote(env)));
}

Result<ReleaseFirmwareArtifact> SelectLatestFirmwareArtifactForBoard(const ReleaseFirmwareManifest& manifest,
                                                                     std::string_view board_raw) {
  const std::string board = TrimLower(board_raw);
  if (board.empty()) return Fail(NewError("device board is empty"));
  const ReleaseFirmwareArtifact* best = nullptr;
  versioning::SemVer best_version;
  for (const ReleaseFirmwareArtifact& a : manifest.Artifacts) {
    if (TrimLower(a.Board) != board) continue;
    auto v = versioning::ParseSemVer(a.FirmwareVersion);
    if (!v) continue;
    // Compared as versions, not as text, so "1.10.0" beats "1.9.0". The strict comparison keeps
    // the first of two equals.
    if (best == nullptr || v->Compare(best_version) > 0) {
      best = &a;
      best_version = *v;
    }
  }
  if (best == nullptr) return Fail(Errorf("no firmware artifact for board {}", Quote(board)));
  // Checked on the winner alone: a newest artifact without a digest is an error, not a reason to
  // fall back to an older version.
  if (TrimSpaceView(best->SHA256).empty()) {
    return Fail(Errorf("manifest artifact for board {} has empty sha256", Quote(board)));
  }
  return *best;
}

// The result is joined to a folder path by the callers, so it must not be able to name anything
// outside that folder.
Result<std::string> DownloadFileName(std::string_view asset_raw) {
  const std::string_view asset = TrimSpaceView(asset_raw);
  std::string name;
  if (HasPrefixFold(asset, "http")) {
    auto url = httpclient::ParseURL(asset);
    if (!url) return Fail(url.error());
    std::string_view path = url->path;
    auto decoded = UnescapeReleasePathSegment(path.substr(path.rfind('/') == std::string_view::npos
                                                              ? 0
                                                              : path.rfind('/') + 1));
    if (!decoded) return Fail(Errorf("invalid download file name {}", Quote(asset)));
    name = *decoded;
  } else {
    const size_t slash = asset.rfind('/');
    name = std::string(slash == std::string_view::npos ? asset : asset.substr(slash + 1));
  }
  // The explicit length of 3 keeps the NUL in the set; a view built from the bare literal would
  // end before it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return Fail(Errorf("invalid download file name {}", Quote(name.empty() ? asset : std::string_view(name))));
  }
  return name;
}

// Inflates in 64 KiB steps into a PendingFile and commits once the whole source has been read and
// its last gzip member is complete. Every earlier return drops the temporary output and leaves
// destination as it was.
Status GunzipFile(const std::string& source, const std::string& destination, mode_t mode, int64_t max_bytes,
                  Clock& clock) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(PathError("open", source, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};

  // Zeroed so that zlib uses its default allocator and sees no input yet.
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper, whose checksum and length it
  // then verifies at the end of each member.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail(NewError("gzip: cannot start the decompressor"));
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&z};

  PendingFile out(destination, TemporaryPathFor(destination, clock.Now()), mode);
  std::string input(64 * 1024, '\0');
  std::string output(64 * 1024, '\0');
  bool stream_ended = false;  // at the end of a member, with nothing pending
  bool any_input = false;
  for (;;) {
    const ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", source, errno));
    if (n == 0) break;
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(n);
    if (!any_input) {
      any_input = true;
      // The two bytes that open a gzip file, tested up front so that other data fails with a clear
      // message before any output file is created.
      if (n < 2 || static_cast<unsigned char>(input[0]) != 0x1f || static_cast<unsigned char>(input[1]) != 0x8b) {
        return Fail(NewError("gzip: invalid header"));
      }
    }
    while (z.avail_in > 0) {
      if (stream_ended) {
        // Another member follows (concatenated gzip files read as one).
        inflateReset(&z);
        // inflateReset leaves next_in and avail_in alone, so decoding goes on at the byte after
        // the finished member. Trailing bytes that are not gzip then fail as a bad header.
        stream_ended = false;
      }
      z.next_out = reinterpret_cast<Bytef*>(output.data());
      z.avail_out = static_cast<uInt>(output.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(Errorf("gzip: {}", z.msg != nullptr ? z.msg : "corrupt input"));
      }
      const size_t produced = output.size() - z.avail_out;
      // Tested before the write, so the file on disk never exceeds the limit. With a limit of
      // 100000, a first full buffer of 65536 passes, and a second would make 131072 and is
      // refused.
      if (out.written() + static_cast<int64_t>(produced) > max_bytes) {
        return Fail(Errorf("decompressed image is larger than {} bytes", max_bytes));
      }
      if (auto st = out.Write(std::string_view(output.data(), produced)); !st) return st;
      if (rc == Z_STREAM_END) stream_ended = true;
      // zlib could make no progress with what it has, so the loop leaves for the next read instead
      // of spinning.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
  if (!any_input) return Fail(NewError("EOF"));  // as a gzip reader meets an empty file
  // The source ended inside a member, as a cut-off file does. Without this test a partial image
  // would be committed as complete.
  if (!stream_ended) return Fail(NewError("unexpected EOF"));
  return out.Commit();
}

std::string HTTPStatusText(int status) {
  const std::string_view reason = httpserver::ReasonPhrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

httpclient::ClientPtr ReleaseHTTPClient() {
  // Built on the first call; C++ guarantees a single initialisation even when several threads
  // arrive together. Later calls share the same client.
  static const httpclient::ClientPtr client = [] {
    auto c = std::make_shared<httpclient::Client>();
    c->timeout = kReleaseHTTPTimeout;
    c->follow_redirects = true;
    c->proxy_from_environment = true;
    return httpclient::ClientPtr(std::move(c));
  }();
  return client;
}

ReleaseClient::ReleaseClient()
    : http(ReleaseHTTPClient()), settings(ReleaseSettingsFromEnvironment()), clock(&SystemClock()) {}

Result<Json> ReleaseClient::FetchJSON(const Context& ctx, const std::string& url) const {
  httpclient::Request req;
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("Accept", "application/vnd.github+json");
  req.headers.Set("X-GitHub-Api-Version", "2022-11-28");
  req.headers.Set("User-Agent", kUpgradeUserAgent);
  req.max_body_bytes = max_json_bytes;
  auto res = http->Do(std::move(req));
  if (!res) return Fail(res.error());
  if (!res->Success()) return Fail(ReleaseStatusError(url, res->status));
  if (res->body_truncated) return Fail(ReleaseOverLimitError(url, max_json_bytes));
  auto first = ParseFirstJSON(res->body);
  if (!first) return Fail(first.error());
  return std::move(first->first);
}

Result<std::pair<std::string, std::string>> ReleaseClient::FetchLatestReleaseVersion(const Context& ctx,
                                                                                     std::string_view repo) const {
  if (TrimSpaceView(settings.api_base).empty()) return Fail(ReleaseNotConfigured("the code host's API address", kReleaseAPIBaseEnv));
  auto json = FetchJSON(ctx, fmt::format("{}/repos/{}/releases/latest", WithoutTrailingSlashes(settings.api_base), repo));
  if (!json) return Fail(json.error());
  std::string tag;
  // A null answer is let through with an empty tag and fails below as a missing tag_name; other
  // values that are not objects fail with their type.
  if (json->is_object()) {
    if (auto st = ReadField(*json, "tag_name", tag); !st) return Fail(st.error());
  } else if (!json->is_null()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type struct", JSONTypeName(*json)));
  }
  tag = TrimSpace(tag);
  if (tag.empty()) return Fail(Errorf("latest release response for {} did not include tag_name", repo));
  // Both forms are returned because the tag names the release in addresses while the version is
  // for comparing: "v2.0.1" gives "v2.0.1" and "2.0.1".
  return std::pair{tag, NormalizeReleaseVersion(tag)};
}

Result<ReleaseFirmwareManifest> ReleaseClient::FetchReleaseFirmwareManifestURL(const Context& ctx,
                                                                               std::string_view url_raw) const {
  const std::string url = TrimSpace(url_raw);
  if (url.empty()) return Fail(NewError("manifest URL cannot be empty"));
  httpclient::Request req;
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("User-Agent", kUpdateUserAgent);
  req.max_body_bytes = max_manifest_bytes;
  auto res = http->Do(std::move(req));
  if (!res) return Fail(res.error());
  if (!res->Success()) {
    std::string_view body = res->body;
    // substr stops at the end of a shorter body, so this just caps how much of an error page goes
    // into the message.
    body = body.substr(0, kMaxManifestErrorBodyBytes);
    return Fail(Errorf("GET {} returned {} body={}", url, HTTPStatusText(res->status), Quote(TrimSpaceView(body))));
  }
  if (res->body_truncated) {
    return Fail(Errorf("firmware manifest {} is larger than {} bytes", url, max_manifest_bytes));
  }
  auto first = ParseFirstJSON(res->body);
  if (!first) return Fail(Wrap("decode firmware manifest", first.error()));
  ReleaseFirmwareManifest manifest;
  // A JSON null counts as an empty manifest, and both selection functions then report that no
  // artifact was found.
  if (!first->first.is_null()) {
    if (auto st = record::Read(first->first, manifest); !st) return Fail(Wrap("decode firmware manifest", st.error()));
  }
  return manifest;
}

Status ReleaseClient::DownloadURLToFile(const Context& ctx, const std::string& url, const std::string& path,
                                        mode_t mode, int64_t max_bytes) const {
  PendingFile file(path, TemporaryPathFor(path, clock->Now()), mode);
  if (auto st = FetchInto(http, ctx, url, file, max_bytes); !st) return st;
  return file.Commit();
}

Result<ReleaseDownload> ReleaseClient::DownloadReleaseFirmware(const Context& ctx, std::string_view home,
                                                               std::string_view repo, std::string_view tag_raw,
                                                               std::string_view version_raw,
                                                               std::string_view env) const {
  const std::string version = NormalizeReleaseVersion(version_raw);
  std::string tag = TrimSpace(tag_raw);
  if (tag.empty()) {
    if (version.empty()) return Fail(NewError("release tag or firmware version cannot be empty"));
    // With a version alone, the tag is assumed to be that version with a "v": both "1.4.0" and
    // "v1.4.0" lead to "v1.4.0".
    tag = "v" + version;
  }
  if (TrimSpaceView(settings.web_base).empty()) {
    return Fail(ReleaseNotConfigured("the release download address", kReleaseDownloadBaseEnv));
  }
  // The sanitised form is for the folder name alone; the addresses below use the tag itself.
  auto tag_folder = SanitizePathToken(tag);
  if (!tag_folder) return Fail(Wrap("release tag", tag_folder.error()));
  const std::string folder = runtimepaths::Path(home, "releases", "firmware", *tag_folder);
  // Without this stop the paths below would begin at the file system's root, since a slash is
  // appended to the folder.
  if (folder.empty()) return Fail(NewError("the companion's state folder is unknown"));
  if (auto st = MakeDirs(folder, 0755); !st) return Fail(st.error());

  // A known version is part of the manifest's file name, as in "firmware-manifest-v1.4.0.json";
  // with a tag alone the plain name is requested.
  const std::string manifest_name =
      version.empty() ? std::string("firmware-manifest.json") : fmt::format("firmware-manifest-v{}.json", version);
  const std::string manifest_path = folder + "/" + manifest_name;
  if (auto st = DownloadURLToFile(ctx, GithubReleaseAssetURL(settings.web_base, repo, tag, manifest_name),
                                  manifest_path, 0644, max_json_bytes);
      !st) {
    return Fail(Wrap("download manifest", st.error()));
  }
  auto text = ReadFile(manifest_path);
  if (!text) return Fail(text.error());
  auto manifest = record::Unmarshal<ReleaseFirmwareManifest>(*text);
  if (!manifest) return Fail(Wrap("parse firmware manifest", manifest.error()));
  auto artifact = SelectReleaseFirmwareArtifact(*manifest, env, version);
  if (!artifact) return Fail(artifact.error());

  auto name = DownloadFileName(artifact->Asset);
  if (!name) return Fail(name.error());
  const std::string image_path = folder + "/" + *name;
  std::string url = TrimSpace(artifact->FirmwareURL);
  if (url.empty()) url = GithubReleaseAssetURL(settings.web_base, repo, tag, artifact->Asset);
  auto image =
      DownloadCheckedImage(*this, ctx, url, image_path, artifact->SHA256, artifact->Asset, "download firmware image");
  if (!image) return Fail(image.error());
  return ReleaseDownload{*image, manifest_path, *artifact};
}

Result<std::string> ReleaseClient::DownloadManifestFirmwareArtifact(const Context& ctx, std::string_view home,
                                                                    const ReleaseFirmwareManifest& manifest,
                                                                    const ReleaseFirmwareArtifact& artifact) const {
  const std::string asset = TrimSpace(artifact.Asset);
  std::string url = TrimSpace(artifact.FirmwareURL);
  // The address is looked for in a fixed order: the artifact's own address, then an asset that is
  // itself an address, then a file of the manifest's release. The configured host and repository
  // are needed for the last case alone.
  if (url.empty() && HasPrefixFold(asset, "http")) url = asset;
  if (url.empty() && !TrimSpaceView(manifest.Release).empty() && !asset.empty()) {
    if (TrimSpaceView(settings.web_base).empty() || TrimSpaceView(settings.maker_repo).empty()) {
      return Fail(ReleaseNotConfigured("the firmware release location", kReleaseRepoEnv));
    }
    url = GithubReleaseAssetURL(settings.web_base, settings.maker_repo, manifest.Release, asset);
  }
  if (url.empty()) return Fail(NewError("manifest artifact has no firmwareUrl or downloadable asset"));

  auto version_folder = SanitizePathToken(NormalizeReleaseVersion(artifact.FirmwareVersion));
  if (!version_folder) return Fail(Wrap("firmware version", version_folder.error()));
  const std::string& version = *version_folder;
  const std::string folder = runtimepaths::Path(home, "updates", "firmware", version);
  if (folder.empty()) return Fail(NewError("the companion's state folder is unknown"));
  // Used when the artifact has an address but no asset; version 1.4.0 then gives
  // "firmware-1.4.0.bin".
  std::string name = "firmware-" + version + ".bin";
  if (!asset.empty()) {
    auto from_asset = DownloadFileName(asset);
    if (!from_asset) return Fail(from_asset.error());
    name = *from_asset;
  }
  const std::string path = folder + "/" + name;
  // No digest, no download: the file could never be trusted.
  if (TrimSpaceView(artifact.SHA256).empty()) return Fail(NewError("manifest artifact has empty sha256"));
  // The empty context passes transfer errors on unwrapped. The folder need not exist yet, because
  // PendingFile makes it on the first write.
  return DownloadCheckedImage(*this, ctx, url, path, artifact.SHA256, asset.empty() ? name : asset, "");
}

// A rate of zero or less becomes 1, since Read divides by it. The time base for pacing is taken
// here, at construction.
RateLimitedReader::RateLimitedReader(Source source, int64_t bytes_per_second, Clock& clock)
    : source_(std::move(source)),
      bytes_per_second_(bytes_per_second > 0 ? bytes_per_second : 1),
      clock_(&clock),
      started_(clock.Now()) {}

Result<size_t> RateLimitedReader::Read(const Context& ctx, std::span<char> buf) {
  if (buf.size() > kPieceBytes) buf = buf.first(kPieceBytes);
  auto n = source_(ctx, buf);
  // An error or the end of the body returns at once, with no waiting.
  if (!n || *n == 0) return n;
  sent_ += static_cast<int64_t>(*n);
  // Whole seconds and the remainder are computed apart so that the multiplication stays small even
  // for a large total. With 10000 bytes sent at 4096 per second, that is 2 s plus 1808 *
  // 1000000000 / 4096 = 441406250 ns.
  const Duration due = std::chrono::seconds(sent_ / bytes_per_second_) +
                       std::chrono::nanoseconds((sent_ % bytes_per_second_) * 1'000'000'000 / bytes_per_second_);
  // Measured from the start and not from the previous read, so rounding and late wake-ups do not
  // add up, and a source that fell behind may catch up without waiting.
  const Duration wait = (started_ + due) - clock_->Now();
  if (wait > Duration::zero()) {
    if (auto st = clock_->Sleep(ctx, wait); !st) return Fail(st.error());
  }
  return n;
}

}  // namespace glowdeck::firmwareupdate
