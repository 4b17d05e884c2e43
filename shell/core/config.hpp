// The shell's fixed application configuration: identity, version and build
// number, compiled in. Nothing here is read from or written to a file.
#pragma once

#include <string>

namespace glowdeck::shell {

inline constexpr char kProductName[] = "Glowdeck Control Center";
inline constexpr char kExecutableName[] = "GlowdeckControlCenter";
inline constexpr char kPackageName[] = "glowdeck-control-center";
// Keys the single running instance and names the shell's data folder.
inline constexpr char kIdentifier[] = "glowdeck.control-center";
inline constexpr char kShellVersionText[] = "1.0.66";
inline constexpr char kShellBuild[] = "40011006844";
// The status page's address inside the web view.
inline constexpr char kPageScheme[] = "glowdeck-shell";
inline constexpr char kStatusPageUrl[] = "glowdeck-shell://localhost/index.html";

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string Text() const;
};

// The configured version; a build that sets something that is not
// "MAJOR.MINOR.PATCH" stops at start.
const SemanticVersion& PackageVersion();
// "1.0.66".
std::string ShellVersion();

// "GlowdeckControlCenter/1.0.66+40011006844", then " ProviderShortcut/unavailable"
// when the provider shortcut could not be registered.
std::string UserAgent(bool provider_shortcut_registered);

}  // namespace glowdeck::shell
