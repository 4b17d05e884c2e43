/*
 * Answers requests for the web app's pages and assets and for theme render packs. A request path
 * is cleaned and confined first, then turned into bytes by a StaticFiles tree, which is either a
 * folder on disk or a map in memory, and sent whole or as one byte range. Pages fall back step by
 * step to index.html, while assets are found or answer 404. Render packs are looked for under home
 * first, and a miss there goes to the asset handler with the same request path. No state is kept
 * between requests, so each request reads the disk or map anew.
 */
#include "companionapi/control_center.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr std::string_view kRenderPrefix = "/theme-packs/render/";
constexpr std::string_view kShellAgentPrefix = "GlowdeckControlCenter/";

// Three to 64 characters, so "gauge" passes and "ab" does not. With no dot or slash allowed, a
// matching id can stand as one file or folder name under home.
const RE2& ThemeIDPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{2,63}$");
  return re;
}
// The name must end in ".json" and hold no slash, so it is one path element and cannot be "." or
// "..".
const RE2& SpecFilePattern() {
  static const RE2 re("^[a-zA-Z0-9._-]+\\.json$");
  return re;
}
// Lower case only: callers lower the text before matching, and hashes are later compared as plain
// strings.
const RE2& SpecHashPattern() {
  static const RE2 re("^[a-f0-9]{8}$");
  return re;
}

// A path every element of which is a real name.
bool ValidRelativePath(std::string_view path) {
  // The system calls below take C strings that end at a NUL, so "app.js\0.png" would otherwise
  // open app.js.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (std::string_view rest = path;;) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    // An empty element covers a leading slash, a doubled one as in "a//b" and a trailing one as in
    // "a/".
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Resolves links and dots through the file system. The result is empty when that fails, also for a
// path that does not exist, so callers must test for empty before comparing.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Serves a folder on disk. The root is resolved again on each read, so the folder may be created
// or replaced after this object is made.
class Folder final : public StaticFiles {
 public:
  explicit Folder(std::string root) : root_(std::move(root)) {}
  std::optional<std::string> Read(const std::string& path) const override {
    if (!ValidRelativePath(path)) return std::nullopt;
    // The real path must stay inside the real root: a link out of the tree
    // is as absent as a missing file.
    const std::string root = RealPath(root_);
    const std::string file = RealPath(filepath::Join({root_, path}));
    // The slash after the root matters: without it "/web/tree-old/a" would pass as being inside
    // "/web/tree".
    if (root.empty() || file.empty() || !file.starts_with(root + "/")) return std::nullopt;
    struct stat st {};
    // A folder resolves inside the root as well, but it has no bytes to serve and counts as
    // absent.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto data = ReadFile(file);
    if (!data) return std::nullopt;
    return std::move(*data);
  }

 private:
  std::string root_;
};

// Serves a fixed map by exact key. The handlers ask with normalized paths, so keys must be
// relative and without a leading slash, such as "favicon.ico".
class Memory final : public StaticFiles {
 public:
  explicit Memory(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> Read(const std::string& path) const override {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

// The table is keyed by the lower-case extension with its dot, so "A.PNG" is found as ".png". The
// views point at string literals and outlive the call; an empty one tells the caller to look at
// the bytes instead.
std::string_view ContentTypeByExtension(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".glb", "model/gltf-binary"},
      {".gltf", "model/gltf+json"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
      {".sh", "text/x-sh; charset=utf-8"},
  };
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  auto it = kTypes.find(ToLower(path.substr(dot)));
  return it == kTypes.end() ? std::string_view() : it->second;
}

// Text when the first bytes hold no control bytes but white space.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  // Leading white space is skipped for the HTML test only; the loop below still checks the
  // untrimmed bytes.
  const std::string_view head = TrimSpaceView(data);
  if (head.starts_with("<!") || head.starts_with("<html") || head.starts_with("<HTML")) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char c : data) {
    // Bytes from 0x80 up pass, so UTF-8 counts as text. Empty data reaches the end and is text
    // too.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range within
// size; nullopt for anything else (several ranges are served whole).
std::optional<std::pair<size_t, size_t>> SingleRange(std::string_view header, size_t size) {
  // Both ends of the result are inclusive. For 14 bytes, "bytes=0-6" gives 0 and 6, "bytes=-3"
  // gives 11 and 13, and "bytes=5-100" is cut to 5 and 13.
  header = TrimSpaceView(header);
  if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) return std::nullopt;
  header.remove_prefix(6);
  const size_t dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<size_t> {
    size_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits that fit size_t; a sign, trailing characters or an overflow
    // make the header count as no range.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
  };
  const std::string_view first_text = TrimSpaceView(header.substr(0, dash));
  const std::string_view last_text = TrimSpaceView(header.substr(dash + 1));
  if (first_text.empty()) {
    auto suffix = number(last_text);
    if (!suffix || *suffix == 0 || size == 0) return std::nullopt;
    // A suffix longer than the data means all of it: 20 of 14 bytes starts at 0 rather than
    // wrapping below zero.
    return std::make_pair(size - std::min(*suffix, size), size - 1);
  }
  auto first = number(first_text);
  auto last = last_text.empty() ? std::optional<size_t>(size - 1) : number(last_text);
  // With size 0 the default last above wraps to the largest value, but first is then never below
  // size, so an empty file yields no range and the subtraction below is not reached.
  if (!first || !last || *first > *last || *first >= size) return std::nullopt;
  return std::make_pair(*first, std::min(*last, size - 1));
}

// Sends the data with status 206 for one usable range, else whole with 200. A range that cannot be
// met is not an error here.
void ServeBytes(Request& req, Response& res, std::string_view path, std::string data) {
  std::string type(ContentTypeByExtension(path));
  // The type is sniffed from the whole data before any cut, so a range from the middle of a file
  // keeps the type of the full file.
  if (type.empty()) type = SniffContentType(data);
  res.set_header("Accept-Ranges", "bytes");
  if (auto range = SingleRange(req.header("Range"), data.size())) {
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, data.size()));
    // Both ends count, hence the + 1: 0 to 6 is seven bytes.
    res.set_content(data.substr(range->first, range->second - range->first + 1), type);
    return;
  }
  res.status = 200;
  res.set_content(std::move(data), type);
}

