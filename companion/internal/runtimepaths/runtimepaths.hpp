// Where the companion keeps its per-user state: one folder (the state root,
// "<user config folder>/tallymeter-display") and the run and log files below
// it, each with an environment override. The user config folder is
// $XDG_CONFIG_HOME when set and absolute, else "<home>/.config"; home is
// $HOME when set and absolute, else the password database's entry.
//
// Nothing is cached: the environment is read at every call, so tests and
// callers may change it between calls. Functions never fail; they give ""
// when no folder can be found and callers treat that as their own error.
// Thread-safe as far as the environment is not changed concurrently.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::runtimepaths {

inline constexpr char kRootName[] = "tallymeter-display";
inline constexpr char kDefaultLaunchAgentLabel[] = "com.tallymeter-display.daemon";

inline constexpr char kWriterLockEnv[] = "TALLYMETER_DISPLAY_WRITER_LOCK";
inline constexpr char kStreamOutLogEnv[] = "TALLYMETER_DISPLAY_STREAM_OUT_LOG";
inline constexpr char kFirmwareUpdateLogEnv[] = "TALLYMETER_DISPLAY_FIRMWARE_UPDATE_LOG";
inline constexpr char kLaunchAgentLabelEnv[] = "TALLYMETER_DISPLAY_STREAM_LAUNCH_AGENT_LABEL";

// The user's home folder; fails with "$HOME is not defined" when neither
// $HOME nor the password database gives an absolute path.
[[nodiscard]] Result<std::string> UserHomeDir();
// The user's configuration folder; fails when it cannot be found.
[[nodiscard]] Result<std::string> UserConfigDir();

// The state root. `home` stands in for the user's home ("" = the real one):
// the config folder is re-rooted under it, keeping its place relative to the
// real home (or home itself when the config folder lies outside the real
// home). "" when the config folder cannot be found.
[[nodiscard]] std::string Root(std::string_view home);

// Root(home) joined with parts and cleaned; "" when Root gives "".
[[nodiscard]] std::string JoinUnderRoot(std::string_view home, std::initializer_list<std::string_view> parts);

template <class... Parts>
[[nodiscard]] std::string Path(std::string_view home, const Parts&... parts) {
  return JoinUnderRoot(home, {std::string_view(parts)...});
}

// The writer lock file: $TALLYMETER_DISPLAY_WRITER_LOCK (trimmed) when set,
// else "<root>/run/display-writer.lock" for home (or the real home when home
// is blank); "" when no home can be found.
[[nodiscard]] std::string DisplayWriterLock(std::string_view home);
// $TALLYMETER_DISPLAY_STREAM_OUT_LOG, else "<root>/logs/daemon.out.log".
[[nodiscard]] std::string DisplayStreamOutLog(std::string_view home);
// $TALLYMETER_DISPLAY_FIRMWARE_UPDATE_LOG, else "<root>/logs/firmware-update.log".
[[nodiscard]] std::string FirmwareUpdateLog(std::string_view home);
// The runtime endpoint file, "<root>/run/runtime-endpoint.json" for home
// ("" = the real one); "" when no root can be found. The daemon writes it and
// the desktop shell reads it, so both go through this one rule.
[[nodiscard]] std::string RuntimeEndpointFile(std::string_view home);
// The rotated stream log: the trimmed log path + ".1"; "" for a blank path.
[[nodiscard]] std::string DisplayStreamOutLogArchive(std::string_view log_path);

// The label of the background service running the display worker.
[[nodiscard]] std::string DisplayStreamLaunchAgentLabel();
// True for a non-default label: readers of the stream log then start at the
// last start marker of that label instead of reading the whole log.
[[nodiscard]] bool DisplayStreamRequiresStartMarker();

namespace detail {
// The password-database lookup used when $HOME is missing; tests swap it to
// stand in for an account without an entry. Returns the previous lookup. Not
// safe to call while other threads resolve paths.
using HomeLookup = std::string (*)();
HomeLookup SwapPasswdHomeLookup(HomeLookup lookup);
}  // namespace detail

}  // namespace glowdeck::runtimepaths
