/*
 * Takes a theme ID from a link to its install page in the main window. The ID waits in the shared
 * Shell as the pending theme, because the window or the runtime may not be ready when the link
 * arrives. Either OpenPendingThemeInstall navigates there, or the pending ID stays for later; it
 * is cleared only once its own page is shown.
 */
#include "shell/core/deep_link.hpp"

namespace glowdeck::shell {
namespace {

// Groups of lower-case letters and digits joined by single hyphens: "dark-2" passes, while
// "-dark", "dark-" and "a--b" each have an empty group and fail.
bool ThemeIdGroupsValid(std::string_view id) {
  bool group_empty = true;
  for (char c : id) {
    if (c == '-') {
      if (group_empty) return false;
      group_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      group_empty = false;
    } else {
      return false;
    }
  }
  return !group_empty;
}

}  // namespace

std::optional<std::string> ThemeIdOfLink(std::string_view link) {
  if (!link.starts_with(kThemeLinkPrefix)) return std::nullopt;
  const std::string_view id = link.substr(std::string_view(kThemeLinkPrefix).size());
  if (id.size() < 3 || id.size() > 64 || !ThemeIdGroupsValid(id)) return std::nullopt;
  return std::string(id);
}

std::string ControlCenterUrl(const Url& origin, const std::optional<std::string>& theme) {
  const std::string path = theme ? kInstallPagePath + *theme : std::string(kControlCenterPath);
  auto joined = ResolveUrl(origin, path);
  // Theme IDs were checked by ThemeIdOfLink before being stored, so a path that doesn't resolve
  // means a broken rule in the program, not bad input.
  if (!joined) BrokenInvariant(theme ? "validated theme ID" : "validated local path");
  return joined->Href();
}

void ClearPendingTheme(std::optional<std::string>& pending, std::string_view shown, const Url& origin) {
  if (pending && ControlCenterUrl(origin, pending) == shown) pending.reset();
}

bool ThemeLinks::HandleInstallThemeLink(const std::optional<std::string>& link) const {
  if (!link) return false;
  auto id = ThemeIdOfLink(*link);
  if (!id) return false;
  // Stored before the window is shown, so work started by the show can already find it.
  shell->SetPendingThemeId(std::move(id));
  main->ShowMainWindow();
  return true;
}

void ThemeLinks::HandleSecondInstance(const std::vector<std::string>& args) const {
  main->ShowMainWindow();
  // The window comes up whatever the arguments are; only exactly two, the second a valid link, go
  // on to the install page.
  if (args.size() != 2 || !HandleInstallThemeLink(args[1])) return;
  spawn([self = *this] {
    if (!self.OpenPendingThemeInstall(true)) self.ensure_runtime();
  });
}

void ThemeLinks::HandlePageLoad(const std::string& url) const {
  spawn([self = *this, url] { self.CheckInstallPage(url); });
}

void ThemeLinks::CheckInstallPage(const std::string& loaded) const {
  const Url origin = shell->CompanionOrigin();
  const auto pending = shell->PendingThemeId();
  if (!pending) return;
  if (ControlCenterUrl(origin, pending) != loaded) return;
  if (!check_runtime(origin)) {
    ensure_runtime();
    return;
  }
  // Compared again inside the callback: a newer link may have replaced the ID during the runtime
  // check, and that one must stay pending.
  shell->WithPendingThemeId([&](std::optional<std::string>& slot) { ClearPendingTheme(slot, loaded, origin); });
}

bool ThemeLinks::OpenPendingThemeInstall(bool clear_when_shown) const {
  if (shell->CompanionBusy()) return false;
  const Url origin = shell->CompanionOrigin();
  if (!check_runtime(origin)) return false;
  auto window = main->MainWindow();
  if (!window) return false;
  auto shown = window->CurrentUrl();
  if (!shown) return false;
  auto shown_url = ParseUrl(*shown);
  // Navigates only from a page of the companion's own origin; on any other page, such as the
  // status page, the caller gets false and the ID stays pending.
  if (!shown_url || shown_url->Origin() != origin.Origin()) return false;
  const auto pending = shell->PendingThemeId();
  if (!pending) return false;
  const std::string install_page = ControlCenterUrl(origin, pending);
  // Read again with no lock held: the first read may be a while ago.
  auto now_shown = window->CurrentUrl();
  if (now_shown && *now_shown == install_page) {
    if (clear_when_shown) {
      shell->WithPendingThemeId(
          [&](std::optional<std::string>& slot) { ClearPendingTheme(slot, install_page, origin); });
    }
    return true;
  }
  // The ID is not cleared here: navigation has only been requested, and CheckInstallPage clears it
  // when the page has loaded.
  return window->Navigate(install_page);
}

}  // namespace glowdeck::shell