void ServeUnavailable(Response& res) {
  res.status = 503;
  res.set_content(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Glowdeck Control Center unavailable</title>"
      "</head><body><p>Glowdeck Control Center is not bundled with this app. Run setup again.</p></body></html>\n",
      "text/html; charset=utf-8");
}

// A 410 may be cached by default, so no-store makes the browser ask again next time.
void ServeMovedToApp(Response& res) {
  res.status = 410;
  res.set_header("Cache-Control", "no-store");
  res.set_content(
      "<!doctype html><html><head><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>Glowdeck Control Center</title></head><body><main><h1>Glowdeck Control Center moved to the app.</h1>"
      "<p>Open Glowdeck Control Center from the Start menu.</p></main></body></html>\n",
      "text/html; charset=utf-8");
}

// The last element of path, trailing slashes ignored.
std::string_view LastElement(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  // For "/themes/gauge/theme-v2.json/" the loop has dropped the last slash and this finds
  // "theme-v2.json"; a path of slashes alone gives an empty view.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Any read failure looks like a pack that is not there, which lets the handler go on to its next
// source.
std::optional<std::string> ReadPack(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// The query of a render pack request: only specHash, and a hash only with
// a spec file; nullopt when the request must not be served.
std::optional<std::string> RenderPackRequestHash(Request& req, bool spec_file) {
  // The result has three meanings: nullopt becomes a 404, an empty string means no hash was asked
  // for, and anything else is eight lower-case hex digits. A single unknown key refuses the
  // request.
  for (const auto& [key, _] : req.http().params) {
    if (key != "specHash") return std::nullopt;
  }
  const std::string hash = ToLower(TrimSpace(req.query("specHash")));
  if (hash.empty()) return hash;
  if (!spec_file || !RE2::FullMatch(hash, SpecHashPattern())) return std::nullopt;
  return hash;
}

}  // namespace

StaticFilesPtr FolderFiles(std::string root) { return std::make_shared<Folder>(std::move(root)); }
StaticFilesPtr MemoryFiles(std::map<std::string, std::string> files) {
  return std::make_shared<Memory>(std::move(files));
}

std::optional<std::string> NormalizeControlCenterAssetPath(std::string_view path) {
  // The "/" put in front makes Clean drop each ".." that would climb above the top:
  // "../../a/./b//c" becomes "/a/b/c", and ".." becomes "/", which is refused below as empty.
  std::string cleaned = filepath::Clean("/" + std::string(path));
  std::string_view rel = cleaned;
  if (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty() || rel == "." || !ValidRelativePath(rel)) return std::nullopt;
  return std::string(rel);
}

// For the id "gauge" this is gauge.json, and the revisions folder beside it is gauge. The id is
// joined as given, so it must have passed ThemeIDPattern first, as it has in ServeThemeRenderPack.
std::string ThemeRenderPackPath(std::string_view home, std::string_view theme_id) {
  return runtimepaths::Path(home, "theme-render-packs", std::string(theme_id) + ".json");
}

std::string ThemeRenderPackRevisionDir(std::string_view home, std::string_view theme_id) {
  return runtimepaths::Path(home, "theme-render-packs", theme_id);
}

std::string ThemeRenderPackID(std::string_view url_path) {
  if (!url_path.starts_with(kRenderPrefix)) return "";
  std::string_view rest = url_path.substr(kRenderPrefix.size());
  if (!rest.ends_with(".json")) return "";
  rest.remove_suffix(5);
  if (rest.find('/') != std::string_view::npos || !RE2::FullMatch(rest, ThemeIDPattern())) return "";
  return std::string(rest);
}

std::string ThemeRenderPackSpecHash(std::string_view spec) {
  uint32_t h = 2166136261u;
  // Bytes are read unsigned so that those from 0x80 up are not sign-extended. The 32-bit wrap and
  // the order, xor before multiply, are part of the hash; changing either would break matches with
  // hashes already stored in packs.
  for (unsigned char c : TrimSpaceView(spec)) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:08x}", h);
}

