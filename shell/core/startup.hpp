// Start-up pieces that need no display: the start-at-logon entry and the
// check that the runtime beside the shell answers as its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/core/companion_runner.hpp"
#include "shell/core/runtime_health.hpp"
#include "shell/core/shell_state.hpp"

namespace glowdeck::shell {

// "glowdeck-control-center.desktop" in the user's autostart folder.
inline constexpr char kAutostartFileName[] = "glowdeck-control-center.desktop";

// A user's own start-at-logon switches, kept from an earlier entry.
struct AutostartSwitches {
  bool hidden = false;          // Hidden=true
  bool gnome_disabled = false;  // X-GNOME-Autostart-enabled=false
};

// The desktop entry that starts exec (without arguments) at logon.
[[nodiscard]] std::string AutostartEntry(std::string_view exec, AutostartSwitches switches = {});
// Writes the entry under "<config folder>/autostart/", replacing any older
// one (the program may have moved) but keeping the user's switches in it;
// done on every start.
[[nodiscard]] Status WriteAutostartEntry(const std::string& config_dir, std::string_view exec);

// What the shell's command line asks for before anything starts: run, or
// print (help on standard output with status 0; an unknown option on
// standard error with status 2) and end.
struct CommandLineVerdict {
  bool run = true;
  int exit_code = 0;
  std::string out;
  std::string err;
};
[[nodiscard]] std::string ShellUsageText();
[[nodiscard]] CommandLineVerdict ReadCommandLine(const std::vector<std::string>& args);

// True when the companion beside the shell answers `version --short` and
// the runtime at origin passes the health check against that version; every
// failure is false, without a text. No request is made when the companion
// cannot be run. client "" makes a 5 s health client.
[[nodiscard]] bool CheckRuntime(const CompanionRunner& runner, const Url& origin,
                                httpclient::ClientPtr client = nullptr);

}  // namespace glowdeck::shell
