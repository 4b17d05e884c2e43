/*
 * Answers questions about the installed companion from environment switches, file paths and the
 * latest release record. The environment is read through the GetenvFunc passed in, and nothing is
 * kept between calls but the compiled version pattern. Bundle detection resolves the executable's
 * links, then looks for the shell in the same folder. Versions are normalised before they are
 * compared, and a failed release fetch returns an error naming the step.
 */
#include "companionapi/companion_info.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "base/filepath.hpp"
#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "companionapi/reply.hpp"
#include "httpclient/client.hpp"
#include "httpclient/url.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "versioning/versioning.hpp"

namespace glowdeck::companionapi {
namespace {

const RE2& ReleaseVersionPattern() {
  static const RE2 re(R"(\d+\.\d+\.\d+(?:-[0-9A-Za-z][0-9A-Za-z._-]*)?)");
  return re;
}

}  // namespace

std::string AppMessage(std::string_view tail) { return fmt::format("{}{}", kDesktopAppName, tail); }

std::string ResolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

bool SwitchedOn(std::string_view value) {
  std::string v = TrimLower(value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string MacAppInstallationMode(const GetenvFunc& getenv) {
  return SwitchedOn(getenv(kDisableSelfUpdateEnv)) ? "dmg" : "legacy";
}

bool ThemeInstallEnabled(const GetenvFunc& getenv) { return !SwitchedOn(getenv(kDisableThemeInstallEnv)); }

std::string MacAppReleaseURL(const GetenvFunc& getenv) {
  std::string v = TrimSpace(getenv(kReleaseURLEnv));
  // The off words are tested before the blank case, so a blank value takes the default while "off"
  // yields an empty address.
  if (v == "-" || EqualFold(v, "off") || EqualFold(v, "disabled")) return "";
  if (v.empty()) return std::string(kDefaultReleaseURL);
  return v;
}

std::string NormalizeMacAppReleaseVersion(std::string_view version) {
  std::string_view v = TrimSpaceView(version);
  // The order of the two drops matters: "vV1.2.3" becomes "1.2.3", but "Vv1.2.3" loses only its
  // "V" and then fails the pattern.
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  if (!RE2::FullMatch(re2::StringPiece(v.data(), v.size()), ReleaseVersionPattern())) return "";
  return std::string(v);
}

int CompareMacAppReleaseVersions(std::string_view a, std::string_view b) {
  auto va = versioning::ParseSemVer(NormalizeMacAppReleaseVersion(a));
  auto vb = versioning::ParseSemVer(NormalizeMacAppReleaseVersion(b));
  // 0 therefore also covers a version that could not be read, so it does not prove the two are
  // equal.
  if (!va || !vb) return 0;
  return va->Compare(*vb);
}

std::string ShellAppPath(std::string_view folder) {
  std::string candidate = filepath::Join({folder, kShellExecutableName});
  struct stat st {};
  // lstat does not follow links, so a symlink with the shell's name does not count as a regular
  // file.
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return filepath::Clean(folder);
}

std::string CompanionAppBundlePath(std::string_view executable) {
  if (TrimSpaceView(executable).empty()) return "";
  // Links are resolved first, so a companion started through a symlink is judged by the folder of
  // its real file.
  return ShellAppPath(filepath::Dir(ResolvedPath(std::string(executable))));
}

Result<GithubRelease> FetchLatestMacAppRelease(const Context& ctx, const GetenvFunc& getenv) {
  std::string url = MacAppReleaseURL(getenv);
  if (auto parsed = httpclient::ParseURL(url); !parsed) {
    return Fail(Wrap("build mac app release request", parsed.error()));
  }
  httpclient::Client client;
  client.timeout = kReleaseTimeout;
  client.proxy_from_environment = true;
  httpclient::Request req;
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("Accept", "application/vnd.github+json");
  req.headers.Set("X-GitHub-Api-Version", "2022-11-28");
  req.headers.Set("User-Agent", "glowdeck-mac-app");
  req.max_body_bytes = kReleaseBodyLimit;
  auto res = client.Do(std::move(req));
  if (!res) return Fail(Wrap("fetch mac app release", res.error()));
  if (!res->Success()) {
    std::string body = TrimSpace(TruncateUTF8Bytes(res->body, kReleaseErrorBodyLimit));
    return Fail(Errorf("fetch mac app release: status={} body={}", res->status, Quote(body)));
  }
  auto json = ParseFirstJSON(res->body);
  if (!json) return Fail(Wrap("decode mac app release", json.error()));
  GithubRelease release;
  if (!DecodeRecord(json->first, release)) {
    return Fail(Wrap("decode mac app release", NewError("tag_name is not a string")));
  }
  return release;
}

std::string FormatRFC3339Local(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm local{};
  ::localtime_r(&secs, &local);
  long offset = local.tm_gmtoff;
  // FormatRFC3339 writes UTC, so shifting the instant by the offset makes its digits read as local
  // time; the real offset is appended below.
  std::string text = FormatRFC3339(t + std::chrono::seconds(offset));
  text.pop_back();  // the "Z"
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  // Dividing the magnitude keeps the minus out of the fields: an offset of -12600 gives 12600 /
  // 3600 = 3 hours and 1800 / 60 = 30 minutes, so "-03:30".
  long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", text, sign, abs / 3600, (abs % 3600) / 60);
}

}  // namespace glowdeck::companionapi
