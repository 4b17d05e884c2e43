// The shell's update marker files in its data folder: the launch attempt
// ("launch-update-attempt.txt": the offered version, a line feed, the
// seconds of the attempt), which keeps launch and idle checks from trying
// one version more than once a day, and the relaunch marker
// ("idle-update-relaunch.txt": the seconds an unattended install began),
// which lets the shell the installer starts come back without its window.
// Markers are written whole, without a final newline; one that cannot be
// read or parsed counts as absent, and no marker failure stops the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace glowdeck::shell {

inline constexpr char kLaunchAttemptMarker[] = "launch-update-attempt.txt";
inline constexpr char kIdleRelaunchMarker[] = "idle-update-relaunch.txt";
inline constexpr char kAfterIdleUpdateArg[] = "--after-idle-update";
// A version tried by a launch or idle check is not tried again by one
// within this time.
inline constexpr uint64_t kLaunchAttemptSeconds = 86400;
// A relaunch marker older than this means the install did not bring the
// shell straight back.
inline constexpr uint64_t kRelaunchMarkerSeconds = 900;

// $XDG_DATA_HOME when absolute, else $HOME/.local/share (home from the
// password database when $HOME is unset), joined with
// "glowdeck.control-center".
[[nodiscard]] Result<std::string> AppDataDir();

// White space trimmed, then an unsigned 64-bit decimal with an optional
// leading "+".
[[nodiscard]] std::optional<uint64_t> ParseMarkerSeconds(std::string_view text);

// Creates the missing parent folders (a failure there is ignored) and
// writes content as the whole file.
[[nodiscard]] Status WriteMarker(const std::string& path, std::string_view content);
// Deletes the marker; every failure is ignored.
void DeleteMarker(const std::string& path);

// The 24-hour rule: false when the marker names this version and now lies
// 0 to 86399 s after its time; otherwise records (version, now) and answers
// whether that write succeeded.
[[nodiscard]] bool NoteLaunchUpdateAttempt(const std::string& marker_path, std::string_view version, uint64_t now);

// True when one argument is exactly "--after-idle-update" and the relaunch
// marker in app_dir was written 0 to 899 s before now. A marker is deleted
// once read; without the argument no file is touched.
[[nodiscard]] bool StartedAfterIdleUpdate(const std::vector<std::string>& args, const Result<std::string>& app_dir,
                                          uint64_t now);

}  // namespace glowdeck::shell
