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
#include "companionapi/server.hpp"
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

std::string AppMessage(std::string_view tail) { return fmt::format("{}{}", kDesktopAppName, tail); }

std::string ResolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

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
  if (v == "-" || EqualFold(v, "off") || EqualFold(v, "disabled")) return "";
  if (v.empty()) return std::string(kDefaultReleaseURL);
  return v;
}

std::string NormalizeMacAppReleaseVersion(std::string_view version) {
  std::string_view v = TrimSpaceView(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  if (!RE2::FullMatch(re2::StringPiece(v.data(), v.size()), ReleaseVersionPattern())) return "";
  return std::string(v);
}

int CompareMacAppReleaseVersions(std::string_view a, std::string_view b) {
  auto va = versioning::ParseSemVer(NormalizeMacAppReleaseVersion(a));
  auto vb = versioning::ParseSemVer(NormalizeMacAppReleaseVersion(b));
  if (!va || !vb) return 0;
  return va->Compare(*vb);
}

std::string ShellAppPath(std::string_view folder) {
  std::string candidate = filepath::Join({folder, kShellExecutableName});
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return filepath::Clean(folder);
}

std::string CompanionAppBundlePath(std::string_view executable) {
  if (TrimSpaceView(executable).empty()) return "";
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
  std::string text = FormatRFC3339(t + std::chrono::seconds(offset));
  text.pop_back();  // the "Z"
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", text, sign, abs / 3600, (abs % 3600) / 60);
}

// ---- Server methods ------------------------------------------------------------

std::string Server::CompanionVersion() const {
  std::string v = TrimSpace(deps.companionVersion ? deps.companionVersion() : "");
  return v.empty() ? "0.0.0" : v;
}

const std::string& Server::ExecutableResolved() const {
  std::call_once(executableOnce_, [this] {
    std::string exe = deps.executablePath ? deps.executablePath() : std::string();
    if (!TrimSpaceView(exe).empty()) executableResolved_ = ResolvedPath(exe);
  });
  return executableResolved_;
}

bool Server::ThemeInstallEnabled() const { return companionapi::ThemeInstallEnabled(deps.getenv); }

CompanionAppInfo Server::CurrentCompanionAppInfo(std::string_view installation_mode) const {
  CompanionAppInfo info;
  info.Version = TrimSpace(deps.getenv(kAppVersionEnv));
  info.Build = TrimSpace(deps.getenv(kAppBuildEnv));
  const std::string& exe = ExecutableResolved();
  info.Path = exe.empty() ? std::string() : ShellAppPath(filepath::Dir(exe));
  info.InstallationMode = TrimSpace(installation_mode);
  info.InstalledInApplications = !info.Path.empty();
  return info;
}

CompanionRuntimeInfo Server::CurrentCompanionRuntimeInfo() const {
  CompanionRuntimeInfo info;
  info.Version = CompanionVersion();
  info.Commit = TrimSpace(deps.companionRevision ? deps.companionRevision() : "");
  info.BuiltAt = TrimSpace(buildinfo::RawDate());
  info.Executable = TrimSpace(ExecutableResolved());
  info.PID = ::getpid();
  info.ListenerOwner = runtimepaths::DisplayStreamLaunchAgentLabel();
  info.OS = kRuntimeOS;
  return info;
}

CompanionReleaseInfo Server::MacAppReleaseInfo(const Context& ctx) {
  std::string installed = NormalizeMacAppReleaseVersion(deps.getenv(kAppVersionEnv));
  if (installed.empty()) installed = NormalizeMacAppReleaseVersion(CompanionVersion());
  Time now = CurrentTime();
  {
    std::lock_guard lock(macAppReleaseMu);
    Duration age = now - macAppReleaseCheckedAt_;
    if (macAppReleaseChecked_ && macAppReleaseCache_.InstalledVersion == installed && age >= Duration::zero() &&
        age < kReleaseCacheTime) {
      return macAppReleaseCache_;
    }
  }
  CompanionReleaseInfo info{.CheckedAt = FormatRFC3339Local(now),
                            .Status = "check_failed",
                            .InstalledVersion = installed,
                            .Message = AppMessage(" check failed.")};
  auto finish = [&]() {
    std::lock_guard lock(macAppReleaseMu);
    macAppReleaseChecked_ = true;
    macAppReleaseCheckedAt_ = now;
    macAppReleaseCache_ = info;
    return info;
  };
  if (MacAppReleaseURL(deps.getenv).empty()) {
    info.Status = "disabled";
    info.Message = AppMessage(" update check is disabled.");
    return finish();
  }
  auto [fetch_ctx, cancel] = WithTimeout(ctx, kReleaseTimeout);
  auto release = deps.fetchMacAppRelease(fetch_ctx);
  cancel();
  if (!release) return finish();
  std::string tag = TrimSpace(release->TagName);
  std::string latest = NormalizeMacAppReleaseVersion(tag);
  info.Release = tag;
  if (latest.empty()) return finish();
  info.Status = "available";
  info.LatestVersion = latest;
  info.UpdateAvailable = !installed.empty() && CompareMacAppReleaseVersions(latest, installed) > 0;
  info.Message = AppMessage(info.UpdateAvailable ? " update is available." : " is up to date.");
  return finish();
}

void Server::ForgetMacAppRelease() {
  std::lock_guard lock(macAppReleaseMu);
  macAppReleaseChecked_ = false;
}

Companion Server::CompanionInfo(const Context& ctx) {
  return Companion{
      .Status = "ready",
      .Version = CompanionVersion(),
      .InstallationMode = installationMode,
      .App = CurrentCompanionAppInfo(installationMode),
      .Runtime = CurrentCompanionRuntimeInfo(),
      .Update = MacAppReleaseInfo(ctx),
      .Features = {.ThemeInstallEnabled = ThemeInstallEnabled(),
                   .MacAppSelfUpdateEnabled = false,
                   .ProviderSignInEnabled = true},
  };
}

}  // namespace glowdeck::companionapi
