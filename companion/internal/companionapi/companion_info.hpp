// What the API says about the companion itself: its version, the desktop
// shell it was installed with, this process, how it was installed, the
// feature switches, and whether a newer desktop app has been released.
// The Server's answers built from these live in server_info.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "companionapi/records.hpp"

namespace glowdeck::companionapi {

// The desktop shell's executable; the companion counts as installed beside
// the shell when its folder holds this file.
inline constexpr std::string_view kShellExecutableName = "GlowdeckControlCenter";
// The release check names the desktop app this way in its messages.
inline constexpr std::string_view kDesktopAppName = "App";
inline constexpr std::string_view kRuntimeOS = "linux";

inline constexpr std::string_view kAppVersionEnv = "GLOWDECK_MAC_APP_VERSION";
inline constexpr std::string_view kAppBuildEnv = "GLOWDECK_MAC_APP_BUILD";
inline constexpr std::string_view kDisableSelfUpdateEnv = "GLOWDECK_DISABLE_MAC_APP_SELF_UPDATE";
inline constexpr std::string_view kDisableThemeInstallEnv = "GLOWDECK_DISABLE_WIFI_THEME_INSTALL";
inline constexpr std::string_view kReleaseURLEnv = "TALLYMETER_DISPLAY_MAC_APP_RELEASE_API_URL";
// The address of the desktop app's latest-release information. Empty: the
// check stays off unless the environment names an address.
inline constexpr std::string_view kDefaultReleaseURL = "";

inline constexpr Duration kReleaseCacheTime = std::chrono::hours(6);
inline constexpr Duration kReleaseTimeout = std::chrono::seconds(5);
inline constexpr size_t kReleaseBodyLimit = 131072;
inline constexpr size_t kReleaseErrorBodyLimit = 256;

using GetenvFunc = std::function<std::string(std::string_view name)>;

// "1", "on", "yes" or "true" after trimming, in any case.
bool SwitchedOn(std::string_view value);
// "dmg" when self-update is switched off, else "legacy".
std::string MacAppInstallationMode(const GetenvFunc& getenv);
bool ThemeInstallEnabled(const GetenvFunc& getenv);
// The release information address: "" when the check is off ("-", "off",
// "disabled", or no address at all).
std::string MacAppReleaseURL(const GetenvFunc& getenv);

// "major.minor.patch[-pre]" after dropping one "v" and then one "V"; "" for
// anything else.
std::string NormalizeMacAppReleaseVersion(std::string_view version);
// Semantic order of the normalised versions; 0 when either does not parse.
int CompareMacAppReleaseVersions(std::string_view a, std::string_view b);

// The folder of the executable when it holds the shell's executable as a
// regular file; "" otherwise.
std::string CompanionAppBundlePath(std::string_view executable);
// The folder when it holds the shell's executable as a regular file.
std::string ShellAppPath(std::string_view folder);

// GET of the latest release (5 s), reading only tag_name.
Result<GithubRelease> FetchLatestMacAppRelease(const Context& ctx, const GetenvFunc& getenv);

// The path with its links resolved; the path as given when that fails.
std::string ResolvedPath(const std::string& path);
// kDesktopAppName followed by tail.
std::string AppMessage(std::string_view tail);

// RFC 3339 in the local zone with whole seconds; "Z" for a zero offset.
std::string FormatRFC3339Local(Time t);

}  // namespace glowdeck::companionapi
