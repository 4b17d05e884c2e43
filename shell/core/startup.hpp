// Start-up pieces that need no display: the start-at-logon entry and the
// check that the runtime beside the shell answers as its own.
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

// True when the companion beside the shell answers `version --short` and
// the runtime at origin passes the health check against that version; every
// failure is false, without a text. No request is made when the companion
// cannot be run. client "" makes a 5 s health client.
[[nodiscard]] bool CheckRuntime(const CompanionRunner& runner, const Url& origin,
                                httpclient::ClientPtr client = nullptr);

}  // namespace glowdeck::shell
