// The companion's answers of the Server: its version, the desktop app and
// this process, the cached release check, the companion block.
#include <unistd.h>

#include <mutex>

#include "base/filepath.hpp"
#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "companionapi/companion_info.hpp"
#include "companionapi/server.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::companionapi {

// Assembles the companion block from the operations in deps_, the build values and this process.
// CompanionInfo calls the other methods and reads most values afresh on each call. Two results are
// kept: the executable path, resolved once, and the release check, which is cached under
// macAppReleaseMu until it expires, the installed version changes or ForgetMacAppRelease drops it.
std::string Server::CompanionVersion() const {
  std::string v = TrimSpace(deps_.companionVersion ? deps_.companionVersion() : "");
  return v.empty() ? "0.0.0" : v;
}

const std::string& Server::ExecutableResolved() const {
  // Callers arriving together wait for the first to finish. The string is not written here again,
  // so a reference to it can be returned without a lock. A blank path is not asked for again.
  std::call_once(executableOnce_, [this] {
    std::string exe = deps_.executablePath ? deps_.executablePath() : std::string();
    if (!TrimSpaceView(exe).empty()) executableResolved_ = ResolvedPath(exe);
  });
  return executableResolved_;
}

std::string Server::InstallationMode() const { return MacAppInstallationMode(deps_.getenv); }

bool Server::ThemeInstallEnabled() const { return companionapi::ThemeInstallEnabled(deps_.getenv); }

CompanionAppInfo Server::CurrentCompanionAppInfo(std::string_view installation_mode) const {
  CompanionAppInfo info;
  info.Version = TrimSpace(deps_.getenv(kAppVersionEnv));
  info.Build = TrimSpace(deps_.getenv(kAppBuildEnv));
  const std::string& exe = ExecutableResolved();
  // An unknown executable leaves the path empty, which also makes InstalledInApplications false.
  info.Path = exe.empty() ? std::string() : ShellAppPath(filepath::Dir(exe));
  info.InstallationMode = TrimSpace(installation_mode);
  info.InstalledInApplications = !info.Path.empty();
  return info;
}

CompanionRuntimeInfo Server::CurrentCompanionRuntimeInfo() const {
  CompanionRuntimeInfo info;
  info.Version = CompanionVersion();
  info.Commit = TrimSpace(deps_.companionRevision ? deps_.companionRevision() : "");
  info.BuiltAt = TrimSpace(buildinfo::RawDate());
  info.Executable = TrimSpace(ExecutableResolved());
  info.PID = ::getpid();
  info.ListenerOwner = runtimepaths::DisplayStreamLaunchAgentLabel();
  info.OS = kRuntimeOS;
  return info;
}

// The lock covers only reading and storing the cache, not the fetch, so a slow fetch does not
// block other callers. Callers that miss together may each fetch, and the last to finish sets the
// cache.
CompanionReleaseInfo Server::MacAppReleaseInfo(const Context& ctx) {
  std::string installed = NormalizeMacAppReleaseVersion(deps_.getenv(kAppVersionEnv));
  if (installed.empty()) installed = NormalizeMacAppReleaseVersion(CompanionVersion());
  Time now = CurrentTime();
  {
    std::lock_guard lock(macAppReleaseMu);
    Duration age = now - macAppReleaseCheckedAt_;
    // A negative age counts as a miss: if the clock is set back from 12:00 to 11:50, the age is
    // -10 minutes, and the entry would otherwise stay fresh too long.
    if (macAppReleaseChecked_ && macAppReleaseCache_.InstalledVersion == installed && age >= Duration::zero() &&
        age < kReleaseCacheTime) {
      return macAppReleaseCache_;
    }
  }
  // Begins as a failed check, so the early returns below need to change only what they have
  // learned.
  CompanionReleaseInfo info{.CheckedAt = FormatRFC3339Local(now),
                            .Status = "check_failed",
                            .InstalledVersion = installed,
                            .Message = AppMessage(" check failed.")};
  // Captures info by reference and so stores its state at the time of the call. Failed and
  // disabled checks are cached as well, so a failing fetch is not repeated on every request. The
  // age runs from before the fetch.
  auto finish = [&]() {
    std::lock_guard lock(macAppReleaseMu);
    macAppReleaseChecked_ = true;
    macAppReleaseCheckedAt_ = now;
    macAppReleaseCache_ = info;
    return info;
  };
  if (MacAppReleaseURL(deps_.getenv).empty()) {
    info.Status = "disabled";
    info.Message = AppMessage(" update check is disabled.");
    return finish();
  }
  auto [fetch_ctx, cancel] = WithTimeout(ctx, kReleaseTimeout);
  auto release = deps_.fetchMacAppRelease(fetch_ctx);
  cancel();
  if (!release) return finish();
  std::string tag = TrimSpace(release->TagName);
  std::string latest = NormalizeMacAppReleaseVersion(tag);
  // Set before the version is tested, so a tag that gives no version is still reported beside the
  // failed status.
  info.Release = tag;
  if (latest.empty()) return finish();
  info.Status = "available";
  info.LatestVersion = latest;
  // Without a known installed version no update is announced.
  info.UpdateAvailable = !installed.empty() && CompareMacAppReleaseVersions(latest, installed) > 0;
  info.Message = AppMessage(info.UpdateAvailable ? " update is available." : " is up to date.");
  return finish();
}

void Server::ForgetMacAppRelease() {
  std::lock_guard lock(macAppReleaseMu);
  // Clearing the flag is enough, since the old entry is not used without it. A check already
  // running can still store its result afterwards.
  macAppReleaseChecked_ = false;
}

// May wait for the release fetch when the cache misses; that fetch runs under a context derived
// from ctx with kReleaseTimeout.
Companion Server::CompanionInfo(const Context& ctx) {
  return Companion{
      .Status = "ready",
      .Version = CompanionVersion(),
      .InstallationMode = InstallationMode(),
      .App = CurrentCompanionAppInfo(InstallationMode()),
      .Runtime = CurrentCompanionRuntimeInfo(),
      .Update = MacAppReleaseInfo(ctx),
      .Features = {.ThemeInstallEnabled = ThemeInstallEnabled(),
                   .MacAppSelfUpdateEnabled = false,
                   .ProviderSignInEnabled = true},
  };
}

}  // namespace glowdeck::companionapi
