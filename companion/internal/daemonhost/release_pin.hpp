// Points the firmware check at the firmware manifest of the release that
// matches the installed desktop app, when the desktop shell owns updates
// (GLOWDECK_DISABLE_MAC_APP_SELF_UPDATE=1) and no manifest is named. The
// release repository and the code host's download base are settings
// (TALLYMETER_DISPLAY_RELEASE_REPO, TALLYMETER_DISPLAY_RELEASE_DOWNLOAD_BASE);
// with either blank, which is the default, nothing is pinned.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/tunables.hpp"

namespace glowdeck::daemonhost {

inline constexpr char kReleaseRepoEnv[] = "TALLYMETER_DISPLAY_RELEASE_REPO";
inline constexpr char kReleaseDownloadBaseEnv[] = "TALLYMETER_DISPLAY_RELEASE_DOWNLOAD_BASE";
inline constexpr Duration kReleaseAssetProbeTimeout = std::chrono::seconds(3);

struct ReleasePinDeps {
  daemon::EnvLookup getenv;                                      // null: the process environment
  std::function<Status(const char* name, const std::string& value)> setenv;  // null: ::setenv
  // Whether the asset answered 404. Null: HEAD with a 3 s client that
  // follows redirects.
  std::function<Result<bool>(const std::string& url)> assetMissing;
};

// Only a failure to set the variable is returned.
[[nodiscard]] Status PinFirmwareManifestToAppRelease(const ReleasePinDeps& deps = {});

}  // namespace glowdeck::daemonhost
