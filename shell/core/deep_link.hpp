// Theme links: "glowdeck://install-theme/<theme id>" given to a new shell or
// handed to the running one by a second start. The id waits in the shell's
// pending slot until its install page has loaded with a healthy runtime, so
// the link survives a runtime that is still starting or being repaired and
// a main window that is built anew.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/main_window.hpp"
#include "shell/core/shell_state.hpp"
#include "shell/core/url.hpp"

namespace glowdeck::shell {

inline constexpr char kThemeLinkPrefix[] = "glowdeck://install-theme/";
inline constexpr char kControlCenterPath[] = "/control-center";
inline constexpr char kInstallPagePath[] = "/control-center/install/";

// The theme id of a link, byte for byte: 3 to 64 bytes of lower-case ASCII
// letter and digit groups joined by single hyphens, after the exact prefix.
[[nodiscard]] std::optional<std::string> ThemeIdOfLink(std::string_view link);

// The Control Center's start page of origin, or the install page of theme
// when one is given; the origin's own path, query and fragment are dropped.
[[nodiscard]] std::string ControlCenterUrl(const Url& origin, const std::optional<std::string>& theme = std::nullopt);

// Empties pending when the install page of its id at origin is exactly
// shown. The caller holds the slot's lock.
void ClearPendingTheme(std::optional<std::string>& pending, std::string_view shown, const Url& origin);

struct ThemeLinks {
  Shell* shell = nullptr;
  const MainWindows* main = nullptr;
  std::function<void(std::function<void()>)> spawn;
  // `version --short` and the health judgement at that origin.
  std::function<bool(const Url&)> check_runtime;
  // ensure_runtime with the window.
  std::function<bool()> ensure_runtime;

  // Stores the link's id and shows the window; false (and nothing changes)
  // for anything that is not a theme link.
  bool HandleInstallThemeLink(const std::optional<std::string>& link) const;
  // A second start: its program path and arguments.
  void HandleSecondInstance(const std::vector<std::string>& args) const;
  // The page-load hook of the main window (a finished load).
  void HandlePageLoad(const std::string& url) const;
  void CheckInstallPage(const std::string& loaded) const;
  // True when the window shows the pending install page or was asked to.
  bool OpenPendingThemeInstall(bool clear_when_shown) const;
};

}  // namespace glowdeck::shell