// "gauge.json" gives the id alone, while "gauge/theme-v2.json" gives the id and the spec file. A
// deeper path or a bad name gives two empty strings, which the handler answers with 404.
RenderPackRequest ThemeRenderPackRequest(std::string_view url_path) {
  if (!url_path.starts_with(kRenderPrefix)) return {};
  const std::string_view rest = url_path.substr(kRenderPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {ThemeRenderPackID(url_path), ""};
  const std::string_view id = rest.substr(0, slash);
  const std::string_view file = rest.substr(slash + 1);
  if (file.find('/') != std::string_view::npos || !RE2::FullMatch(id, ThemeIDPattern()) ||
      !RE2::FullMatch(file, SpecFilePattern())) {
    return {};
  }
  return {std::string(id), std::string(file)};
}

bool ThemeRenderPackMatches(std::string_view bytes, std::string_view spec_file, std::string_view spec_hash) {
  auto pack = record::Unmarshal<ThemeRenderPack>(bytes);
  if (!pack || !pack->OK) return false;
  // Only the last element is compared, so the folder the spec was stored in does not matter.
  if (LastElement(TrimSpaceView(pack->SpecPath)) != spec_file) return false;
  if (spec_hash.empty()) return true;
  // A hash stored in the pack wins; the spec is hashed only when that field is blank. The caller
  // must pass spec_hash in lower case, since the comparison is exact.
  std::string hash = ToLower(TrimSpace(pack->SpecHash));
  if (hash.empty()) hash = ThemeRenderPackSpecHash(pack->Spec.text);
  return hash == spec_hash;
}

// ---- Handlers ------------------------------------------------------------------------

namespace {

// The last step for pages and assets alike. The files pointer may be null, which acts as an empty
// tree: index.html answers 503 and other paths 404.
void ServeControlCenterFile(const StaticFiles* files, Request& req, Response& res, std::string_view path) {
  auto rel = NormalizeControlCenterAssetPath(path);
  if (!rel) {
    httpserver::Router::NotFound(res);
    return;
  }
  // Set before the read so that the 503 page for a lacking index.html carries it as well; the 404
  // branch takes it off again.
  if (rel->ends_with(".html")) res.set_header("Cache-Control", "no-store");
  std::optional<std::string> data = files ? files->Read(*rel) : std::nullopt;
  if (data) {
    ServeBytes(req, res, *rel, std::move(*data));
  } else if (*rel == "index.html") {
    ServeUnavailable(res);
  } else {
    res.headers.erase("Cache-Control");
    httpserver::Router::NotFound(res);
  }
}

// Tests by reading the whole file, so a page found this way is read a second time when it is
// served.
bool ControlCenterFileExists(const StaticFiles* files, std::string_view path) {
  auto rel = NormalizeControlCenterAssetPath(path);
  return rel && files && files->Read(*rel).has_value();
}

}  // namespace

void ServeControlCenterPage(const StaticFiles* files, bool app_owns_runtime, Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET", "HEAD"})) return;
  // The comparison is case-sensitive and comes before any file is looked up, so other agents get
  // the 410 even for pages that do not exist.
  if (app_owns_runtime && !TrimSpaceView(req.header("User-Agent")).starts_with(kShellAgentPrefix)) {
    ServeMovedToApp(res);
    return;
  }
  std::string_view page = req.path();
  page.remove_prefix(std::min(page.size(), std::string_view("/control-center").size()));
  if (page.starts_with('/')) page.remove_prefix(1);
  const std::string path = page.empty() ? "index.html" : std::string(page);
  // A dot in the last element names a file, which is served or answers 404. For "install/gauge"
  // the order is install/gauge.html, install/gauge/index.html, then the entry page, which lets the
  // web app handle routes that have no file.
  if (LastElement(path).find('.') != std::string_view::npos) {
    ServeControlCenterFile(files, req, res, path);
  } else if (ControlCenterFileExists(files, path + ".html")) {
    ServeControlCenterFile(files, req, res, path + ".html");
  } else if (ControlCenterFileExists(files, filepath::Join({path, "index.html"}))) {
    ServeControlCenterFile(files, req, res, filepath::Join({path, "index.html"}));
  } else {
    ServeControlCenterFile(files, req, res, "index.html");
  }
}

void ServeControlCenterAsset(const StaticFiles* files, Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET", "HEAD"})) return;
  std::string cleaned = filepath::Clean("/" + req.path());
  std::string_view rel = cleaned;
  if (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel == "." || rel.starts_with("../")) {
    httpserver::Router::NotFound(res);
    return;
  }
  // An empty path, as from "/", passes the test above and is refused by the normalizing step in
  // the call.
  ServeControlCenterFile(files, req, res, rel);
}

void ServeThemeRenderPack(const StaticFiles* files, std::string_view home, Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET", "HEAD"})) return;
  const RenderPackRequest pack_request = ThemeRenderPackRequest(req.path());
  const bool spec_file = !pack_request.specFile.empty();
  const std::optional<std::string> hash = RenderPackRequestHash(req, spec_file);
  if (pack_request.themeID.empty() || !hash) {
    httpserver::Router::NotFound(res);
    return;
  }
  std::optional<std::string> pack;
  if (spec_file) {
    // The revision's own file is tried first and the current pack second. Both must match, since
    // the current pack may have been made from another spec.
    pack = ReadPack(filepath::Join({ThemeRenderPackRevisionDir(home, pack_request.themeID), pack_request.specFile}));
    if (pack && !ThemeRenderPackMatches(*pack, pack_request.specFile, *hash)) pack.reset();
    if (!pack) {
      pack = ReadPack(ThemeRenderPackPath(home, pack_request.themeID));
      if (pack && !ThemeRenderPackMatches(*pack, pack_request.specFile, *hash)) pack.reset();
    }
  } else {
    // Without a spec file the current pack is sent as stored; it is neither decoded nor checked
    // for ok.
    pack = ReadPack(ThemeRenderPackPath(home, pack_request.themeID));
  }
  if (!pack) {
    // Also reached when stored packs exist but do not match. The shipped file is served by path
    // alone and is not compared with the hash.
    ServeControlCenterAsset(files, req, res);
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(*pack), "application/json");
}

}  // namespace glowdeck::companionapi
