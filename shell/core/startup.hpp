// Start-up pieces that need no display: the start-at-logon entry, the script
// that tells the status page what is happening, and the check the supervisor
// runs at start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/core/companion_runner.hpp"
#include "shell/core/runtime_health.hpp"
#include "shell/core/shell_state.hpp"

namespace glowdeck::shell {

// "glowdeck-control-center.desktop" in the user's autostart folder.
inline constexpr char kAutostartFileName[] = "glowdeck-control-center.desktop";

// The desktop entry that starts exec (without arguments) at logon.
[[nodiscard]] std::string AutostartEntry(std::string_view exec);
// Writes the entry under "<config folder>/autostart/", replacing any older
// one; done on every start.
[[nodiscard]] Status WriteAutostartEntry(const std::string& config_dir, std::string_view exec);

// A script that dispatches "glowdeck:shell-status" with {error} (null when
// none) or {update} into the page.
[[nodiscard]] std::string ShellStatusScript(const std::optional<std::string>& error,
                                            const std::optional<std::string>& update = std::nullopt);

// True when the companion beside the shell answers `version --short` and
// the runtime at origin passes the health check against that version; every
// failure is false, without a text. No request is made when the companion
// cannot be run. client "" makes a 5 s health client.
[[nodiscard]] bool CheckRuntime(const CompanionRunner& runner, const Url& origin,
                                httpclient::ClientPtr client = nullptr);

// Makes sure the runtime beside the shell answers as this shell's runtime:
// `version --short`, then the candidates for up to 8 s. The origin that
// passed becomes the shell's companion origin; a failure is logged and
// shown on the status page.
struct StartupCheck {
  Shell* shell = nullptr;
  CompanionRunner runner;
  ReadinessWait wait;
  // Evaluates a script in the main window, if there is one.
  std::function<void(std::string)> run_script_in_window;
  std::function<void(std::string_view)> log = &LogLine;

  Result<Url> Run() const;
};

}  // namespace glowdeck::shell
