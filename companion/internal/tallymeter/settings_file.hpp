// The usage tool's own settings file, settings.json in
// "<user config folder>/Tallymeter". The companion makes sure it exists (a
// minimal one when missing), hands its path to every run of the tool, and
// sets the one flag that lets the tool read the Claude client's credentials.
// Every other member belongs to the tool and is kept as found.
//
// The file may be in a protected form: {"format":"tallymeter.secure-file",
// "payload":"<base64 of a protected inner settings object>"}; both forms are
// read and written.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::tallymeter {

inline constexpr char kSettingsFolderName[] = "Tallymeter";
inline constexpr char kSettingsFileName[] = "settings.json";
inline constexpr char kProtectedFormat[] = "tallymeter.secure-file";
inline constexpr char kClaudeCredentialsFlag[] = "claude_allow_reading_claude_code_credentials";
// What a missing settings file is created with.
inline constexpr std::string_view kBootstrapSettings = "{\"enabled_providers\":[]}\n";

// "<config folder>/Tallymeter/settings.json", or "" when there is no config
// folder.
std::string SettingsPath();

struct ConfigBootstrap {
  // Empty only when no path could be made or the folder could not be created.
  std::string path;
  std::optional<Error> err;
};
// Makes sure the settings folder exists and is writable and that the file
// exists. An existing file is never touched; a missing one appears complete
// or not at all (a hard link to a finished temporary file). Safe to run from
// many threads and processes at once.
ConfigBootstrap EnsureConfig();

using ProtectFunc = std::function<Result<std::string>(std::string_view)>;

// The provider-switching lock. Whoever switches a provider holds it across
// the credential grant and the tool's switch command, so a rewrite of the
// file never runs beside a switch that the tool writes into it.
std::mutex& ProviderSwitchingLock();

// Sets the Claude credentials flag in the bootstrapped settings file through
// the user's data protector. Call with ProviderSwitchingLock held.
[[nodiscard]] Status GrantClaudeCredentials();

// Read, set the flag, replace through a temporary file. When the file
// changed while the new content was being made (the tool wrote to it), the
// work is redone on the new content so that change is kept.
[[nodiscard]] Status RewriteSettingsFile(const std::string& path, const ProtectFunc& unprotect,
                                         const ProtectFunc& protect);
// The new file content with the flag set, in the form the content is in.
[[nodiscard]] Result<std::string> AllowClaudeCredentials(std::string_view content, const ProtectFunc& unprotect,
                                                         const ProtectFunc& protect);

// The user's data protection as used for the protected form.
[[nodiscard]] Result<std::string> DataProtect(std::string_view plain);
[[nodiscard]] Result<std::string> DataUnprotect(std::string_view blob);

}  // namespace glowdeck::tallymeter
